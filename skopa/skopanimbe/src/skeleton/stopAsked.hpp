// Whether the program was asked to stop, known at once on every thread: the loop thread may be
// held up by an action while the stop waits in the state machine's queue behind other commands.
#ifndef SKOPA_SKELETON_STOPASKED_HPP
#define SKOPA_SKELETON_STOPASKED_HPP

#include <chrono>

namespace quorin::skopa
{

/// Notes that the program was asked to stop: Exit was received, or SIGINT or SIGTERM delivered.
/// Called by the standard-commands service and the signal watcher as they post the event.
/// Any thread; never blocks.
void NoteStopAsked() noexcept;

/// Whether a stop was asked for: an action that would start something long (a forward to
/// another program) refuses it instead. Any thread.
bool IsStopAsked() noexcept;

/// How long a stop waits for the online-database writes still under way before the program
/// ends: the store's own bound of one write and half a second. The bound is SQLite's busy
/// time-out (DORSK_TIREL_BUSY_TIMEOUT_MS, how long another process's lock holds a write up) or
/// Redis's reply time-out (DORSK_TIREL_REDIS_TIMEOUT_MS, how long a server that does not answer
/// does); the default when the setting is unusable. Any thread.
std::chrono::milliseconds StopWritesBound();

} // namespace quorin::skopa

#endif // SKOPA_SKELETON_STOPASKED_HPP

// Whether the program was asked to stop, known at once on every thread: the loop thread may be
// held up by an action while the stop waits in the state machine's queue behind other commands.
#ifndef SKOPA_SKELETON_STOPASKED_HPP
#define SKOPA_SKELETON_STOPASKED_HPP

#include <chrono>
#include <stdexcept>
#include <string>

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

/// The online database that the settings name, for a line about a call to it: "redis:<address>"
/// or "sqlite:<path>". Any thread; touches no store.
std::string StoreInUse();

/// What ContinueStart throws: a stop was asked for before the program served. RunApplication
/// ends the program with exit code 0 on it, after its "terminated" line, not as a failure.
class StartStopped : public std::runtime_error
{
public:
    StartStopped() : std::runtime_error("the program was asked to stop during its start") {}
};

/// Between two steps of the start (and between two points of a long one): goes on, unless a
/// stop was asked for and the program does not serve yet. Any thread.
/// \throws StartStopped then.
void ContinueStart();

/// The program serves from now on: ContinueStart goes on whatever is asked. Any thread.
void NoteServing() noexcept;

/// Whether a stop was asked for before the program served: a failure of the start from then on
/// (a call to the store cut short by the stop) ends it as the stop, not as a failure. Any thread.
bool IsStartStopped() noexcept;

} // namespace quorin::skopa

#endif // SKOPA_SKELETON_STOPASKED_HPP

// SIGINT and SIGTERM outside the state machine's own watcher: during the start, before the
// program serves, and from the stop to the end of the process.
#ifndef SKOPA_SKELETON_STOPSIGNALS_HPP
#define SKOPA_SKELETON_STOPSIGNALS_HPP

#include <fenno/signal.hpp>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace quorin::skopa
{

/// Watches SIGINT and SIGTERM from the start of the program until it serves, so that a stop
/// asked for while the start waits (on a slow or locked online database, for instance) ends the
/// start cleanly, as a stop ends the program later: the signal is logged at INFO ("Signal 15
/// received during the start: the program ends without serving") and noted (NoteStopAsked), the
/// start ends at its next step (ContinueStart throws StartStopped) and the program with exit
/// code 0 after "Application <name> terminated."; a call to the store under way is cut short
/// (DorskTirelFactory::StopWaiting), so that the start ends within about a tenth of a second
/// even on a store that answers each call after seconds. A start that has not ended within the stop's
/// bound (StopWritesBound) after the signal, held up by a call that the store bounds no better,
/// is not waited for: one WARN says so, the "terminated" line follows and the process ends there
/// with exit code 0, as a stop does when a write is still under way at its end.
///
/// Made on the main thread before the start's first step, destroyed after the program's other
/// objects. The watcher thread only notes and logs.
class StartWatch
{
public:
    StartWatch();
    ~StartWatch();
    StartWatch(const StartWatch&) = delete;
    StartWatch& operator=(const StartWatch&) = delete;

    /// The start is over and the program serves from now on; the state machine's own watcher
    /// (installed by the standard actions) takes the signals. Main thread.
    /// \throws StartStopped when a stop was asked for before.
    void Served();

private:
    void Noticed(int signo); // the watcher thread
    void EndWithinBound();   // the bound's thread, from the first signal on

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_serving = false; // Served was called
    bool m_asked = false;   // a signal came while starting
    bool m_over = false;    // the start has ended, whichever way
    std::thread m_bound;
    std::optional<fenno::Signal> m_signal; // last: goes first
};

/// Keeps SIGINT and SIGTERM caught until the process exits: called as the program stops, so
/// that a signal that comes while it stops (a Ctrl-C pressed twice, or one after Exit) is dropped
/// instead of killing the program halfway through its stop. Any thread.
void KeepStopSignalsCaught();

} // namespace quorin::skopa

#endif // SKOPA_SKELETON_STOPSIGNALS_HPP

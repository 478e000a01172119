// Closing the request/reply server before the state machine goes.
#ifndef SKOPA_SKELETON_SERVINGGUARD_HPP
#define SKOPA_SKELETON_SERVINGGUARD_HPP

#include <fenno/nimbe/replier.hpp>
#include <fenno/nimbe/request.hpp>
#include <fenno/smAdapter.hpp>

#include <log4cplus/loggingmacros.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <string>
#include <utility>

#include "skeleton/logger.hpp"
#include "skeleton/programValues.hpp"

namespace quorin::skopa
{

/// What a command gets that the program received and did not carry out because it stops:
/// "<program> is stopping; the request was not carried out".
inline std::string StoppingText()
{
    return std::string(PROGRAM.loggerName) + " is stopping; the request was not carried out";
}

/// Ends the process at once with `code`, its output flushed and nothing destroyed: for a stop
/// that cannot wait for a thread still at work on the program's objects.
[[noreturn]] inline void EndProcessNow(int code)
{
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(code);
}

/// Closes the request/reply server before the state machine and the actions go, on every path
/// out of the sequence: the state machine is closed first (its queued requests fail at once,
/// later ones are refused, each with StoppingText()), then the program's online-database writes
/// still under way are ended (`endWrites`, bounded by the store's own bound) while the server
/// still refuses every call at once, and only then the server sends the replies already due and
/// stops, so that no request reaches a destroyed adapter, the reply to Exit still leaves, and no
/// caller waits on a server that no longer reads while the program ends.
///
/// A write that is still under way at the end of that bound (`endWrites` gives false: a store
/// that holds one call up longer than its own bound) runs on a writer thread and touches the
/// points, the adapter and the interface; none of them may be destroyed under it, and the
/// thread cannot be made to end. So, on a normal stop, Close says so (one WARN, after the
/// interface's own lines naming what is not known to be written) and the program ends at once
/// after its "terminated" line (EndProcessNow), without destroying anything: the stop ends
/// within the store's bound whatever the store does.
class ServingGuard
{
public:
    ServingGuard(fenno::SMAdapter& sm, fenno::dorsk::Replier& replier,
                 std::function<bool()> endWrites = {})
        : m_sm(sm), m_replier(replier), m_endWrites(std::move(endWrites))
    {
    }
    ServingGuard(const ServingGuard&) = delete;
    ServingGuard& operator=(const ServingGuard&) = delete;
    /// Closes, unless Close came first. A write still under way then, on a path out of the
    /// sequence other than an exception's, ends the process at once (EndProcessNow).
    ~ServingGuard()
    {
        if (m_closed) {
            return;
        }
        if (!Close() && std::uncaught_exceptions() == 0) {
            EndProcessNow(0);
        }
    }

    /// Closes the state machine, ends the writes and closes the server, as above; once.
    /// \returns false when a write is still under way at the end (said at WARN): the caller
    ///          ends the process without destroying anything (EndProcessNow).
    bool Close()
    {
        m_closed = true;
        try {
            // The requests dropped from here on tell their clients why.
            fenno::dorsk::AbandonUnansweredRequests(StoppingText());
            m_sm.Close();
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(GetLogger(), "Closing the state machine: " << e.what());
        } catch (...) {
            LOG4CPLUS_ERROR(GetLogger(), "Closing the state machine failed");
        }
        bool ended = true;
        try {
            if (m_endWrites) {
                ended = m_endWrites();
            }
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(GetLogger(), "Ending the online-database writes: " << e.what());
        } catch (...) {
            LOG4CPLUS_ERROR(GetLogger(), "Ending the online-database writes failed");
        }
        m_replier.Close();
        if (!ended && std::uncaught_exceptions() == 0) {
            LOG4CPLUS_WARN(GetLogger(), "An online-database write is still under way at the end "
                                        "of the stop; the program ends without waiting for it");
        }
        return ended;
    }

private:
    fenno::SMAdapter& m_sm;
    fenno::dorsk::Replier& m_replier;
    std::function<bool()> m_endWrites;
    bool m_closed = false;
};

} // namespace quorin::skopa

#endif // SKOPA_SKELETON_SERVINGGUARD_HPP

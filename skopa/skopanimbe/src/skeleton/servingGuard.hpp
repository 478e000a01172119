// Closing the request/reply server before the state machine goes.
#ifndef SKOPA_SKELETON_SERVINGGUARD_HPP
#define SKOPA_SKELETON_SERVINGGUARD_HPP

#include <fenno/nimbe/replier.hpp>
#include <fenno/nimbe/request.hpp>
#include <fenno/smAdapter.hpp>

#include <log4cplus/loggingmacros.h>

#include <exception>
#include <functional>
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

/// Closes the request/reply server before the state machine and the actions go, on every path
/// out of the sequence: the state machine is closed first (its queued requests fail at once,
/// later ones are refused, each with StoppingText()), then the program's online-database writes
/// still under way are ended (`endWrites`, bounded by the store's busy time-out) while the server
/// still refuses every call at once, and only then the server sends the replies already due and
/// stops, so that no request reaches a destroyed adapter, the reply to Exit still leaves, and no
/// caller waits on a server that no longer reads while the program ends.
class ServingGuard
{
public:
    ServingGuard(fenno::SMAdapter& sm, fenno::dorsk::Replier& replier,
                 std::function<void()> endWrites = {})
        : m_sm(sm), m_replier(replier), m_endWrites(std::move(endWrites))
    {
    }
    ServingGuard(const ServingGuard&) = delete;
    ServingGuard& operator=(const ServingGuard&) = delete;
    ~ServingGuard()
    {
        try {
            // The requests dropped from here on tell their clients why.
            fenno::dorsk::AbandonUnansweredRequests(StoppingText());
            m_sm.Close();
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(GetLogger(), "Closing the state machine: " << e.what());
        } catch (...) {
            LOG4CPLUS_ERROR(GetLogger(), "Closing the state machine failed");
        }
        try {
            if (m_endWrites) {
                m_endWrites();
            }
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(GetLogger(), "Ending the online-database writes: " << e.what());
        } catch (...) {
            LOG4CPLUS_ERROR(GetLogger(), "Ending the online-database writes failed");
        }
        m_replier.Close();
    }

private:
    fenno::SMAdapter& m_sm;
    fenno::dorsk::Replier& m_replier;
    std::function<void()> m_endWrites;
};

} // namespace quorin::skopa

#endif // SKOPA_SKELETON_SERVINGGUARD_HPP

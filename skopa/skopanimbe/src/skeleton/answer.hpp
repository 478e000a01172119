// How an action finds the request of the event that triggered it.
#ifndef SKOPA_SKELETON_ANSWER_HPP
#define SKOPA_SKELETON_ANSWER_HPP

#include <fenno/nimbe/payload.hpp>

#include <log4cplus/loggingmacros.h>

#include <string>
#include <utility>

#include "skeleton/logger.hpp"

namespace chartix
{
class Context;
}

namespace quorin::skopa
{

/// The request of the last event when it is an E; otherwise null after the ERROR line
/// "<command> event has no associated request!". Loop thread.
template <typename E>
const typename E::payload_t* RequestOf(chartix::Context* c, const char* command)
{
    const auto* request = fenno::GetLastEventPayloadNothrow<E>(c);
    if (request == nullptr) {
        LOG4CPLUS_ERROR(GetLogger(), command << " event has no associated request!");
    }
    return request;
}

/// Answers the last event's E request with `text`; without one, logs the ERROR line of
/// RequestOf and answers nothing. Returns whether it answered. Loop thread.
template <typename E>
bool AnswerLastEvent(chartix::Context* c, const char* command, std::string text)
{
    const auto* request = RequestOf<E>(c, command);
    if (request == nullptr) {
        return false;
    }
    request->SetReplyValue(std::move(text));
    return true;
}

} // namespace quorin::skopa

#endif // SKOPA_SKELETON_ANSWER_HPP

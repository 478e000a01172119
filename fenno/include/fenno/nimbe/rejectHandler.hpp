// The default answer to a command whose event the current state does not take.
#ifndef FENNO_NIMBE_REJECTHANDLER_HPP
#define FENNO_NIMBE_REJECTHANDLER_HPP

#include <fenno/logging.hpp>
#include <fenno/nimbe/payload.hpp>
#include <fenno/smAdapter.hpp>
#include <fenno/trace.hpp>

#include <log4cplus/loggingmacros.h>

#include <string>

namespace fenno
{

/// Answers the request of a rejected event of class E with "Request rejected in state " and the
/// state's name. An event of another class gets no answer and an ERROR line. A refused second
/// answer (fenno::Exception) reaches the adapter. Loop thread.
template <typename E>
void DefaultRequestRejectHandler(const AnyEvent& event, const std::string& state)
{
    FENNO_TRACE_ENTRY(GetLogger());
    if (const auto* request = GetPayloadNothrow<E>(event)) {
        request->SetReplyValue("Request rejected in state " + state);
        return;
    }
    LOG4CPLUS_ERROR(GetLogger(), event.GetId() << " has no associated request!");
}

template <typename E> void SMAdapter::RegisterDefaultRequestRejectHandler()
{
    FENNO_TRACE_ENTRY(GetLogger());
    LOG4CPLUS_DEBUG(GetLogger(), "Registering reject handler for event: " << E::ID);
    RegisterRejectHandler(std::string(E::ID), RejectHandler(&DefaultRequestRejectHandler<E>));
}

} // namespace fenno

#endif // FENNO_NIMBE_REJECTHANDLER_HPP

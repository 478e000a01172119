// What the two server dispatchers share: decoding a request, calling the service, and the reply
// continuation. Private to the binding library.
#ifndef BRASKINSIF_KAVU_DISPATCH_HPP
#define BRASKINSIF_KAVU_DISPATCH_HPP

#include <climits>
#include <memory>
#include <string>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <opentracing/ext/tags.h>
#include <opentracing/span.h>

#include "BraskinsifKavuImpl.hpp"
#include "kavu.pb.h"
#include "kavu/KavuUtil.hpp"
#include "nimbe/NimbeException.hpp"
#include "nimbe/rr/ServerContextKavu.hpp"
#include "nimbe/rr/ServerContextProvider.hpp"
#include "nimbe/tracing/ScopeManager.hpp"
#include "nimbe/util/NimbeTracingUtil.hpp"

namespace braskinsif::kavu::detail
{

log4cplus::Logger& logger();

using vexa::nimbe::kavu::rr::ReplyHeader;

/// The frames of one request, as received; handed back unchanged with its reply.
struct RequestFrames
{
    zmq::socket_t& socket;
    const std::string& id;
    const std::string& topicIdFrame;
    const std::string& headerFrame;
    const vexa::nimbe::kavu::rr::KavuHeader& header;
};

template <typename Reply, typename Return>
std::string serializeReply(std::unique_ptr<ReplyHeader> replyHeader, std::unique_ptr<Return> data)
{
    Reply reply;
    reply.set_allocated_header(replyHeader.release());
    if (data) {
        reply.set_allocated_data(data.release());
    }
    return reply.SerializeAsString();
}

inline std::unique_ptr<ReplyHeader> makeHeader(vexa::nimbe::kavu::rr::CompletionCode code)
{
    auto header = std::make_unique<ReplyHeader>();
    header->set_code(code);
    return header;
}

inline std::string describe(const boost::exception_ptr& failure)
{
    std::string text = "Unknown";
    try {
        boost::rethrow_exception(failure);
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
    }
    return text;
}

/// Receives and parses the payload frame into a request that the argument views co-own. Null
/// when the request was answered already (INVALID_ARGUMENT).
template <typename Request, typename Dispatcher>
std::shared_ptr<Request> receiveRequest(Dispatcher& dispatcher, const RequestFrames& frames)
{
    if (!vexa::nimbe::util::getSocketHasRcvMore(frames.socket)) {
        auto header = makeHeader(vexa::nimbe::kavu::rr::INVALID_ARGUMENT);
        header->set_exceptionmessage("missing request frame");
        dispatcher.sendReply(frames.socket, frames.id, frames.topicIdFrame, frames.headerFrame,
                             std::move(header), nullptr);
        return nullptr;
    }
    auto request = std::make_shared<Request>();
    zmq::message_t payload;
    // The payload is part of the message being read, so it is there: this never waits.
    (void)frames.socket.recv(payload, zmq::recv_flags::none);
    if (payload.size() > static_cast<std::size_t>(INT_MAX) ||
        !request->ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
        auto header = makeHeader(vexa::nimbe::kavu::rr::INVALID_ARGUMENT);
        header->set_exceptionmessage("Invalid Request: Request parsing failed");
        dispatcher.sendReply(frames.socket, frames.id, frames.topicIdFrame, frames.headerFrame,
                             std::move(header), nullptr);
        return nullptr;
    }
    return request;
}

template <typename Dispatcher>
void sendUnknownOperation(Dispatcher& dispatcher, const RequestFrames& frames)
{
    dispatcher.sendReply(frames.socket, frames.id, frames.topicIdFrame, frames.headerFrame,
                         makeHeader(vexa::nimbe::kavu::rr::UNKNOWN_OPERATION), nullptr);
}

/// The server span of one request; finished once, before its reply goes out.
class ServerSpan
{
public:
    explicit ServerSpan(std::shared_ptr<opentracing::Span> span) : m_span(std::move(span)) {}
    void finish()
    {
        if (m_span && !m_finished) {
            m_finished = true;
            m_span->Finish();
        }
    }

private:
    std::shared_ptr<opentracing::Span> m_span;
    bool m_finished = false;
};

/// Builds the reply from the service's completed future and sends it. Runs on the poller
/// thread. Whatever fails while the reply is built or sent is logged and answered, as far as the
/// socket still takes it, with a header-only UNKNOWN_EXCEPTION: a client left without a reply
/// would wait for ever.
template <typename Dispatcher, typename DeclaredException, typename ExceptionImpl, typename OutOf,
          typename ExceptionFieldOf>
void replyFromFuture(Dispatcher& dispatcher, vexa::nimbe::future<std::string> done,
                     zmq::socket_t& socket, const std::string& id, const std::string& topicIdFrame,
                     const std::string& headerFrame, ServerSpan& span, const char* method,
                     OutOf outOf, ExceptionFieldOf exceptionFieldOf)
{
    using Return = typename Dispatcher::Return;
    try {
        if (!done.has_exception()) {
            std::string text = done.get();
            auto data = std::make_unique<Return>();
            outOf(*data)->set_retval(std::move(text));
            span.finish();
            dispatcher.sendCompletedReply(socket, id, topicIdFrame, headerFrame, std::move(data));
            return;
        }
        const boost::exception_ptr failure = done.get_exception_ptr();
        std::unique_ptr<Return> data;
        try {
            boost::rethrow_exception(failure);
        } catch (const DeclaredException& e) {
            data = std::make_unique<Return>();
            ExceptionImpl binding(e);
            exceptionFieldOf(*outOf(*data))
                ->CopyFrom(*static_cast<typename ExceptionImpl::KavuType*>(binding));
        } catch (...) {
        }
        span.finish();
        if (data) {
            dispatcher.sendCompletedReply(socket, id, topicIdFrame, headerFrame, std::move(data));
        } else {
            dispatcher.sendUnhandledExceptionReply(socket, id, topicIdFrame, headerFrame, failure);
        }
    } catch (...) {
        span.finish();
        const std::string reason = describe(boost::current_exception());
        LOG4CPLUS_ERROR(logger(), method << ": reply could not be built or sent: " << reason);
        try {
            auto header = makeHeader(vexa::nimbe::kavu::rr::UNKNOWN_EXCEPTION);
            header->set_exceptionmessage("Reply of " + std::string(method) + " failed: " + reason);
            dispatcher.sendReply(socket, id, topicIdFrame, headerFrame, std::move(header), nullptr);
        } catch (...) {
            LOG4CPLUS_ERROR(logger(), method << ": no reply could be sent");
        }
    }
}

/// Calls the service for one decoded request and attaches its reply. \p call runs the service
/// method; \p outOf selects the method's member of a Return, \p exceptionFieldOf the declared
/// exception field of its Out.
template <typename DeclaredException, typename ExceptionImpl, typename Dispatcher, typename Call,
          typename OutOf, typename ExceptionFieldOf>
void serve(Dispatcher& dispatcher, const RequestFrames& frames,
           const std::shared_ptr<vexa::nimbe::Nimbe>& nimbe, const char* spanName, Call&& call,
           OutOf outOf, ExceptionFieldOf exceptionFieldOf)
{
    std::shared_ptr<opentracing::Span> span;
    if (frames.header.has_trace() && !frames.header.trace().empty()) {
        span = vexa::nimbe::util::tracing::createSpan(spanName, frames.header.trace(),
                                                      opentracing::ext::span_kind_rpc_server);
        vexa::nimbe::util::tracing::ScopeManagerFactory::getScopeManager().activate(span);
    }
    auto context = std::make_unique<vexa::nimbe::rr::ServerContextKavu<std::string>>(nimbe);
    vexa::nimbe::rr::ServerContextProvider::setInstance(context);

    vexa::nimbe::future<std::string> result;
    try {
        result = call();
        if (!result.valid()) {
            throw vexa::nimbe::NimbeException(std::string(spanName) +
                                              ": the service returned no future");
        }
    } catch (...) {
        // A service that throws instead of failing its future is answered as if it had failed
        // the future: its client still gets its one reply.
        const boost::exception_ptr failure = boost::current_exception();
        LOG4CPLUS_WARN(logger(), spanName << ": the service threw: " << describe(failure));
        result = boost::make_exceptional_future<std::string>(failure);
    }

    std::weak_ptr<Dispatcher> weak = dispatcher.weak_from_this();
    zmq::socket_t* socket = &frames.socket;
    auto reply = [weak, socket, id = frames.id, topicIdFrame = frames.topicIdFrame,
                  headerFrame = frames.headerFrame, serverSpan = ServerSpan(std::move(span)),
                  spanName, outOf,
                  exceptionFieldOf](vexa::nimbe::future<std::string> done) mutable {
        auto self = weak.lock();
        if (!self) {
            // The service answered after its dispatcher was unregistered: the socket may be gone.
            serverSpan.finish();
            LOG4CPLUS_DEBUG(logger(),
                            spanName << ": reply dropped, the service is no longer served");
            return;
        }
        replyFromFuture<Dispatcher, DeclaredException, ExceptionImpl>(
            *self, std::move(done), *socket, id, topicIdFrame, headerFrame, serverSpan, spanName,
            outOf, exceptionFieldOf);
    };
    // Runs at once when the future is complete (on the poller thread, the caller), else when
    // the completing thread queues it on the server's executor. The returned future is not kept.
    (void)result.then(dispatcher.kavuServer().getExecutor(), std::move(reply));
}

} // namespace braskinsif::kavu::detail

#endif // BRASKINSIF_KAVU_DISPATCH_HPP

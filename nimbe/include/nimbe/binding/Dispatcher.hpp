// The server side of every interface binding: one dispatcher template that receives a request,
// calls the registered service and sends exactly one reply from the service's future.
#ifndef NIMBE_BINDING_DISPATCHER_HPP
#define NIMBE_BINDING_DISPATCHER_HPP

#include <climits>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <boost/exception_ptr.hpp>
#include <google/protobuf/repeated_field.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <opentracing/ext/tags.h>
#include <opentracing/span.h>
#include <zmq.hpp>

#include "kavu.pb.h"
#include "kavu/KavuUtil.hpp"
#include "nimbe/Future.hpp"
#include "nimbe/Nimbe.hpp"
#include "nimbe/NimbeException.hpp"
#include "nimbe/binding/Method.hpp"
#include "nimbe/binding/StackArena.hpp"
#include "nimbe/rr/KavuServer.hpp"
#include "nimbe/rr/ServerContextKavu.hpp"
#include "nimbe/rr/ServerContextProvider.hpp"
#include "nimbe/tracing/ScopeManager.hpp"
#include "nimbe/util/Describe.hpp"
#include "nimbe/util/KeptBlock.hpp"
#include "nimbe/util/LogText.hpp"
#include "nimbe/util/NimbeTracingUtil.hpp"
#include "nimbe/utility/shared_vector.hpp"

namespace vexa::nimbe::binding
{

/// The frames of one request, as received; handed back unchanged with its reply.
struct RequestFrames
{
    zmq::socket_t& socket;
    const std::string& id;
    const std::string& topicIdFrame;
    const std::string& headerFrame;
    const vexa::nimbe::kavu::rr::KavuHeader& header;
};

namespace detail
{

inline std::unique_ptr<vexa::nimbe::kavu::rr::ReplyHeader>
makeHeader(vexa::nimbe::kavu::rr::CompletionCode code)
{
    auto header = std::make_unique<vexa::nimbe::kavu::rr::ReplyHeader>();
    header->set_code(code);
    return header;
}

/// The what() text of \p failure's object, "Unknown" when it is no std::exception.
inline std::string describe(const boost::exception_ptr& failure)
{
    return vexa::nimbe::util::describe(failure, "Unknown");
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

} // namespace detail

/// One decoded request, as the dispatcher hands it to its interface's dispatch: the call and
/// the means to pass its arguments to the service. Arguments made here co-own the request, so
/// a service may keep them after its call returns (it must not change them: they are the
/// request's own data). Poller thread only.
template <typename Wire> class Incoming
{
public:
    Incoming(const RequestFrames& frames, std::shared_ptr<typename Wire::Request> request)
        : m_frames(frames), m_request(std::move(request))
    {
    }

    /// The request's call: which method, with which In message.
    typename Wire::Call& call() { return *m_request->mutable_data(); }

    const RequestFrames& frames() const { return m_frames; }

    /// A binding entity Impl over \p message, a sub-message of this request.
    template <typename Impl> std::shared_ptr<Impl> entity(typename Impl::KavuType* message) const
    {
        return std::make_shared<Impl>(std::shared_ptr<typename Impl::KavuType>(m_request, message));
    }

    /// The elements of \p field, a repeated field of this request, without a copy; an empty
    /// field gives an empty vector.
    template <typename T>
    vexa::nimbe::shared_vector<const T>
    values(const google::protobuf::RepeatedField<T>& field) const
    {
        if (field.empty()) {
            return vexa::nimbe::shared_vector<const T>();
        }
        return vexa::nimbe::shared_vector<const T>(
            std::shared_ptr<const T>(m_request, field.data()), 0,
            static_cast<std::size_t>(field.size()), static_cast<std::size_t>(field.Capacity()));
    }

private:
    const RequestFrames& m_frames;
    std::shared_ptr<typename Wire::Request> m_request;
};

/// The dispatcher of one asynchronous service interface, ServiceType, whose envelope is
/// WireType. The server calls processRequest on its poller thread for each request of the
/// service; the dispatcher decodes the payload, hands the call to Derived::dispatch, which calls
/// the service through serve() on that thread, and attaches the reply to the service's future
/// on the server's executor, so that every reply is built and sent on the poller thread.
///
/// Derived defines `bool dispatch(Incoming<WireType>& request)` (accessible to this class):
/// one case per method, `return serve<M>(request, [&] { return m_entity->M(arguments); });`,
/// and false for a call it does not know.
///
/// Every request gets exactly one reply:
/// - no payload frame: INVALID_ARGUMENT "missing request frame";
/// - a header whose type hash is not the interface's: INVALID_ARGUMENT "Invalid Request: type
///   hash <n> is not that of <Wire::name> (<hash>)" (a header without type hash is accepted);
/// - a payload that does not parse: INVALID_ARGUMENT "Invalid Request: Request parsing failed";
/// - no known call: UNKNOWN_OPERATION;
/// - the text: COMPLETED with retval; the method's declared exception (or a subclass):
///   COMPLETED with the exception field;
/// - anything else (a failed future, a service that throws or returns no future):
///   UNKNOWN_EXCEPTION with the exception's what() text, "Unknown" for other objects;
/// - a reply that cannot be built or sent: UNKNOWN_EXCEPTION "Reply of <span name> failed:
///   <reason>", as far as the socket still takes it; when that cannot be sent either, the
///   server is told that the request ends without a reply.
/// Pending replies refer to the dispatcher weakly: once it is gone they are dropped.
template <typename Derived, typename WireType, typename ServiceType>
class Dispatcher : public virtual vexa::nimbe::rr::KavuRrEntity,
                   public std::enable_shared_from_this<Derived>
{
public:
    using Wire = WireType;
    using Service = ServiceType;
    using Request = typename Wire::Request;
    using Reply = typename Wire::Reply;
    using Return = typename Wire::Return;
    using Call = typename Wire::Call;

    /// Create it in a std::shared_ptr (the registration factory does). \p nimbe is copied.
    Dispatcher(vexa::nimbe::rr::KavuServer& server, std::shared_ptr<Service> entity,
               const std::shared_ptr<vexa::nimbe::Nimbe>& nimbe)
        : m_kavuServer(server), m_entity(std::move(entity)), m_nimbe(nimbe)
    {
    }
    ~Dispatcher() override = default;

    /// Poller thread only. \throws zmq::error_t when the payload cannot be received, or what
    /// sending an error reply throws, or what building an argument throws.
    void processRequest(zmq::socket_t& socket, const std::string& id,
                        const std::string& topicIdFrame, const std::string& headerFrame,
                        const vexa::nimbe::kavu::rr::KavuHeader& header) override
    {
        const RequestFrames frames{socket, id, topicIdFrame, headerFrame, header};
        if (!vexa::nimbe::util::getSocketHasRcvMore(socket)) {
            refuse(frames, "missing request frame");
            return;
        }
        zmq::message_t payload;
        // The payload is part of the message being read, so it is there: this never waits.
        (void)socket.recv(payload, zmq::recv_flags::none);
        m_kavuServer.chargeRequest(payload.size());
        if (header.has_typehash() && header.typehash() != Wire::typeHash()) {
            // A request meant for another interface must not run a method of this one.
            refuse(frames, "Invalid Request: type hash " + std::to_string(header.typehash()) +
                               " is not that of " + Wire::name + " (" +
                               std::to_string(Wire::typeHash()) + ")");
            return;
        }
        // The request and its parts in one block, which the next request takes again once this
        // one is let go: what a service keeps of it (its arguments) keeps it alive.
        auto parsed = std::allocate_shared<ParsedRequest>(ParsedAllocator());
        if (payload.size() > static_cast<std::size_t>(INT_MAX) ||
            !parsed->request.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
            refuse(frames, "Invalid Request: Request parsing failed");
            return;
        }
        Incoming<Wire> incoming(frames, std::shared_ptr<Request>(parsed, &parsed->request));
        if (!static_cast<Derived&>(*this).dispatch(incoming)) {
            sendReply(socket, id, topicIdFrame, headerFrame,
                      detail::makeHeader(vexa::nimbe::kavu::rr::UNKNOWN_OPERATION), nullptr);
        }
    }

    /// Sends a reply made of \p replyHeader and, when not null, \p data. Poller thread only.
    void sendReply(zmq::socket_t& socket, const std::string& id, const std::string& topicIdFrame,
                   const std::string& headerFrame,
                   std::unique_ptr<vexa::nimbe::kavu::rr::ReplyHeader> replyHeader,
                   std::unique_ptr<Return> data)
    {
        Reply reply;
        reply.set_allocated_header(replyHeader.release());
        if (data) {
            reply.set_allocated_data(data.release());
        }
        m_kavuServer.sendReply(socket, id, topicIdFrame, headerFrame, reply);
    }

    /// A COMPLETED reply carrying \p data.
    void sendCompletedReply(zmq::socket_t& socket, const std::string& id,
                            const std::string& topicIdFrame, const std::string& headerFrame,
                            std::unique_ptr<Return> data)
    {
        sendReply(socket, id, topicIdFrame, headerFrame,
                  detail::makeHeader(vexa::nimbe::kavu::rr::COMPLETED), std::move(data));
    }

    /// An UNKNOWN_EXCEPTION reply whose message is the what() text of \p exceptionPtr's object,
    /// "Unknown" when it is no std::exception.
    void sendUnhandledExceptionReply(zmq::socket_t& socket, const std::string& id,
                                     const std::string& topicIdFrame,
                                     const std::string& headerFrame,
                                     boost::exception_ptr exceptionPtr)
    {
        auto header = detail::makeHeader(vexa::nimbe::kavu::rr::UNKNOWN_EXCEPTION);
        header->set_exceptionmessage(detail::describe(exceptionPtr));
        sendReply(socket, id, topicIdFrame, headerFrame, std::move(header), nullptr);
    }

    vexa::nimbe::rr::KavuServer& kavuServer() const { return m_kavuServer; }
    const std::shared_ptr<Service>& entity() const { return m_entity; }

protected:
    /// Serves method M of \p request: opens the server span when the request is traced,
    /// installs the server context, runs \p call (which calls the service on this thread and
    /// returns its future) and attaches the reply. A service that throws, or returns no future,
    /// is answered as if its future had failed with that. Always true.
    template <typename M, typename CallService>
    bool serve(Incoming<Wire>& request, CallService&& call)
    {
        const RequestFrames& frames = request.frames();
        std::shared_ptr<opentracing::Span> span;
        if (frames.header.has_trace() && !frames.header.trace().empty()) {
            span = vexa::nimbe::util::tracing::createSpan(M::spanName(), frames.header.trace(),
                                                          opentracing::ext::span_kind_rpc_server);
            vexa::nimbe::util::tracing::ScopeManagerFactory::getScopeManager().activate(span);
        }
        auto context = std::make_unique<vexa::nimbe::rr::ServerContextKavu<std::string>>(m_nimbe);
        vexa::nimbe::rr::ServerContextProvider::setInstance(context);

        vexa::nimbe::future<std::string> result;
        try {
            result = call();
            if (!result.valid()) {
                throw vexa::nimbe::NimbeException(M::spanName() +
                                                  ": the service returned no future");
            }
        } catch (...) {
            // A service that throws instead of failing its future is answered as if it had
            // failed the future: its client still gets its one reply.
            const boost::exception_ptr failure = boost::current_exception();
            LOG4CPLUS_WARN(logger(), M::spanName()
                                         << ": the service threw: "
                                         << vexa::nimbe::util::logText(detail::describe(failure)));
            result = boost::make_exceptional_future<std::string>(failure);
        }

        std::weak_ptr<Derived> weak = this->weak_from_this();
        zmq::socket_t* socket = &frames.socket;
        // Held by the continuation until it has run or is dropped: the future keeps the
        // executor's address till then, also once the server has gone.
        std::shared_ptr<vexa::nimbe::rr::detail::pollable_thread_pool> executor =
            m_kavuServer.sharedExecutor();
        auto reply = [executor, weak, socket, id = frames.id, topicIdFrame = frames.topicIdFrame,
                      headerFrame = frames.headerFrame,
                      serverSpan = detail::ServerSpan(std::move(span))](
                         vexa::nimbe::future<std::string> done) mutable {
            auto self = weak.lock();
            if (!self) {
                // The service answered after its dispatcher was unregistered: the socket may
                // be gone.
                serverSpan.finish();
                LOG4CPLUS_DEBUG(
                    logger(), M::spanName() << ": reply dropped, the service is no longer served");
                return;
            }
            self->template replyFromFuture<M>(std::move(done), *socket, id, topicIdFrame,
                                              headerFrame, serverSpan);
        };
        // Runs at once when the future is complete (on the poller thread, the caller), else
        // when the completing thread queues it on the server's executor. The returned future is
        // not kept.
        (void)result.then(*executor, std::move(reply));
        return true;
    }

    vexa::nimbe::rr::KavuServer& m_kavuServer;
    std::shared_ptr<Service> m_entity;
    std::shared_ptr<vexa::nimbe::Nimbe> m_nimbe;

private:
    // A request parsed on an arena of its own, whose first block is in the same allocation.
    struct ParsedRequest
    {
        StackArena<512> arena;
        Request& request = arena.make<Request>();
    };
    // Room for a parsed request and what shares it (std::allocate_shared's count); a few are
    // kept, for requests whose arguments their services keep a while.
    using ParsedAllocator =
        vexa::nimbe::util::KeptBlockAllocator<ParsedRequest, ParsedRequest,
                                              sizeof(ParsedRequest) + 4 * sizeof(void*), 4>;

    static log4cplus::Logger logger() { return log4cplus::Logger::getInstance(Wire::loggerName); }

    void refuse(const RequestFrames& frames, const std::string& message)
    {
        auto header = detail::makeHeader(vexa::nimbe::kavu::rr::INVALID_ARGUMENT);
        header->set_exceptionmessage(message);
        sendReply(frames.socket, frames.id, frames.topicIdFrame, frames.headerFrame,
                  std::move(header), nullptr);
    }

    /// Builds the reply of method M from the service's completed future and sends it. Runs on
    /// the poller thread. Whatever fails while the reply is built or sent is logged and
    /// answered, as far as the socket still takes it, with a header-only UNKNOWN_EXCEPTION: a
    /// client left without a reply would wait for ever.
    template <typename M>
    void replyFromFuture(vexa::nimbe::future<std::string> done, zmq::socket_t& socket,
                         const std::string& id, const std::string& topicIdFrame,
                         const std::string& headerFrame, detail::ServerSpan& span)
    {
        using Declared = typename M::Declared;
        try {
            if (!done.has_exception()) {
                std::string text = done.get();
                // Made on an arena that starts in this frame: its parts cost no allocation.
                StackArena<512> arena;
                Reply& reply = arena.make<Reply>();
                reply.mutable_header()->set_code(vexa::nimbe::kavu::rr::COMPLETED);
                M::mutableOut(*reply.mutable_data())->set_retval(std::move(text));
                span.finish();
                // Serialized straight into the frame that goes out.
                m_kavuServer.sendReply(socket, id, topicIdFrame, headerFrame, reply);
                return;
            }
            const boost::exception_ptr failure = done.get_exception_ptr();
            std::unique_ptr<Return> data;
            try {
                boost::rethrow_exception(failure);
            } catch (const typename Declared::Exception& e) {
                data = std::make_unique<Return>();
                typename Declared::Impl binding(e);
                Declared::mutableField(*M::mutableOut(*data))
                    ->CopyFrom(*static_cast<typename Declared::Impl::KavuType*>(binding));
            } catch (...) {
            }
            span.finish();
            if (data) {
                sendCompletedReply(socket, id, topicIdFrame, headerFrame, std::move(data));
            } else {
                sendUnhandledExceptionReply(socket, id, topicIdFrame, headerFrame, failure);
            }
        } catch (...) {
            span.finish();
            const std::string reason = detail::describe(boost::current_exception());
            LOG4CPLUS_ERROR(logger(), M::spanName()
                                          << ": reply could not be built or sent: "
                                          << vexa::nimbe::util::logText(reason));
            try {
                auto header = detail::makeHeader(vexa::nimbe::kavu::rr::UNKNOWN_EXCEPTION);
                header->set_exceptionmessage("Reply of " + M::spanName() + " failed: " + reason);
                sendReply(socket, id, topicIdFrame, headerFrame, std::move(header), nullptr);
            } catch (...) {
                LOG4CPLUS_ERROR(logger(), M::spanName() << ": no reply could be sent");
                // The request stays in progress for the server until it is told so.
                m_kavuServer.abandonRequest(id, headerFrame);
            }
        }
    }
};

} // namespace vexa::nimbe::binding

#endif // NIMBE_BINDING_DISPATCHER_HPP

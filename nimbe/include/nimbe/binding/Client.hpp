// The client side of every interface binding: the asynchronous client base that sends one
// request per call and decodes its reply on the client's executor, the blocking client base that
// waits for it with a reply-time limit, and the helpers that put arguments on the wire.
#ifndef NIMBE_BINDING_CLIENT_HPP
#define NIMBE_BINDING_CLIENT_HPP

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/thread/concurrent_queues/queue_op_status.hpp>
#include <boost/thread/concurrent_queues/sync_queue.hpp>
#include <opentracing/ext/tags.h>

#include "kavu.pb.h"
#include "nimbe/Future.hpp"
#include "nimbe/KavuNimbe.hpp"
#include "nimbe/NimbeException.hpp"
#include "nimbe/NimbeUtil.hpp"
#include "nimbe/binding/Method.hpp"
#include "nimbe/binding/StackArena.hpp"
#include "nimbe/rr/ClientAsync.hpp"
#include "nimbe/tracing/ScopeManager.hpp"
#include "nimbe/util/NimbeTracingUtil.hpp"
#include "nimbe/util/SaturatedTime.hpp"

namespace vexa::nimbe::binding
{

using RrQosList = std::vector<std::shared_ptr<vexa::nimbe::rr::qos::QoS>>;

/// Turns one reply of method M into its text. A reply that is not COMPLETED becomes
/// UnhandledRemoteException (code 7) or NimbeException, with "Code:<n> Message:<text>" ("Unknown
/// error message" when the header has none); a COMPLETED reply that carries M's declared
/// exception throws it as the declared binding class; a COMPLETED reply without M's result is an
/// error too ("malformed reply: no <Method> result"), never a text. All through
/// vexa::nimbe::throw_exception. Runs on the client's executor thread.
template <typename M> std::string decodeReply(typename M::Wire::Reply& reply)
{
    const auto& header = reply.header();
    const int code = static_cast<int>(header.code());
    if (code != vexa::nimbe::kavu::rr::COMPLETED) {
        const std::string text =
            "Code:" + std::to_string(code) + " Message:" +
            (header.has_exceptionmessage() ? header.exceptionmessage()
                                           : std::string("Unknown error message"));
        if (code == vexa::nimbe::kavu::rr::UNKNOWN_EXCEPTION) {
            vexa::nimbe::throw_exception(vexa::nimbe::UnhandledRemoteException(text));
        }
        vexa::nimbe::throw_exception(vexa::nimbe::NimbeException(text));
    }
    const auto* out = reply.has_data() ? M::out(reply.data()) : nullptr;
    if (!out) {
        vexa::nimbe::throw_exception(
            vexa::nimbe::NimbeException(std::string("malformed reply: no ") + M::name + " result"));
    }
    if (const auto* declared = M::Declared::field(*out)) {
        vexa::nimbe::throw_exception(typename M::Declared::Impl(*declared));
    }
    // The reply is this call's own: its text is moved out, not copied.
    return std::move(*M::mutableOut(*reply.mutable_data())->mutable_retval());
}

/// The text of the reply that \p replyFuture holds, or what it throws (see decodeReply); the
/// reply's message goes to \p spare once its text is out, for the parse of a later reply.
template <typename M>
std::string decode(vexa::nimbe::future<typename M::Wire::Reply> replyFuture,
                   vexa::nimbe::rr::detail::SpareReplies<typename M::Wire::Reply>& spare)
{
    typename M::Wire::Reply reply = replyFuture.get();
    std::string text = decodeReply<M>(reply);
    spare.give(std::move(reply));
    return text;
}

/// A struct argument of a client call. \throws std::invalid_argument when it is null.
template <typename T> const T& required(const std::shared_ptr<T>& argument, const char* method)
{
    if (!argument) {
        throw std::invalid_argument(std::string(method) + ": null argument");
    }
    return *argument;
}

/// Copies a struct argument into its In field: by one message copy for the binding's own class
/// Impl, through a temporary Impl for another implementation. \throws std::invalid_argument
/// when it is null.
template <typename Impl, typename T, typename Message>
void copyEntity(const std::shared_ptr<T>& argument, const char* method, Message* field)
{
    const T& value = required(argument, method);
    if (const auto* own = dynamic_cast<const Impl*>(&value)) {
        field->CopyFrom(*static_cast<typename Impl::KavuType*>(*own));
        return;
    }
    Impl temporary;
    temporary.copy(value);
    field->CopyFrom(*static_cast<typename Impl::KavuType*>(temporary));
}

/// An enumeration argument as its wire value. \throws std::invalid_argument when it is none of
/// the enumeration's values.
template <typename WireEnum, typename Enum>
WireEnum wireEnum(Enum value, bool (*isValid)(int), const char* method)
{
    if (!isValid(static_cast<int>(value))) {
        throw std::invalid_argument(std::string(method) + ": invalid enumeration value " +
                                    std::to_string(static_cast<int>(value)));
    }
    return static_cast<WireEnum>(value);
}

/// The asynchronous client of interface Intf (the client form, for example
/// stolp::StdCmdsAsync) over WireType: the middleware's request/reply client, which owns the
/// core and the executor thread, and Intf, whose methods the binding's class implements with
/// call<M>. Every call returns at once the future of the method's text, completed on the
/// client's executor thread with the text, the declared exception or a middleware error. Any
/// thread but the executor's.
///
/// The middleware's client is a plain base, so that a binding's class inherits this
/// constructor; it shares the one ClientRrEntity with Intf, whose virtual base that is.
template <typename Intf, typename WireType>
class AsyncClient : public vexa::nimbe::rr::ClientAsyncImpl<Intf, typename WireType::Request,
                                                            typename WireType::Reply>,
                    public virtual Intf
{
public:
    using Wire = WireType;
    using Base =
        vexa::nimbe::rr::ClientAsyncImpl<Intf, typename Wire::Request, typename Wire::Reply>;
    using Request = typename Wire::Request;
    using Reply = typename Wire::Reply;
    using Return = typename Wire::Return;

    /// Registers the client (at most 5000 ms) and starts its executor thread.
    /// \throws what the middleware base throws; nothing is left running.
    AsyncClient(const vexa::nimbe::Uri& uri, const RrQosList& standardQoS,
                const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
                const std::shared_ptr<vexa::nimbe::KavuNimbe>& kavuNimbe)
        : Base(uri, standardQoS, nimbeSpecificProperties, kavuNimbe)
    {
    }
    ~AsyncClient() override = default;

protected:
    /// Sends method M: \p fill sets the arguments of M's In message (which is made the call's
    /// member even when M has none), the client span is named after M, and M's reply is
    /// decoded on the executor. What keeps the request from
    /// leaving is thrown here, before anything is sent for an argument error:
    /// std::invalid_argument from \p fill, IllegalStateException "ClientAsync closed",
    /// NimbeException "Failed to send request, send queue full.".
    template <typename M, typename Fill> vexa::nimbe::future<std::string> call(Fill&& fill)
    {
        // The request lives for this call only: made on an arena that starts in this frame, it
        // costs no allocation (a large one takes more blocks).
        StackArena<1024> arena;
        Request& request = arena.make<Request>();
        fill(*M::mutableIn(*request.mutable_data()));
        // The kind is set on the started span rather than as a start option: a tracer that
        // records nothing (the no-op one) then costs no list of options per call.
        auto span = vexa::nimbe::util::tracing::createSpan(M::name, {});
        if (span) {
            span->SetTag(opentracing::ext::span_kind, opentracing::ext::span_kind_rpc_client);
        }
        auto replyFuture = this->sendRequest(request, std::move(span));
        try {
            return replyFuture.then(this->m_executor,
                                    [spare = this->spareReplies()](
                                        vexa::nimbe::future<Reply> reply) {
                                        return decode<M>(std::move(reply), *spare);
                                    });
        } catch (const boost::sync_queue_is_closed&) {
            // Closed between the send and the attachment: the request failed with the close.
            vexa::nimbe::throw_exception(vexa::nimbe::IllegalStateException("ClientAsync closed"));
        }
    }

    /// Sends method M, which has no argument.
    template <typename M> vexa::nimbe::future<std::string> call()
    {
        return call<M>([](auto&) {});
    }
};

/// The blocking client SyncIntf (the client form, for example stolp::StdCmdsSync) over its
/// asynchronous client AsyncImpl: each method calls the same method of the delegate and waits
/// for it on the caller's thread with await(). The wait limit is the reply time of the QoS list
/// (none: 2147483647 ms; the call time-out property then still ends the call through the
/// core); any value counts, milliseconds::max() ("for ever") and centuries included. Any thread
/// but the executor's; several threads may wait at once.
template <typename SyncIntf, typename AsyncImpl> class SyncClient : public virtual SyncIntf
{
public:
    /// \throws what building the asynchronous client throws.
    SyncClient(const vexa::nimbe::Uri& uri, const RrQosList& standardQoS,
               const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
               const std::shared_ptr<vexa::nimbe::KavuNimbe>& kavuNimbe)
        : m_delegate(uri, standardQoS, nimbeSpecificProperties, kavuNimbe),
          m_timeoutMs(vexa::nimbe::util::getReplyTimeQoS(standardQoS))
    {
    }
    ~SyncClient() override = default;

    std::shared_ptr<vexa::nimbe::Nimbe> getNimbe() const override { return m_delegate.getNimbe(); }
    void close() override { m_delegate.close(); }
    vexa::nimbe::future<void> asyncConnect() override { return m_delegate.asyncConnect(); }
    vexa::nimbe::rr::ListenerRegistration registerConnectionListener(
        vexa::nimbe::rr::ClientRrEntity::ConnectionListener listener) override
    {
        return m_delegate.registerConnectionListener(std::move(listener));
    }

    /// The wait limit of every call, in milliseconds.
    std::int64_t timeoutMs() const { return m_timeoutMs; }

protected:
    /// Waits at most the wait limit for \p result and returns its text, or throws what it
    /// holds; TimeoutException "timeout" when it is not ready by then. A call that ends so is
    /// failed in the client in the same step: should its request still wait for a server, it
    /// never reaches one, and a late reply is dropped.
    std::string await(vexa::nimbe::future<std::string> result)
    {
        const std::chrono::milliseconds limit(std::max<std::int64_t>(m_timeoutMs, 0));
        if (!waitAtMost(result, limit)) {
            // Every call of this client waits as long, so what was sent longer ago than the
            // limit is over: this call among them. A reply that came meanwhile still wins. The
            // result is then completed as soon as the delegate's executor has decoded it.
            m_delegate.expireRequests(limit);
            if (result.wait_for(boost::chrono::seconds(1)) != boost::future_status::ready) {
                vexa::nimbe::throw_exception(vexa::nimbe::TimeoutException("timeout"));
            }
        }
        return result.get();
    }

    AsyncImpl m_delegate;
    const std::int64_t m_timeoutMs;

private:
    // Whether \p result is ready within \p limit. Waits in slices that the clock's nanoseconds
    // can count, towards a deadline that saturates: a limit of centuries neither overflows
    // into an invalid wait nor wraps around into the past.
    static bool waitAtMost(vexa::nimbe::future<std::string>& result,
                           std::chrono::milliseconds limit)
    {
        using Clock = std::chrono::steady_clock;
        const auto deadline = vexa::nimbe::util::saturatedAdd(Clock::now(), limit);
        for (;;) {
            const auto now = Clock::now();
            if (now >= deadline) {
                return result.is_ready();
            }
            const auto slice = std::min<Clock::duration>(deadline - now, std::chrono::hours(24));
            const auto nanoseconds =
                std::chrono::duration_cast<std::chrono::nanoseconds>(slice).count();
            if (result.wait_for(boost::chrono::nanoseconds(nanoseconds)) ==
                boost::future_status::ready) {
                return true;
            }
        }
    }
};

} // namespace vexa::nimbe::binding

/// One method without argument of an asynchronous client over AsyncClient; Methods is the
/// namespace of the interface's method descriptors.
#define NIMBE_BINDING_ASYNC_QUERY(Methods, Method)                                                 \
    vexa::nimbe::future<std::string> Method() override                                             \
    {                                                                                              \
        return this->template call<Methods::Method>();                                             \
    }
/// One method of a blocking client over SyncClient: waits for the delegate's Method.
#define NIMBE_BINDING_SYNC_CALL(Method, Param)                                                     \
    std::string Method(Param value) override                                                       \
    {                                                                                              \
        return this->await(this->m_delegate.Method(value));                                        \
    }
/// One method without argument of a blocking client over SyncClient.
#define NIMBE_BINDING_SYNC_QUERY(Method)                                                           \
    std::string Method() override                                                                  \
    {                                                                                              \
        return this->await(this->m_delegate.Method());                                             \
    }

#endif // NIMBE_BINDING_CLIENT_HPP

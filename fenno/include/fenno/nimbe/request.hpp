// A command's request: its argument and the promise of its text reply, shared by every copy so
// that the state chart's copy answers the service's future.
#ifndef FENNO_NIMBE_REQUEST_HPP
#define FENNO_NIMBE_REQUEST_HPP

#include <fenno/exception.hpp>
#include <fenno/logging.hpp>
#include <fenno/nimbe/exceptionObject.hpp>
#include <fenno/trace.hpp>

#include <boost/thread/future.hpp>

#include <log4cplus/loggingmacros.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "nimbe/Future.hpp"
#include "nimbe/util/KeptBlock.hpp"
#include "nimbe/util/KeptPromise.hpp"

namespace fenno::dorsk
{

/// The error of a request that its program released unanswered because it stops: a
/// boost::broken_promise, as for any request that nobody answers, whose text says why, so that
/// the client gets that instead of the promise library's own words.
class RequestAbandoned : public boost::broken_promise
{
public:
    explicit RequestAbandoned(std::string reason) : m_reason(std::move(reason)) {}
    const char* what() const noexcept override { return m_reason.c_str(); }

private:
    std::string m_reason;
};

namespace detail
{

struct Abandonment
{
    std::once_flag once;
    std::string reason;
    std::atomic<bool> given{false};
};

inline Abandonment& GetAbandonment()
{
    static Abandonment abandonment;
    return abandonment;
}

} // namespace detail

/// From now on, a request whose last copy goes unanswered fails its future with
/// RequestAbandoned(reason) (for example "skopanimbe is stopping; the request was not carried
/// out"). Called once by a program that stops, before it drops the requests it still holds;
/// later calls keep the first reason. Any thread.
inline void AbandonUnansweredRequests(const std::string& reason)
{
    auto& abandonment = detail::GetAbandonment();
    std::call_once(abandonment.once, [&] {
        abandonment.reason = reason;
        abandonment.given.store(true, std::memory_order_release);
    });
}

/// The reason given to AbandonUnansweredRequests, or null before it was called. Any thread.
inline const std::string* AbandonedRequestsReason() noexcept
{
    const auto& abandonment = detail::GetAbandonment();
    return abandonment.given.load(std::memory_order_acquire) ? &abandonment.reason : nullptr;
}

namespace detail
{

constexpr const char* kAlreadySent = "Reply or Exception was already sent.";

template <typename REP_TYPE> using PromisePtr = std::shared_ptr<boost::promise<REP_TYPE>>;

// The promise of a request and what becomes of it when the last copy goes: unanswered, it
// breaks, with the program's reason once the program stops.
template <typename REP_TYPE> struct SharedPromise
{
    SharedPromise() = default;
    SharedPromise(const SharedPromise&) = delete;
    SharedPromise& operator=(const SharedPromise&) = delete;
    ~SharedPromise()
    {
        if (const std::string* reason = AbandonedRequestsReason()) {
            try {
                promise.set_exception(boost::copy_exception(RequestAbandoned(*reason)));
            } catch (...) {
                // Answered already (promise_already_satisfied): nothing to tell. Anything else
                // leaves the plain broken promise.
            }
        }
    }

    boost::promise<REP_TYPE> promise = vexa::nimbe::util::keptPromise<REP_TYPE>();
};

// One allocation, as make_shared of the promise alone: the pointer aliases the holder's promise.
// A request is made on a middleware thread and let go on the loop thread, so the blocks of the
// holders of the requests in flight are kept for the next, as are those of their promises'
// states.
template <typename REP_TYPE> PromisePtr<REP_TYPE> MakePromise()
{
    using Holder = SharedPromise<REP_TYPE>;
    using Allocator = vexa::nimbe::util::KeptBlockAllocator<Holder, Holder,
                                                            sizeof(Holder) + 4 * sizeof(void*), 16>;
    auto shared = std::allocate_shared<Holder>(Allocator());
    return PromisePtr<REP_TYPE>(shared, &shared->promise);
}

// The operations of Request on its shared promise. A second answer is refused with ERROR on
// "fenno" and fenno::Exception; the first answer stands.

[[noreturn]] inline void RefuseSecondAnswer(const boost::promise_already_satisfied& cause,
                                            const char* function, int line)
{
    LOG4CPLUS_ERROR(GetLogger(), kAlreadySent);
    throw CreateExceptionObject<Exception>(cause, __FILE__, line, function, kAlreadySent);
}

template <typename REP_TYPE>
vexa::nimbe::future<REP_TYPE> TakeFuture(const PromisePtr<REP_TYPE>& promise, int line)
{
    Assert(static_cast<bool>(promise), __FILE__, "GetReplyFuture", line);
    return promise->get_future();
}

template <typename REP_TYPE, typename Reply>
void SetValue(const PromisePtr<REP_TYPE>& promise, Reply&& reply, int line)
{
    Assert(static_cast<bool>(promise), __FILE__, "SetReplyValue", line);
    try {
        promise->set_value(std::forward<Reply>(reply));
    } catch (const boost::promise_already_satisfied& e) {
        RefuseSecondAnswer(e, "SetReplyValue", line);
    }
}

template <typename REP_TYPE, typename T>
void SetException(const PromisePtr<REP_TYPE>& promise, const T& exception, int line)
{
    Assert(static_cast<bool>(promise), __FILE__, "SetException", line);
    try {
        // Stored with its static type, so that the future's get throws a T.
        promise->set_exception(boost::copy_exception(exception));
    } catch (const boost::promise_already_satisfied& e) {
        RefuseSecondAnswer(e, "SetException", line);
    }
}

} // namespace detail

/// One command's request. Made on a middleware thread by a service method, carried to the main
/// thread inside a state-chart event, answered there once by an action or the reject handler.
/// Copies share the payload (a shared-pointer payload: the same object) and the promise, so
/// answering any copy answers the request; the promise lives while any copy does, and when the
/// last copy goes unanswered the future fails with boost::broken_promise (RequestAbandoned once
/// the program stops, see AbandonUnansweredRequests). No lock of its own: the promise's state
/// is guarded by Boost.
template <typename REP_TYPE, typename REQ_TYPE> class Request
{
public:
    explicit Request(const REQ_TYPE& payload)
        : m_req_payload(payload), m_rep_promise(detail::MakePromise<REP_TYPE>())
    {
        FENNO_TRACE_ENTRY(GetLogger());
    }

    Request(const Request&) = default;
    Request(Request&&) = default;
    Request& operator=(const Request&) = default;
    Request& operator=(Request&&) = default;

    /// The command's argument.
    const REQ_TYPE& GetRequestPayload() const
    {
        FENNO_TRACE_ENTRY(GetLogger());
        return m_req_payload;
    }

    /// The reply future; given once for all copies (boost::future_already_retrieved after).
    vexa::nimbe::future<REP_TYPE> GetReplyFuture() const
    {
        FENNO_TRACE_ENTRY(GetLogger());
        return detail::TakeFuture(m_rep_promise, __LINE__);
    }

    /// Answers with a copy of `reply`. \throws fenno::Exception when the request was answered
    /// already.
    void SetReplyValue(const REP_TYPE& reply) const
    {
        FENNO_TRACE_ENTRY(GetLogger());
        detail::SetValue(m_rep_promise, reply, __LINE__);
    }
    /// The same with a reply of its own, which the future takes without a copy (a text made
    /// for the answer, say).
    void SetReplyValue(REP_TYPE&& reply) const
    {
        FENNO_TRACE_ENTRY(GetLogger());
        detail::SetValue(m_rep_promise, std::move(reply), __LINE__);
    }

    /// Answers with a copy of `exception` (the future's get throws a T).
    /// \throws fenno::Exception when the request was answered already.
    template <typename T> void SetException(const T& exception) const
    {
        FENNO_TRACE_ENTRY(GetLogger());
        detail::SetException(m_rep_promise, exception, __LINE__);
    }

private:
    REQ_TYPE m_req_payload;
    detail::PromisePtr<REP_TYPE> m_rep_promise;
};

/// A request without argument.
template <typename REP_TYPE> class Request<REP_TYPE, void>
{
public:
    Request() : m_rep_promise(detail::MakePromise<REP_TYPE>()) { FENNO_TRACE_ENTRY(GetLogger()); }

    Request(const Request&) = default;
    Request(Request&&) = default;
    Request& operator=(const Request&) = default;
    Request& operator=(Request&&) = default;

    vexa::nimbe::future<REP_TYPE> GetReplyFuture() const
    {
        FENNO_TRACE_ENTRY(GetLogger());
        return detail::TakeFuture(m_rep_promise, __LINE__);
    }

    void SetReplyValue(const REP_TYPE& reply) const
    {
        FENNO_TRACE_ENTRY(GetLogger());
        detail::SetValue(m_rep_promise, reply, __LINE__);
    }
    void SetReplyValue(REP_TYPE&& reply) const
    {
        FENNO_TRACE_ENTRY(GetLogger());
        detail::SetValue(m_rep_promise, std::move(reply), __LINE__);
    }

    template <typename T> void SetException(const T& exception) const
    {
        FENNO_TRACE_ENTRY(GetLogger());
        detail::SetException(m_rep_promise, exception, __LINE__);
    }

private:
    detail::PromisePtr<REP_TYPE> m_rep_promise;
};

} // namespace fenno::dorsk

#endif // FENNO_NIMBE_REQUEST_HPP

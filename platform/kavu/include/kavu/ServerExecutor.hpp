// The executor of a running request/reply server, and how it is let go once its server closes.
#ifndef KAVU_SERVEREXECUTOR_HPP
#define KAVU_SERVEREXECUTOR_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "kavu/EventLoop.hpp"
#include "nimbe/rr/KavuServer.hpp"
#include "nimbe/rr/ReplyRound.hpp"

namespace vexa::nimbe::rr::detail
{

/// The executor of a server whose loop runs on this thread: a continuation queued on it from
/// another thread wakes the loop through the waker when it is parked. It holds the waker
/// weakly: a continuation that comes after the server is gone wakes nothing. A thread that
/// queues continuations within a ReplyRound (a program's main thread answering the events of
/// one turn) wakes the loop once, as the round ends, rather than once for each: the
/// loop then sends the round's replies together. Made in a std::shared_ptr (the rounds hold it
/// weakly).
class ServerExecutor : public pollable_thread_pool,
                       public ReplyRound::Holder,
                       public std::enable_shared_from_this<ServerExecutor>
{
public:
    explicit ServerExecutor(std::weak_ptr<util::LoopWaker> waker);
    ~ServerExecutor();
    ServerExecutor(const ServerExecutor&) = delete;
    ServerExecutor& operator=(const ServerExecutor&) = delete;

    /// Loop: runs one continuation queued from another thread; false when none is queued.
    bool runOne();

    /// Once the loop has ended: whether every thread that queued a continuation has left the
    /// executor. A thread that queued one wakes the loop after, and may still be doing so when
    /// the loop has run the continuation and the server has gone.
    bool quiet() const noexcept { return m_woken.load(std::memory_order_acquire) == m_ran; }

    /// The round the executor waits for has ended: the wake-ups it put off are done. The
    /// round's thread.
    void roundEnded() noexcept override;

private:
    // Wakes the loop for \p count continuations queued from another thread.
    void wake(std::uint64_t count) noexcept;

    std::weak_ptr<util::LoopWaker> m_waker;
    // Wake-ups put off until the rounds they were queued in end, all threads together.
    std::atomic<std::uint64_t> m_putOff{0};
    // Wake-ups done, one for each continuation queued from another thread; continuations run.
    std::atomic<std::uint64_t> m_woken{0};
    std::uint64_t m_ran = 0;
};

/// The server of \p executor is going; its loop has ended, or never ran. It is closed, so that
/// it drops what comes, and let go of once the threads that queued its last continuations have
/// left it (at once, almost always; else by a later call of this or of liveServerExecutors). It
/// is destroyed once nothing holds it any more: the continuations of requests still in service
/// hold it (KavuServer::sharedExecutor) until they have run or are dropped, since a boost
/// future's continuation keeps its executor's address till then. It has no threads: nothing
/// is joined.
void retireServerExecutor(std::shared_ptr<ServerExecutor> executor);

/// The server executors of this process that are alive: those of servers that run or have
/// not gone yet, and those still held by continuations of their requests in service. Lets go
/// of the retired ones that have become quiet first.
std::size_t liveServerExecutors();

} // namespace vexa::nimbe::rr::detail

#endif // KAVU_SERVEREXECUTOR_HPP

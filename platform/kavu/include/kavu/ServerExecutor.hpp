// The executor of a running request/reply server, and how it is let go once its server closes.
#ifndef KAVU_SERVEREXECUTOR_HPP
#define KAVU_SERVEREXECUTOR_HPP

#include <cstddef>
#include <memory>

#include "kavu/EventLoop.hpp"
#include "nimbe/rr/KavuServer.hpp"

namespace vexa::nimbe::rr::detail
{

/// The executor of a server whose loop runs on this thread: a continuation queued on it from
/// another thread wakes the loop through \p waker when it is parked. The executor holds the
/// waker weakly: a continuation that comes after the server is gone wakes nothing.
std::shared_ptr<pollable_thread_pool> makeServerExecutor(std::weak_ptr<util::LoopWaker> waker);

/// The server of \p executor (closed: it drops what is submitted) is going. Continuations of
/// the requests still in service hold it by reference (a boost future's continuation keeps
/// its executor's address until it has run or is dropped), for as long as the services keep
/// their futures: with \p requestsInService it is kept until the process ends, a few hundred
/// bytes and no thread or descriptor; without, nothing can reach it any more and it is
/// destroyed here (it has no threads: nothing is joined).
void retireServerExecutor(std::shared_ptr<pollable_thread_pool> executor, bool requestsInService);

/// The server executors of this process that are alive: those of servers that run or have
/// not gone yet, and those kept for their requests in service.
std::size_t liveServerExecutors() noexcept;

} // namespace vexa::nimbe::rr::detail

#endif // KAVU_SERVEREXECUTOR_HPP

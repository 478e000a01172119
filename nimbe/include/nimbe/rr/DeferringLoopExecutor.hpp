#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/thread/executors/loop_executor.hpp>
#include <boost/thread/executors/work.hpp>

#include "nimbe/util/DeferralRound.hpp"

namespace vexa::nimbe::rr
{

/// The loop executor of a client's reply continuations, which a thread completing many replies
/// in a row wakes once. A closure submitted on a thread inside a DeferralRound is held until the
/// round ends and then queued with the others held, as one closure that runs them in the order
/// they came; a closure submitted from elsewhere while some are held queues behind them, so
/// closures still run in the order they were submitted. Otherwise it behaves as the plain loop
/// executor: submitting to a closed one throws at once, and close queues what is held first.
///
/// Threading: submit and close from any thread; try_executing_one and the loop on the thread
/// that runs the executor.
class DeferringLoopExecutor : public boost::executors::loop_executor,
                              public std::enable_shared_from_this<DeferringLoopExecutor>
{
public:
    using Batch = std::vector<boost::executors::work>;

    template <typename Closure> void submit(Closure&& closure)
    {
        util::DeferralRound* round = util::DeferralRound::current();
        std::lock_guard<std::mutex> lock(m_heldMutex);
        if (closed() || (round == nullptr && m_held.empty())) {
            loop_executor::submit(std::forward<Closure>(closure));
            return;
        }
        if (m_held.empty()) {
            round->enlist([weak = weak_from_this()] {
                if (auto self = weak.lock()) {
                    self->handOver();
                }
            });
        }
        m_held.emplace_back(std::forward<Closure>(closure));
    }

    /// Queues what is held, then closes.
    void close()
    {
        std::lock_guard<std::mutex> lock(m_heldMutex);
        handOverLocked();
        loop_executor::close();
    }

    /// Runs the next closure of the batch being run, if any is left, else the next one queued.
    bool try_executing_one()
    {
        if (m_batch != nullptr && m_next < m_batch->size()) {
            run((*m_batch)[m_next++]);
            return true;
        }
        return loop_executor::try_executing_one();
    }

private:
    void handOver()
    {
        std::lock_guard<std::mutex> lock(m_heldMutex);
        handOverLocked();
    }

    // Under m_heldMutex, so that nothing submitted meanwhile can overtake the batch.
    void handOverLocked()
    {
        if (m_held.empty()) {
            return;
        }
        Batch batch;
        batch.swap(m_held);
        loop_executor::submit([this, batch = std::move(batch)]() mutable { runBatch(batch); });
    }

    // A closure of the batch may run further ones through try_executing_one (a client closed
    // from a continuation runs what is queued before its close returns); they are not run twice.
    void runBatch(Batch& batch)
    {
        Batch* const outer = m_batch;
        const std::size_t outerNext = m_next;
        m_batch = &batch;
        m_next = 0;
        while (m_next < batch.size()) {
            run(batch[m_next++]);
        }
        m_batch = outer;
        m_next = outerNext;
    }

    // As the loop executor does with a closure that throws.
    static void run(boost::executors::work& work)
    {
        try {
            work();
        } catch (...) {
            std::terminate();
        }
    }

    std::mutex m_heldMutex;
    Batch m_held;
    // The batch being run on the executor's thread, and its next closure.
    Batch* m_batch = nullptr;
    std::size_t m_next = 0;
};

} // namespace vexa::nimbe::rr

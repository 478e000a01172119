#include "kavu/ServerExecutor.hpp"

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vexa::nimbe::rr::detail
{

namespace
{

std::atomic<std::size_t> g_live{0};

struct Retired
{
    std::mutex mutex;
    // Let go of once quiet: then only what still holds them keeps them.
    std::vector<std::shared_ptr<ServerExecutor>> leaving;
};

Retired& retired()
{
    static auto* instance = new Retired();
    return *instance;
}

// Takes the quiet ones out of the leaving: let go of by the caller, outside the lock.
std::vector<std::shared_ptr<ServerExecutor>> takeQuiet(Retired& all)
{
    std::vector<std::shared_ptr<ServerExecutor>> quiet;
    auto& leaving = all.leaving;
    for (auto it = leaving.begin(); it != leaving.end();) {
        if ((*it)->quiet()) {
            quiet.push_back(std::move(*it));
            it = leaving.erase(it);
        } else {
            ++it;
        }
    }
    return quiet;
}

} // namespace

ServerExecutor::ServerExecutor(std::weak_ptr<util::LoopWaker> waker)
    : pollable_thread_pool(std::this_thread::get_id(),
                           [this] {
                               if (auto* round = ReplyRound::current()) {
                                   // Counted before it enlists: the round's end finds it.
                                   m_putOff.fetch_add(1, std::memory_order_relaxed);
                                   round->enlist(weak_from_this());
                                   return;
                               }
                               wake(1);
                           }),
      m_waker(std::move(waker))
{
    g_live.fetch_add(1);
}

void ServerExecutor::wake(std::uint64_t count) noexcept
{
    if (auto live = m_waker.lock()) {
        live->wakeIfParked();
    }
    // The last this thread does with the executor.
    m_woken.fetch_add(count, std::memory_order_release);
}

void ServerExecutor::roundEnded() noexcept
{
    // Another thread's round may have taken this one's wake-ups: the loop was woken for them
    // (once they were queued) all the same.
    const std::uint64_t count = m_putOff.exchange(0, std::memory_order_relaxed);
    if (count > 0) {
        wake(count);
    }
}

ServerExecutor::~ServerExecutor()
{
    g_live.fetch_sub(1);
}

bool ServerExecutor::runOne()
{
    if (!try_executing_one()) {
        return false;
    }
    ++m_ran;
    return true;
}

void retireServerExecutor(std::shared_ptr<ServerExecutor> executor)
{
    if (!executor) {
        return;
    }
    executor->close();
    Retired& all = retired();
    // Let go of outside the lock: the last of them destroys its executor.
    std::vector<std::shared_ptr<ServerExecutor>> quiet;
    {
        std::lock_guard<std::mutex> lock(all.mutex);
        all.leaving.push_back(std::move(executor));
        quiet = takeQuiet(all);
    }
}

std::size_t liveServerExecutors()
{
    Retired& all = retired();
    {
        std::vector<std::shared_ptr<ServerExecutor>> quiet;
        std::lock_guard<std::mutex> lock(all.mutex);
        quiet = takeQuiet(all);
    }
    return g_live.load();
}

} // namespace vexa::nimbe::rr::detail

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
                           [this, waker = std::move(waker)] {
                               if (auto live = waker.lock()) {
                                   live->wakeIfParked();
                               }
                               // The last this thread does with the executor.
                               m_woken.fetch_add(1, std::memory_order_release);
                           })
{
    g_live.fetch_add(1);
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

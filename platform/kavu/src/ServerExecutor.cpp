#include "kavu/ServerExecutor.hpp"

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vexa::nimbe::rr::detail
{

namespace
{

std::atomic<std::size_t> g_live{0};

// Counted while it lives.
class ServerExecutor : public pollable_thread_pool
{
public:
    explicit ServerExecutor(std::weak_ptr<util::LoopWaker> waker)
        : pollable_thread_pool(std::this_thread::get_id(), [waker = std::move(waker)] {
              if (auto live = waker.lock()) {
                  live->wakeIfParked();
              }
          })
    {
        g_live.fetch_add(1);
    }
    ~ServerExecutor() { g_live.fetch_sub(1); }
    ServerExecutor(const ServerExecutor&) = delete;
    ServerExecutor& operator=(const ServerExecutor&) = delete;
};

} // namespace

std::shared_ptr<pollable_thread_pool> makeServerExecutor(std::weak_ptr<util::LoopWaker> waker)
{
    return std::make_shared<ServerExecutor>(std::move(waker));
}

void retireServerExecutor(std::shared_ptr<pollable_thread_pool> executor, bool requestsInService)
{
    if (!executor) {
        return;
    }
    executor->close();
    if (!requestsInService) {
        return; // the last share goes with this call
    }
    static std::mutex mutex;
    static auto* kept = new std::vector<std::shared_ptr<pollable_thread_pool>>();
    std::lock_guard<std::mutex> lock(mutex);
    kept->push_back(std::move(executor));
}

std::size_t liveServerExecutors() noexcept
{
    return g_live.load();
}

} // namespace vexa::nimbe::rr::detail

// The programs' event loop: it ends when it is stopped, not when it runs out of work.
#include <chrono>
#include <future>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "skeleton/eventLoop.hpp"

namespace quorin::skopa::test
{
namespace
{

using namespace std::chrono_literals;

TEST(EventLoop, AWaitThatEndsWithAnErrorLeavesTheLoopRunningUntilItIsStopped)
{
    boost::asio::io_context io;
    // The loop's only pending wait, as the signal watcher's is while no event is queued; it
    // completes with an error.
    boost::asio::steady_timer watcher(io, std::chrono::hours(1));
    std::promise<boost::system::error_code> waitEnded;
    watcher.async_wait([&](const boost::system::error_code& ec) { waitEnded.set_value(ec); });
    watcher.cancel();
    auto loop = std::async(std::launch::async, [&] { RunEventLoop(io); });

    auto ended = waitEnded.get_future();
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(ended.get());
    // Nothing told the program to stop: what comes next (a command, a signal) is still run.
    std::promise<void> next;
    boost::asio::post(io, [&] { next.set_value(); });
    EXPECT_EQ(next.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(loop.wait_for(0s), std::future_status::timeout);

    // Exit stops the loop, and that ends it.
    boost::asio::post(io, [&] { io.stop(); });
    EXPECT_EQ(loop.wait_for(10s), std::future_status::ready);
}

} // namespace
} // namespace quorin::skopa::test

// The event loop of the programs sharing this skeleton.
#ifndef SKOPA_SKELETON_EVENTLOOP_HPP
#define SKOPA_SKELETON_EVENTLOOP_HPP

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace quorin::skopa
{

/// Runs \p ioContext on the calling thread until it is stopped (`stop`, as the actions Exit and
/// ExitNoReply do). A work guard holds it meanwhile: a loop left without pending work (the
/// signal watcher's wait ended, with an error or not, and no event is queued) waits for the
/// next one instead of returning as though the program had been told to stop.
/// \throws what the loop's handlers throw.
inline void RunEventLoop(boost::asio::io_context& ioContext)
{
    const auto work = boost::asio::make_work_guard(ioContext);
    ioContext.run();
}

} // namespace quorin::skopa

#endif // SKOPA_SKELETON_EVENTLOOP_HPP

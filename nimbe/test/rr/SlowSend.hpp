// A test program's own zmq_msg_send, which every send of the process goes through (the
// middleware's included): it can make one chosen send wait before ZeroMQ gets the frame, as a
// sending thread that the scheduler left aside would.
#ifndef NIMBE_TEST_RR_SLOWSEND_HPP
#define NIMBE_TEST_RR_SLOWSEND_HPP

#include <chrono>
#include <optional>
#include <string>

namespace rrtest::slowsend
{

/// The next frame sent that holds \p marker waits \p delay before it is handed to ZeroMQ.
void arm(const std::string& marker, std::chrono::milliseconds delay);

/// When the delayed send returned, once it has.
std::optional<std::chrono::steady_clock::time_point> returnedAt();

} // namespace rrtest::slowsend

#endif // NIMBE_TEST_RR_SLOWSEND_HPP

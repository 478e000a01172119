/*
 * Delays one chosen ZeroMQ send by putting a zmq_msg_send of its own in front of the library's.
 * arm() stores a marker and a delay and raises a flag; the first frame sent that contains the
 * marker lowers the flag, sleeps, and then goes to the real function. The return time of that send
 * is kept for returnedAt().
 */
#include "SlowSend.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include <zmq.h>

namespace rrtest::slowsend
{
namespace
{

std::atomic<bool> g_armed{false};
std::mutex g_mutex;
std::string g_marker;
std::chrono::milliseconds g_delay{0};
std::optional<std::chrono::steady_clock::time_point> g_returnedAt;

using SendFunction = int (*)(zmq_msg_t*, void*, int);

SendFunction realSend()
{
    // RTLD_NEXT skips the definition below, which would otherwise call itself endlessly.
    static const auto real = reinterpret_cast<SendFunction>(::dlsym(RTLD_NEXT, "zmq_msg_send"));
    return real;
}

// Whether this send is the one to delay; it is then no longer armed.
bool takeArmed(zmq_msg_t* msg, std::chrono::milliseconds& delay)
{
    if (!g_armed.load()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto* data = static_cast<const char*>(zmq_msg_data(msg));
    const std::size_t size = zmq_msg_size(msg);
    // Checked again under the lock, as another thread may have taken the flag meanwhile. An empty
    // marker matches nothing.
    if (!g_armed.load() || g_marker.empty() ||
        ::memmem(data, size, g_marker.data(), g_marker.size()) == nullptr) {
        return false;
    }
    g_armed = false;
    delay = g_delay;
    return true;
}

} // namespace

void arm(const std::string& marker, std::chrono::milliseconds delay)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_marker = marker;
    g_delay = delay;
    g_returnedAt.reset();
    g_armed = true;
}

std::optional<std::chrono::steady_clock::time_point> returnedAt()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_returnedAt;
}

} // namespace rrtest::slowsend

extern "C" int zmq_msg_send(zmq_msg_t* msg, void* socket, int flags)
{
    using namespace rrtest::slowsend;
    std::chrono::milliseconds delay{0};
    if (!takeArmed(msg, delay)) {
        return realSend()(msg, socket, flags);
    }
    // Sleeps without the lock, so other threads' sends go on.
    std::this_thread::sleep_for(delay);
    const int rc = realSend()(msg, socket, flags);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_returnedAt = std::chrono::steady_clock::now();
    return rc;
}

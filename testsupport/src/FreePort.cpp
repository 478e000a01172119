#include "skopa/testsupport/ChildProcess.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace skopa::testsupport
{

namespace
{

// Where a port handed to a test is locked for as long as that test process runs.
const char* const LOCK_FOLDER = "/tmp/skopa-test-ports";

// The first and last port the system gives out on its own (to a connect, to a bind to port 0).
std::pair<int, int> ephemeralRange()
{
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 32768;
    int high = 60999;
    in >> low >> high;
    return {low, high};
}

// Ports that no process is ever given without asking for them by number, away from the ports
// the programs ship with (12081, 12083, 12781, 12782).
std::pair<int, int> candidateRange()
{
    const auto [low, high] = ephemeralRange();
    if (low - 20000 >= 1000) {
        return {20000, low - 1};
    }
    if (65535 - high >= 1000) {
        return {high + 1, 65535};
    }
    return {0, -1};
}

bool bindable(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return free;
}

// A port the system chooses (the last resort).
int systemChosenPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        throw std::runtime_error("freeTcpPort: bind failed");
    }
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

} // namespace

// A port that the system chose and that was free when it was chosen can be chosen again, by
// the next test running beside this one, or taken as the local port of any outgoing
// connection before the test's server binds it. So the port comes from outside the system's
// ephemeral range, and a lock file held by this process (closed on exec, released when it
// ends) keeps it from every other test process until then.
int freeTcpPort()
{
    static std::mutex mutex;
    static std::vector<int> locks; // open for the life of the process
    std::lock_guard<std::mutex> guard(mutex);
    const auto [first, last] = candidateRange();
    const int span = last - first + 1;
    if (span > 0 && (::mkdir(LOCK_FOLDER, 01777) == 0 || errno == EEXIST)) {
        ::chmod(LOCK_FOLDER, 01777);
        std::random_device seed;
        const int start = static_cast<int>(seed() % static_cast<unsigned>(span));
        for (int i = 0; i < span; ++i) {
            const int port = first + (start + i) % span;
            const std::string path = std::string(LOCK_FOLDER) + "/" + std::to_string(port);
            const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
            if (fd < 0) {
                break;
            }
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && bindable(port)) {
                locks.push_back(fd);
                return port;
            }
            ::close(fd);
        }
    }
    return systemChosenPort();
}

} // namespace skopa::testsupport

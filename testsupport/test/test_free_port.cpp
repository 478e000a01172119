// Free ports: none is handed to two test processes at once, and none is one that the system
// gives out by itself or that a program ships with.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "skopa/testsupport/ChildProcess.hpp"

namespace
{

TEST(FreeTcpPort, IsNeverSharedWithAnotherTestProcessNorEphemeralNorShipped)
{
    constexpr int COUNT = 40;
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    std::set<int> mine;
    // Taken before the fork, so this process already has its ports, and is still running, when the
    // child asks for others.
    for (int i = 0; i < COUNT; ++i) {
        mine.insert(skopa::testsupport::freeTcpPort());
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Another test process, asking while this one holds its ports.
        ::close(pipeFds[0]);
        // Sent in one write: 40 ports of at most five digits and a newline make 240 bytes at most,
        // which a pipe holds without waiting for the reader.
        std::string ports;
        for (int i = 0; i < COUNT; ++i) {
            ports += std::to_string(skopa::testsupport::freeTcpPort()) + "\n";
        }
        const bool written =
            ::write(pipeFds[1], ports.data(), ports.size()) == static_cast<ssize_t>(ports.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(pipeFds[1]);
    std::string text;
    char buffer[512];
    // Reads until end of file, which comes only when no write end is left open: hence the close
    // above, besides the child's exit.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof(buffer))) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_EQ(mine.size(), static_cast<std::size_t>(COUNT)) << "a port was handed out twice";
    std::set<int> theirs;
    std::istringstream lines(text);
    for (int port; lines >> port;) {
        theirs.insert(port);
        EXPECT_EQ(mine.count(port), 0u) << port << " went to both processes";
    }
    // A set drops repeats, so a smaller size means that the child got a port twice or its list
    // came short.
    EXPECT_EQ(theirs.size(), static_cast<std::size_t>(COUNT));

    // With a range of 32768 to 60999, port 20000 passes and 40000 fails. If the range cannot be
    // read, both stay 0 and any positive port passes.
    int low = 0;
    int high = 0;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    for (const auto& set : {mine, theirs}) {
        for (const int port : set) {
            EXPECT_TRUE(port < low || port > high) << port << " is ephemeral";
            for (const int shipped : {12081, 12083, 12781, 12782, 58000}) {
                EXPECT_NE(port, shipped);
            }
        }
    }
}

} // namespace

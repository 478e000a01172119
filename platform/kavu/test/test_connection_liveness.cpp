// The rule by which a client takes its server for gone, on real TCP connections of 127.0.0.1:
// only bytes arriving from the peer keep a connection alive.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "kavu/ConnectionLiveness.hpp"
#include "skopa/testsupport/ChildProcess.hpp"
#include "skopa/testsupport/Eventually.hpp"

namespace {

using vexa::nimbe::util::ConnectionLiveness;
using namespace std::chrono_literals;

// Far longer than any pause of a loaded machine between a read and the look after it.
constexpr auto LONG_SILENCE = 3s;
constexpr auto SHORT_SILENCE = 100ms;

// Both ends of one TCP connection on 127.0.0.1.
struct TcpPair
{
    TcpPair()
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(skopa::testsupport::freeTcpPort()));
        auto* address = reinterpret_cast<sockaddr*>(&addr);
        if (::bind(listener, address, sizeof(addr)) != 0 || ::listen(listener, 1) != 0) {
            ::close(listener);
            throw std::runtime_error("cannot listen");
        }
        local = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(local, address, sizeof(addr)) != 0) {
            ::close(listener);
            throw std::runtime_error("cannot connect");
        }
        peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
    }
    ~TcpPair()
    {
        ::close(local);
        ::close(peer);
    }
    TcpPair(const TcpPair&) = delete;
    TcpPair& operator=(const TcpPair&) = delete;

    // \p from writes a few bytes, which the other end reads.
    void carry(int from)
    {
        const int to = from == local ? peer : local;
        char bytes[16] = {};
        ASSERT_EQ(::send(from, bytes, sizeof(bytes), MSG_NOSIGNAL), 16);
        ASSERT_EQ(::recv(to, bytes, sizeof(bytes), MSG_WAITALL), 16);
    }

    int local = -1;
    int peer = -1;
};

TEST(ConnectionLiveness, bytesFromThePeerKeepItAliveAndItsSilenceTakesItForGone)
{
    TcpPair pair;
    ConnectionLiveness liveness;
    EXPECT_FALSE(liveness.silent(0ms)) << "nothing watched";
    liveness.watch(pair.local);

    pair.carry(pair.peer);
    EXPECT_FALSE(liveness.silent(LONG_SILENCE));
    EXPECT_LT(liveness.silence(), LONG_SILENCE);
    EXPECT_TRUE(skopa::testsupport::eventually([&] { return liveness.silent(SHORT_SILENCE); }, 10s));
    EXPECT_GT(liveness.silence(), SHORT_SILENCE);

    // Alive again as soon as something comes.
    pair.carry(pair.peer);
    EXPECT_FALSE(liveness.silent(LONG_SILENCE));

    liveness.forget();
    EXPECT_FALSE(liveness.silent(0ms)) << "forgotten";
}

// A stopped peer's kernel still takes and acknowledges what is sent to it: that is no sign
// of life.
TEST(ConnectionLiveness, bytesThePeerTakesDoNotKeepItAlive)
{
    TcpPair pair;
    ConnectionLiveness liveness;
    liveness.watch(pair.local);
    pair.carry(pair.peer);
    EXPECT_TRUE(skopa::testsupport::eventually(
        [&] {
            pair.carry(pair.local);
            return liveness.silent(SHORT_SILENCE);
        },
        10s));
}

TEST(ConnectionLiveness, aDescriptorThatIsNoTcpConnectionIsNeverTakenForGone)
{
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ConnectionLiveness liveness;
    liveness.watch(pipeEnds[0]);
    EXPECT_FALSE(liveness.silent(0ms));
    EXPECT_FALSE(vexa::nimbe::util::sinceDataReceived(pipeEnds[0]).has_value());
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

} // namespace

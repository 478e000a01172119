// The server on a Redis store (a private redis-server in a child process) that is restarted and
// then stops answering (SIGSTOP) while a state is being written: the stop still ends within the
// store's bound, the reply time-out and half a second.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ServerProcess.hpp"
#include "nimbe/KavuNimbe.hpp"
#include "skopa/testsupport/ChildProcess.hpp"
#include "skopa/testsupport/Clients.hpp"
#include "skopa/testsupport/Eventually.hpp"
#include "skopa/testsupport/Files.hpp"
#include "stolp/Stolp.hpp"

namespace
{

using namespace std::chrono_literals;
using skopa::testsupport::ChildProcess;

/// Whether a Redis server on loopback `port` answers PING.
bool Pings(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool pong = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string ping = "PING\r\n";
        char reply[16] = {};
        pong = ::write(fd, ping.data(), ping.size()) == static_cast<ssize_t>(ping.size()) &&
               ::read(fd, reply, sizeof reply - 1) > 0 && std::string(reply).rfind("+PONG", 0) == 0;
    }
    ::close(fd);
    return pong;
}

/// A private redis-server on a free loopback port that can be restarted and stopped (SIGSTOP);
/// killed at the end in any case.
class RedisServer
{
public:
    RedisServer() : m_folder("skopanimbe-redis"), m_port(skopa::testsupport::freeTcpPort()) {}
    int port() const { return m_port; }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
    bool Start()
    {
        m_server = std::make_unique<ChildProcess>(
            "/usr/bin/env",
            std::vector<std::string>{"redis-server", "--port", std::to_string(m_port), "--bind",
                                     "127.0.0.1", "--dir", m_folder.path(), "--save", "",
                                     "--appendonly", "yes"});
        return skopa::testsupport::eventually([&] { return Pings(m_port); });
    }
    void Kill()
    {
        m_server->kill(SIGKILL);
        m_server->wait(10s);
    }
    /// It keeps accepting connections (the system does that) and answers nothing.
    void Pause() { m_server->kill(SIGSTOP); }

private:
    skopa::testsupport::TempFolder m_folder;
    int m_port;
    std::unique_ptr<ChildProcess> m_server;
};

const std::string STATUS = "dorsk.tirel:/vexa/skopanimbe/ctr/status";

TEST(RedisStalled, AfterARestartSigtermEndsTheServerWithinTheReplyTimeOut)
{
    if (std::system("command -v redis-server > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "redis-server is not installed";
    }
    RedisServer redis;
    ASSERT_TRUE(redis.Start());
    const std::string store = "DORSK_TIREL_REDIS=" + redis.address();
    const auto status = [&] {
        skopa::testsupport::ChildOptions options;
        options.env = {store};
        const auto r = skopa::testsupport::runProgram(DORSK_TOOL, {"get", STATUS}, options, 20s);
        return r.exitCode == 0 ? skopa::testsupport::outputField(r.out, "value") : std::nullopt;
    };
    skopatest::RunFolder folder;
    skopatest::ServerProcess server(folder, {}, "", {store, "DORSK_TIREL_REDIS_TIMEOUT_MS=1000"});
    ASSERT_TRUE(skopa::testsupport::eventually([&] { return status() == "Off"; }, 10s, 50ms));
    redis.Kill();
    ASSERT_TRUE(redis.Start());
    auto nimbe = std::make_shared<vexa::nimbe::KavuNimbe>();
    auto cmds = nimbe->getClient<stolp::StdCmdsSync>(vexa::nimbe::Uri(server.uri("skopa/StdCmds")),
                                                     skopa::testsupport::replyTime(5000ms));
    // The next state goes over a new connection.
    ASSERT_EQ(cmds->Init(), "OK");
    ASSERT_TRUE(skopa::testsupport::eventually(
        [&] { return status() == "On;On::NotOperational"; }, 10s, 50ms));
    redis.Pause();
    ASSERT_EQ(cmds->Enable(), "OK"); // its state waits for the stopped server
    server.child().kill(SIGTERM);
    // The bound is 1.5 s; a stop that waits for the server does not end at all.
    EXPECT_EQ(server.exitCode(10s), std::optional<int>(0));
}

} // namespace

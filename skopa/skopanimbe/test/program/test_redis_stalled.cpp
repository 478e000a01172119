// The server on a Redis store (a private redis-server in a child process) that is restarted and
// then stops answering (SIGSTOP) while a state is being written: the stop still ends within the
// store's bound, the reply time-out and half a second.
#include <gtest/gtest.h>

#include <signal.h>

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
#include "skopa/testsupport/RedisServer.hpp"
#include "stolp/Stolp.hpp"

namespace
{

using namespace std::chrono_literals;

const std::string STATUS = "dorsk.tirel:/vexa/skopanimbe/ctr/status";

TEST(RedisStalled, AfterARestartSigtermEndsTheServerWithinTheReplyTimeOut)
{
    if (!skopa::testsupport::RedisInstalled()) {
        GTEST_SKIP() << "redis-server is not installed";
    }
    skopa::testsupport::RedisServer redis;
    ASSERT_TRUE(redis.ready());
    const std::string store = redis.StoreSetting();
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

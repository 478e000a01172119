// Calls made while the server starts: it binds its socket before its services are registered,
// and for a grace after its start it holds a request for a service it does not have yet. A call
// made before the program was even started is answered once it serves; after the grace a
// service it does not have is answered at once.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ServerProcess.hpp"
#include "skopa/testsupport/ChildProcess.hpp"

namespace
{

using namespace std::chrono_literals;
using skopa::testsupport::ChildProcess;
using skopa::testsupport::ProgramResult;
using skopatest::RunFolder;
using skopatest::ServerProcess;
using Clock = std::chrono::steady_clock;

std::string stolpcmd()
{
    return skopa::testsupport::programFolder() + "/stolpcmd";
}

long msSince(Clock::time_point start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// "stolpcmd --timeout 10000 URI GetState" run while there is no server yet; the server started
// a second later. The tool connects as the server binds and its request comes before the
// services are registered.
TEST(ServerStart, ACallMadeBeforeTheServerStartsIsAnsweredOnceItServes)
{
    RunFolder folder;
    const int port = skopa::testsupport::freeTcpPort();
    const std::string config = folder.write("server.yaml", skopatest::ServerConfig(port));
    const std::string uri = "kavu.rr://127.0.0.1:" + std::to_string(port) + "/skopa/StdCmds";
    const auto started = Clock::now();
    auto call = std::async(std::launch::async, [&] {
        return skopa::testsupport::runProgram(stolpcmd(), {"--timeout", "10000", uri, "GetState"},
                                              {}, 20s);
    });
    std::this_thread::sleep_for(1s);
    auto options = folder.options();
    options.stderrToStdout = true;
    options.stdoutFile = "server.log";
    ChildProcess server(skopatest::ServerProgram(), {"-c", config}, options);
    const ProgramResult result = call.get();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_FALSE(result.out.empty()) << "the server's state";
    EXPECT_TRUE(result.err.empty()) << result.err;
    EXPECT_LT(msSince(started), 10000) << "answered within its time";
}

// The grace as the environment sets it (KAVU_PROPERTIES, as for the server's other properties):
// once it is over, a service the server does not have is answered at once, as before.
TEST(ServerStart, AServiceItDoesNotHaveIsAnsweredAtOnceAfterTheGrace)
{
    RunFolder folder;
    const auto started = Clock::now();
    ServerProcess server(folder, {}, "", {"KAVU_PROPERTIES=kavu.rr.registrationGraceMs=1500"});
    const long left = 1700 - msSince(started);
    if (left > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(left));
    }
    const auto asked = Clock::now();
    const ProgramResult result = skopa::testsupport::runProgram(
        stolpcmd(), {"--timeout", "10000", server.uri("skopa/Nobody"), "GetState"}, {}, 20s);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("no service 'skopa/Nobody'"), std::string::npos) << result.err;
    EXPECT_LT(msSince(asked), 2000) << "answered at once";
    // The services it has are served as ever.
    const ProgramResult state = skopa::testsupport::runProgram(
        stolpcmd(), {"--timeout", "10000", server.uri("skopa/StdCmds"), "GetState"}, {}, 20s);
    EXPECT_EQ(state.exitCode, 0) << state.err;
}

} // namespace

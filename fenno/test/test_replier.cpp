// The request/reply server holder and the loading of middleware implementations.
#include <fenno/nimbe/replier.hpp>

#include <gtest/gtest.h>

#include <zmq.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "nimbe/NimbeException.hpp"
#include "skopa/testsupport/ChildProcess.hpp"
#include "skopa/testsupport/LogCapture.hpp"

namespace
{

using skopa::testsupport::LogCapture;

// Checks a replier against the real TCP port it serves. The suite loads the "kavu" middleware
// once, before its first test, so the other steps can create repliers from endpoint(). The tests
// then probe the same port by binding a plain ZeroMQ router socket to it: a failed bind means the
// port is taken, a successful one that it is free. Log captures on "fenno" check the exact
// life-cycle lines, and the failure tests check the exceptions for bad addresses and unknown
// middleware names.
class ReplierTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { fenno::dorsk::LoadMiddlewares({"kavu"}); }

    static std::string endpoint(int port)
    {
        return "kavu.rr://127.0.0.1:" + std::to_string(port) + "/";
    }

    /// Whether a plain socket can bind the port within a few seconds (the middleware releases a
    /// closed socket's address on its own thread, a moment after the close).
    static bool portIsFree(int port)
    {
        // Declared before the sockets so that it is destroyed after them: ending a ZeroMQ context
        // waits until its sockets are closed.
        zmq::context_t context;
        // 300 attempts with a 10 ms pause after each failure give the port about three seconds to
        // come free.
        for (int attempt = 0; attempt < 300; ++attempt) {
            zmq::socket_t socket(context, zmq::socket_type::router);
            try {
                socket.bind("tcp://127.0.0.1:" + std::to_string(port));
                return true;
            } catch (const zmq::error_t&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        return false;
    }

    /// Whether the port is still bound right now.
    static bool portIsBound(int port)
    {
        zmq::context_t context;
        zmq::socket_t socket(context, zmq::socket_type::router);
        try {
            socket.bind("tcp://127.0.0.1:" + std::to_string(port));
            return false;
        } catch (const zmq::error_t&) {
            return true;
        }
    }
};

TEST_F(ReplierTest, LifecycleLogsAndFreesThePort)
{
    const int port = skopa::testsupport::freeTcpPort();
    {
        LogCapture log("fenno", log4cplus::DEBUG_LOG_LEVEL);
        fenno::dorsk::Replier replier(network::uri(endpoint(port)));
        EXPECT_EQ(log.at("DEBUG"),
                  std::vector<std::string>{"Created NIMBE server for <" + endpoint(port) + ">"});
        EXPECT_TRUE(portIsBound(port));
        log.clear();
        replier.Close();
        EXPECT_EQ(log.lines(), (std::vector<skopa::testsupport::LogLine>{
                                   {"DEBUG", "Terminated NIMBE server thread."}}));
        log.clear();
        replier.Close(); // once only
        EXPECT_TRUE(log.lines().empty());
    }
    EXPECT_TRUE(portIsFree(port));

    // Destruction alone does the same, with exactly one line.
    {
        // Made before the capture starts, so its "Created" line is not recorded and the
        // termination line must stand alone.
        auto replier = std::make_unique<fenno::dorsk::Replier>(network::uri(endpoint(port)));
        LogCapture log("fenno", log4cplus::DEBUG_LOG_LEVEL);
        replier.reset();
        EXPECT_EQ(log.lines(), (std::vector<skopa::testsupport::LogLine>{
                                   {"DEBUG", "Terminated NIMBE server thread."}}));
    }
    EXPECT_TRUE(portIsFree(port));
}

TEST_F(ReplierTest, CreationFailsClearly)
{
    struct Case
    {
        const char* uri;
        const char* expected; // part of the error text
    };
    // The first address names an unknown middleware; the second names the loaded one but with the
    // "ps" scheme, which a replier refuses.
    const Case cases[] = {
        {"nosuch.rr://127.0.0.1:1/", "No middleware registered"},
        {"kavu.ps://127.0.0.1:1/", "not Kavu RR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        try {
            fenno::dorsk::Replier replier{network::uri(c.uri)};
            FAIL() << "created";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
    }
    // Here the address parser itself throws, before any replier exists.
    EXPECT_THROW(network::uri("not a uri"), network::uri_syntax_error);
}

TEST_F(ReplierTest, LoadMiddlewares)
{
    LogCapture log("fenno");
    fenno::dorsk::LoadMiddlewares({});
    EXPECT_TRUE(log.lines().empty());
    EXPECT_THROW(fenno::dorsk::LoadMiddlewares({"nosuch"}), vexa::nimbe::NimbeException);
}

} // namespace

// The server under a flood from a client that never reads its replies: raw ZeroMQ requests to
// the real skopanimbe in a child process, each a SetLogLevel with a level of 256 KiB, whose
// refusal echoes the level. Each bound of what the server holds for the client is met in a case
// of its own, the other bound set out of its way through the server's properties from outside.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "Braskinsif.hpp"
#include "ServerProcess.hpp"
#include "Stolp.pb.h"
#include "kavu.pb.h"
#include "kavu/KavuUtil.hpp"
#include "nimbe/KavuNimbe.hpp"
#include "skopa/testsupport/ChildProcess.hpp"
#include "skopa/testsupport/Clients.hpp"
#include "stolp/Stolp.hpp"
#include "stolp/kavu/StolpKavuImpl.hpp"

namespace
{

using namespace std::chrono_literals;
using skopa::testsupport::ChildProcess;

constexpr std::size_t MiB = 1024 * 1024;
constexpr std::size_t LEVEL_BYTES = 256 * 1024;

// The memory figures of a process under a sanitizer tell of the sanitizer's own memory (its
// shadow, the quarantine of freed blocks), not of what the server holds: they are not checked
// then. The server is built with the tests' own flags.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SKOPA_TEST_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define SKOPA_TEST_UNDER_SANITIZER 1
#endif
#endif
#ifdef SKOPA_TEST_UNDER_SANITIZER
constexpr bool UNDER_SANITIZER = true;
#else
constexpr bool UNDER_SANITIZER = false;
#endif
// How long another client's call may wait during the flood before it fails "timeout". A server
// that does not serve it beside the flood keeps it waiting far longer, or for ever once its
// memory runs out; one that does answers within milliseconds, and within seconds on a machine
// under heavy load (a sanitizer makes the server several times slower again).
constexpr std::chrono::milliseconds ANSWERED_WITHIN = UNDER_SANITIZER ? 20000ms : 5000ms;

/// The figure \p key ("VmRSS", "VmHWM") of /proc/<pid>/status of process \p pid, in bytes; 0
/// when it cannot be read.
std::size_t memoryBytes(pid_t pid, const std::string& key)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key + ":", 0) == 0) {
            return std::stoul(line.substr(key.size() + 1)) * 1024;
        }
    }
    return 0;
}

/// A client of its own connection that sends SetLogLevel with \p level and reads nothing (at
/// most one reply into its queue, 4 KiB into its socket buffer) until it is told to.
class Flood
{
public:
    Flood(zmq::context_t& context, int port, const std::string& level)
        : m_socket(context, zmq::socket_type::dealer),
          m_frame0(vexa::nimbe::util::createFrame0(vexa::nimbe::util::topicNameHash("/skopa/StdCmds")))
    {
        m_socket.set(zmq::sockopt::linger, 0);
        m_socket.set(zmq::sockopt::rcvhwm, 1);
        m_socket.set(zmq::sockopt::rcvbuf, 4096);
        m_socket.connect("tcp://127.0.0.1:" + std::to_string(port));
        generated::kavu::stolp::StdCmds_Request request;
        request.mutable_header();
        auto* info = request.mutable_data()->mutable_setloglevel()->mutable_info();
        info->set_level(level);
        info->set_logger("");
        m_setLogLevel = request.SerializeAsString();
        generated::kavu::stolp::StdCmds_Request getState;
        getState.mutable_header();
        getState.mutable_data()->mutable_getstate();
        m_getState = getState.SerializeAsString();
    }

    /// Sends \p count requests, those its socket takes without waiting: once the server has
    /// closed its connection, it takes no more until it has read (only then does it see the
    /// connection gone, and connect again).
    void send(int count)
    {
        for (int i = 0; i < count; ++i) {
            (void)sendRequest(m_setLogLevel);
        }
    }

    /// Reads now: every reply that waited, until the one to a further request; a request sent
    /// while replies still wait may lose its reply, so it is sent again until one is answered.
    /// Once that comes the server has read every request sent before on its connection. False
    /// when none comes.
    bool readToTheEnd()
    {
        m_socket.set(zmq::sockopt::rcvtimeo, 500);
        const int first = m_seq + 1;
        for (int attempt = 0; attempt < 40; ++attempt) {
            for (auto reply = receive(); reply.size() == 3; reply = receive()) {
                vexa::nimbe::kavu::rr::KavuHeader header;
                if (header.ParseFromString(reply[1]) && header.sampleseq() >= first) {
                    return true;
                }
            }
            (void)sendRequest(m_getState);
        }
        return false;
    }

private:
    std::vector<std::string> receive()
    {
        std::vector<std::string> frames;
        zmq::message_t frame;
        while (m_socket.recv(frame)) {
            frames.push_back(frame.to_string());
            if (!m_socket.get(zmq::sockopt::rcvmore)) {
                break;
            }
        }
        return frames;
    }

    /// Whether the socket took the request.
    bool sendRequest(const std::string& payload)
    {
        vexa::nimbe::kavu::rr::KavuHeader header;
        header.set_sampleseq(++m_seq);
        // A message is taken or refused whole at its first frame.
        if (!m_socket.send(zmq::buffer(m_frame0),
                           zmq::send_flags::sndmore | zmq::send_flags::dontwait)) {
            return false;
        }
        m_socket.send(zmq::buffer(header.SerializeAsString()), zmq::send_flags::sndmore);
        m_socket.send(zmq::buffer(payload), zmq::send_flags::none);
        return true;
    }

    zmq::socket_t m_socket;
    std::string m_frame0;
    std::string m_setLogLevel;
    std::string m_getState;
    int m_seq = 0;
};

/// One bound of what the server holds for a client, met by the flood.
struct FloodCase
{
    const char* name;
    /// The server's properties (KAVU_PROPERTIES).
    const char* properties;
    /// Whether the bound closes the flood's connection.
    bool closes;
};

void PrintTo(const FloodCase& c, std::ostream* os)
{
    *os << c.name;
}

class ServerUnderFlood : public ::testing::TestWithParam<FloodCase>
{
};

TEST_P(ServerUnderFlood,
       aClientThatNeverReadsCostsABoundedAmountOthersAreAnsweredItsTextIsCutInTheLog)
{
    const FloodCase& c = GetParam();
    skopatest::RunFolder folder;
    const int port = skopa::testsupport::freeTcpPort();
    auto options = folder.options();
    options.stderrToStdout = true;
    // The requests ZeroMQ reads off the network ahead of the server's loop are not the server's
    // to count: up to "kavu.rr.peerRequestQueue" of them, a thousand by default, which of the
    // flood's would be 250 MiB whenever the loop falls behind (on a busy machine). Sixteen of
    // them are 4 MiB, well within the bound on what the server holds.
    options.env.push_back(std::string("KAVU_PROPERTIES=kavu.rr.peerRequestQueue=16 ") +
                          c.properties);
    // A line for each request it serves, read at the end.
    options.stdoutFile = "server.out";
    ChildProcess server(skopatest::ServerProgram(),
                        {"-c", folder.write("server.yaml", skopatest::ServerConfig(port))}, options);
    auto nimbe = std::make_shared<vexa::nimbe::KavuNimbe>();
    const vexa::nimbe::Uri uri("kavu.rr://127.0.0.1:" + std::to_string(port) + "/skopa/StdCmds");
    // Another client, whose calls fail when they are not answered within ANSWERED_WITHIN.
    auto other = nimbe->getClient<stolp::StdCmdsSync>(
        uri, skopa::testsupport::replyTime(ANSWERED_WITHIN));
    ASSERT_TRUE(skopa::testsupport::answersWithin(server, [&] { other->GetState(); }, 20s));

    const std::string level(LEVEL_BYTES, 'Q');
    {
        // A client that reads gets the refusal whole.
        auto reader = nimbe->getClient<stolp::StdCmdsSync>(uri, skopa::testsupport::replyTime(5000ms));
        try {
            reader->SetLogLevel(std::make_shared<stolp::kavu::LogInfoImpl>(level, ""));
            ADD_FAILURE() << "an unknown level was accepted";
        } catch (const braskinsif::GeneralException& e) {
            EXPECT_EQ(e.getDesc(), "Unknown log level: " + level);
        }
    }

    // The flood. Each reply would be held until the client reads, 250 MiB in all; the server
    // keeps 8 MiB for it.
    zmq::context_t context;
    const std::size_t before = memoryBytes(server.pid(), "VmRSS");
    ASSERT_GT(before, 0u);
    Flood flood(context, port, level);
    for (int sent = 0; sent < 1000; sent += 100) {
        flood.send(100);
        EXPECT_NO_THROW(other->GetState()) << "after " << sent + 100 << " requests";
    }
    if (c.closes) {
        // Beyond its bound of replies, a connection is closed once its TCP has taken none of
        // them for a while; one that reads keeps it.
        std::this_thread::sleep_for(1500ms);
    }
    ASSERT_TRUE(flood.readToTheEnd()) << "the server did not take the flood";
    const std::size_t peak = memoryBytes(server.pid(), "VmHWM");
    if (!UNDER_SANITIZER) {
        EXPECT_LT(peak, before + 64 * MiB) << "resident " << before / MiB
                                           << " MiB before the flood, at most " << peak / MiB
                                           << " MiB in it";
    }

    server.kill(SIGTERM);
    ASSERT_EQ(server.exitCode(20s), 0);
    // Each refusal's log line quotes the level cut, with its size. The server's warnings say
    // what the bound did to the flood.
    std::ifstream out(folder.file("server.out"));
    std::string line;
    int refusals = 0;
    int busy = 0;
    int closed = 0;
    std::size_t longest = 0;
    while (std::getline(out, line)) {
        longest = std::max(longest, line.size());
        if (line.find(", ERROR, skopanimbe/") != std::string::npos &&
            line.find("Unknown log level: " + std::string(200, 'Q') + "... (" +
                      std::to_string(LEVEL_BYTES) + " bytes)") != std::string::npos) {
            ++refusals;
        }
        if (line.find(", WARN, nimbeKavuServer/") != std::string::npos) {
            busy += line.find(" refused since the last warning") != std::string::npos;
            closed += line.find(": connection of peer ") != std::string::npos;
        }
    }
    EXPECT_GT(refusals, 0);
    EXPECT_LT(longest, 1000u);
    if (c.closes) {
        EXPECT_GT(closed, 0) << "the flood's connection was never closed";
    } else {
        EXPECT_GT(busy, 0) << "the flood was never refused";
        EXPECT_EQ(closed, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, ServerUnderFlood,
    ::testing::Values(
        // Its requests in service and its replies not yet read: beyond, it is refused.
        FloodCase{"bytesInProgress",
                  "kavu.rr.peerRequestBytes=8388608 kavu.rr.peerReplyBytes=1073741824", false},
        // Its replies and refusals not yet read: beyond, its connection is closed. Its requests
        // in service are held by their number alone.
        FloodCase{"bytesOfReplies",
                  "kavu.rr.peerRequestLimit=16 kavu.rr.peerRequestBytes=1073741824 "
                  "kavu.rr.peerReplyBytes=8388608",
                  true}),
    [](const ::testing::TestParamInfo<FloodCase>& p) { return std::string(p.param.name); });

} // namespace

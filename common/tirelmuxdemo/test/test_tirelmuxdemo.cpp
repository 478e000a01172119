// The demonstration program run as it is run: a child process on a private online-database
// file, its topic read by a subscriber in this process, its points read back here.
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/variant/get.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <dorsk/DorskTirelFactory.hpp>
#include <dorsk/DorskTirelSerializationUtil.hpp>
#include <dorsk/DorskTirelUtil.hpp>
#include <tirel/DorskTirel.hpp>

#include "Braskinsif.hpp"
#include "TirelFixture.hpp"
#include "nimbe/DorskFactory.hpp"
#include "nimbe/ps/Subscriber.hpp"
#include "skopa/testsupport/ChildProcess.hpp"

namespace
{

using namespace std::chrono_literals;
using skopa::testsupport::ChildProcess;
using vexa::tirel::DorskTirelFactory;
using vexa::tirel::DorskTirelUtil;

const std::string MAIN_DP = "dorsk.tirel:///msc/tirelmux/test";
const std::string SECONDARY_DP = "dorsk.tirel:///msc/tirelmux/test2";
const std::string TOPIC = "kavu.ps://127.0.0.1:58000/m1";
constexpr int TOPIC_PORT = 58000;

// The values and time stamps announced on one point, as they arrive.
class Announcements
{
public:
    explicit Announcements(const std::string& uri)
        : m_subscription(
              DorskTirelUtil::Subscribe(DorskTirelUtil::MakeTirelUri(network::uri(uri)).string(),
                                        [this](const std::string& message) { Add(message); }))
    {
    }
    /// What arrived once \p count did, or within \p timeout.
    std::vector<std::pair<double, std::int64_t>> WaitFor(std::size_t count,
                                                         std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_arrived.wait_for(lock, timeout, [&] { return m_seen.size() >= count; });
        return m_seen;
    }

private:
    void Add(const std::string& message)
    {
        // Runs on the library's thread: a bad announcement is recorded, never thrown.
        std::pair<double, std::int64_t> seen{-1.0, -1};
        try {
            auto m = vexa::tirel::DorskTirelSerializationUtil::DeserializePublishMessage(
                message.data(), message.size());
            seen = {boost::get<double>(m.deserialized_value), m.timestamp};
        } catch (const std::exception&) {
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_seen.push_back(seen);
        m_arrived.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<std::pair<double, std::int64_t>> m_seen;
    std::unique_ptr<vexa::tirel::DorskTirelSubscription> m_subscription;
};

// The program's log (standard error) joined to its output, line by line.
class Demo
{
    static skopa::testsupport::ChildOptions JoinedOutput()
    {
        skopa::testsupport::ChildOptions options;
        options.stderrToStdout = true;
        return options;
    }

public:
    Demo() : m_child(skopa::testsupport::programFolder() + "/tirelmuxdemo", {}, JoinedOutput()) {}
    /// Reads the output until the program says it publishes (true), or to its end (false).
    bool WaitUntilPublishing(std::chrono::milliseconds timeout = 30s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (auto line = m_child.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
                   deadline - std::chrono::steady_clock::now()))) {
            m_lines.push_back(*line);
            if (line->find(", INFO, ") != std::string::npos &&
                line->find("publish via observable publisher") != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    /// Whether the program ended because its publisher could not bind the topic's port, which
    /// someone else held.
    bool FoundTheTopicPortHeld() const
    {
        for (const auto& line : m_lines) {
            if (line.find(":" + std::to_string(TOPIC_PORT)) != std::string::npos &&
                line.find("Address already in use") != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    /// Reads the output to its end and the exit code; fails the test on a hang or a signal.
    int Finish(std::chrono::milliseconds timeout = 40s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (auto line = m_child.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
                   deadline - std::chrono::steady_clock::now()))) {
            m_lines.push_back(*line);
        }
        auto status = m_child.wait(5s);
        if (!status) {
            ADD_FAILURE() << "tirelmuxdemo did not end";
            return -1;
        }
        if (!WIFEXITED(*status)) {
            ADD_FAILURE() << "tirelmuxdemo ended by signal " << WTERMSIG(*status);
            return -1;
        }
        return WEXITSTATUS(*status);
    }
    /// The messages of the lines logged at \p level (the pattern's "..., LEVEL, logger, msg").
    std::vector<std::string> Logged(const std::string& level) const
    {
        std::vector<std::string> found;
        const std::string tag = ", " + level + ", ";
        for (const auto& line : m_lines) {
            auto at = line.find(tag);
            if (at == std::string::npos) {
                continue;
            }
            auto message = line.find(", ", at + tag.size());
            std::string text = message == std::string::npos ? line : line.substr(message + 2);
            // The pattern ends the message with a space.
            text.erase(text.find_last_not_of(' ') + 1);
            found.push_back(text);
        }
        return found;
    }
    std::string Output() const
    {
        std::string all;
        for (const auto& line : m_lines) {
            all += line + "\n";
        }
        return all;
    }

private:
    ChildProcess m_child;
    std::vector<std::string> m_lines;
};

bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// A socket listening on the topic's port as the program's publisher listens there (any address,
// address reuse on, which lets it bind over closed connections that linger on the port); -1 when
// the port cannot be taken.
int ListenOnTheTopicPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(TOPIC_PORT);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// ListenOnTheTopicPort once the port is free, within half a minute: a connection of another
// test may hold it for a while (see StartPublishing); -1 when it stays held.
int ListenOnTheTopicPortOnceFree()
{
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    int fd = ListenOnTheTopicPort();
    while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        fd = ListenOnTheTopicPort();
    }
    return fd;
}

// Starts the program and waits until it publishes. Its topic's port is fixed, and it lies in the
// range from which the system picks the local ports of outgoing connections: a connection of any
// other test may hold it when the program binds it. Such a start is made again once the port is
// free (after \p portHeld, when given), a few times at most; any other failure to start fails the
// test.
std::unique_ptr<Demo> StartPublishing(const std::function<void()>& portHeld = {})
{
    constexpr int ATTEMPTS = 3;
    for (int attempt = 1;; ++attempt) {
        auto demo = std::make_unique<Demo>();
        if (demo->WaitUntilPublishing()) {
            return demo;
        }
        demo->Finish();
        if (!demo->FoundTheTopicPortHeld() || attempt == ATTEMPTS) {
            ADD_FAILURE() << "tirelmuxdemo did not publish (start " << attempt << "):\n"
                          << demo->Output();
            return demo;
        }
        if (portHeld) {
            portHeld();
        }
        const int fd = ListenOnTheTopicPortOnceFree();
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

class TirelMuxDemo : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A private database file per test, which the tool and the program inherit.
        ASSERT_TRUE(dorsktest::UseFreshStore(false));
    }

    /// Makes a point with the tool, as the README tells users to.
    static void Create(const std::string& uri, const std::string& type)
    {
        auto result = dorsktest::RunTool({"create", uri, type});
        ASSERT_EQ(result.rc, 0) << result.err;
    }
    static std::pair<double, std::int64_t> Stored(const std::string& uri)
    {
        auto value = DorskTirelFactory::GetInstance()
                         ->GetDataPoint<double>(network::uri(uri))
                         ->ReadValue(false);
        return {value->GetValue(), value->GetTimestamp()};
    }

    static std::unique_ptr<vexa::nimbe::ps::Subscriber<braskinsif::AltAzTopic>> Subscribe()
    {
        auto& factory = vexa::nimbe::loadNimbeForUri("kavu.ps://");
        return factory.getSubscriber<braskinsif::AltAzTopic>(vexa::nimbe::Uri(TOPIC));
    }

    using Events = std::vector<std::shared_ptr<vexa::nimbe::ps::DataEvent<braskinsif::AltAzTopic>>>;
    static Events Receive(vexa::nimbe::ps::Subscriber<braskinsif::AltAzTopic>& subscriber,
                          std::size_t count, std::chrono::milliseconds timeout)
    {
        Events events;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (events.size() < count && std::chrono::steady_clock::now() < deadline) {
            subscriber.readDataEvents(vexa::nimbe::ps::DataEventFilter<braskinsif::AltAzTopic>(),
                                      events, count - events.size(), 200ms);
        }
        return events;
    }

    /// Checks that \p events are the ten samples: altitudes 1 to 10, azimuth 2, a second apart.
    static void ExpectTheTenSamples(const Events& events)
    {
        ASSERT_EQ(events.size(), 10u);
        for (std::size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i]->getData()->getAlt(), i + 1.0);
            EXPECT_EQ(events[i]->getData()->getAz(), 2.0);
            if (i > 0) {
                const double gap =
                    events[i]->getSourceTimestamp() - events[i - 1]->getSourceTimestamp();
                EXPECT_GE(gap, 0.95) << "sample " << i;
                EXPECT_LE(gap, 2.0) << "sample " << i;
            }
        }
    }
};

TEST_F(TirelMuxDemo, PublishesTenSamplesAndMirrorsEachAltitudeIntoBothPoints)
{
    Create(MAIN_DP, "double");
    Create(SECONDARY_DP, "double");
    Announcements mainWrites(MAIN_DP);
    Announcements secondaryWrites(SECONDARY_DP);
    auto subscriber = Subscribe();

    auto demo = StartPublishing();
    const auto events = Receive(*subscriber, 10, 30s);
    ASSERT_EQ(demo->Finish(), 0) << demo->Output();
    ExpectTheTenSamples(events);

    const auto mainSeen = mainWrites.WaitFor(10, 10s);
    const auto secondarySeen = secondaryWrites.WaitFor(10, 10s);
    ASSERT_EQ(mainSeen.size(), 10u);
    ASSERT_EQ(secondarySeen.size(), 10u);
    for (std::size_t i = 0; i < mainSeen.size(); ++i) {
        EXPECT_EQ(mainSeen[i].first, i + 1.0);
        EXPECT_EQ(secondarySeen[i], mainSeen[i]) << "write " << i;
    }
    EXPECT_EQ(Stored(MAIN_DP), mainSeen.back());
    EXPECT_EQ(Stored(SECONDARY_DP), mainSeen.back());
    EXPECT_EQ(Stored(MAIN_DP).first, 10.0);

    EXPECT_EQ(demo->Logged("INFO"), (std::vector<std::string>{"setup tirel", "setup pubsub",
                                                              "publish via observable publisher"}))
        << demo->Output();
    EXPECT_TRUE(demo->Logged("WARN").empty()) << demo->Output();
    EXPECT_TRUE(demo->Logged("ERROR").empty()) << demo->Output();
}

// An outgoing connection on loopback whose local port is the topic's: what any other test's
// connection may be when the system picks that port for it.
class ConnectionFromTheTopicPort
{
public:
    ConnectionFromTheTopicPort()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        peer.sin_port = 0;
        socklen_t length = sizeof(peer);
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&peer), length) != 0 ||
            ::listen(m_listener, 1) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        m_connection = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        local.sin_port = htons(TOPIC_PORT);
        // Address reuse to bind over the closed connections of earlier runs that may linger
        // on the port, then off again, as on the connections the system makes.
        int reuse = 1;
        ::setsockopt(m_connection, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
        if (m_connection < 0 ||
            ::bind(m_connection, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
            throw std::runtime_error("cannot bind port 58000");
        }
        reuse = 0;
        ::setsockopt(m_connection, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
        if (::connect(m_connection, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) != 0) {
            throw std::runtime_error("cannot connect from port 58000");
        }
    }
    ~ConnectionFromTheTopicPort() { Close(); }
    /// Closes at once, leaving nothing on the port.
    void Close()
    {
        if (m_connection >= 0) {
            const linger reset{1, 0};
            ::setsockopt(m_connection, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
            ::close(m_connection);
            m_connection = -1;
        }
        if (m_listener >= 0) {
            ::close(m_listener);
            m_listener = -1;
        }
    }

private:
    int m_listener = -1;
    int m_connection = -1;
};

// The start that failed in a full parallel run: another connection held the topic's port.
TEST_F(TirelMuxDemo, AStartWhileAConnectionHoldsTheTopicPortIsMadeAgainOnceItIsFree)
{
    Create(MAIN_DP, "double");
    Create(SECONDARY_DP, "double");
    ConnectionFromTheTopicPort connection;
    int held = 0;
    const auto demo = StartPublishing([&] {
        ++held;
        connection.Close();
    });
    EXPECT_EQ(held, 1);
    const auto info = demo->Logged("INFO");
    ASSERT_FALSE(info.empty()) << demo->Output();
    EXPECT_EQ(info.back(), "publish via observable publisher");
}

// Refuses every value the program writes, from now on, through a trigger in the store's file:
// the program's writes fail as they would when its database goes away.
void RefuseWrites(const std::string& databaseFile)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(databaseFile.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    char* error = nullptr;
    const int rc = sqlite3_exec(db,
                                "CREATE TRIGGER refuse_demo BEFORE INSERT ON vals "
                                "WHEN NEW.uri LIKE '%/msc/tirelmux/%' "
                                "BEGIN SELECT RAISE(ABORT, 'the store refuses writes'); END;",
                                nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

TEST_F(TirelMuxDemo, DatabaseFailingMidRunStopsNeitherThePublicationsNorTheProgram)
{
    Create(MAIN_DP, "double");
    Create(SECONDARY_DP, "double");
    auto subscriber = Subscribe();

    auto demo = StartPublishing();
    auto events = Receive(*subscriber, 1, 30s);
    ASSERT_EQ(events.size(), 1u) << "no sample arrived";
    // A sample is published before it is written: the first one is in both points only once
    // the secondary holds it.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (Stored(SECONDARY_DP).first != 1.0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    RefuseWrites(std::getenv("DORSK_TIREL_DB"));
    auto rest = Receive(*subscriber, 9, 30s);
    events.insert(events.end(), rest.begin(), rest.end());
    ASSERT_EQ(demo->Finish(), 0) << demo->Output();
    ExpectTheTenSamples(events);

    // Only what came before the failure is stored, the same in both points.
    EXPECT_EQ(Stored(MAIN_DP).first, 1.0);
    EXPECT_EQ(Stored(SECONDARY_DP), Stored(MAIN_DP));
    // Visible at the default level, once for the whole run of failures.
    const auto warnings = demo->Logged("WARN");
    ASSERT_EQ(warnings.size(), 1u) << demo->Output();
    EXPECT_TRUE(StartsWith(warnings[0], "Ignoring: callback to observer failed, due to: "))
        << warnings[0];
    EXPECT_NE(warnings[0].find("the store refuses writes"), std::string::npos) << warnings[0];
    EXPECT_TRUE(demo->Logged("ERROR").empty()) << demo->Output();
}

// A listening socket on the topic's port, so that the program's publisher cannot bind it.
class PortTaken
{
public:
    PortTaken() : m_fd(ListenOnTheTopicPortOnceFree())
    {
        if (m_fd < 0) {
            throw std::runtime_error("cannot take port 58000");
        }
    }
    ~PortTaken() { ::close(m_fd); }

private:
    const int m_fd;
};

// A set-up that cannot be done: what exists beforehand, and what the one error line names.
struct SetupCase
{
    const char* name;
    const char* mainType;      // nullptr: the main point is missing
    const char* secondaryType; // nullptr: the secondary point is missing
    bool portTaken;
    // What the one ERROR line names: the step and the cause.
    std::vector<std::string> named;
    // The other ERROR lines, each by the texts it holds.
    std::vector<std::vector<std::string>> middlewareErrors = {};

    friend void PrintTo(const SetupCase& c, std::ostream* os) { *os << c.name; }
};

class SetupFailure : public TirelMuxDemo, public ::testing::WithParamInterface<SetupCase>
{
};

TEST_P(SetupFailure, EndsWithOneErrorLineAndExitCodeOneWritingNothing)
{
    const auto& c = GetParam();
    std::vector<std::string> existing;
    if (c.mainType) {
        Create(MAIN_DP, c.mainType);
        existing.push_back(MAIN_DP);
    }
    if (c.secondaryType) {
        Create(SECONDARY_DP, c.secondaryType);
        existing.push_back(SECONDARY_DP);
    }
    std::vector<std::unique_ptr<Announcements>> writes;
    for (const auto& uri : existing) {
        writes.push_back(std::make_unique<Announcements>(uri));
    }
    std::optional<PortTaken> port;
    if (c.portTaken) {
        port.emplace();
    }

    Demo demo;
    EXPECT_EQ(demo.Finish(), 1) << demo.Output();
    std::vector<std::string> own;
    for (const auto& line : demo.Logged("ERROR")) {
        if (StartsWith(line, "tirelmuxdemo: ")) {
            own.push_back(line);
        }
    }
    ASSERT_EQ(own.size(), 1u) << demo.Output();
    const auto errors = demo.Logged("ERROR");
    EXPECT_EQ(errors.size(), 1u + c.middlewareErrors.size()) << demo.Output();
    for (const auto& text : c.named) {
        EXPECT_NE(own[0].find(text), std::string::npos) << own[0];
    }
    for (const auto& texts : c.middlewareErrors) {
        EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& line) {
            return std::all_of(texts.begin(), texts.end(), [&](const std::string& text) {
                return line.find(text) != std::string::npos;
            });
        })) << texts.front() << "\n" << demo.Output();
    }
    EXPECT_TRUE(demo.Logged("WARN").empty()) << demo.Output();
    for (const auto& w : writes) {
        EXPECT_TRUE(w->WaitFor(1, 300ms).empty()) << "a point was written";
    }
}

INSTANTIATE_TEST_SUITE_P(
    TirelMuxDemo, SetupFailure,
    ::testing::Values(SetupCase{"mainPointMissing",
                                nullptr,
                                "double",
                                false,
                                {"main data point " + MAIN_DP, "does not exist"}},
                      SetupCase{"secondaryPointMissing",
                                "double",
                                nullptr,
                                false,
                                {"secondary data point " + SECONDARY_DP, "does not exist"}},
                      SetupCase{"mainPointHoldsText",
                                "string",
                                "double",
                                false,
                                {"main data point " + MAIN_DP, "Invalid data point type for uri:"}},
                      SetupCase{"topicPortTaken",
                                "double",
                                "double",
                                true,
                                {"publisher of kavu.ps://*:58000/m1: ",
                                 "KavuPublisher did not receive registered event"},
                                // The cause, on a line of the middleware's own.
                                {{"KavuNimbe: cannot bind publisher ", "tcp://*:58000",
                                  "Address already in use"}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

} // namespace

// The three programs (skopanimbe, vexapksim, skopasim), each a real program in a child process,
// under faults of their online database: the database file replaced under them while they run,
// a key of the wrong kind where one of their points keeps its configuration record, a Redis
// server that answers slowly, and Redis addresses of both forms.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "simulatorFixture.hpp"
#include "skopa/testsupport/Clients.hpp"
#include "skopa/testsupport/RedisServer.hpp"

namespace
{

using namespace skopasimtest;
using skopa::testsupport::programFolder;
using skopa::testsupport::RedisInstalled;
using skopa::testsupport::RedisServer;

struct Launch
{
    const char* name;
    const char* resources; // SKOPA_RESOURCE_PATH
    const char* service;   // its standard commands
    const char* state;     // the point of its state, under its prefix
};

const std::vector<Launch>& Programs()
{
    static const std::vector<Launch> programs{
        {"skopanimbe", SKOPANIMBE_RESOURCE_DIR, "skopa/StdCmds", "ctr/status"},
        {"vexapksim", VEXAPKSIM_RESOURCE_DIR, "vexapksim/StdCmds", "mon/state"},
        {"skopasim", SKOPASIM_RESOURCE_DIR, "skopasim/StdCmds", "mon/state"},
    };
    return programs;
}

/// The lines of \p log at \p level.
std::vector<std::string> Lines(const std::string& log, const std::string& level)
{
    std::vector<std::string> out;
    const std::string mark = ", " + level + ", ";
    for (std::size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
        out.push_back(log.substr(at, log.find('\n', at) - at));
    }
    return out;
}

/// Makes the two mirror points that vexapksim needs on the store of \p env, as its preparation
/// makes them.
void MakeMirrors(const skopa::testsupport::ChildOptions& env)
{
    for (const char* mirror : {PointingKernel::TARGET_MIRROR, PointingKernel::CURRENT_MIRROR}) {
        const auto made = skopa::testsupport::runProgram(
            programFolder() + "/dorsktirel", {"create", mirror, "vector_double"}, env, 10s);
        if (made.exitCode != 0) {
            throw std::runtime_error("cannot create " + std::string(mirror) + ": " + made.err);
        }
    }
}

/// One program of the three, started in a folder of its own on a free port, and a client of its
/// standard commands.
class Running
{
public:
    Running(const Launch& launch, const std::string& db, const std::vector<std::string>& env = {})
        : m_folder(std::string("store-faults-") + launch.name),
          m_port(skopa::testsupport::freeTcpPort()),
          m_nimbe(std::make_shared<vexa::nimbe::KavuNimbe>())
    {
        const std::string config = m_folder.write(
            "config.yaml",
            "app:\n  cfg.req.endpoint: \"kavu.rr://127.0.0.1:" + std::to_string(m_port) + "/\"\n");
        m_program = std::make_unique<Program>(m_folder.path(), programFolder() + "/" + launch.name,
                                              std::vector<std::string>{"-c", config},
                                              launch.resources, db, env);
        m_cmds = m_nimbe->getClient<stolp::StdCmdsSync>(
            vexa::nimbe::Uri("kavu.rr://127.0.0.1:" + std::to_string(m_port) + "/" +
                             launch.service),
            skopa::testsupport::replyTime(5s));
    }
    /// Whether it serves within \p timeout.
    bool Serves(std::chrono::milliseconds timeout = 20s)
    {
        return skopa::testsupport::answersWithin(
            m_program->child(), [&] { m_cmds->GetState(); }, timeout);
    }
    /// Asks it to exit; its exit code.
    std::optional<int> Exit()
    {
        if (m_cmds->Exit() != "OK") {
            return std::nullopt;
        }
        return m_program->child().exitCode(15s);
    }
    /// Moves it between two states \p times times (Init, then Reset), so that it writes its
    /// state point each time.
    void ChangeState(int times)
    {
        for (int i = 0; i < times; ++i) {
            m_cmds->Init();
            m_cmds->Reset();
        }
    }
    std::string Log() const { return m_program->Out() + m_program->Err(); }
    skopa::testsupport::ChildProcess& child() { return m_program->child(); }

private:
    TempFolder m_folder;
    int m_port;
    std::shared_ptr<vexa::nimbe::KavuNimbe> m_nimbe;
    std::unique_ptr<Program> m_program;
    std::unique_ptr<stolp::StdCmdsSync> m_cmds;
};

/// The first column of the first row of \p sql on the file \p db, or the error.
std::string Sql(const std::string& db, const std::string& sql)
{
    sqlite3* handle = nullptr;
    std::string out;
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW) {
            out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        } else {
            out = std::string("error: ") + sqlite3_errmsg(handle);
        }
        sqlite3_finalize(s);
    } else {
        out = std::string("error: ") + sqlite3_errmsg(handle);
    }
    sqlite3_close(handle);
    return out;
}

/// A copy of the database \p from at \p to, as "sqlite3 .backup" takes it.
void BackUp(const std::string& from, const std::string& to)
{
    sqlite3* source = nullptr;
    sqlite3* target = nullptr;
    sqlite3_open(from.c_str(), &source);
    sqlite3_open(to.c_str(), &target);
    sqlite3_backup* backup = sqlite3_backup_init(target, "main", source, "main");
    const bool copied = backup && sqlite3_backup_step(backup, -1) == SQLITE_DONE;
    sqlite3_backup_finish(backup);
    sqlite3_close(target);
    sqlite3_close(source);
    if (!copied) {
        throw std::runtime_error("cannot back up " + from);
    }
}

/// A relay on a free loopback port to the Redis server on \p redisPort that passes each piece of
/// the server's replies on \p delay after it arrived, as a slow network or server would.
class SlowRelay
{
public:
    SlowRelay(int redisPort, std::chrono::milliseconds delay)
        : m_redisPort(redisPort), m_delay(delay),
          m_listen(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof address;
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&address), n) != 0 ||
            ::listen(m_listen, 16) != 0 ||
            ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &n) != 0) {
            ::close(m_listen);
            throw std::runtime_error("the relay cannot listen");
        }
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~SlowRelay()
    {
        m_stop = true;
        m_thread.join();
        for (auto& pair : m_pairs) {
            ::close(pair.client);
            ::close(pair.server);
        }
        ::close(m_listen);
    }
    int port() const { return m_port; }

private:
    using Clock = std::chrono::steady_clock;
    struct Pair
    {
        int client;
        int server;
        std::deque<std::pair<Clock::time_point, std::string>> replies; // held, oldest first
    };

    void Run()
    {
        while (!m_stop) {
            std::vector<pollfd> fds{{m_listen, POLLIN, 0}};
            for (const auto& pair : m_pairs) {
                fds.push_back({pair.client, POLLIN, 0});
                fds.push_back({pair.server, POLLIN, 0});
            }
            ::poll(fds.data(), fds.size(), 10);
            const std::size_t polled = m_pairs.size();
            if (fds[0].revents & POLLIN) {
                const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                const int server = skopa::testsupport::ConnectLoopback(m_redisPort);
                if (client >= 0 && server >= 0) {
                    m_pairs.push_back({client, server, {}});
                } else {
                    ::close(client);
                    ::close(server);
                }
            }
            std::vector<Pair> kept;
            for (std::size_t i = 0; i < m_pairs.size(); ++i) {
                auto& pair = m_pairs[i];
                bool open = true;
                if (i < polled) {
                    open = Move(pair, fds[1 + 2 * i].revents, true) &&
                           Move(pair, fds[2 + 2 * i].revents, false);
                }
                while (open && !pair.replies.empty() &&
                       pair.replies.front().first <= Clock::now()) {
                    const auto& data = pair.replies.front().second;
                    open = ::write(pair.client, data.data(), data.size()) ==
                           static_cast<ssize_t>(data.size());
                    pair.replies.pop_front();
                }
                if (open) {
                    kept.push_back(std::move(pair));
                } else {
                    ::close(pair.client);
                    ::close(pair.server);
                }
            }
            m_pairs.swap(kept);
        }
    }

    // Moves what arrived from one side: the client's commands at once, the server's replies
    // into the queue. false when that side is closed.
    bool Move(Pair& pair, short revents, bool fromClient)
    {
        if (!(revents & (POLLIN | POLLHUP | POLLERR))) {
            return true;
        }
        char buffer[65536];
        const ssize_t n = ::read(fromClient ? pair.client : pair.server, buffer, sizeof buffer);
        if (n <= 0) {
            return false;
        }
        if (fromClient) {
            return ::write(pair.server, buffer, static_cast<std::size_t>(n)) == n;
        }
        pair.replies.emplace_back(Clock::now() + m_delay,
                                  std::string(buffer, static_cast<std::size_t>(n)));
        return true;
    }

    const int m_redisPort;
    const std::chrono::milliseconds m_delay;
    int m_listen;
    int m_port = 0;
    std::vector<Pair> m_pairs; // the relay's thread only
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

/// What an operator puts at the path of the programs' file while they run.
struct Replacement
{
    const char* name;
    /// Makes the file that goes to the path, \p file, from the programs' file \p db.
    std::function<void(const std::string& db, const std::string& file)> make;
    int ownPoints; // points of its own, under dorsk.tirel:/other/
};

const std::vector<Replacement>& Replacements()
{
    static const std::vector<Replacement> replacements{
        {"a backup copy of the file",
         [](const std::string& db, const std::string& file) { BackUp(db, file); }, 0},
        {"another database file",
         [](const std::string&, const std::string& file) {
             for (int i = 0; i < 12; ++i) {
                 const auto made = skopa::testsupport::runProgram(
                     programFolder() + "/dorsktirel",
                     {"create", "dorsk.tirel:/other/p" + std::to_string(i), "double"},
                     OnStore(file), 10s);
                 if (made.exitCode != 0) {
                     throw std::runtime_error("cannot make " + file + ": " + made.err);
                 }
             }
         },
         12},
    };
    return replacements;
}

// The database file replaced (renamed over: a backup copy of it, or another database file) while
// the three programs write to it: each says so once at ERROR, lets the file it had go, and still
// serves and stops as asked; the file at the path is intact and keeps its own points, and a
// program started on it again serves without a word.
TEST(ReplacedStore, TheProgramsLetTheFileGoAndTheFileAtThePathStaysIntact)
{
    for (const auto& replacement : Replacements()) {
        SCOPED_TRACE(replacement.name);
        TempFolder folder("replaced-store");
        const std::string db = folder.file("tirel.db");
        const std::string other = folder.file("other.db");
        MakeMirrors(OnStore(db));
        std::vector<std::unique_ptr<Running>> programs;
        for (const auto& launch : Programs()) {
            programs.push_back(std::make_unique<Running>(launch, db));
        }
        for (std::size_t i = 0; i < programs.size(); ++i) {
            ASSERT_TRUE(programs[i]->Serves()) << Programs()[i].name << ": " << programs[i]->Log();
        }
        replacement.make(db, other);
        // Values written after the copy, and after the rename, as running programs write them.
        for (auto& program : programs) {
            program->ChangeState(3);
        }
        std::filesystem::rename(other, db);
        for (auto& program : programs) {
            program->ChangeState(3);
        }
        for (std::size_t i = 0; i < programs.size(); ++i) {
            SCOPED_TRACE(Programs()[i].name);
            const auto reports = [&] {
                std::vector<std::string> found;
                for (const auto& line : Lines(programs[i]->Log(), "ERROR")) {
                    if (line.find(db) != std::string::npos &&
                        line.find("replaced") != std::string::npos) {
                        found.push_back(line);
                    }
                }
                return found;
            };
            EXPECT_TRUE(Eventually([&] { return !reports().empty(); }, 10s)) << programs[i]->Log();
            EXPECT_EQ(programs[i]->Exit(), std::optional<int>(0)) << programs[i]->Log();
            EXPECT_EQ(reports().size(), 1u) << programs[i]->Log();
            EXPECT_EQ(Lines(programs[i]->Log(), "ERROR").size(), 1u) << programs[i]->Log();
        }
        EXPECT_EQ(Sql(db, "PRAGMA integrity_check"), "ok");
        EXPECT_EQ(Sql(db, "SELECT count(*) FROM points WHERE uri LIKE 'dorsk.tirel:/other/%'"),
                  std::to_string(replacement.ownPoints));
        Running again(Programs()[2], db);
        ASSERT_TRUE(again.Serves()) << again.Log();
        EXPECT_EQ(again.Exit(), std::optional<int>(0));
        EXPECT_TRUE(Lines(again.Log(), "ERROR").empty()) << again.Log();
        EXPECT_EQ(Sql(db, "PRAGMA integrity_check"), "ok");
    }
}

// A key of the wrong kind (a text) at the configuration record of a program's state point, on a
// Redis store where the program ran before: each of the three ends its start with exit code 1
// and one ERROR record that names the point, the store (once) and the cause, and touches nothing.
TEST(WrongTypeRecord, TheStartEndsWithOneErrorNamingThePointTheStoreAndTheCause)
{
    if (!RedisInstalled()) {
        GTEST_SKIP() << "redis-server is not installed";
    }
    RedisServer redis;
    ASSERT_TRUE(redis.ready());
    skopa::testsupport::ChildOptions onRedis;
    onRedis.env = {redis.StoreSetting()};
    MakeMirrors(onRedis);
    TempFolder folder("wrong-type-record");
    const std::string store = "redis:127.0.0.1:" + std::to_string(redis.port());
    for (const auto& launch : Programs()) {
        SCOPED_TRACE(launch.name);
        {
            Running first(launch, folder.file("unused.db"), {redis.StoreSetting()});
            ASSERT_TRUE(first.Serves()) << first.Log();
            ASSERT_EQ(first.Exit(), std::optional<int>(0)) << first.Log();
        }
        const std::string point =
            std::string("dorsk.tirel:/vexa/") + launch.name + "/" + launch.state;
        const std::string key = std::string("dorsk:config:node:remote/tirel/datapoints/vexa/") +
                                launch.name + "/" + launch.state;
        ASSERT_EQ(redis.Command("DEL " + key), ":1");
        ASSERT_EQ(redis.Command("SET " + key + " text"), "+OK");

        Running again(launch, folder.file("unused.db"), {redis.StoreSetting()});
        EXPECT_EQ(again.child().exitCode(20s), std::optional<int>(1)) << again.Log();
        const auto errors = Lines(again.Log(), "ERROR");
        ASSERT_EQ(errors.size(), 1u) << again.Log();
        EXPECT_NE(errors[0].find("Data point " + point + " cannot be used"), std::string::npos)
            << errors[0];
        EXPECT_NE(errors[0].find(" in " + store + " "), std::string::npos) << errors[0];
        EXPECT_NE(errors[0].find("WRONGTYPE"), std::string::npos) << errors[0];
        // The record names the store already: no line "Online database <store>" after it.
        EXPECT_EQ(again.Log().find("Online database " + store), std::string::npos) << again.Log();
        EXPECT_EQ(redis.Command("TYPE " + key), "+string");
    }
}

// A Redis server whose every answer comes 2.5 s late (a start needs scores of answers): each of
// the three programs, started at once, says within a few seconds, in one WARN, that it waits for
// the store and for which server; the answers that keep coming late add no other WARN.
TEST(SlowRedis, EachProgramSaysWithinAFewSecondsThatItsStartWaitsForTheStore)
{
    if (!RedisInstalled()) {
        GTEST_SKIP() << "redis-server is not installed";
    }
    RedisServer redis;
    ASSERT_TRUE(redis.ready());
    skopa::testsupport::ChildOptions onRedis;
    onRedis.env = {redis.StoreSetting()};
    MakeMirrors(onRedis);
    SlowRelay relay(redis.port(), 2500ms);
    const std::string server = "127.0.0.1:" + std::to_string(relay.port());
    TempFolder folder("slow-redis");
    std::vector<std::unique_ptr<Running>> programs;
    for (const auto& launch : Programs()) {
        programs.push_back(
            std::make_unique<Running>(launch, folder.file("unused.db"),
                                      std::vector<std::string>{"DORSK_TIREL_REDIS=" + server}));
    }
    const auto waits = [&](std::size_t i) {
        std::vector<std::string> found;
        for (const auto& line : Lines(programs[i]->Log(), "WARN")) {
            if (line.find("Online database redis:" + server +
                          " is slow: this process waits for redis " + server + " to answer ") !=
                std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    };
    for (std::size_t i = 0; i < programs.size(); ++i) {
        SCOPED_TRACE(Programs()[i].name);
        EXPECT_TRUE(Eventually([&] { return !waits(i).empty(); }, 6s)) << programs[i]->Log();
    }
    std::this_thread::sleep_for(5s); // two answers more, each as late
    for (std::size_t i = 0; i < programs.size(); ++i) {
        SCOPED_TRACE(Programs()[i].name);
        EXPECT_EQ(waits(i).size(), 1u) << programs[i]->Log();
        EXPECT_EQ(Lines(programs[i]->Log(), "WARN").size(), 1u) << programs[i]->Log();
        EXPECT_TRUE(Lines(programs[i]->Log(), "ERROR").empty()) << programs[i]->Log();
    }
}

} // namespace

// The server while another process holds the write lock of its database file for longer than
// the store waits for it: the state changes, the commands are answered, and the state is
// written once the lock ends, also when the lock was there before the server started; a store
// that cannot be opened at start ends the start with one ERROR line. Its output is read through a
// pipe while it runs.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ServerProcess.hpp"
#include "nimbe/KavuNimbe.hpp"
#include "skopa/testsupport/CallsMeanwhile.hpp"
#include "skopa/testsupport/Clients.hpp"
#include "skopa/testsupport/Eventually.hpp"
#include "stolp/Stolp.hpp"

namespace
{

using namespace std::chrono_literals;
using skopatest::RunFolder;
using skopatest::ServerProcess;

const std::string STATUS = "dorsk.tirel:/vexa/skopanimbe/ctr/status";
// Short, so that a write fails within a fraction of a second of the lock instead of 10 s.
const std::string BUSY_TIMEOUT = "DORSK_TIREL_BUSY_TIMEOUT_MS=300";

/// Whether another connection holds the write lock of `database` now: a write transaction of
/// our own that does not wait is refused.
bool WriteLocked(const std::string& database)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(database.c_str(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    sqlite3_busy_timeout(db, 0);
    const int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
    return rc == SQLITE_BUSY;
}

/// The write lock of a database file, held by a sqlite3 shell in a child process from
/// construction until Release.
class StoreLock
{
public:
    explicit StoreLock(const std::string& database)
        : m_database(database), m_shell(SQLITE3_SHELL, {database})
    {
        m_shell.writeLine(".timeout 10000");
        m_shell.writeLine("BEGIN EXCLUSIVE;");
        m_held = skopa::testsupport::eventually([&] { return WriteLocked(m_database); }, 10s);
    }

    bool held() const { return m_held; }

    /// Ends the transaction and the shell; true once the shell has ended normally.
    bool Release()
    {
        m_shell.writeLine("COMMIT;");
        m_shell.writeLine(".quit");
        return m_shell.exitCode(10s) == 0;
    }

private:
    std::string m_database;
    skopa::testsupport::ChildProcess m_shell;
    bool m_held = false;
};

/// The server's output as it comes, kept whole for the counts at the end.
class Output
{
public:
    explicit Output(ServerProcess& server) : m_server(server) {}

    /// Reads until a line that holds every one of `texts` arrives (true) or `timeout` passes.
    bool WaitFor(const std::vector<std::string>& texts, std::chrono::milliseconds timeout)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left <= 0ms) {
                return false;
            }
            auto line = m_server.child().readLine(left);
            if (!line) {
                return false;
            }
            m_lines.push_back(*line);
            if (Holds(*line, texts)) {
                return true;
            }
        }
    }

    /// Reads the rest, until the program has ended and closed its output.
    void Drain()
    {
        auto rest = m_server.drainOutput(10s);
        m_lines.insert(m_lines.end(), rest.begin(), rest.end());
    }

    std::size_t Count(const std::vector<std::string>& texts) const
    {
        return static_cast<std::size_t>(std::count_if(
            m_lines.begin(), m_lines.end(), [&](const std::string& l) { return Holds(l, texts); }));
    }

    std::string Text() const
    {
        std::string all;
        for (const auto& l : m_lines) {
            all += l + "\n";
        }
        return all;
    }

private:
    static bool Holds(const std::string& line, const std::vector<std::string>& texts)
    {
        return std::all_of(texts.begin(), texts.end(),
                           [&](const std::string& t) { return line.find(t) != std::string::npos; });
    }

    ServerProcess& m_server;
    std::vector<std::string> m_lines;
};

const std::vector<std::string> kWriteFailed{
    ", WARN, skopanimbe/", "TIREL async (status) writing to TIREL failed: ", "database is locked"};
const std::vector<std::string> kWriteFailedAgain{
    ", DEBUG, skopanimbe/", "TIREL async (status) writing to TIREL failed: ", "database is locked"};
const std::vector<std::string> kWritesAgain{
    ", INFO, skopanimbe/", "TIREL async (status) writing to TIREL succeeded again after "};

TEST(LockedStore, AStateChangedDuringALongLockIsWrittenOnceTheLockEnds)
{
    RunFolder folder;
    ServerProcess server(folder, {"-l", "DEBUG"}, "", {BUSY_TIMEOUT});
    Output output(server);
    ASSERT_TRUE(skopa::testsupport::eventually(
        [&] { return skopatest::PointValue(folder, STATUS) == "Off"; }, 10s, 50ms));

    StoreLock lock(folder.database());
    ASSERT_TRUE(lock.held());
    auto nimbe = std::make_shared<vexa::nimbe::KavuNimbe>();
    auto cmds = nimbe->getClient<stolp::StdCmdsSync>(vexa::nimbe::Uri(server.uri("skopa/StdCmds")),
                                                     skopa::testsupport::replyTime(5000ms));
    EXPECT_EQ(cmds->Init(), "OK");
    EXPECT_EQ(cmds->GetState(), "On;On::NotOperational");
    // The failure is on the program's standard output (a pipe) as soon as it is logged, and the
    // lock stays until the write has been tried again, so that it has lasted longer than the
    // store waits, more than once.
    ASSERT_TRUE(output.WaitFor(kWriteFailed, 10s)) << output.Text();
    ASSERT_TRUE(output.WaitFor(kWriteFailedAgain, 10s)) << output.Text();
    ASSERT_TRUE(lock.Release());

    EXPECT_TRUE(skopa::testsupport::eventually(
        [&] { return skopatest::PointValue(folder, STATUS) == "On;On::NotOperational"; }, 10s,
        50ms))
        << "ctr/status: " << skopatest::PointValue(folder, STATUS).value_or("(none)");
    EXPECT_TRUE(output.WaitFor(kWritesAgain, 10s)) << output.Text();
    EXPECT_EQ(cmds->Exit(), "OK");
    EXPECT_EQ(server.exitCode(10s), 0);
    output.Drain();
    EXPECT_EQ(output.Count(kWriteFailed), 1u) << output.Text();
    EXPECT_EQ(output.Count(kWritesAgain), 1u) << output.Text();
}

// Started while the file that an earlier run set up is locked: the server attaches to its points
// without writing, serves, and writes its newest state once the lock ends.
TEST(LockedStore, AServerStartedDuringALongLockServesAndWritesItsStateOnceTheLockEnds)
{
    RunFolder folder;
    {
        ServerProcess earlier(folder);
        earlier.child().kill(SIGTERM);
        ASSERT_EQ(earlier.exitCode(10s), 0);
    }
    ASSERT_EQ(skopatest::PointValue(folder, STATUS), "Off");

    StoreLock lock(folder.database());
    ASSERT_TRUE(lock.held());
    ServerProcess server(folder, {}, "", {BUSY_TIMEOUT});
    Output output(server);
    auto nimbe = std::make_shared<vexa::nimbe::KavuNimbe>();
    auto cmds = nimbe->getClient<stolp::StdCmdsSync>(vexa::nimbe::Uri(server.uri("skopa/StdCmds")),
                                                     skopa::testsupport::replyTime(5000ms));
    EXPECT_EQ(cmds->Init(), "OK");
    EXPECT_EQ(cmds->GetState(), "On;On::NotOperational");
    ASSERT_TRUE(output.WaitFor(kWriteFailed, 10s)) << output.Text();
    ASSERT_TRUE(lock.Release());

    EXPECT_TRUE(skopa::testsupport::eventually(
        [&] { return skopatest::PointValue(folder, STATUS) == "On;On::NotOperational"; }, 10s,
        50ms))
        << "ctr/status: " << skopatest::PointValue(folder, STATUS).value_or("(none)");
    EXPECT_EQ(cmds->Exit(), "OK");
    EXPECT_EQ(server.exitCode(10s), 0);
}

struct LockedStop
{
    std::string name;
    int signal; // 0: the Exit command
};
void PrintTo(const LockedStop& stop, std::ostream* os)
{
    *os << stop.name;
}

class StopUnderLock : public ::testing::TestWithParam<LockedStop>
{
};

// A stop while another process holds the database's write lock and the newest state waits to be
// written: every call made meanwhile ends at once (answered, refused with the stopping failure,
// or "Client disconnected" once the server is gone), the server refuses calls until it ends, and
// it ends with exit code 0 within the store's busy time-out and a second; one WARN names the
// state it did not write and why.
TEST_P(StopUnderLock, AnswersEveryCallAtOnceAndEndsWithinTheBusyTimeOut)
{
    constexpr auto busy = 4000ms; // long enough that a call held up by the stop stands out
    // What a call answered at once may take on a loaded machine; well below the busy time-out.
    constexpr auto AT_ONCE = 2500ms;
    RunFolder folder;
    ServerProcess server(folder, {}, "", {"DORSK_TIREL_BUSY_TIMEOUT_MS=4000"});
    Output output(server);
    ASSERT_TRUE(skopa::testsupport::eventually(
        [&] { return skopatest::PointValue(folder, STATUS) == "Off"; }, 10s, 50ms));

    StoreLock lock(folder.database());
    ASSERT_TRUE(lock.held());
    auto nimbe = std::make_shared<vexa::nimbe::KavuNimbe>();
    const auto client = [&] {
        return nimbe->getClient<stolp::StdCmdsSync>(vexa::nimbe::Uri(server.uri("skopa/StdCmds")),
                                                    skopa::testsupport::replyTime(5000ms));
    };
    auto cmds = client();
    EXPECT_EQ(cmds->Init(), "OK");
    std::vector<std::shared_ptr<stolp::StdCmdsSync>> callers;
    for (int i = 0; i < 4; ++i) {
        callers.push_back(client());
    }
    const auto seen = skopa::testsupport::StopWhileCalling(
        callers.size(), [&](std::size_t i) { return callers[i]->GetState(); },
        [&] {
            if (GetParam().signal == 0) {
                EXPECT_EQ(cmds->Exit(), "OK");
            } else {
                server.child().kill(GetParam().signal);
            }
        },
        [&] { return server.exitCode(busy + 10s); },
        [](const std::string& failure) {
            return failure.find("skopanimbe is stopping; the request was not carried out") !=
                   std::string::npos;
        },
        AT_ONCE);
    EXPECT_EQ(seen.exitCode, 0);
    // The busy time-out and a second, and another for a loaded machine.
    EXPECT_LT(seen.took, busy + 2s) << seen.took.count() << " ms";
    EXPECT_EQ(seen.notAtOnce, std::vector<std::string>{});
    // Served, refusing, until the end.
    EXPECT_LT(seen.servedLast, AT_ONCE) << seen.servedLast.count() << " ms; " << seen.calls << " calls";

    output.Drain();
    EXPECT_EQ(output.Count({", WARN, skopanimbe/",
                            "TIREL async (status) value=On;On::NotOperational not written as the "
                            "program stops: ",
                            "database is locked"}),
              1u)
        << output.Text();
    EXPECT_EQ(output.Count({", ERROR, "}), 0u) << output.Text();
    EXPECT_TRUE(lock.Release());
}

INSTANTIATE_TEST_SUITE_P(Server, StopUnderLock,
                         ::testing::Values(LockedStop{"sigterm", SIGTERM},
                                           LockedStop{"sigint", SIGINT}, LockedStop{"exit", 0}),
                         [](const auto& param) { return param.param.name; });

// A store that cannot be opened at start (a new file, which must be set up, under another
// process's write lock; a file the server cannot reach) ends the start-up with one ERROR line that
// names the file and the cause, and exit code 1, before any command is served.
TEST(LockedStore, AStoreThatCannotBeOpenedEndsTheStartWithOneErrorLineNamingIt)
{
    RunFolder folder;
    const std::string fresh = folder.file("fresh.db");
    const std::string unreachable = folder.write("plain", "not a folder") + "/tirel.db";
    StoreLock lock(fresh);
    ASSERT_TRUE(lock.held());
    const std::string config =
        folder.write("server.yaml", skopatest::ServerConfig(skopa::testsupport::freeTcpPort()));
    for (const auto& [file, cause] : {std::make_pair(fresh, std::string("database is locked")),
                                      std::make_pair(unreachable,
                                                     std::string("unable to open database file"))}) {
        SCOPED_TRACE(file);
        auto options = folder.options();
        options.env.push_back("DORSK_TIREL_DB=" + file);
        options.env.push_back(BUSY_TIMEOUT);
        const auto run = skopa::testsupport::runProgram(skopatest::ServerProgram(),
                                                        {"-c", config}, options, 30s);
        EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
        std::vector<std::string> errors;
        std::istringstream lines(run.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.find(", ERROR, ") != std::string::npos) {
                errors.push_back(line);
            }
        }
        ASSERT_EQ(errors.size(), 1u) << run.out;
        EXPECT_NE(errors[0].find(", ERROR, skopanimbe/"), std::string::npos) << errors[0];
        // The record goes on over the next lines: the cause is in the exception's text.
        const std::string record = run.out.substr(run.out.find(errors[0]));
        EXPECT_NE(record.find("'" + file + "'"), std::string::npos) << run.out;
        EXPECT_NE(record.find(cause), std::string::npos) << run.out;
    }
    EXPECT_TRUE(lock.Release());
}

/// The time of day of a log line ("2026-01-02T10:11:12.345+0000, INFO, ..."), nothing when it
/// has none.
std::optional<std::chrono::milliseconds> LoggedAt(const std::string& line)
{
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    int millis = 0;
    const auto t = line.find('T');
    if (t == std::string::npos ||
        std::sscanf(line.c_str() + t + 1, "%2d:%2d:%2d.%3d", &hours, &minutes, &seconds,
                    &millis) != 4) {
        return std::nullopt;
    }
    return std::chrono::hours(hours) + std::chrono::minutes(minutes) +
           std::chrono::seconds(seconds) + std::chrono::milliseconds(millis);
}

// A start that the lock keeps from setting up its store (a new file; a file whose default
// metadata records are not all there, which the start writes) waits for the lock once, one busy
// time-out, and ends with one ERROR line and no WARN before it.
TEST(LockedStore, AStoreThatMustBeSetUpUnderALockEndsTheStartAfterOneBusyTimeOut)
{
    constexpr auto busy = 2500ms;
    RunFolder folder;
    const std::string fresh = folder.file("fresh.db");
    const std::string unseeded = folder.file("unseeded.db");
    {
        auto options = folder.options();
        options.env.push_back("DORSK_TIREL_DB=" + unseeded);
        ASSERT_EQ(skopa::testsupport::runProgram(
                      DORSK_TOOL, {"create", "dorsk.tirel:/set/up", "double"}, options, 20s)
                      .exitCode,
                  0);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(unseeded.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, "DELETE FROM metadata WHERE name = 'DefaultBinary'", nullptr,
                               nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    const std::string config =
        folder.write("server.yaml", skopatest::ServerConfig(skopa::testsupport::freeTcpPort()));
    for (const auto& file : {fresh, unseeded}) {
        SCOPED_TRACE(file);
        StoreLock lock(file);
        ASSERT_TRUE(lock.held());
        auto options = folder.options();
        options.env.push_back("DORSK_TIREL_DB=" + file);
        options.env.push_back("DORSK_TIREL_BUSY_TIMEOUT_MS=" + std::to_string(busy.count()));
        const auto run = skopa::testsupport::runProgram(skopatest::ServerProgram(), {"-c", config},
                                                        options, 30s);
        EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
        std::size_t errors = 0;
        std::size_t warnings = 0;
        std::optional<std::chrono::milliseconds> started;
        std::optional<std::chrono::milliseconds> ended;
        std::istringstream lines(run.out);
        for (std::string line; std::getline(lines, line);) {
            errors += line.find(", ERROR, ") != std::string::npos ? 1 : 0;
            warnings += line.find(", WARN, ") != std::string::npos ? 1 : 0;
            if (line.find(", INFO, ") != std::string::npos &&
                line.find(" started.") != std::string::npos) {
                started = LoggedAt(line);
            } else if (line.find(", ERROR, ") != std::string::npos) {
                ended = LoggedAt(line);
            }
        }
        EXPECT_EQ(errors, 1u) << run.out;
        EXPECT_EQ(warnings, 0u) << run.out;
        // Timed by the program's own lines, from its start to its ending line, so that the time
        // a loaded machine takes to start the process counts for nothing: one wait takes the busy
        // time-out and what little the start does besides; two waits take at least twice as long.
        ASSERT_TRUE(started && ended) << run.out;
        auto took = *ended - *started;
        if (took < 0ms) {
            took += 24h; // across midnight
        }
        EXPECT_GE(took.count(), (busy * 9 / 10).count()) << run.out;
        EXPECT_LT(took.count(), (busy * 2).count()) << run.out;
        EXPECT_NE(run.out.find("database is locked"), std::string::npos) << run.out;
        EXPECT_TRUE(lock.Release());
    }
}

} // namespace

// The server while another process holds the write lock of its database file for longer than
// the store waits for it: the state changes, the commands are answered, and the state is
// written once the lock ends. Its output is read through a pipe while it runs.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ServerProcess.hpp"
#include "nimbe/KavuNimbe.hpp"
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

} // namespace

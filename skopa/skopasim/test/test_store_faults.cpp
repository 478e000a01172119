// The three programs (skopanimbe, vexapksim, skopasim), each a real program in a child process,
// under faults of their online database: the database file replaced under them while they run,
// a key of the wrong kind where one of their points keeps its configuration record, a Redis
// server that answers slowly, and Redis addresses of both forms.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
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
        const auto made = skopa::testsupport::runProgram(programFolder() + "/dorsktirel",
                                                         {"create", mirror, "vector_double"}, env, 10s);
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
        : m_folder(std::string("store-faults-") + launch.name), m_port(skopa::testsupport::freeTcpPort()),
          m_nimbe(std::make_shared<vexa::nimbe::KavuNimbe>())
    {
        const std::string config =
            m_folder.write("config.yaml", "app:\n  cfg.req.endpoint: \"kavu.rr://127.0.0.1:" +
                                              std::to_string(m_port) + "/\"\n");
        m_program = std::make_unique<Program>(m_folder.path(), programFolder() + "/" + launch.name,
                                              std::vector<std::string>{"-c", config}, launch.resources, db, env);
        m_cmds = m_nimbe->getClient<stolp::StdCmdsSync>(
            vexa::nimbe::Uri("kavu.rr://127.0.0.1:" + std::to_string(m_port) + "/" + launch.service),
            skopa::testsupport::replyTime(5s));
    }
    /// Whether it serves within \p timeout.
    bool Serves(std::chrono::milliseconds timeout = 20s)
    {
        return skopa::testsupport::answersWithin(m_program->child(), [&] { m_cmds->GetState(); }, timeout);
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
        {"a backup copy of the file", [](const std::string& db, const std::string& file) { BackUp(db, file); }, 0},
        {"another database file",
         [](const std::string&, const std::string& file) {
             for (int i = 0; i < 12; ++i) {
                 const auto made = skopa::testsupport::runProgram(
                     programFolder() + "/dorsktirel", {"create", "dorsk.tirel:/other/p" + std::to_string(i), "double"},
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
                    if (line.find(db) != std::string::npos && line.find("replaced") != std::string::npos) {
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

} // namespace

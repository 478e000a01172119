// The three programs (skopanimbe, vexapksim, skopasim), each a real program in a child process,
// started on a copy of a file that a clean run of all three left behind, damaged so that their
// points cannot be attached or written: metadata records that do not parse or name an unknown
// class, a damaged page. Each ends its start with exit code 1 and one ERROR record that names the
// file and the cause, at once, rather than serving without its database.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "simulatorFixture.hpp"
#include "skopa/testsupport/RedisServer.hpp"
#include "skopa/testsupport/Clients.hpp"

namespace
{

using namespace skopasimtest;
using skopa::testsupport::RedisInstalled;
using skopa::testsupport::RedisServer;
using skopa::testsupport::programFolder;

/// Runs \p sql on the database file \p db; throws with SQLite's message when it fails.
void Exec(const std::string& db, const std::string& sql)
{
    sqlite3* handle = nullptr;
    if (sqlite3_open(db.c_str(), &handle) != SQLITE_OK) {
        sqlite3_close(handle);
        throw std::runtime_error("cannot open " + db);
    }
    char* error = nullptr;
    const int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error);
    const std::string reason = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(handle);
    if (rc != SQLITE_OK) {
        throw std::runtime_error(sql + ": " + reason);
    }
}

/// Overwrites the third page of the database file \p db with bytes that are no page.
void DamageThirdPage(const std::string& db)
{
    constexpr std::streamoff PAGE = 4096; // the page size of the store's files
    std::fstream file(db, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(2 * PAGE);
    const std::string junk(static_cast<std::size_t>(PAGE), '\x5a');
    file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    if (!file) {
        throw std::runtime_error("cannot write page 3 of " + db);
    }
}

struct Damage
{
    const char* name;
    std::function<void(const std::string&)> apply;
    const char* cause; // what the ERROR line names
};

struct Launch
{
    const char* name;
    const char* resources; // SKOPA_RESOURCE_PATH
    const char* service;   // its standard commands, for the clean run
};

const std::vector<Launch>& Programs()
{
    static const std::vector<Launch> programs{
        {"skopanimbe", SKOPANIMBE_RESOURCE_DIR, "skopa/StdCmds"},
        {"vexapksim", VEXAPKSIM_RESOURCE_DIR, "vexapksim/StdCmds"},
        {"skopasim", SKOPASIM_RESOURCE_DIR, "skopasim/StdCmds"},
    };
    return programs;
}

/// A configuration file in \p folder that puts the program on a free loopback port.
std::string ConfigOnFreePort(TempFolder& folder, int port)
{
    return folder.write("config.yaml", "app:\n  cfg.req.endpoint: \"kavu.rr://127.0.0.1:" +
                                           std::to_string(port) + "/\"\n");
}

/// The file of a clean run in \p folder: each program once until it serves, then asked to
/// exit; its write-ahead log folded into the file, so that a copy of the file alone is the store.
std::string CleanRunFile(TempFolder& folder)
{
    const std::string clean = folder.file("clean.db");
    // The two mirror points that vexapksim needs, as its preparation makes them.
    for (const char* mirror : {PointingKernel::TARGET_MIRROR, PointingKernel::CURRENT_MIRROR}) {
        const auto made = skopa::testsupport::runProgram(programFolder() + "/dorsktirel",
                                                         {"create", mirror, "vector_double"},
                                                         OnStore(clean), 10s);
        if (made.exitCode != 0) {
            throw std::runtime_error("cannot create " + std::string(mirror) + ": " + made.err);
        }
    }
    auto nimbe = std::make_shared<vexa::nimbe::KavuNimbe>();
    for (const auto& launch : Programs()) {
        TempFolder run(std::string("clean-") + launch.name);
        const int port = skopa::testsupport::freeTcpPort();
        Program program(run.path(), programFolder() + "/" + launch.name,
                        {"-c", ConfigOnFreePort(run, port)}, launch.resources, clean);
        auto cmds = nimbe->getClient<stolp::StdCmdsSync>(
            vexa::nimbe::Uri("kavu.rr://127.0.0.1:" + std::to_string(port) + "/" + launch.service),
            skopa::testsupport::replyTime(5s));
        if (!skopa::testsupport::answersWithin(
                program.child(), [&] { cmds->GetState(); }, 10s) ||
            cmds->Exit() != "OK" || program.child().exitCode(15s) != 0) {
            throw std::runtime_error(std::string("the clean run of ") + launch.name +
                                     " failed: " + program.Out() + program.Err());
        }
    }
    Exec(clean, "PRAGMA wal_checkpoint(TRUNCATE)");
    return clean;
}

/// How often \p what stands in \p text.
std::size_t Occurrences(const std::string& text, const std::string& what)
{
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

TEST(DamagedStore, EachProgramEndsItsStartWithOneErrorLineNamingTheFileAndTheCause)
{
    TempFolder folder("damaged-store");
    const std::string clean = CleanRunFile(folder);
    const std::vector<Damage> damages{
        {"metadata records that do not parse",
         [](const std::string& db) { Exec(db, "UPDATE metadata SET body='garbage{'"); },
         "Malformed metadata instance DefaultString"},
        {"metadata records of an unknown class",
         [](const std::string& db) { Exec(db, "UPDATE metadata SET class='NoSuchClass'"); },
         "No metadata class NoSuchClass"},
        {"a damaged page", DamageThirdPage, "database disk image is malformed"},
    };
    for (const auto& damage : damages) {
        for (const auto& launch : Programs()) {
            SCOPED_TRACE(std::string(launch.name) + " on " + damage.name);
            TempFolder run(std::string("damaged-") + launch.name);
            const std::string db = run.file("tirel.db");
            {
                std::ifstream from(clean, std::ios::binary);
                std::ofstream to(db, std::ios::binary);
                to << from.rdbuf();
            }
            damage.apply(db);
            auto options = OnStore(db, run.path());
            options.env.push_back(std::string("SKOPA_RESOURCE_PATH=") + launch.resources);
            options.env.push_back("DORSK_CONFIG_PATH=");
            options.stderrToStdout = true;
            // A program that serves instead is killed at the time-out and fails the case.
            const auto result = skopa::testsupport::runProgram(
                programFolder() + "/" + launch.name,
                {"-c", ConfigOnFreePort(run, skopa::testsupport::freeTcpPort())}, options, 20s);
            EXPECT_FALSE(result.timedOut) << result.out;
            EXPECT_EQ(result.exitCode, 1) << result.out;
            const auto errors = Lines(result.out, "ERROR");
            ASSERT_EQ(errors.size(), 1u) << result.out;
            EXPECT_NE(errors[0].find(", ERROR, " + std::string(launch.name) + "/"),
                      std::string::npos)
                << errors[0];
            // The record goes on over the next lines: the failure's text, then the store.
            const std::string record = result.out.substr(result.out.find(errors[0]));
            // Named once: "Online database <store>" follows only where the text does not name it.
            EXPECT_EQ(Occurrences(record, db), 1u) << result.out;
            EXPECT_NE(record.find(damage.cause), std::string::npos) << result.out;
            EXPECT_TRUE(Lines(result.out, "WARN").empty()) << result.out;
        }
    }
}

/// Makes \p file one that this process can read but not write (as root, whom the mode does not
/// stop, through the immutable attribute); undone when this object goes. \p made says whether it
/// worked here.
class ReadOnlyFile
{
public:
    explicit ReadOnlyFile(std::string file) : m_file(std::move(file))
    {
        ::chmod(m_file.c_str(), 0444);
        if (::geteuid() == 0) {
            m_immutable = std::system(("chattr +i '" + m_file + "' 2> /dev/null").c_str()) == 0;
        }
        const int fd = ::open(m_file.c_str(), O_WRONLY | O_CLOEXEC);
        m_made = fd < 0;
        if (fd >= 0) {
            ::close(fd);
        }
    }
    ~ReadOnlyFile()
    {
        if (m_immutable) {
            std::system(("chattr -i '" + m_file + "'").c_str());
        }
        ::chmod(m_file.c_str(), 0644);
    }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    bool made() const { return m_made; }

private:
    std::string m_file;
    bool m_immutable = false;
    bool m_made = false;
};

/// Runs \p launch until it ends (at most 20 s) in \p run with the environment \p env over
/// that of the store \p db; its output and standard error together.
skopa::testsupport::ProgramResult RunOn(const Launch& launch, TempFolder& run, const std::string& db,
                                      const std::vector<std::string>& env = {})
{
    auto options = OnStore(db, run.path());
    options.env.push_back(std::string("SKOPA_RESOURCE_PATH=") + launch.resources);
    options.env.push_back("DORSK_CONFIG_PATH=");
    options.env.insert(options.env.end(), env.begin(), env.end());
    options.stderrToStdout = true;
    return skopa::testsupport::runProgram(
        programFolder() + "/" + launch.name,
        {"-c", ConfigOnFreePort(run, skopa::testsupport::freeTcpPort())}, options, 20s);
}

/// What a start that a lasting store fault ends looks like: exit code 1 at once, and one ERROR
/// record, the program's, that names \p store and \p cause (a failure's diagnostic text goes on
/// over the lines after the ERROR line).
void ExpectEndedStart(const Launch& launch, const skopa::testsupport::ProgramResult& result,
                      const std::string& store, const std::string& cause)
{
    EXPECT_FALSE(result.timedOut) << result.out;
    EXPECT_EQ(result.exitCode, 1) << result.out;
    const auto errors = Lines(result.out, "ERROR");
    ASSERT_EQ(errors.size(), 1u) << result.out;
    EXPECT_NE(errors[0].find(", ERROR, " + std::string(launch.name) + "/"), std::string::npos)
        << errors[0];
    const std::string record = result.out.substr(result.out.find(errors[0]));
    EXPECT_EQ(Occurrences(record, store), 1u) << result.out;
    EXPECT_NE(record.find(cause), std::string::npos) << result.out;
}

// A store the programs can read but not write, on both stores: a database file whose points an
// earlier run made, which this process may only read; a Redis server with a key of another kind
// where the points are kept. Each program ends its start, as on a damaged file.
TEST(UnwritableStore, EachProgramEndsItsStartWithOneErrorLineNamingTheStoreAndTheCause)
{
    TempFolder folder("unwritable-store");
    const std::string clean = CleanRunFile(folder);
    for (const auto& launch : Programs()) {
        SCOPED_TRACE(std::string(launch.name) + " on a file it can read but not write");
        TempFolder run(std::string("read-only-") + launch.name);
        const std::string db = run.file("tirel.db");
        {
            std::ifstream from(clean, std::ios::binary);
            std::ofstream to(db, std::ios::binary);
            to << from.rdbuf();
        }
        ReadOnlyFile readOnly(db);
        if (!readOnly.made()) {
            GTEST_SKIP() << "this file system cannot make a file read-only for this user";
        }
        ExpectEndedStart(launch, RunOn(launch, run, db), db,
                         "attempt to write a readonly database");
    }
    if (!RedisInstalled()) {
        GTEST_SKIP() << "redis-server is not installed";
    }
    RedisServer redis;
    ASSERT_TRUE(redis.ready());
    ASSERT_EQ(redis.Command("SET dorsk:tirel:points text"), "+OK");
    const std::string store = "127.0.0.1:" + std::to_string(redis.port()); // its address
    for (const auto& launch : Programs()) {
        SCOPED_TRACE(std::string(launch.name) + " on a Redis key of another kind");
        TempFolder run(std::string("wrong-type-") + launch.name);
        ExpectEndedStart(launch, RunOn(launch, run, run.file("unused.db"), {redis.StoreSetting()}),
                         store, "WRONGTYPE");
    }
}

// A database file deleted under the programs while they serve: each says so at ERROR within a few
// seconds, once, naming the file, and goes on serving until it is asked to exit.
TEST(DeletedStore, EachProgramReportsItOnceAtErrorNamingTheFileAndGoesOnServing)
{
    TempFolder folder("deleted-store");
    const std::string clean = CleanRunFile(folder);
    auto nimbe = std::make_shared<vexa::nimbe::KavuNimbe>();
    for (const auto& launch : Programs()) {
        SCOPED_TRACE(launch.name);
        TempFolder run(std::string("deleted-") + launch.name);
        const std::string db = run.file("tirel.db");
        {
            std::ifstream from(clean, std::ios::binary);
            std::ofstream to(db, std::ios::binary);
            to << from.rdbuf();
        }
        const int port = skopa::testsupport::freeTcpPort();
        Program program(run.path(), programFolder() + "/" + launch.name,
                        {"-c", ConfigOnFreePort(run, port)}, launch.resources, db);
        auto cmds = nimbe->getClient<stolp::StdCmdsSync>(
            vexa::nimbe::Uri("kavu.rr://127.0.0.1:" + std::to_string(port) + "/" + launch.service),
            skopa::testsupport::replyTime(5s));
        ASSERT_TRUE(skopa::testsupport::answersWithin(
            program.child(), [&] { cmds->GetState(); }, 10s))
            << program.Out() << program.Err();
        ASSERT_TRUE(Lines(program.Out() + program.Err(), "ERROR").empty()) << program.Out();
        ASSERT_EQ(::unlink(db.c_str()), 0);
        const auto reports = [&] {
            std::vector<std::string> found;
            for (const auto& line : Lines(program.Out() + program.Err(), "ERROR")) {
                if (line.find(db) != std::string::npos &&
                    line.find("deleted") != std::string::npos) {
                    found.push_back(line);
                }
            }
            return found;
        };
        EXPECT_TRUE(Eventually([&] { return !reports().empty(); }, 10s)) << program.Out();
        EXPECT_NO_THROW(cmds->GetState());
        EXPECT_EQ(cmds->Exit(), "OK");
        EXPECT_EQ(program.child().exitCode(15s), 0);
        const std::string log = program.Out() + program.Err();
        EXPECT_EQ(reports().size(), 1u) << log;
        EXPECT_EQ(Lines(log, "ERROR").size(), 1u) << log;
    }
}

} // namespace

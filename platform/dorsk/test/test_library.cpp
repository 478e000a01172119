// The services library: settings, URIs, keys, serialisation, the remote file system, tracing,
// announcements and the log manager.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <functional>
#include <set>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <opentracing/mocktracer/in_memory_recorder.h>
#include <opentracing/mocktracer/tracer.h>

#include <dorsk/DorskLogManager.hpp>
#include <dorsk/DorskTirelSerializationUtil.hpp>
#include <dorsk/DorskTirelTracing.hpp>
#include <tirel/DorskTirel.hpp>

#include "FileWriteLock.hpp"
#include "skopa/testsupport/ChildProcess.hpp"
#include "skopa/testsupport/Eventually.hpp"
#include "skopa/testsupport/LogCapture.hpp"
#include "Providers.hpp"
#include "Store.hpp"

using namespace vexa::tirel;

namespace {

std::filesystem::path TempFolder(const std::string& name)
{
    auto folder = std::filesystem::temp_directory_path() / ("dorsk-lib-" + std::to_string(getpid()) + "-" + name);
    std::filesystem::create_directories(folder);
    return folder;
}

TEST(Settings, StartValues)
{
    EXPECT_TRUE(DorskTirelGlobal::IsWriteEnabled());
    EXPECT_FALSE(DorskTirelGlobal::IsCalcEnabled());
    EXPECT_EQ(DorskTirelGlobal::GetTargetConfigDataPointsUriPrefix(), "dorsk.config://remote/tirel/datapoints");
    EXPECT_EQ(DorskTirelGlobal::GetValueSizeLimitRemoteFs(), 0u);
    EXPECT_EQ(DorskTirelGlobal::GetValueSizeLimitExternalDb(), 0u);
    EXPECT_EQ(DorskTirelGlobal::GetExternalDbKeyExpireTime(), 0u);
    auto db = DorskTirelGlobal::GetTirelDbConfiguration();
    EXPECT_EQ(db->db_connection_pool_size, 15u);
    EXPECT_EQ(db->db_num_of_read_attempts, 12);
    EXPECT_EQ(db->db_read_again_after_timeout_ms.count(), 60);
    DorskTirelGlobal::SetTargetConfigStorage("");
    EXPECT_EQ(DorskTirelGlobal::GetTargetConfigDataPointsUriPrefix(), "dorsk.config:///tirel/datapoints");
    DorskTirelGlobal::SetTargetConfigStorage("remote");
}

TEST(Uris, BothFormsNormaliseToOne)
{
    for (const char* text : {"dorsk.tirel:/vexa/skopa/x", "dorsk.tirel:///vexa/skopa/x"}) {
        EXPECT_EQ(DorskTirelUtil::MakeTirelUri(network::uri(text)).string(), "dorsk.tirel:/vexa/skopa/x") << text;
    }
    EXPECT_EQ(DorskTirelUtil::MakeTirelUriFromPath("vexa/a:b").string(), "dorsk.tirel:/vexa/a:b");
    EXPECT_THROW(DorskTirelUtil::MakeTirelUriFromPath("a/../b"), DorskTirelInvalidUriException);
    EXPECT_EQ(DorskTirelUtil::FindDependencies("{/a/b} + 2 * {/c}"), (std::vector<std::string>{"/a/b", "/c"}));
    EXPECT_THROW(DorskTirelUtil::FindDependencies("{/a"), DorskTirelException);
}

TEST(Keys, DataLocationKeyRoundTripAndFreshUuids)
{
    const auto key = DorskTirelUtil::ConstructDataLocationKey("alias", "k-1");
    EXPECT_EQ(DorskTirelUtil::GetServerAliasFromDataLocationKey(key), "alias");
    EXPECT_EQ(DorskTirelUtil::GetDataKeyFromDataLocationKey(key), "k-1");
    EXPECT_THROW(DorskTirelUtil::ConstructDataLocationKey("a|b", "k"), DorskTirelException);
    std::set<std::string> uuids;
    for (int i = 0; i < 1000; ++i) {
        auto id = DorskTirelUtil::NewUUID();
        ASSERT_EQ(id.size(), 36u);
        EXPECT_EQ(id[14], '4');
        uuids.insert(id);
    }
    EXPECT_EQ(uuids.size(), 1000u);
}

// One identifier drawn here and one in a process forked from here, after this thread had drawn
// before: a generator whose state the child inherits hands both processes the same identifier.
std::pair<std::string, std::string>
DrawHereAndInForkedChild(const std::function<std::string()>& draw)
{
    draw();
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::string id = draw();
        const bool written = write(fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
        _exit(written ? 0 : 1);
    }
    close(fds[1]);
    const std::string here = draw();
    std::string there;
    char buffer[128];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) > 0;) {
        there.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return {here, there};
}

// ---- a database file deleted or replaced under its users ---------------------------------------

/// Runs \p sql on the file \p path with a connection of its own; the first column of the first
/// row, or the error.
std::string Sql(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
            const int rc = sqlite3_step(s);
            out = rc == SQLITE_ROW    ? reinterpret_cast<const char*>(sqlite3_column_text(s, 0))
                  : rc == SQLITE_DONE ? ""
                                      : std::string("error: ") + sqlite3_errmsg(db);
        } else {
            out = std::string("error: ") + sqlite3_errmsg(db);
        }
        sqlite3_finalize(s);
    } else {
        out = std::string("error: ") + sqlite3_errmsg(db);
    }
    sqlite3_close(db);
    return out;
}

/// A copy of the database \p from at \p to, taken as "sqlite3 .backup" takes it (through the
/// file's write-ahead log).
void BackUp(const std::string& from, const std::string& to)
{
    sqlite3* source = nullptr;
    sqlite3* target = nullptr;
    ASSERT_EQ(sqlite3_open(from.c_str(), &source), SQLITE_OK);
    ASSERT_EQ(sqlite3_open(to.c_str(), &target), SQLITE_OK);
    sqlite3_backup* backup = sqlite3_backup_init(target, "main", source, "main");
    ASSERT_NE(backup, nullptr);
    EXPECT_EQ(sqlite3_backup_step(backup, -1), SQLITE_DONE);
    sqlite3_backup_finish(backup);
    sqlite3_close(target);
    sqlite3_close(source);
}

std::uintmax_t SizeOf(const std::string& path)
{
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

/// Points and announcements enough to fill a few pages of the write-ahead log.
void Fill(vexa::dorsk::Store& store, const std::string& tag, int points)
{
    for (int i = 0; i < points; ++i) {
        store.CreatePoint("dorsk.tirel:/gone/" + tag + std::to_string(i), 1);
        store.Publish("dorsk.tirel:/gone/" + tag + std::to_string(i), std::string(200, 'x'));
    }
}

/// What makes the file at a path another one, as an operator would.
struct FileChange
{
    const char* name;
    const char* said; // what the store says became of its file
    std::function<void(const std::string& path)> apply;
};

const std::vector<FileChange>& FileChanges()
{
    static const std::vector<FileChange> changes{
        {"deleted", "deleted", [](const std::string& path) { std::filesystem::remove(path); }},
        {"replaced", "replaced by another one",
         [](const std::string& path) {
             BackUp(path, path + ".copy");
             std::filesystem::rename(path + ".copy", path);
         }},
    };
    return changes;
}

// A writer whose file is deleted, or replaced by a backup copy renamed over it: its next write
// finds out before it commits and fails, saying what became of the file; the store empties its
// write-ahead log into the file it had and lets it go (one ERROR naming the file), and fails every
// later operation. No frame of that log is left at the path, so the file now there (or a new one)
// is intact.
TEST(SqliteFile, AWriterWhoseFileLeavesItsPathLetsItGoAndTheFileThereStaysIntact)
{
    const auto folder = TempFolder("gone");
    for (const auto& change : FileChanges()) {
        SCOPED_TRACE(change.name);
        const std::string path = (folder / (std::string(change.name) + ".db")).string();
        skopa::testsupport::LogCapture log(vexa::dorsk::kLibraryLogger, log4cplus::ERROR_LOG_LEVEL);
        auto store = vexa::dorsk::OpenSqliteStore(path, 1000);
        Fill(*store, "before", 20);
        change.apply(path);
        ASSERT_GT(SizeOf(path + "-wal"), 0u)
            << "the log at the path holds frames of the file that went";
        try {
            store->Publish("dorsk.tirel:/gone/after", "lost");
            ADD_FAILURE() << "the write after the change was taken";
        } catch (const std::exception& e) {
            EXPECT_NE(
                std::string(e.what()).find(std::string("the database file was ") + change.said),
                std::string::npos)
                << e.what();
        }
        EXPECT_THROW(store->GetPointType("dorsk.tirel:/gone/before0"), std::runtime_error);
        const auto reports =
            log.at("ERROR", "Online database sqlite:" + path + ": the file was " + change.said);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_NE(reports[0].find("emptied its write-ahead log"), std::string::npos) << reports[0];
        EXPECT_EQ(SizeOf(path + "-wal"), 0u);
        if (std::string(change.name) == "replaced") {
            EXPECT_EQ(Sql(path, "PRAGMA integrity_check"), "ok");
            EXPECT_EQ(Sql(path, "SELECT count(*) FROM points"), "20");
        }
        // The next user of the path finds the file there, or makes a new one, whole.
        auto next = vexa::dorsk::OpenSqliteStore(path, 1000);
        Fill(*next, "next", 2);
        next.reset();
        EXPECT_EQ(Sql(path, "PRAGMA integrity_check"), "ok");
        store.reset();
        EXPECT_EQ(log.at("ERROR", "").size(), 1u);
    }
    std::filesystem::remove_all(folder);
}

// A process that only reads is told by the watch, within a few seconds: the same ERROR, once, and
// its file let go.
TEST(SqliteFile, AReaderWhoseFileLeavesItsPathIsToldWithinAFewSecondsAndLetsItGo)
{
    const auto folder = TempFolder("gone-reader");
    for (const auto& change : FileChanges()) {
        SCOPED_TRACE(change.name);
        const std::string path = (folder / (std::string(change.name) + ".db")).string();
        skopa::testsupport::LogCapture log(vexa::dorsk::kLibraryLogger, log4cplus::ERROR_LOG_LEVEL);
        auto store = vexa::dorsk::OpenSqliteStore(path, 1000);
        Fill(*store, "before", 5);
        EXPECT_EQ(store->GetPointType("dorsk.tirel:/gone/before0"), std::optional<std::int32_t>(1));
        change.apply(path);
        const auto reports = [&] {
            return log.at("ERROR", "Online database sqlite:" + path + ": the file was ");
        };
        EXPECT_TRUE(skopa::testsupport::eventually([&] { return !reports().empty(); }, std::chrono::seconds(10)));
        ASSERT_EQ(reports().size(), 1u);
        EXPECT_NE(reports()[0].find(change.said), std::string::npos) << reports()[0];
        EXPECT_THROW(store->GetPointType("dorsk.tirel:/gone/before0"), std::runtime_error);
        EXPECT_EQ(SizeOf(path + "-wal"), 0u);
    }
    std::filesystem::remove_all(folder);
}

/// The sqlite3 shell holding \p path open in WAL mode, with frames of its own in the file's log:
/// another process that uses the file and does not know it went.
class ShellOnFile
{
public:
    explicit ShellOnFile(const std::string& path)
        : m_shell("/usr/bin/env", {"sqlite3", "-batch", path})
    {
        m_shell.writeLine("PRAGMA journal_mode=WAL;");
        m_shell.writeLine("INSERT INTO points(uri, type) VALUES('dorsk.tirel:/gone/shell', 1);");
        m_shell.writeLine("SELECT 'ready';");
        m_ready = m_shell.waitFor("ready", std::chrono::seconds(10)).has_value();
    }
    static bool Installed() { return std::system("command -v sqlite3 > /dev/null 2>&1") == 0; }
    bool ready() const { return m_ready; }
    pid_t pid() const { return m_shell.pid(); }
    /// Ends the shell as a process ends that does not know its file went: its log stays.
    void End()
    {
        m_shell.writeLine(".quit");
        m_shell.exitCode(std::chrono::seconds(10));
    }

private:
    skopa::testsupport::ChildProcess m_shell;
    bool m_ready = false;
};

// A file whose write-ahead log at the path is another file's, the one deleted or replaced while
// another process still has it open, is not opened: opening it would pair that log with the file
// now at the path (or a new one). The failure names the process; nothing is made, and the log is
// left as it is. Once that process ended and left the log of a deleted file behind, a new file is
// not made over it either.
TEST(SqliteFile, AFileWhoseLogIsAnotherFilesIsNotOpened)
{
    if (!ShellOnFile::Installed()) {
        GTEST_SKIP() << "the sqlite3 shell is not installed";
    }
    const auto folder = TempFolder("foreign-log");
    for (const auto& change : FileChanges()) {
        SCOPED_TRACE(change.name);
        const std::string path = (folder / (std::string(change.name) + ".db")).string();
        vexa::dorsk::OpenSqliteStore(path, 1000)->CreatePoint("dorsk.tirel:/gone/a", 1);
        ShellOnFile shell(path);
        ASSERT_TRUE(shell.ready());
        change.apply(path);
        const auto log = SizeOf(path + "-wal");
        ASSERT_GT(log, 0u);
        for (bool create : {false, true}) {
            try {
                vexa::dorsk::OpenSqliteStore(path, 1000, create);
                ADD_FAILURE() << "opened with create " << create;
            } catch (const std::exception& e) {
                const std::string text = e.what();
                EXPECT_NE(text.find(std::string("the database file was ") + change.said +
                                    " while process " + std::to_string(shell.pid()) +
                                    " had it open"),
                          std::string::npos)
                    << text;
                EXPECT_NE(text.find(path + "-wal"), std::string::npos) << text;
            }
        }
        // The tool, as an operator runs it after the change: it says what is wrong and leaves the
        // other process's log as it is.
        skopa::testsupport::ChildOptions options;
        options.env = {"DORSK_TIREL_DB=" + path, "DORSK_TIREL_REDIS="};
        const auto get = skopa::testsupport::runProgram(DORSK_TOOL, {"get", "dorsk.tirel:/gone/a"},
                                                        options, std::chrono::seconds(20));
        EXPECT_EQ(get.exitCode, std::optional<int>(1));
        EXPECT_NE(get.err.find(std::string("the database file was ") + change.said +
                               " while process " + std::to_string(shell.pid()) + " had it open"),
                  std::string::npos)
            << get.err;
        EXPECT_EQ(std::filesystem::exists(path), std::string(change.name) == "replaced");
        EXPECT_EQ(SizeOf(path + "-wal"), log);
        if (std::string(change.name) == "deleted") {
            shell.End();
            ASSERT_GT(SizeOf(path + "-wal"), 0u);
            try {
                vexa::dorsk::OpenSqliteStore(path, 1000);
                ADD_FAILURE() << "a new file was made over the log of the deleted one";
            } catch (const std::exception& e) {
                EXPECT_NE(std::string(e.what()).find(
                              "holds the write-ahead log of a database file that is no "
                              "longer at the path"),
                          std::string::npos)
                    << e.what();
            }
            EXPECT_FALSE(std::filesystem::exists(path));
        }
    }
    std::filesystem::remove_all(folder);
}

TEST(Keys, ForkedProcessDrawsOtherUuidsAndLockIds)
{
    const auto folder = TempFolder("ids");
    auto uuid = [] { return DorskTirelUtil::NewUUID(); };
    // The child opens a store of its own (a file named by its pid): no connection crosses fork.
    auto lock_id = [&folder] {
        static int n = 0;
        auto store = vexa::dorsk::OpenSqliteStore(
            (folder / (std::to_string(getpid()) + ".db")).string(), 1000);
        return store->Lock("dorsk.tirel:/ids/" + std::to_string(n++), 1000, 1000);
    };
    for (const auto& [what, draw] :
         {std::pair<const char*, std::function<std::string()>>{"uuid", uuid},
          {"lock id", lock_id}}) {
        const auto [here, there] = DrawHereAndInForkedChild(draw);
        EXPECT_FALSE(there.empty()) << what;
        EXPECT_NE(here, there) << what;
    }
    std::filesystem::remove_all(folder);
}

TEST(Serialization, ValuesAndMessagesRoundTrip)
{
    const double v = -1.25;
    auto bytes = DorskTirelSerializationUtil::SerializeValue(vexa::common::DOUBLE, &v, sizeof(v));
    auto back = DorskTirelSerializationUtil::DeserializeValue(bytes->getBuffer(), bytes->getSize(), vexa::common::DOUBLE);
    EXPECT_EQ(boost::get<double>(back.deserialized_value), v);
    EXPECT_THROW(DorskTirelSerializationUtil::DeserializeValue(bytes->getBuffer(), bytes->getSize(), vexa::common::STRING),
                 DorskTirelInvalidTypeException);
    EXPECT_THROW(DorskTirelSerializationUtil::DeserializeValue(bytes->getBuffer(), bytes->getSize() - 1, vexa::common::DOUBLE),
                 DorskTirelStorageError);

    const std::string key = "uuid";
    auto message = DorskTirelSerializationUtil::SerializePublishMessageWithNumOfSlices(
        DorskTirelPublishMessageType::VALUE, vexa::common::STRING, key.data(), key.size(), 42, DorskTirelDpQuality::BAD,
        DorskTirelDataLocation::REMOTEFS, "trace", 0);
    auto decoded = DorskTirelSerializationUtil::DeserializePublishMessage(message->getBuffer(), message->getSize());
    EXPECT_EQ(decoded.timestamp, 42);
    EXPECT_EQ(decoded.quality, DorskTirelDpQuality::BAD);
    EXPECT_EQ(decoded.data_location_key, "uuid");
    EXPECT_EQ(decoded.trace, "trace");
    EXPECT_EQ(decoded.num_of_slices, 0);

    EXPECT_EQ(DorskTirelSerializationUtil::ToLocationStr(DorskTirelDataLocation::REMOTEFS), "REMOTEFS");
    try {
        DorskTirelSerializationUtil::ToLocationStr(static_cast<DorskTirelDataLocation>(3));
        FAIL();
    } catch (const DorskTirelException& e) {
        EXPECT_STREQ(e.what(), "Location not known");
    }
}

TEST(RemoteFileSystem, StaysInsideItsFolder)
{
    const auto root = TempFolder("rfs");
    std::string named; // the key the point's record names
    RemoteFsDataPointProvider rfs(root, [&named](const network::uri&) { return named; });
    const network::uri uri("dorsk.tirel:/a/b");
    const std::string key = DorskTirelUtil::NewUUID();
    rfs.StoreSliced(uri, key, "payload", 7, 0, ExpirePolicy{});
    EXPECT_EQ(rfs.ReadSliced(uri, key, 0), "payload");
    EXPECT_THROW(rfs.ReadSliced(uri, DorskTirelUtil::NewUUID(), 0), DorskTirelDpUndefinedException);

    for (const char* bad : {"../x", "a/b", "", "x y"}) {
        EXPECT_THROW(rfs.StoreSliced(uri, bad, "p", 1, 0, ExpirePolicy{}), DorskTirelStorageError) << bad;
    }
    for (const char* bad : {"dorsk.tirel:/a/../../etc", "dorsk.tirel:/..", "dorsk.tirel:/a//b"}) {
        EXPECT_THROW(rfs.StoreSliced(network::uri(bad), key, "p", 1, 0, ExpirePolicy{}), DorskTirelStorageError) << bad;
    }
    std::filesystem::remove_all(root);
}

TEST(RemoteFileSystem, KeepsTheRecordsFilesAndTheUnnamedUntilTheyAreStale)
{
    const auto root = TempFolder("rfs-keep");
    const network::uri uri("dorsk.tirel:/a/b");
    std::string named;
    RemoteFsDataPointProvider rfs(root, [&named](const network::uri&) { return named; });
    ExpirePolicy old;
    old.expire_old = true;
    std::vector<std::string> keys;
    for (int i = 0; i < 5; ++i) {
        keys.push_back(DorskTirelUtil::NewUUID());
        rfs.StoreSliced(uri, keys.back(), "x", 1, 0, ExpirePolicy{});
        named = keys.back();
        rfs.ExpireOldSliced(uri, old);
    }
    EXPECT_EQ(rfs.CountFiles(uri), 2u);
    EXPECT_EQ(rfs.ReadSliced(uri, keys[4], 0), "x");
    EXPECT_EQ(rfs.ReadSliced(uri, keys[3], 0), "x");

    // A concurrent writer's file, stored but not named yet, stays; a failed write's file, left
    // unnamed for long, goes.
    const std::string in_flight = DorskTirelUtil::NewUUID();
    const std::string abandoned = DorskTirelUtil::NewUUID();
    rfs.StoreSliced(uri, in_flight, "y", 1, 0, ExpirePolicy{});
    rfs.StoreSliced(uri, abandoned, "z", 1, 0, ExpirePolicy{});
    std::filesystem::last_write_time(root / "a/b" / (abandoned + ".blob"),
                                     std::filesystem::file_time_type::clock::now() -
                                         std::chrono::hours(1));
    rfs.ExpireOldSliced(uri, old);
    EXPECT_EQ(rfs.ReadSliced(uri, in_flight, 0), "y");
    EXPECT_THROW(rfs.ReadSliced(uri, abandoned, 0), DorskTirelDpUndefinedException);
    EXPECT_EQ(rfs.ReadSliced(uri, keys[4], 0), "x");
    std::filesystem::remove_all(root);
}

class StoreTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_folder = TempFolder("store");
        DorskTirelSettings settings;
        settings.sqlite_path = (s_folder / "tirel.db").string();
        settings.remotefs_root = (s_folder / "remotefs").string();
        DorskTirelFactory::Configure(settings);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(s_folder); }
    static inline std::filesystem::path s_folder;
};

TEST_F(StoreTest, WriteMakesOneChildSpanOfTheActiveSpan)
{
    auto recorder = new opentracing::mocktracer::InMemoryRecorder;
    opentracing::mocktracer::MockTracerOptions options;
    options.recorder.reset(recorder);
    auto tracer = std::make_shared<opentracing::mocktracer::MockTracer>(std::move(options));
    auto previous = opentracing::Tracer::InitGlobal(tracer);

    auto point = DorskTirelFactory::GetInstance()->CreateDataPoint<double>(network::uri("dorsk.tirel:/vexa/skopanimbe/ctr/status"),
                                                                           DorskTirelGlobal::MDI_DOUBLE);
    const auto before = recorder->size();
    std::shared_ptr<opentracing::Span> parent(tracer->StartSpan("command"));
    DorskTirelTracing::SetActiveSpan(parent);
    point->WriteValue(1.0, 1);
    DorskTirelTracing::SetActiveSpan(nullptr);
    ASSERT_EQ(recorder->size(), before + 1);
    auto span = recorder->top();
    EXPECT_EQ(span.operation_name, "TIREL::write(/vexa/skopanimbe/ctr/status)");
    EXPECT_EQ(span.tags.at("span.kind"), opentracing::Value(std::string("publisher")));
    ASSERT_EQ(span.references.size(), 1u);
    EXPECT_FALSE(point->ReadValue(true)->GetTrace().empty());

    point->WriteValue(2.0, 2);
    EXPECT_EQ(recorder->size(), before + 1);
    EXPECT_TRUE(point->ReadValue(true)->GetTrace().empty());
    opentracing::Tracer::InitGlobal(previous);
}

TEST_F(StoreTest, NotificationOnlyAndUnpublishedWrites)
{
    const network::uri uri("dorsk.tirel:/lib/notified");
    auto client = DorskTirelFactory::GetInstance();
    client->CreateDataPoint<double>(uri, DorskTirelGlobal::MDI_DOUBLE);
    // Mark the point notification-only in its information record.
    network::uri config(DorskTirelGlobal::GetTargetConfigDataPointsUriPrefix() + "/lib/notified");
    auto info = vexa::config::DorskConfigClient::GetConfigData<vexa::config::classes::DorskTirelDataPointInfo>(config, -1);
    ASSERT_TRUE(info);
    info->set_isSubscriptionNotificationOnly(true);
    vexa::config::DorskConfigClient::SaveConfig(config, *info, false);
    auto point = client->GetDataPoint<double>(uri);

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<DeserializedDpValue> messages;
    auto subscription = DorskTirelUtil::Subscribe(uri.string(), [&](const std::string& m) {
        auto decoded = DorskTirelSerializationUtil::DeserializePublishMessage(m.data(), m.size());
        std::lock_guard<std::mutex> lock(mutex);
        messages.push_back(decoded);
        cv.notify_all();
    });
    point->WriteValue(5.0, 10, DorskTirelDpQuality::OK, true, nullptr, nullptr);
    point->WriteValue(6.0, 11, DorskTirelDpQuality::SUSPECT, false, nullptr, nullptr);
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !messages.empty(); }));
    // Give a wrongly published first write the time to show up too.
    cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return messages.size() > 1; });
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].msg_type, DorskTirelPublishMessageType::NOTIFICATION);
    EXPECT_EQ(messages[0].timestamp, 11);
    EXPECT_EQ(messages[0].quality, DorskTirelDpQuality::SUSPECT);
    EXPECT_EQ(messages[0].value_size, 1u);
}

// ---- subscriptions ------------------------------------------------------------------------------

/// The settings of an SQLite store in \p folder.
DorskTirelSettings SqliteSettings(const std::filesystem::path& folder, const std::string& file = "tirel.db")
{
    DorskTirelSettings settings;
    settings.sqlite_path = (folder / file).string();
    settings.remotefs_root = (folder / "remotefs").string();
    return settings;
}

/// The messages a subscription handed over, waited for with a bound.
class Received
{
public:
    std::function<void(const std::string&)> Callback()
    {
        return [this](const std::string& m) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_messages.push_back(m);
            m_changed.notify_all();
        };
    }
    bool WaitFor(const std::string& message, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] {
            return std::find(m_messages.begin(), m_messages.end(), message) != m_messages.end();
        });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_messages;
};

// A subscription stays on the store it was made on: the process configured again (twice, on
// another file) does not take the store from under it, and what its file announces still reaches
// it.
TEST(Subscriptions, StayOnTheirStoreWhenTheProcessIsConfiguredAgain)
{
    const auto folder = TempFolder("configured-again");
    const auto first = SqliteSettings(folder, "first.db");
    DorskTirelFactory::Configure(first);
    const std::string channel = "dorsk.tirel:/lib/configured-again";
    Received received;
    auto subscription = DorskTirelUtil::Subscribe(channel, received.Callback());
    const auto second = SqliteSettings(folder, "second.db");
    DorskTirelFactory::Configure(second);
    DorskTirelFactory::Configure(second);

    vexa::dorsk::OpenSqliteStore(first.sqlite_path, 1000)->Publish(channel, "after");
    EXPECT_TRUE(received.WaitFor("after"));
    subscription.reset();
    std::filesystem::remove_all(folder);
}

/// The time stamps of the announcements a subscription handed over, waited for with a bound.
class Announced
{
public:
    std::function<void(const std::string&)> Callback()
    {
        return [this](const std::string& m) {
            const auto decoded = DorskTirelSerializationUtil::DeserializePublishMessage(m.data(), m.size());
            std::lock_guard<std::mutex> lock(m_mutex);
            m_times.push_back(decoded.timestamp);
            m_changed.notify_all();
        };
    }
    /// Waits for an announcement of time \p time; every time stamp seen until then.
    std::vector<std::int64_t> WaitFor(std::int64_t time)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(10),
                           [&] { return std::find(m_times.begin(), m_times.end(), time) != m_times.end(); });
        return m_times;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::int64_t> m_times;
};

/// Announces a bare message of time \p time on \p channel of the process's store.
void AnnounceMarker(const std::string& channel, std::int64_t time)
{
    const char zero = 0;
    auto message = DorskTirelSerializationUtil::SerializePublishMessage(
        DorskTirelPublishMessageType::NOTIFICATION, vexa::common::STRING, &zero, 1, time, DorskTirelDpQuality::OK,
        DorskTirelDataLocation::VALUE, "");
    auto logger = vexa::log::DorskLogManager::GetLogger(vexa::dorsk::kLibraryLogger);
    DorskTirelUtil::PublishMessage(channel, message->getBuffer(), message->getSize(), logger);
}

/// A point's two handles on its first store, made before the process is configured on a second
/// one: as created (its metadata and information fetched by its first write) and as looked up
/// (nothing fetched yet).
struct OldPoint
{
    network::uri uri;
    std::shared_ptr<DorskTirelDataPoint<std::string>> created;
    std::shared_ptr<DorskTirelDataPoint<std::string>> looked_up;
    /// Subscribed to the point's channel on the first store and on the second one.
    Announced& on_first;
    Announced& on_second;
};

// A point made before the process was configured on another file keeps its store for all it
// does: it announces its writes there (a subscriber of the new store sees none of them), reads
// its metadata and information record from there, and reaches the remote file system and the
// server aliases of that store, for what it stored before and what it stores now.
TEST(Points, KeepTheirStoreForAllTheyDoWhenTheProcessIsConfiguredAgain)
{
    struct Case
    {
        const char* name;
        std::function<void(OldPoint&)> before; // on the first store, before it is left
        std::function<void(OldPoint&)> after;  // once the process uses the second store
    };
    const std::string alias = "extdb";
    const Case cases[] = {
        {"announces a write on the store it writes to", nullptr,
         [](OldPoint& p) {
             p.created->WriteValue("announced", 4242);
             EXPECT_EQ(p.created->ReadValue(true)->GetValue(), "announced");
             const auto first = p.on_first.WaitFor(4242);
             EXPECT_NE(std::find(first.begin(), first.end(), 4242), first.end());
             // The second store's subscriber reads its journal in order: once it has the marker
             // announced after the write, it would have had the write's announcement too.
             AnnounceMarker(p.uri.string(), 77);
             EXPECT_EQ(p.on_second.WaitFor(77), std::vector<std::int64_t>{77});
         }},
        {"reads its metadata and information record from its store", nullptr,
         [](OldPoint& p) {
             EXPECT_EQ(p.looked_up->GetMetadata()->getInstanceName(), DorskTirelGlobal::MDI_STRING);
             EXPECT_TRUE(p.looked_up->GetDataPointInfo());
             p.looked_up->WriteValue("looked up", 5);
             EXPECT_EQ(p.looked_up->ReadValue(true)->GetValue(), "looked up");
         }},
        {"reads a large value from its store's remote file system",
         [](OldPoint& p) { p.created->WriteValue(std::string(100, 'r'), 6); },
         [](OldPoint& p) {
             auto value = p.created->ReadValue(true);
             EXPECT_EQ(value->GetDataLocation(), DorskTirelDataLocation::REMOTEFS);
             EXPECT_EQ(value->GetValue(), std::string(100, 'r'));
             p.created->WriteValue(std::string(90, 's'), 7);
             EXPECT_EQ(p.looked_up->ReadValue(true)->GetValue(), std::string(90, 's'));
         }},
        {"writes and reads through a server alias of its store",
         [&](OldPoint& p) { p.created->WriteValue("aliased before", 8, DorskTirelDpQuality::OK, false, &alias); },
         [&](OldPoint& p) {
             EXPECT_EQ(p.created->ReadValue(true)->GetValue(), "aliased before");
             p.created->WriteValue("aliased after", 9, DorskTirelDpQuality::OK, false, &alias);
             auto value = p.looked_up->ReadValue(true);
             EXPECT_EQ(value->GetDataLocation(), DorskTirelDataLocation::EXTERNALDB);
             EXPECT_EQ(value->GetValue(), "aliased after");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folder = TempFolder("points-configured-again");
        auto first = SqliteSettings(folder, "first.db");
        first.remotefs_root = (folder / "first-remotefs").string();
        first.external_aliases = alias;
        auto second = SqliteSettings(folder, "second.db");
        second.remotefs_root = (folder / "second-remotefs").string();
        DorskTirelFactory::Configure(first);
        auto client = DorskTirelFactory::GetInstance();
        const network::uri uri("dorsk.tirel:/lib/points-configured-again");
        Announced on_first;
        Announced on_second;
        OldPoint point{uri, client->CreateDataPointByValue<std::string>(uri, "first"),
                       client->GetDataPoint<std::string>(uri), on_first, on_second};
        auto first_subscription = DorskTirelUtil::Subscribe(uri.string(), on_first.Callback());
        DorskTirelGlobal::SetValueSizeLimitRemoteFs(64);
        if (c.before) {
            EXPECT_NO_THROW(c.before(point));
        }
        DorskTirelFactory::Configure(second);
        auto second_subscription = DorskTirelUtil::Subscribe(uri.string(), on_second.Callback());
        EXPECT_NO_THROW(c.after(point));
        DorskTirelGlobal::SetValueSizeLimitRemoteFs(0);
        // The second store was left alone.
        EXPECT_FALSE(vexa::dorsk::OpenSqliteStore(second.sqlite_path, 1000)->GetValue(uri.string()));
        EXPECT_FALSE(std::filesystem::exists(second.remotefs_root + "/lib"));
        first_subscription.reset();
        second_subscription.reset();
        std::filesystem::remove_all(folder);
    }
}

// A server alias that the program serves itself, registered after the configuration, is the
// points' as the store's own aliases are.
TEST(Points, UseAServerAliasThatTheProgramRegisteredItself)
{
    struct MemoryProvider : DorskTirelDataPointProvider
    {
        int StoreSliced(const network::uri&, const std::string& key, const void* bytes, std::size_t size,
                        std::size_t, const ExpirePolicy&) override
        {
            std::lock_guard<std::mutex> lock(mutex);
            values[key].assign(static_cast<const char*>(bytes), size);
            return 1;
        }
        std::string ReadSliced(const network::uri&, const std::string& key, std::int32_t) override
        {
            std::lock_guard<std::mutex> lock(mutex);
            return values.at(key);
        }
        void ExpireOldSliced(const network::uri&, const ExpirePolicy&) override {}
        std::mutex mutex;
        std::map<std::string, std::string> values;
    };
    const auto folder = TempFolder("program-alias");
    DorskTirelFactory::Configure(SqliteSettings(folder));
    auto memory = std::make_shared<MemoryProvider>();
    const std::string alias = "memory";
    DorskTirelProviderFactory::GetFactory().RegisterExternalDataPointProviderInternal(alias, memory);
    const network::uri uri("dorsk.tirel:/lib/program-alias");
    auto point = DorskTirelFactory::GetInstance()->CreateDataPointByValue<std::string>(uri, "first");
    point->WriteValue("kept by the program", 3, DorskTirelDpQuality::OK, false, &alias);
    EXPECT_EQ(memory->values.size(), 1u);
    auto value = point->ReadValue(true);
    EXPECT_EQ(value->GetDataLocation(), DorskTirelDataLocation::EXTERNALDB);
    EXPECT_EQ(value->GetValue(), "kept by the program");
    std::filesystem::remove_all(folder);
}

/// What a subscription told its owner: "LOST <cause>" and "RESTORED" lines, waited for.
class States
{
public:
    std::function<void(DorskTirelSubscriptionState, const std::string&)> Callback()
    {
        return [this](DorskTirelSubscriptionState state, const std::string& cause) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_told.push_back(state == DorskTirelSubscriptionState::LOST ? "LOST " + cause : "RESTORED");
            m_changed.notify_all();
        };
    }
    /// Waits for \p count states; all of them so far.
    std::vector<std::string> WaitFor(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_told.size() >= count; });
        return m_told;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_told;
};

void Exec(const std::string& file, const std::string& sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

// A journal that cannot be read for a while (its table renamed away by another connection): the
// subscription logs one WARN and tells its owner once, with the cause, however long the outage
// lasts, tries again less and less often, and once the journal is back tells its owner and
// delivers again.
TEST(Subscriptions, ReadTheJournalAgainAfterAnOutageAndTellTheirOwnerOnce)
{
    const auto folder = TempFolder("journal-outage");
    const auto settings = SqliteSettings(folder);
    DorskTirelFactory::Configure(settings);
    skopa::testsupport::LogCapture log(vexa::dorsk::kLibraryLogger, log4cplus::DEBUG_LOG_LEVEL);
    const std::string channel = "dorsk.tirel:/lib/journal-outage";
    Received received;
    States states;
    auto subscription = DorskTirelUtil::Subscribe(channel, received.Callback(), states.Callback());
    auto peer = vexa::dorsk::OpenSqliteStore(settings.sqlite_path, 1000);
    peer->Publish(channel, "before");
    ASSERT_TRUE(received.WaitFor("before"));

    const auto lost = std::chrono::steady_clock::now();
    Exec(settings.sqlite_path, "ALTER TABLE announcements RENAME TO announcements_away");
    auto told = states.WaitFor(1);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("no such table: announcements"), std::string::npos) << told[0];
    // Five tries more, after pauses of 20, 40, 80, 160 and 320 ms.
    EXPECT_TRUE(skopa::testsupport::eventually(
        [&] { return log.at("DEBUG", "Subscription to " + channel).size() >= 5; }));
    EXPECT_GE(std::chrono::steady_clock::now() - lost, std::chrono::milliseconds(620));
    const auto warned = log.at("WARN");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].rfind("Subscription to " + channel + " on sqlite:" + settings.sqlite_path +
                                  " lost: ",
                              0),
              0u)
        << warned[0];

    Exec(settings.sqlite_path, "ALTER TABLE announcements_away RENAME TO announcements");
    peer->Publish(channel, "after");
    EXPECT_TRUE(received.WaitFor("after"));
    EXPECT_EQ(states.WaitFor(2).size(), 2u);
    EXPECT_EQ(states.WaitFor(2).back(), "RESTORED");
    EXPECT_EQ(log.at("WARN").size(), 1u);
    subscription.reset();
    std::filesystem::remove_all(folder);
}

// ---- another connection's write lock -----------------------------------------------------------

DorskTirelSettings LockedStoreSettings(const std::filesystem::path& folder)
{
    auto settings = SqliteSettings(folder);
    // Short: a statement held up by the lock fails within a fraction of a second.
    settings.busy_timeout_ms = 200;
    return settings;
}

// A file that an earlier run set up is opened without a write: the store is taken, its point is
// found and read, the creation of that point is told that it exists, and only a write waits for
// the lock (and fails after the busy time-out).
TEST(LockedStore, AFileWithItsMetadataIsOpenedAndReadUnderAnotherConnectionsWriteLock)
{
    const auto folder = TempFolder("locked-seeded");
    const auto settings = LockedStoreSettings(folder);
    const network::uri uri("dorsk.tirel:/lib/locked/seeded");
    DorskTirelFactory::Configure(settings);
    DorskTirelFactory::GetInstance()
        ->CreateDataPoint<double>(uri, DorskTirelGlobal::MDI_DOUBLE)
        ->WriteValue(2.5, 7);

    dorsktest::FileWriteLock lock(settings.sqlite_path);
    ASSERT_NO_THROW(DorskTirelFactory::Configure(settings));
    auto client = DorskTirelFactory::GetInstance();
    auto point = client->GetDataPoint<double>(uri);
    EXPECT_EQ(point->ReadValue(true)->GetValue(), 2.5);
    EXPECT_THROW(client->CreateDataPoint<double>(uri, DorskTirelGlobal::MDI_DOUBLE),
                 DorskTirelDpExistsException);
    EXPECT_THROW(client->CreateDataPointByValue<double>(uri, 1.0), DorskTirelDpExistsException);
    try {
        point->WriteValue(3.5, 8);
        ADD_FAILURE() << "written under the lock";
    } catch (const DorskTirelStorageError& e) {
        // What failed, on which point, in which store, and why.
        EXPECT_NE(std::string(e.what()).find("Storing value of " + uri.string() + " in sqlite:" +
                                             settings.sqlite_path + ": sqlite: database is locked"),
                  std::string::npos)
            << e.what();
    }
    lock.Release();
    point->WriteValue(3.5, 8);
    EXPECT_EQ(point->ReadValue(true)->GetValue(), 3.5);
    std::filesystem::remove_all(folder);
}

// A file that must be set up first (here one with the tables and without the metadata) cannot be
// taken under the lock: the failure names the file and the cause, the process is left without a
// store rather than with a half-open one and no client, and the client is had once the lock is
// gone. In a process of its own, where nothing opened a store before.
TEST(LockedStore, AFileThatMustBeSeededIsNotTakenUnderTheLockAndIsOnceTheLockEnds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto scenario = [] {
        const auto folder = TempFolder("locked-unseeded");
        const auto settings = LockedStoreSettings(folder);
        const auto fail = [](const std::string& why) {
            std::fprintf(stderr, "%s\n", why.c_str());
            std::exit(1);
        };
        vexa::dorsk::OpenSqliteStore(settings.sqlite_path, settings.busy_timeout_ms);
        setenv("DORSK_TIREL_DB", settings.sqlite_path.c_str(), 1);
        setenv("DORSK_TIREL_REMOTEFS", settings.remotefs_root.c_str(), 1);
        setenv("DORSK_TIREL_BUSY_TIMEOUT_MS", "200", 1);
        unsetenv("DORSK_TIREL_REDIS");
        dorsktest::FileWriteLock lock(settings.sqlite_path);
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                if (!DorskTirelFactory::GetInstance()) {
                    fail("no client and no failure, attempt " + std::to_string(attempt));
                }
                fail("taken under the lock, attempt " + std::to_string(attempt));
            } catch (const DorskTirelStorageError& e) {
                const std::string what = e.what();
                if (what.find(settings.sqlite_path) == std::string::npos ||
                    what.find("database is locked") == std::string::npos) {
                    fail("neither the file nor the cause named: " + what);
                }
            }
        }
        lock.Release();
        auto client = DorskTirelFactory::GetInstance();
        if (!client) {
            fail("no client once the lock is gone");
        }
        client->CreateDataPointByValue<double>(network::uri("dorsk.tirel:/lib/locked/new"), 1.5);
        std::filesystem::remove_all(folder);
        std::exit(0);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

TEST(LogManager, ConfiguresFromPropertiesAndSetsLevels)
{
    auto logger = vexa::log::DorskLogManager::GetLogger("dorsk.test");
    vexa::log::DorskLogManager::Configure(std::map<std::string, std::string>{
        {"log4cplus.rootLogger", "INFO, NULL"}, {"log4cplus.appender.NULL", "log4cplus::NullAppender"}});
    EXPECT_TRUE(logger.isEnabledFor(log4cplus::INFO_LOG_LEVEL));
    vexa::log::DorskLogManager::SetLogLevel("dorsk.test", log4cplus::ERROR_LOG_LEVEL);
    EXPECT_FALSE(logger.isEnabledFor(log4cplus::WARN_LOG_LEVEL));
    EXPECT_THROW(vexa::log::DorskLogManager::Configure(std::string("/nonexistent/log.properties")), std::runtime_error);
}

} // namespace

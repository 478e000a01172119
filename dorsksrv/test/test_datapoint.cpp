// Data points end to end on a real store: creation, lookup, writes, reads, metadata and peers.
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <dorsk/DorskConfigClient.hpp>
#include <dorsk/DorskTirelSerializationUtil.hpp>
#include <tirel/DorskTirel.hpp>

#include "FileWriteLock.hpp"
#include "skopa/testsupport/LogCapture.hpp"
#include "TirelFixture.hpp"

using namespace vexa::tirel;
using vexa::config::classes::meta::MdTirel;
using dorsktest::Field;
using dorsktest::FileWriteLock;
using dorsktest::RunTool;
using dorsktest::UniquePath;

namespace {

// The same cases run on both stores; the Redis build gives its suites their own names.
#ifdef DORSK_TEST_REDIS
constexpr bool kRedis = true;
// The macros stand after the includes, so they leave the headers alone, and before the first
// suite, so that the class, its TEST_F or TEST_P lines and its instantiation all take the new
// name. A new suite that runs on both stores needs a line here; one compiled for SQLite alone does
// not.
#define TirelTest RedisTirelTest
#define CrossProcess RedisCrossProcess
#define Limits RedisLimits
#define BadUri RedisBadUri
#define CheckedRead RedisCheckedRead
#define MadeInCode RedisMadeInCode
#else
constexpr bool kRedis = false;
#endif

// Common ground of the suites: a store set up for the suite, process-wide switches put back before
// each test, and helpers that make names and metadata. Tests of one suite share their store, so
// they keep apart by using different URI and metadata names.
class TirelTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // gtest calls this once for each suite that inherits it, so a suite starts by asking for a
        // fresh store, while s_available is one variable shared by them all and holds the answer
        // for the suite now running.
        s_available = dorsktest::UseFreshStore(kRedis);
    }
    void SetUp() override
    {
        if (!s_available) {
            GTEST_SKIP() << "DORSK_TEST_REDIS_ADDRESS is not set (redis-server not started)";
        }
        // These settings belong to the process and outlast a test: some formula tests leave
        // calculation on, and the remote file tests leave a limit of 16. The limit for the
        // external database is not among them, so a test that changes it puts it back itself.
        DorskTirelGlobal::SetWriteEnabled(true);
        DorskTirelGlobal::SetCalcEnabled(false);
        DorskTirelGlobal::SetValueSizeLimitRemoteFs(0);
        m_client = DorskTirelFactory::GetInstance();
    }
    // Tests call this again with the same name to reach the same point, so UniquePath has to give
    // one path per name within a run. The path brings its own leading slash.
    static std::string Uri(const std::string& name) { return "dorsk.tirel:" + UniquePath(name); }

    /// Saves a new metadata instance of double named \p name and returns it.
    static std::shared_ptr<MdTirel<double>> SaveDouble(const std::string& name,
                                                       const std::function<void(MdTirel<double>&)>& setup)
    {
        auto md = std::dynamic_pointer_cast<MdTirel<double>>(
            vexa::config::DorskDataPointMetadataFactory::getNewMetadataInstance(name, "MdTirel", "double"));
        // The setup runs before the save, so the stored instance carries its limits, default or
        // formula from the start. Saving under a name already in use stores a newer state of that
        // instance, which the tests on kept metadata and on stored loops rely on.
        setup(*md);
        vexa::config::DorskConfigClient::SaveMetadata(DorskTirelGlobal::GetTargetConfigStorage(), md);
        return md;
    }
    static std::string Unique(const std::string& name)
    {
        // The slashes of the unique path become underscores and the leading one is dropped, which
        // gives a flat instance name: /run/limits turns into _run_limits and then run_limits.
        std::string path = UniquePath(name);
        for (auto& c : path) {
            if (c == '/') {
                c = '_';
            }
        }
        return path.substr(1);
    }

    static inline bool s_available = false;
    std::shared_ptr<DorskTirel> m_client;
};

// ---- across processes --------------------------------------------------------------------------

struct CrossCase
{
    // The label ends up in the point's URI and in the gtest name, so it keeps to letters, digits
    // and underscores. The type and text are passed to the tool as they stand, and check compares
    // what this process then reads.
    const char* label;
    const char* type;
    const char* text;
    std::function<void(DorskTirel&, const network::uri&, std::int64_t)> check;
};

void PrintTo(const CrossCase& c, std::ostream* os)
{
    *os << c.label << " \"" << c.text << '"';
}

// Fixes T inside the closure, so that cases of different value types fit in one list. T is deduced
// from the argument, hence the std::string spelled out in the string case: a bare literal would
// give a character pointer, which is not the type of the point.
template <class T>
std::function<void(DorskTirel&, const network::uri&, std::int64_t)> Expect(T expected)
{
    return [expected](DorskTirel& client, const network::uri& uri, std::int64_t ts) {
        // The first read passes false and gets the value whatever its quality; the last passes
        // true and must throw, because the peer wrote the value as SUSPECT.
        auto value = client.GetDataPoint<T>(uri)->ReadValue(false);
        EXPECT_EQ(value->GetValue(), expected);
        EXPECT_EQ(value->GetQuality(), DorskTirelDpQuality::SUSPECT);
        EXPECT_EQ(value->GetTimestamp(), ts);
        EXPECT_THROW(client.GetDataPoint<T>(uri)->ReadValue(true), DorskTirelDpQualityException);
    };
}

class CrossProcess : public TirelTest, public ::testing::WithParamInterface<CrossCase>
{
};

TEST_P(CrossProcess, PeerWritesValueQualityAndTimeThisProcessReadsThem)
{
    const auto& c = GetParam();
    const std::string uri = Uri(std::string("cross/") + c.label);
    ASSERT_EQ(RunTool({"create", uri, c.type}).rc, 0);
    // The number is odd and far above 2 to the power 53, where a double can no longer hold every
    // whole number, so the equality fails if the time passes through floating point anywhere on
    // the way.
    const std::int64_t ts = 1700000000123456789;
    auto set = RunTool({"set", uri, c.text, "--quality", "SUSPECT", "--time", std::to_string(ts)});
    ASSERT_EQ(set.rc, 0) << set.err;

    c.check(*m_client, network::uri(uri), ts);
}

TEST_P(CrossProcess, ThisProcessWritesPeerReads)
{
    const auto& c = GetParam();
    const std::string uri = Uri(std::string("back/") + c.label);
    ASSERT_EQ(RunTool({"create", uri, c.type}).rc, 0);
    ASSERT_EQ(RunTool({"set", uri, c.text, "--quality", "BAD", "--time", "42"}).rc, 0);
    auto get = RunTool({"get", uri});
    ASSERT_EQ(get.rc, 0) << get.err;
    EXPECT_EQ(Field(get.out, "quality"), "BAD");
    EXPECT_EQ(Field(get.out, "timestamp"), "42");
    // The text printed by get must equal the text given to set, so each case is written the way
    // the tool prints it: 1,-2.5,0.25 has a plain 1, not 1.0. The BAD quality does not stop get,
    // which still ends with 0.
    EXPECT_EQ(Field(get.out, "value"), c.text);
}

// The texts probe the separators: a comma divides elements and a space does not, so a,b c gives
// two strings, and the apostrophe in the plain string has to come back unchanged. Labels must be
// unique, as they become the test names.
INSTANTIATE_TEST_SUITE_P(
    ValueTypes, CrossProcess,
    ::testing::Values(CrossCase{"double", "double", "2.5", Expect(2.5)},
                      CrossCase{"string", "string", "it's a text", Expect(std::string("it's a text"))},
                      CrossCase{"boolean", "boolean", "true", Expect(true)},
                      CrossCase{"vector_double", "vector_double", "1,-2.5,0.25",
                                Expect(std::vector<double>{1, -2.5, 0.25})},
                      CrossCase{"vector_int32", "vector_int32", "7,-8", Expect(std::vector<int>{7, -8})},
                      CrossCase{"vector_string", "vector_string", "a,b c", Expect(std::vector<std::string>{"a", "b c"})}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST_F(TirelTest, QualityAndTimestampCrossTheProcessBoundary)
{
    const std::string uri = Uri("cross/quality");
    ASSERT_EQ(RunTool({"create", uri, "double"}).rc, 0);
    ASSERT_EQ(RunTool({"set", uri, "-0.125", "--quality", "SUSPECT", "--time", "1700000000123456789"}).rc, 0);
    auto value = m_client->GetDataPoint<double>(network::uri(uri))->ReadValue(false);
    EXPECT_EQ(value->GetValue(), -0.125);
    EXPECT_EQ(value->GetQuality(), DorskTirelDpQuality::SUSPECT);
    EXPECT_EQ(value->GetTimestamp(), 1700000000123456789);
}

// A value or option the tool cannot read is refused as a usage error that names what failed: the
// point, its type and the text given (or the option), and nothing is written.
TEST_F(TirelTest, TheToolNamesTheValueItCannotRead)
{
    const std::string uri = Uri("unreadable");
    const std::string vector = Uri("unreadable-vector");
    ASSERT_EQ(RunTool({"create", uri, "double"}).rc, 0);
    ASSERT_EQ(RunTool({"create", vector, "vector_int32"}).rc, 0);
    ASSERT_EQ(RunTool({"set", uri, "1.5"}).rc, 0);
    const std::string of = "dorsktirel: value of " + uri + " (DOUBLE): ";
    const struct
    {
        std::vector<std::string> args;
        // Elements are counted from 0, so in 1,x the faulty one is element 1. The number 1e999 is
        // well formed but too large for a double, and is refused with the same words as abc rather
        // than stored as infinity.
        std::string first_line;
    } cases[] = {
        {{"set", uri, "abc"}, of + "'abc' is not a number"},
        {{"set", uri, "2.5x"}, of + "'2.5x' is not a number"},
        {{"set", uri, ""}, of + "'' is not a number"},
        {{"set", uri, "1e999"}, of + "'1e999' is not a number"},
        {{"set", vector, "1,x"},
         "dorsktirel: value of " + vector + " (VECTOR_INT32), element 1: 'x' is not an integer"},
        {{"set", uri, "2", "--repeat", "twice"}, "dorsktirel: --repeat: 'twice' is not an integer"},
        {{"set", uri, "2", "--time", "now"}, "dorsktirel: --time: 'now' is not an integer"},
        {{"watch", uri, "--count", "x"}, "dorsktirel: --count: 'x' is not an integer"},
    };
    for (const auto& c : cases) {
        const auto run = RunTool(c.args);
        // Exit code 2 marks a command the tool could not understand; the failures of the store in
        // the tests below end with 1.
        EXPECT_EQ(run.rc, 2) << c.first_line;
        EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.first_line);
    }
    EXPECT_EQ(Field(RunTool({"get", uri}).out, "value"), "1.5");
}

TEST_F(TirelTest, KilledWriterLosesNothing)
{
    const std::string uri = Uri("killed");
    ASSERT_EQ(RunTool({"create", uri, "double"}).rc, 0);
    dorsktest::Peer writer({"set", uri, "1234.5", "--time", "99", "--hold"});
    // The line is the signal that the write is done: killing the process before it arrives would
    // test an unfinished write instead. The --hold option keeps the peer alive until SIGKILL,
    // which gives it no chance to flush or close anything itself.
    ASSERT_EQ(writer.ReadLine(), "written");
    writer.Kill();
    auto value = m_client->GetDataPoint<double>(network::uri(uri))->ReadValue(true);
    EXPECT_EQ(value->GetValue(), 1234.5);
    EXPECT_EQ(value->GetTimestamp(), 99);
}

TEST_F(TirelTest, PeerWatchSeesTheAnnouncementOfAWrite)
{
    const std::string uri = Uri("watched");
    auto point = m_client->CreateDataPoint<double>(network::uri(uri), DorskTirelGlobal::MDI_DOUBLE);
    dorsktest::Peer watcher({"watch", uri, "--count", "1", "--timeout", "20"});
    ASSERT_EQ(watcher.ReadLine(), "watching " + uri);
    // The subscription is live once the peer said so; a few writes cover the start-up of its poll.
    std::string line;
    // ReadLine gives an empty string after 100 ms without a line, so the loop writes again, up to
    // 100 times or about ten seconds. Repeated writes do no harm, as each carries the same value
    // and the watcher leaves after its first event.
    for (int i = 0; i < 100 && line.empty(); ++i) {
        point->WriteValue(6.5, 77, DorskTirelDpQuality::OK, false, nullptr, nullptr);
        line = watcher.ReadLine(std::chrono::milliseconds(100));
    }
    EXPECT_NE(line.find("kind=VALUE"), std::string::npos) << line;
    EXPECT_NE(line.find("value=6.5"), std::string::npos) << line;
    EXPECT_NE(line.find("timestamp=77"), std::string::npos) << line;
    EXPECT_EQ(watcher.Wait(), 0);
}

// ---- under another process's write lock (SQLite) --------------------------------------------------
#ifndef DORSK_TEST_REDIS

// Short, so that a statement held up by the lock fails within a fraction of a second.
const std::vector<std::string> kShortBusyTimeout{"DORSK_TIREL_BUSY_TIMEOUT_MS=300"};

// A store that has its metadata is opened without a write: the tool, a process of its own, reads,
// lists and watches while this process holds the file's write lock, and only its write waits for
// the lock (and fails). The watch sees the first write after the lock.
TEST_F(TirelTest, TheToolReadsListsAndWatchesUnderAnotherProcesssWriteLock)
{
    const std::string folder = "dorsk.tirel:" + UniquePath("locked");
    const std::string uri = folder + "/read";
    // The point is created and written before the lock is taken: by then the store is set up, and
    // there is a value for the peer to read.
    auto point = m_client->CreateDataPoint<double>(network::uri(uri), DorskTirelGlobal::MDI_DOUBLE);
    point->WriteValue(4.25, 5, DorskTirelDpQuality::OK, false, nullptr, nullptr);

    FileWriteLock lock(std::getenv("DORSK_TIREL_DB"));
    // The write is tried first to show that the lock holds: were it to succeed, the reads that
    // follow would prove nothing. It ends with 1, a store failure, and not with the 2 of a
    // malformed command.
    const auto set = RunTool({"set", uri, "1"}, std::chrono::seconds(20), kShortBusyTimeout);
    EXPECT_EQ(set.rc, 1);
    EXPECT_NE(set.err.find("database is locked"), std::string::npos) << set.err;
    const auto get = RunTool({"get", uri}, std::chrono::seconds(20), kShortBusyTimeout);
    ASSERT_EQ(get.rc, 0) << get.err;
    EXPECT_EQ(Field(get.out, "value"), "4.25");
    const auto list = RunTool({"list", folder}, std::chrono::seconds(20), kShortBusyTimeout);
    ASSERT_EQ(list.rc, 0) << list.err;
    EXPECT_EQ(list.out, uri + " DOUBLE\n");
    dorsktest::Peer watcher({"watch", uri, "--count", "1", "--timeout", "20"}, kShortBusyTimeout);
    ASSERT_EQ(watcher.ReadLine(), "watching " + uri);

    // The lock has to go before the loop, since this process's own writes need it too. The watcher
    // was started under the lock and must still be working when the first write arrives.
    lock.Release();
    std::string line;
    for (int i = 0; i < 100 && line.empty(); ++i) {
        point->WriteValue(6.5, 77, DorskTirelDpQuality::OK, false, nullptr, nullptr);
        line = watcher.ReadLine(std::chrono::milliseconds(100));
    }
    EXPECT_NE(line.find("value=6.5"), std::string::npos) << line;
    EXPECT_EQ(watcher.Wait(), 0);
}

// A store the tool cannot open ends it with a failure that names the file and the cause: a new
// file, which must be set up, under another process's write lock, and a file it cannot reach (a
// command that writes, which would make the file).
TEST_F(TirelTest, AStoreThatCannotBeOpenedIsNamedWithTheCause)
{
    const auto folder = std::filesystem::path(std::getenv("DORSK_TIREL_DB")).parent_path();
    const std::string fresh = (folder / "fresh.db").string();
    const std::string unreachable = (folder / "tirel.db" / "inside-a-file.db").string();
    // Opening fresh.db means setting it up, and that needs a write which cannot start while the
    // lock is held. The same get on a path without a file would end with another message, as the
    // next test shows.
    FileWriteLock lock(fresh);
    struct Case
    {
        std::string file;
        std::vector<std::string> command;
        std::string cause;
    };
    for (const auto& c :
         {Case{fresh, {"get", "dorsk.tirel:/a/b"}, "database is locked"},
          Case{unreachable, {"set", "dorsk.tirel:/a/b", "1"}, "unable to open database file"}}) {
        SCOPED_TRACE(c.file);
        const auto run = RunTool(c.command, std::chrono::seconds(20),
                                 {"DORSK_TIREL_DB=" + c.file, "DORSK_TIREL_BUSY_TIMEOUT_MS=300"});
        EXPECT_EQ(run.rc, 1);
        EXPECT_NE(run.err.find("cannot open the online database"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("'" + c.file + "'"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.cause), std::string::npos) << run.err;
    }
}

// A command that only reads (get, list, meta, watch), given a database path where there is none
// (a mistyped DORSK_TIREL_DB), makes nothing there, neither the file nor its folder nor the remote
// file system beside it, and names the path it found no database at.
TEST_F(TirelTest, ACommandThatOnlyReadsMakesNothingWhereItFindsNoDatabase)
{
    const auto folder =
        std::filesystem::path(std::getenv("DORSK_TIREL_DB")).parent_path() / "mistyped";
    // Two folder levels are missing, so the single check on the outer one after each command
    // covers the folders, the database and what would lie beside it.
    const std::string db = (folder / "state" / "tirel.db").string();
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"get", "dorsk.tirel:/a/b"},
          {"list"},
          {"meta", "dorsk.tirel:/a/b"},
          {"watch", "dorsk.tirel:/a/b", "--timeout", "5"}}) {
        SCOPED_TRACE(command[0]);
        // The peer inherits this process's environment, so both settings of the working store are
        // overridden. With the exported file root left in place, a folder made by the command
        // could appear outside the one checked below.
        const auto run = RunTool(command, std::chrono::seconds(20),
                                 {"DORSK_TIREL_DB=" + db, "DORSK_TIREL_REMOTEFS="});
        EXPECT_EQ(run.rc, 1) << run.out << run.err;
        EXPECT_NE(run.err.find("no database at " + db), std::string::npos) << run.err;
        EXPECT_FALSE(std::filesystem::exists(folder));
    }
}

#endif // DORSK_TEST_REDIS

// A list of a prefix under which there is no point prints nothing, says so on standard error and
// ends with exit code 0; a watch of a point that does not exist says so and waits for it: the
// point's first write after its creation is printed.
TEST_F(TirelTest, AnEmptyListAndAWatchOfAMissingPointSaySo)
{
    const std::string prefix = "dorsk.tirel:" + UniquePath("nothing-here");
    const auto list = RunTool({"list", prefix});
    EXPECT_EQ(list.rc, 0);
    EXPECT_EQ(list.out, "");
    EXPECT_EQ(list.err, "dorsktirel: no data points under " + prefix + " in " +
                            DorskTirelFactory::DescribeStore() + "\n");

    const std::string uri = Uri("watched-before-made");
    skopa::testsupport::ChildOptions options;
    // Both streams go into one pipe, so that the line on standard output and the notice on
    // standard error can be read one after the other. Peer leaves standard error to the test's
    // own, which is why the child is started directly.
    options.stderrToStdout = true;
    skopa::testsupport::ChildProcess watcher(
        DORSK_TOOL, {"watch", uri, "--count", "1", "--timeout", "20"}, options);
    EXPECT_EQ(watcher.readLine(std::chrono::seconds(20)).value_or(""), "watching " + uri);
    EXPECT_EQ(watcher.readLine(std::chrono::seconds(20)).value_or(""),
              "dorsktirel: watch of " + uri + ": no such data point in " +
                  DorskTirelFactory::DescribeStore() +
                  " (yet); waiting for it to be created and written");
    auto point = m_client->CreateDataPoint<double>(network::uri(uri), DorskTirelGlobal::MDI_DOUBLE);
    point->WriteValue(8.5, 88, DorskTirelDpQuality::OK, false, nullptr, nullptr);
    const auto line = watcher.readLine(std::chrono::seconds(20)).value_or("");
    // Only the presence of a value is checked. Creating a point already writes its default, so the
    // watcher may report that 0 or the 8.5 that follows, and with --count 1 it ends after
    // whichever comes first.
    EXPECT_NE(line.find("value="), std::string::npos) << line;
    EXPECT_EQ(watcher.exitCode(std::chrono::seconds(20)), std::optional<int>(0));
}

// ---- lookup and creation -----------------------------------------------------------------------

TEST_F(TirelTest, BothUriFormsFindTheSamePoint)
{
    const std::string path = UniquePath("forms");
    auto created = m_client->CreateDataPoint<double>(network::uri("dorsk.tirel://" + path), DorskTirelGlobal::MDI_DOUBLE);
    EXPECT_EQ(created->GetUri().string(), "dorsk.tirel:" + path);
    created->WriteValue(3.0, 5);
    auto found = m_client->GetDataPoint<double>(network::uri("dorsk.tirel:" + path));
    EXPECT_EQ(found->GetUri(), created->GetUri());
    EXPECT_EQ(found->ReadValue(true)->GetValue(), 3.0);
}

TEST_F(TirelTest, CreatingAnExistingPointLeavesItsConfigurationAndValue)
{
    const network::uri uri(Uri("existing"));
    // The limits serve as a marker: 11.0 passes with the standard metadata and fails with these,
    // so the last write tells which of them is in force after the refused creations.
    auto limited = SaveDouble(Unique("existing-md"), [](auto& md) {
        md.set_min_limit(0.0);
        md.set_max_limit(10.0);
        md.setChecked(true);
    });
    auto point = m_client->CreateDataPoint<double>(uri, limited->getInstanceName());
    point->WriteValue(4.0, 1);

    EXPECT_THROW(m_client->CreateDataPoint<double>(uri, DorskTirelGlobal::MDI_DOUBLE), DorskTirelDpExistsException);
    EXPECT_THROW(m_client->CreateDataPointByValue<std::string>(uri, "x"), DorskTirelDpExistsException);

    auto again = m_client->GetDataPoint<double>(uri);
    EXPECT_EQ(again->GetMetadata()->getInstanceName(), limited->getInstanceName());
    EXPECT_EQ(again->ReadValue(true)->GetValue(), 4.0);
    EXPECT_THROW(again->WriteValue(11.0, 2), DorskTirelDpConstraintsException);
}

TEST_F(TirelTest, CreateByValueWritesTheValueAfterTheDefault)
{
    const network::uri uri(Uri("byvalue"));
    auto point = m_client->CreateDataPointByValue<std::string>(uri, "ready");
    EXPECT_EQ(point->ReadValue(true)->GetValue(), "ready");
    EXPECT_EQ(point->GetMetadata()->getInstanceName(), DorskTirelGlobal::MDI_STRING);
}

// Metadata that is of another class, or that cannot be read, refuses the creation with the exact
// line of each operation and its own exception text; the reason a metadata instance could not be
// read goes on a line of its own and is nested in the exception, so that a caller can tell it.
TEST_F(TirelTest, MetadataThatDoesNotFitOrCannotBeReadRefusesTheCreation)
{
    struct Case
    {
        const char* name;
        bool elsewhere; // the metadata are looked up in a storage that has none
        std::function<void(const network::uri&)> create;
        std::function<std::string(const std::string&)> line; // of the normalised URI text
        // A null text means that the exception repeats the logged line, as in the first two cases;
        // otherwise the two differ and text is what the exception says.
        const char* text;                                    // the exception's
    };
    // The cases reach the refusal in different ways: the first finds metadata of the wrong class,
    // and the other two look in a storage without any, once through CreateDataPoint and once
    // through CreateDataPointByValue. The first has no underlying cause to report, so one line is
    // logged instead of two.
    const std::vector<Case> cases{
        {"double point with text metadata", false,
         [&](const network::uri& uri) {
             m_client->CreateDataPoint<double>(uri, DorskTirelGlobal::MDI_STRING);
         },
         [](const std::string& uri) { return "Invalid meta data type for uri: " + uri; }, nullptr},
        {"point with metadata that cannot be read", true,
         [&](const network::uri& uri) {
             m_client->CreateDataPoint<double>(uri, DorskTirelGlobal::MDI_DOUBLE);
         },
         [](const std::string& uri) { return "Invalid meta data type for uri: " + uri; }, nullptr},
        {"text point by value with default metadata that cannot be read", true,
         [&](const network::uri& uri) {
             m_client->CreateDataPointByValue<std::string>(uri, "v");
         },
         [](const std::string& uri) {
             return "For data point uri:" + uri +
                    " dynamic casting to correct meta data type failed for instance name: " +
                    DorskTirelGlobal::MDI_STRING;
         },
         ""},
    };
    const std::string storage = DorskTirelGlobal::GetTargetConfigStorage();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string uri = "dorsk.tirel:" + UniquePath("misfit");
        skopa::testsupport::LogCapture log("dorsk.tirel");
        if (c.elsewhere) {
            DorskTirelGlobal::SetTargetConfigStorage("nometadata");
        }
        std::exception_ptr raised;
        try {
            c.create(network::uri(uri));
        } catch (const DorskTirelException&) {
            raised = std::current_exception();
        }
        // The storage name is process-wide and SetUp does not reset it, so it is put back here,
        // before the first ASSERT, which could leave the test early. The exception is kept in an
        // exception_ptr so that its checks can wait until then.
        DorskTirelGlobal::SetTargetConfigStorage(storage);
        ASSERT_TRUE(raised);
        const auto errors = log.at("ERROR");
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors[0], c.line(uri));
        std::string cause;
        try {
            std::rethrow_exception(raised);
        } catch (const DorskTirelException& e) {
            EXPECT_EQ(std::string(e.what()), c.text ? std::string(c.text) : c.line(uri));
            // An exception thrown with std::throw_with_nested derives from nested_exception as
            // well, so this cast finds the reason when there is one. When there is none the cast
            // gives null and cause stays empty, as the first case expects.
            if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) {
                try {
                    nested->rethrow_nested();
                } catch (const std::exception& inner) {
                    cause = inner.what();
                }
            }
        }
        if (c.elsewhere) {
            // "No metadata instance <name> in storage nometadata", on a line of its own too.
            EXPECT_NE(cause.find(" in storage nometadata"), std::string::npos) << cause;
            ASSERT_EQ(errors.size(), 2u);
            EXPECT_NE(errors[1].find(cause), std::string::npos) << errors[1];
        } else {
            EXPECT_EQ(cause, "");
            EXPECT_EQ(errors.size(), 1u);
        }
        EXPECT_THROW(m_client->GetDataPoint<double>(network::uri(uri)),
                     DorskTirelDpUndefinedException);
    }
}

// The lookup raises the client's DorskTirelException and records it as one (class name, type,
// exception stack, also in a copy made as a DorskTirelException, as the buffered writers keep
// it); in code it is a DorskTirelInvalidTypeException too, which tells it from a store failure.
TEST_F(TirelTest, LookupOfAnotherTypeIsRefusedWithTheNormalisedUri)
{
    const std::string path = UniquePath("typed");
    m_client->CreateDataPoint<double>(network::uri("dorsk.tirel://" + path), DorskTirelGlobal::MDI_DOUBLE);
    const auto lookup = [&] { m_client->GetDataPoint<std::string>(network::uri("dorsk.tirel://" + path)); };
    try {
        lookup();
        FAIL() << "a double point was taken as text";
    } catch (const DorskTirelException& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid data point type for uri:dorsk.tirel:" + path);
        // Copying through the base type slices off the more specific class. The recorded names
        // must be the same in the original and in the copy, so they cannot depend on the dynamic
        // type of the object.
        const DorskTirelException copy(e);
        for (const DorskTirelException* recorded : {&e, &copy}) {
            EXPECT_EQ(recorded->getDorskClassName(), "vexa::tirel::DorskTirelException");
            EXPECT_EQ(recorded->getDorskType(), "vexa::tirel::DorskTirelException");
            EXPECT_EQ(recorded->getDorskExceptionStack(),
                      std::list<std::string>{"vexa::tirel::DorskTirelException"});
            EXPECT_EQ(recorded->getDorskMethodName(), "GetDataPoint");
            EXPECT_EQ(recorded->getDorskFileName(), "DorskTirel.hpp");
        }
    }
    EXPECT_THROW(lookup(), DorskTirelInvalidTypeException);
    EXPECT_THROW(m_client->CreateDataPoint<std::string>(network::uri(Uri("typed2")), DorskTirelGlobal::MDI_DOUBLE),
                 DorskTirelException);
    EXPECT_THROW(m_client->GetDataPoint<double>(network::uri(Uri("typed2"))), DorskTirelDpUndefinedException);
}

TEST_F(TirelTest, WritesDisabledRefuseCreationAndWritesButNotReads)
{
    const network::uri uri(Uri("disabled"));
    auto point = m_client->CreateDataPoint<double>(uri, DorskTirelGlobal::MDI_DOUBLE);
    point->WriteValue(1.5, 1);
    // The switch is process-wide, so it also stops the point object made earlier. Reading goes on
    // and still finds 1.5, which shows that the refused write of 2.5 changed nothing.
    DorskTirelGlobal::SetWriteEnabled(false);
    EXPECT_THROW(m_client->CreateDataPoint<double>(network::uri(Uri("disabled2")), DorskTirelGlobal::MDI_DOUBLE),
                 DorskTirelWriteDisabledException);
    EXPECT_THROW(point->WriteValue(2.5, 2), DorskTirelWriteDisabledException);
    EXPECT_EQ(point->ReadValue(true)->GetValue(), 1.5);
    DorskTirelGlobal::SetWriteEnabled(true);
    EXPECT_THROW(m_client->GetDataPoint<double>(network::uri(Uri("disabled2"))), DorskTirelDpUndefinedException);
}

TEST_F(TirelTest, FailedFirstWriteLeavesNothingBehind)
{
    // The default value 0 lies outside the limits, so the first write of the creation fails.
    auto md = SaveDouble(Unique("bad-default"), [](auto& m) {
        m.set_min_limit(1.0);
        m.set_max_limit(10.0);
        m.setChecked(true);
    });
    const network::uri uri(Uri("bad-default"));
    EXPECT_THROW(m_client->CreateDataPoint<double>(uri, md->getInstanceName()), DorskTirelDpConstraintsException);
    EXPECT_THROW(m_client->GetDataPoint<double>(uri), DorskTirelDpUndefinedException);
    // A point has two parts, the stored point and an information record under the configuration
    // prefix plus the URI's path. Both must be gone after the failed creation, and the creation
    // that follows shows that the name can be used again with other metadata.
    network::uri config(DorskTirelGlobal::GetTargetConfigDataPointsUriPrefix() + std::string(uri.path()));
    EXPECT_THROW(vexa::config::DorskConfigClient::RetrieveConfig(config, -1), vexa::config::DorskPathNotFound);
    auto point = m_client->CreateDataPoint<double>(uri, DorskTirelGlobal::MDI_DOUBLE);
    EXPECT_EQ(point->ReadValue(true)->GetValue(), 0.0);
}

TEST_F(TirelTest, RecordLeftWithoutItsPointIsRepairedByCreation)
{
    // What a creation stopped after storing its information record (or a failed clean-up)
    // leaves: the record, naming a metadata instance of another type, and no point.
    const network::uri uri(Uri("half-made"));
    network::uri config(DorskTirelGlobal::GetTargetConfigDataPointsUriPrefix() +
                        std::string(uri.path()));
    vexa::config::classes::DorskTirelDataPointInfo info;
    // The record names text metadata on purpose. If the creation kept the old record instead of
    // replacing it, the double point would be tied to metadata of the wrong type and the checks on
    // the found point would fail.
    info.set_metaDataInstanceName(DorskTirelGlobal::MDI_STRING);
    ASSERT_TRUE(vexa::config::DorskConfigClient::SaveConfig(config, info, true));
    EXPECT_THROW(m_client->GetDataPoint<double>(uri), DorskTirelDpUndefinedException);

    auto point = m_client->CreateDataPoint<double>(uri, DorskTirelGlobal::MDI_DOUBLE);
    point->WriteValue(7.5, 3);
    auto found = m_client->GetDataPoint<double>(uri);
    EXPECT_EQ(found->GetMetadata()->getInstanceName(), DorskTirelGlobal::MDI_DOUBLE);
    EXPECT_EQ(found->ReadValue(true)->GetValue(), 7.5);
    EXPECT_THROW(m_client->CreateDataPoint<double>(uri, DorskTirelGlobal::MDI_DOUBLE),
                 DorskTirelDpExistsException);
}

TEST_F(TirelTest, ConcurrentCreationsOfOneUriLeaveOnePointWithItsRecord)
{
    const std::string text = Uri("contended");
    const network::uri uri(text);
    std::vector<std::unique_ptr<dorsktest::Peer>> peers;
    for (int p = 0; p < 2; ++p) {
        peers.push_back(
            std::make_unique<dorsktest::Peer>(std::vector<std::string>{"create", text, "double"}));
    }
    // Six creators compete, four threads here and two peer processes, so the exclusion has to hold
    // within this process and across processes.
    std::atomic<int> created{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            try {
                m_client->CreateDataPoint<double>(uri, DorskTirelGlobal::MDI_DOUBLE);
                ++created;
            } catch (const DorskTirelDpExistsException&) {
                ++refused;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    int peers_created = 0;
    for (auto& peer : peers) {
        peers_created += peer->Wait() == 0 ? 1 : 0;
    }
    EXPECT_EQ(created.load() + peers_created, 1);
    // A thread is either counted as created or as refused, so the two add up to 4. If a peer wins,
    // created is 0 and all four threads are refused; if a thread wins, three are refused and both
    // peers end with a non-zero code.
    EXPECT_EQ(refused.load(), 4 - created.load());
    auto point = m_client->GetDataPoint<double>(uri);
    EXPECT_EQ(point->GetMetadata()->getInstanceName(), DorskTirelGlobal::MDI_DOUBLE);
    EXPECT_EQ(point->ReadValue(true)->GetValue(), 0.0);
}

TEST_F(TirelTest, InformationRecordOfAnotherClassMakesThePointUnusable)
{
    const network::uri uri(Uri("foreign"));
    m_client->CreateDataPoint<double>(uri, DorskTirelGlobal::MDI_DOUBLE);
    network::uri config(DorskTirelGlobal::GetTargetConfigDataPointsUriPrefix() + std::string(uri.path()));
    // Overwrites the point's information record with a node of a class the client does not expect.
    // The point itself is still found, but its record comes back null, and what needs the metadata
    // behind it, including a write, throws.
    vexa::config::DorskConfigClient::SaveConfig(config, vexa::config::DorskGenericNode("SomethingElse"), false);
    auto point = m_client->GetDataPoint<double>(uri);
    EXPECT_FALSE(point->GetDataPointInfo());
    EXPECT_THROW(point->GetMetadata(), DorskTirelDpUndefinedException);
    EXPECT_THROW(point->WriteValue(1.0, 1), DorskTirelException);
}

TEST_F(TirelTest, ConcurrentWritersAndReadersOfOnePointAgree)
{
    auto point = m_client->CreateDataPoint<double>(network::uri(Uri("concurrent")), DorskTirelGlobal::MDI_DOUBLE);
    dorsktest::Peer peer({"set", Uri("concurrent"), "-1", "--time", "1"});
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                try {
                    // Time stamp and value are tied by a fixed distance of 10: thread 2 at step 5
                    // writes 2005 with time 2015. The peer's record is -1 with time 1, which
                    // breaks that rule, so the check lets time 1 pass; no thread writes a time
                    // below 10.
                    point->WriteValue(t * 1000 + i, t * 1000 + i + 10);
                    auto v = point->ReadValue(true);
                    // Value and time stamp of one record always belong together.
                    if (static_cast<std::int64_t>(v->GetValue()) + 10 != v->GetTimestamp() && v->GetTimestamp() != 1) {
                        ++failures;
                    }
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(peer.Wait(), 0);
    EXPECT_EQ(failures.load(), 0);
}

// ---- formulas ----------------------------------------------------------------------------------

TEST_F(TirelTest, FormulaLeadingBackToThePointIsRefused)
{
    const std::string a = UniquePath("cycle/a");
    const std::string b = UniquePath("cycle/b");
    DorskTirelGlobal::SetCalcEnabled(true);
    // b refers to a; then a is created with a formula that refers to b.
    m_client->CreateDataPoint<double>(network::uri("dorsk.tirel:" + a), DorskTirelGlobal::MDI_DOUBLE);
    auto mb = SaveDouble(Unique("cycle-b"), [&](auto& md) { md.set_formula("{" + a + "} * 2"); });
    m_client->CreateDataPoint<double>(network::uri("dorsk.tirel:" + b), mb->getInstanceName());
    auto provider = DorskTirelProviderFactory::GetFactory().GetRegularDataPointProviderInternal(network::uri("dorsk.tirel:" + a));
    auto logger = log4cplus::Logger::getInstance("test");
    // Both parts of a are removed, the point and its configuration, so that a can be created again
    // under the same URI while the stored formula of b still refers to it.
    ASSERT_TRUE(provider->DeleteDataPoint(network::uri("dorsk.tirel:" + a)));
    DorskTirelUtil::RemoveDataPointConfiguration(network::uri("dorsk.tirel:" + a), logger);

    // With b = a * 2 stored, this asks for a = 1 + b. The new formula does not name a itself; the
    // check has to follow b's metadata to find it one step further on.
    auto ma = SaveDouble(Unique("cycle-a"), [&](auto& md) { md.set_formula("1 + {" + b + "}"); });
    try {
        m_client->CreateDataPoint<double>(network::uri("dorsk.tirel:" + a), ma->getInstanceName());
        FAIL() << "a cyclic formula was accepted";
    } catch (const DorskTirelCyclicDependencyException& e) {
        EXPECT_EQ(std::string(e.what()), "The data point dorsk.tirel:" + a +
                                             " formula expression contains references to the same data point.");
        // Found one level down (in b's formula), still reported by the check itself.
        EXPECT_EQ(e.getDorskMethodName(), "DetectCyclicDependencies");
    }
    EXPECT_THROW(m_client->GetDataPoint<double>(network::uri("dorsk.tirel:" + a)), DorskTirelDpUndefinedException);

    auto self = SaveDouble(Unique("cycle-self"), [&](auto& md) { md.set_formula("{" + UniquePath("cycle/self") + "}"); });
    EXPECT_THROW(m_client->CreateDataPoint<double>(network::uri(Uri("cycle/self")), self->getInstanceName()),
                 DorskTirelCyclicDependencyException);
    const std::string nowhere = UniquePath("nowhere");
    auto missing =
        SaveDouble(Unique("cycle-missing"), [&](auto& md) { md.set_formula("{" + nowhere + "}"); });
    // The message carries the configuration prefix and not the point's own scheme: the check
    // follows a formula through the information records and stops at one it cannot find.
    try {
        m_client->CreateDataPoint<double>(network::uri(Uri("cycle/m")), missing->getInstanceName());
        FAIL() << "a formula naming a point without configuration was accepted";
    } catch (const DorskTirelDpUndefinedException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "The data point " + DorskTirelGlobal::GetTargetConfigDataPointsUriPrefix() +
                      nowhere + " with this name does not exist.");
        EXPECT_EQ(e.getDorskMethodName(), "DetectCyclicDependencies");
    }
}

TEST_F(TirelTest, StoredCycleAwayFromThePointDoesNotHangTheCheck)
{
    const std::string b = UniquePath("loop/b");
    const std::string c = UniquePath("loop/c");
    DorskTirelGlobal::SetCalcEnabled(true);
    const std::string mc_name = Unique("loop-c");
    SaveDouble(mc_name, [](auto&) {});
    m_client->CreateDataPoint<double>(network::uri("dorsk.tirel:" + c), mc_name);
    auto mb = SaveDouble(Unique("loop-b"), [&](auto& md) { md.set_formula("{" + c + "}"); });
    m_client->CreateDataPoint<double>(network::uri("dorsk.tirel:" + b), mb->getInstanceName());
    // A later change of c's metadata closes the loop b -> c -> b.
    SaveDouble(mc_name, [&](auto& md) { md.set_formula("{" + b + "}"); });

    // The walk from a goes b, c, b, c and never comes back to a, so comparing each step with the
    // start would not end it; it has to notice points it has already seen. As no loop runs through
    // a, the creation is accepted.
    auto ma = SaveDouble(Unique("loop-a"), [&](auto& md) { md.set_formula("{" + b + "}"); });
    DorskTirelGlobal::SetCalcEnabled(true);
    auto a = m_client->CreateDataPoint<double>(network::uri(Uri("loop/a")), ma->getInstanceName());
    EXPECT_EQ(a->ReadValue(true)->GetValue(), 0.0);
}

TEST_F(TirelTest, CalculatedPointIsWrittenOnlyWhenCalculationIsEnabled)
{
    const std::string source = UniquePath("calc/source");
    m_client->CreateDataPoint<double>(network::uri("dorsk.tirel:" + source), DorskTirelGlobal::MDI_DOUBLE);
    auto md = SaveDouble(Unique("calc"), [&](auto& m) { m.set_formula("{" + source + "} + 1"); });
    DorskTirelGlobal::SetCalcEnabled(true);
    auto point = m_client->CreateDataPoint<double>(network::uri(Uri("calc/result")), md->getInstanceName());
    DorskTirelGlobal::SetCalcEnabled(false);
    EXPECT_THROW(point->WriteValue(2.0, 1), DorskTirelIllegalOperationException);
    DorskTirelGlobal::SetCalcEnabled(true);
    // With calculation enabled, the point accepts a value and stores it as given: the source holds
    // 0, so the formula itself would give 1, yet 2.0 is read back.
    point->WriteValue(2.0, 1);
    EXPECT_EQ(point->ReadValue(true)->GetValue(), 2.0);
}

// ---- metadata on the write path ----------------------------------------------------------------

struct LimitCase
{
    const char* label;
    double value;
    bool accepted;
};

void PrintTo(const LimitCase& c, std::ostream* os)
{
    *os << c.label << " (" << c.value << (c.accepted ? ", accepted)" : ", refused)");
}

class Limits : public TirelTest, public ::testing::WithParamInterface<LimitCase>
{
};

TEST_P(Limits, WriteChecksTheLimitsOfTheMetadata)
{
    // The metadata is saved by the first case to run and its name kept in a static for the others,
    // while each case has a point of its own. The default value 0 lies on the lower limit, which
    // counts as inside, so the creation's first write passes.
    static std::string name;
    if (name.empty()) {
        name = Unique("limits");
        SaveDouble(name, [](auto& md) {
            md.set_min_limit(0.0);
            md.set_max_limit(10.0);
            md.setChecked(true);
        });
    }
    const network::uri uri(Uri(std::string("limits/") + GetParam().label));
    auto point = m_client->CreateDataPoint<double>(uri, name);
    // A known good record to compare with: after a refused write the point must still hold 5.0
    // with time 1, and after an accepted one it has time 2.
    point->WriteValue(5.0, 1);
    if (GetParam().accepted) {
        point->WriteValue(GetParam().value, 2);
        EXPECT_EQ(point->ReadValue(true)->GetTimestamp(), 2);
        return;
    }
    try {
        point->WriteValue(GetParam().value, 2);
        FAIL() << "value accepted";
    } catch (const DorskTirelDpConstraintsException& e) {
        EXPECT_EQ(std::string(e.what()), "The value violates the data point " + uri.string() + " constraints.");
        EXPECT_EQ(e.getDorskMethodName(), "CheckConstraints");
        EXPECT_EQ(e.getDorskFileName(), "DorskTirelDataPoint.hpp");
        EXPECT_EQ(e.getDorskExceptionStack().size(), 1u);
    }
    auto stored = point->ReadValue(true);
    EXPECT_EQ(stored->GetValue(), 5.0);
    EXPECT_EQ(stored->GetTimestamp(), 1);
}

// The range includes its lower end and excludes its upper one: 0.0 and 9.999 pass, 10.0 does not.
// NaN compares false with both limits, so a check that only asks whether a value is below or above
// would let it in; the case makes sure that it is refused.
INSTANTIATE_TEST_SUITE_P(Range, Limits,
                         ::testing::Values(LimitCase{"min", 0.0, true}, LimitCase{"inside", 9.999, true},
                                           LimitCase{"max", 10.0, false}, LimitCase{"below", -0.001, false},
                                           LimitCase{"nan", std::nan(""), false},
                                           LimitCase{"inf", std::numeric_limits<double>::infinity(), false}),
                         [](const auto& param_info) { return std::string(param_info.param.label); });

TEST_F(TirelTest, ValueOutsideTheAllowedSetIsRefused)
{
    auto md = SaveDouble(Unique("allowed"), [](auto& m) {
        m.add_allowed_value(1.0);
        m.add_allowed_value(2.5);
        // The default has to be one of the allowed values, since creation writes it; the usual 0
        // is not in the set and would be refused.
        m.set_default_value(1.0);
    });
    auto point = m_client->CreateDataPoint<double>(network::uri(Uri("allowed")), md->getInstanceName());
    point->WriteValue(2.5, 1);
    // The value 2.0 lies between the two allowed ones, which tells a set from a range. NaN is
    // equal to nothing, itself included, so it can never match an entry.
    for (double bad : {2.0, std::nan("")}) {
        try {
            point->WriteValue(bad, 2);
            FAIL() << bad << " accepted";
        } catch (const DorskTirelDpConstraintsException&) {
            FAIL() << "allowed values are refused with the configuration text";
        } catch (const DorskTirelException& e) {
            // The refusal comes from the configuration side and is passed on with a prefix, so it
            // is the general exception that arrives here and not the one used for limits.
            EXPECT_EQ(std::string(e.what()), "Unexpected config exception occurred: The value is not one of the allowed values");
        }
    }
    EXPECT_EQ(point->ReadValue(true)->GetValue(), 2.5);
}

TEST_F(TirelTest, OversizedTextAndVectorAreRefusedAndNothingIsStored)
{
    auto text = m_client->CreateDataPointByValue<std::string>(network::uri(Uri("big/text")), "small");
    // The size is 1,048,577, one more than 2 to the power 20; the vector below has as many
    // elements. The earlier value is read back after each refusal to show that no part of the new
    // one was stored.
    EXPECT_THROW(text->WriteValue(std::string((1u << 20) + 1, 'x'), 2), DorskTirelDpConstraintsException);
    EXPECT_EQ(text->ReadValue(true)->GetValue(), "small");
    auto vec = m_client->CreateDataPoint<std::vector<double>>(network::uri(Uri("big/vec")), DorskTirelGlobal::MDI_VECTOR_DOUBLE);
    vec->WriteValue(std::vector<double>{1, 2}, 1);
    EXPECT_THROW(vec->WriteValue(std::vector<double>((1u << 20) + 1, 0.5), 2), DorskTirelDpConstraintsException);
    EXPECT_EQ(vec->ReadValue(true)->GetValue(), (std::vector<double>{1, 2}));
}

TEST_F(TirelTest, MetadataAndInformationAreFetchedOnceAndKept)
{
    const std::string name = Unique("kept");
    SaveDouble(name, [](auto& md) { md.set_default_value(1.0); });
    const network::uri uri(Uri("kept"));
    auto point = m_client->CreateDataPoint<double>(uri, name);
    auto first = point->GetMetadata();
    auto info = point->GetDataPointInfo();
    ASSERT_TRUE(info);
    // A new version in the configuration service is not seen by the point that holds the old one.
    SaveDouble(name, [](auto& md) {
        md.set_default_value(2.0);
        md.set_max_limit(1.0);
        md.setChecked(true);
    });
    EXPECT_EQ(point->GetMetadata(), first);
    EXPECT_EQ(point->GetDataPointInfo(), info);
    // Allowed by the metadata this object holds, though the stored version now ends at 1.0. The
    // point looked up afterwards reads the new version and refuses the same value.
    point->WriteValue(5.0, 3);
    auto fresh = m_client->GetDataPoint<double>(uri);
    EXPECT_EQ(fresh->GetMetadata()->get_default_value(), 2.0);
    EXPECT_THROW(fresh->WriteValue(5.0, 4), DorskTirelDpConstraintsException);
}

TEST_F(TirelTest, TypeOfAStoredMetadataInstanceIsNeverReplaced)
{
    const std::string name = Unique("typed-md");
    SaveDouble(name, [](auto&) {});
    auto text = vexa::config::DorskDataPointMetadataFactory::getNewMetadataInstance(name, "MdTirel", "string");
    // The name already belongs to double metadata. Saving text metadata under it must fail, since
    // points tied to the name would otherwise lose the type they were created with.
    EXPECT_THROW(vexa::config::DorskConfigClient::SaveMetadata(DorskTirelGlobal::GetTargetConfigStorage(), text),
                 vexa::config::DorskConfigException);
    auto stored = vexa::config::DorskConfigClient::RetrieveMetadata(DorskTirelGlobal::GetTargetConfigStorage(), name, -1);
    EXPECT_TRUE(std::dynamic_pointer_cast<MdTirel<double>>(stored));
}

// Metadata objects made in code rather than by the factory.
struct MadeCase
{
    const char* label;
    std::function<std::shared_ptr<vexa::config::DorskDataPointMetadataBase>()> make;
    const char* class_name; // "" when the object must be refused
    vexa::common::DorskBasicDataType type;
};

void PrintTo(const MadeCase& c, std::ostream* out)
{
    *out << c.label;
}

class MadeInCode : public TirelTest, public ::testing::WithParamInterface<MadeCase>
{
};

TEST_P(MadeInCode, SavedUnderItsOwnClassOrRefused)
{
    const auto& c = GetParam();
    const std::string name = Unique(std::string("made-") + c.label);
    const std::string storage = DorskTirelGlobal::GetTargetConfigStorage();
    auto metadata = c.make();
    metadata->setInstanceName(name);
    if (*c.class_name == '\0') {
        EXPECT_THROW(vexa::config::DorskConfigClient::SaveMetadata(storage, metadata),
                     vexa::config::DorskConfigServiceException);
        // The refusal must leave nothing in the store: the name is unknown afterwards, and proper
        // double metadata can be saved under it, although the type of a stored instance cannot be
        // replaced.
        EXPECT_THROW(vexa::config::DorskConfigClient::RetrieveMetadata(storage, name, -1),
                     vexa::config::DorskPathNotFound);
        // Nothing stayed behind to block a correct save under the name.
        SaveDouble(name, [](auto&) {});
        EXPECT_TRUE(std::dynamic_pointer_cast<MdTirel<double>>(
            vexa::config::DorskConfigClient::RetrieveMetadata(storage, name, -1)));
        return;
    }
    EXPECT_EQ(metadata->getType(), c.type);
    vexa::config::DorskConfigClient::SaveMetadata(storage, metadata);
    auto stored = vexa::config::DorskConfigClient::RetrieveMetadata(storage, name, -1);
    // The dereferenced pointers make typeid compare the dynamic classes, so reading back has to
    // rebuild the very class that was saved and not just something with the same base.
    EXPECT_EQ(typeid(*stored), typeid(*metadata));
    EXPECT_EQ(stored->getClassName(), c.class_name);
    EXPECT_EQ(stored->getRecordedClassName(), c.class_name);
    EXPECT_EQ(stored->getType(), c.type);
    vexa::config::DorskConfigClient::SaveMetadata(storage, stored);
}

// The last case has a data type but no metadata class of its own, so the store could not tell
// which class to rebuild from it; it is the one that must be refused.
INSTANTIATE_TEST_SUITE_P(
    Classes, MadeInCode,
    ::testing::Values(
        MadeCase{"MdTirel_double", [] { return std::make_shared<MdTirel<double>>(); }, "MdTirel",
                 vexa::common::DOUBLE},
        MadeCase{
            "MdTirelMatrix_double",
            [] { return std::make_shared<vexa::config::classes::meta::MdTirelMatrix<double>>(); },
            "MdTirelMatrix", vexa::common::MATRIX2D_DOUBLE},
        MadeCase{"MdTirelBoolean",
                 [] { return std::make_shared<vexa::config::classes::meta::MdTirelBoolean>(); },
                 "MdTirelBoolean", vexa::common::BOOLEAN},
        MadeCase{"MdBase_double_without_class",
                 [] { return std::make_shared<vexa::config::MdBase<double>>(); }, "",
                 vexa::common::DOUBLE}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST_F(TirelTest, PointMadeWithMetadataMadeInCodeIsReadable)
{
    auto metadata = std::make_shared<MdTirel<double>>();
    metadata->setInstanceName(Unique("made-point"));
    metadata->set_default_value(2.25);
    vexa::config::DorskConfigClient::SaveMetadata(DorskTirelGlobal::GetTargetConfigStorage(),
                                                  metadata);
    const network::uri uri(Uri("made-point"));
    auto point = m_client->CreateDataPoint<double>(uri, metadata->getInstanceName());
    EXPECT_EQ(m_client->GetDataPoint<double>(uri)->ReadValue(true)->GetValue(), 2.25);
}

// ---- read path and storage routes --------------------------------------------------------------

TEST_F(TirelTest, MissingValueReadsAsTheDefaultWithBadQuality)
{
    const network::uri uri(Uri("missing"));
    auto point = m_client->CreateDataPoint<double>(uri, DorskTirelGlobal::MDI_DOUBLE);
    // Drop the stored record as an expiry would.
    auto tirel = DorskTirelUtil::MakeTirelUri(uri);
    auto provider = DorskTirelProviderFactory::GetFactory().GetRegularDataPointProviderInternal(tirel);
    ExpirePolicy soon;
    // Replaces the record with one that lasts a single millisecond; the 5 ms sleep after the store
    // lets it lapse. The length of 8 is passed apart from the buffer because the bytes of a double
    // 0.0 are all zero and would end a C string at once.
    soon.expire_new = true;
    soon.expire_new_time_ms = 1;
    provider->StoreValue(tirel, vexa::common::DOUBLE, "\0\0\0\0\0\0\0\0", 8, 1, DorskTirelDpQuality::OK,
                         DorskTirelDataLocation::VALUE, "", soon);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // With the record gone there is no stored quality either, so the read supplies BAD together
    // with the metadata's default 0.0. A checked read throws on it, and an unchecked one returns
    // it.
    EXPECT_THROW(point->ReadValue(true), DorskTirelDpQualityWithValueException<double>);
    auto value = point->ReadValue(false);
    EXPECT_EQ(value->GetQuality(), DorskTirelDpQuality::BAD);
    EXPECT_EQ(value->GetValue(), 0.0);
}

TEST_F(TirelTest, BadQualityIsThrownWithTheValue)
{
    auto point = m_client->CreateDataPoint<double>(network::uri(Uri("bad")), DorskTirelGlobal::MDI_DOUBLE);
    point->WriteValue(8.5, 1, DorskTirelDpQuality::BAD, false, nullptr, nullptr);
    try {
        point->ReadValue(true);
        FAIL();
    } catch (const DorskTirelDpQualityWithValueException<double>& e) {
        EXPECT_EQ(*e.GetValue(), 8.5);
    }
}

struct QualityCase
{
    const char* label;
    // Held as a raw number, so that the cases can include values outside the three named
    // qualities.
    std::int8_t quality;
    bool refused;
};

void PrintTo(const QualityCase& c, std::ostream* out)
{
    *out << c.label;
}

class CheckedRead : public TirelTest, public ::testing::WithParamInterface<QualityCase>
{
};

TEST_P(CheckedRead, RefusesSuspectAndBadOnly)
{
    const auto& c = GetParam();
    auto point = m_client->CreateDataPoint<double>(
        network::uri(Uri(std::string("quality/") + c.label)), DorskTirelGlobal::MDI_DOUBLE);
    point->WriteValue(4.5, 9, static_cast<DorskTirelDpQuality>(c.quality), false, nullptr, nullptr);
    EXPECT_EQ(static_cast<int>(point->ReadValue(false)->GetQuality()), c.quality);
    if (c.refused) {
        EXPECT_THROW(point->ReadValue(true), DorskTirelDpQualityWithValueException<double>);
    } else {
        EXPECT_EQ(point->ReadValue(true)->GetValue(), 4.5);
    }
}

// Only 1 and 2 are refused. The values 3 and -1 pass the checked read, so the test is for those
// two qualities and not for anything other than 0; rewriting it as a comparison with OK would
// break these cases.
INSTANTIATE_TEST_SUITE_P(
    Qualities, CheckedRead,
    ::testing::Values(QualityCase{"ok", 0, false}, QualityCase{"suspect", 1, true},
                      QualityCase{"bad", 2, true}, QualityCase{"unknown_3", 3, false},
                      QualityCase{"unknown_minus_1", -1, false}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST_F(TirelTest, LargeTextGoesToTheRemoteFileSystemAndOldFilesAreRemoved)
{
    auto point = m_client->CreateDataPointByValue<std::string>(network::uri(Uri("rfs")), "x");
    // Text longer than 16 goes to a file and the record says where it is. The limit itself still
    // fits: 17 characters are stored as REMOTEFS, and the 16 written at the end as VALUE.
    DorskTirelGlobal::SetValueSizeLimitRemoteFs(16);
    for (int i = 0; i < 6; ++i) {
        point->WriteValue(std::string(17, static_cast<char>('a' + i)), 100 + i, DorskTirelDpQuality::SUSPECT, false,
                          nullptr, nullptr);
    }
    auto value = point->ReadValue(false);
    EXPECT_EQ(value->GetValue(), std::string(17, 'f'));
    EXPECT_EQ(value->GetDataLocation(), DorskTirelDataLocation::REMOTEFS);
    EXPECT_EQ(value->GetQuality(), DorskTirelDpQuality::SUSPECT);
    EXPECT_EQ(value->GetTimestamp(), 105);
    point->WriteValue(std::string(16, 'z'), 200);
    EXPECT_EQ(point->ReadValue(true)->GetDataLocation(), DorskTirelDataLocation::VALUE);

    std::size_t files = 0;
    const char* root = std::getenv("DORSK_TIREL_REMOTEFS");
    ASSERT_NE(root, nullptr);
    for (auto& e : std::filesystem::recursive_directory_iterator(root)) {
        files += e.path().extension() == ".blob" ? 1 : 0;
    }
    // Counted over the whole root by the .blob ending. The six long writes would leave six files
    // without cleaning; up to two may stay, the last one a record named and the one named before
    // it.
    EXPECT_LE(files, 2u);
}

TEST_F(TirelTest, RemoteFileSystemKeepsTheFilesTheRecordNamedWhateverTheirTimes)
{
    const network::uri uri(Uri("rfs-times"));
    auto point = m_client->CreateDataPointByValue<std::string>(uri, "x");
    DorskTirelGlobal::SetValueSizeLimitRemoteFs(16);
    point->WriteValue(std::string(17, 'a'), 1);
    point->WriteValue(std::string(17, 'b'), 2);
    // Writes within the file system's time granularity carry times in any order: let the files
    // already there look newer than the one the next write makes.
    const char* root = std::getenv("DORSK_TIREL_REMOTEFS");
    ASSERT_NE(root, nullptr);
    // The leading slash has to go: appending an absolute path to a filesystem path replaces it,
    // and the folder would then lie outside the root.
    const auto folder = std::filesystem::path(root) / std::string(uri.path()).substr(1);
    auto blobs = [&folder] {
        std::vector<std::filesystem::path> files;
        for (const auto& e : std::filesystem::directory_iterator(folder)) {
            if (e.path().extension() == ".blob") {
                files.push_back(e.path());
            }
        }
        return files;
    };
    // The files made so far get a time one hour ahead, so the next write's file looks like the
    // oldest. Cleaning by age would then remove the very file the new record names, and the read
    // that follows would fail.
    const auto later = std::filesystem::file_time_type::clock::now() + std::chrono::hours(1);
    for (const auto& file : blobs()) {
        std::filesystem::last_write_time(file, later);
    }
    point->WriteValue(std::string(17, 'c'), 3);
    EXPECT_EQ(point->ReadValue(true)->GetValue(), std::string(17, 'c'));
    point->WriteValue(std::string(17, 'd'), 4);
    EXPECT_EQ(point->ReadValue(true)->GetValue(), std::string(17, 'd'));
    // The record's file and the one it named before stay; the others went.
    EXPECT_EQ(blobs().size(), 2u);
}

TEST_F(TirelTest, ServerAliasRoutesToTheExternalProviderInSlices)
{
    auto point = m_client->CreateDataPointByValue<std::string>(network::uri(Uri("ext")), "x");
    DorskTirelGlobal::SetValueSizeLimitExternalDb(10);
    const std::string alias = "extdb";
    const std::string text(95, 'q');
    point->WriteValue(text, 7, DorskTirelDpQuality::OK, false, &alias, nullptr);
    auto value = point->ReadValue(true);
    EXPECT_EQ(value->GetValue(), text);
    EXPECT_EQ(value->GetDataLocation(), DorskTirelDataLocation::EXTERNALDB);
    EXPECT_GT(value->GetNumberOfSlices(), 1);
    const std::string unknown = "nobody";
    // An unknown alias must fail without switching the record, so the earlier value with time 7
    // stays readable.
    EXPECT_THROW(point->WriteValue(text, 8, DorskTirelDpQuality::OK, false, &unknown, nullptr), DorskTirelStorageError);
    EXPECT_EQ(point->ReadValue(true)->GetTimestamp(), 7);
    // SetUp does not reset this limit, so it would carry over to the tests that follow.
    DorskTirelGlobal::SetValueSizeLimitExternalDb(0);
}

// One writer of a text point on the external-database route, step by step in the order the
// point's own write takes them, so that writers and readers can be interleaved by hand.
class ExtWriter
{
public:
    // The external provider holds the slices, the regular one the record that names them. The key
    // is new for each writer, so two writers of one URI do not overwrite each other's slices.
    ExtWriter(const network::uri& uri, std::string value)
        : m_uri(uri), m_value(std::move(value)), m_key(DorskTirelUtil::NewUUID()),
          m_ext(
              DorskTirelProviderFactory::GetFactory().GetExternalDataPointProviderInternal(kAlias)),
          m_regular(
              DorskTirelProviderFactory::GetFactory().GetRegularDataPointProviderInternal(uri))
    {
        m_policy.expire_old = true;
    }
    /// The new value's slices, under the writer's own key.
    void Store()
    {
        // The value is stored in its serialised form, as a reader of the point expects to find it.
        // This class takes no lock here, so several writers can be between Store and Clear at the
        // same time.
        auto bytes = DorskTirelSerializationUtil::SerializeValue(vexa::common::STRING,
                                                                 m_value.data(), m_value.size());
        m_slices =
            m_ext->StoreSliced(m_uri, m_key, bytes->getBuffer(), bytes->getSize(), 4, m_policy);
    }
    /// Under the point's lock: clears the old values.
    void Clear()
    {
        // The token that Lock returns is kept in m_lock, since Name needs it to unlock. A call of
        // Clear must therefore be followed by Name on the same writer, or the point stays locked.
        m_lock = m_regular->Lock(m_uri, 30, 30);
        m_ext->ExpireOldSliced(m_uri, m_policy);
    }
    /// Points the record at the new value and releases the lock.
    void Name()
    {
        // Until this call the record leads readers to the old value, and after it to the new one.
        // The location joins the alias and the writer's own key, so that a reader knows which
        // provider to ask and for what.
        m_regular->StoreDataLocation(m_uri, DorskTirelUtil::ConstructDataLocationKey(kAlias, m_key),
                                     1, DorskTirelDpQuality::OK, vexa::common::STRING,
                                     DorskTirelDataLocation::EXTERNALDB, "", m_slices);
        m_regular->Unlock(m_uri, m_lock);
    }
    bool Stored() const
    {
        try {
            m_ext->ReadSliced(m_uri, m_key, m_slices);
            return true;
        } catch (const DorskTirelDpUndefinedException&) {
            return false;
        }
    }

    static constexpr const char* kAlias = "extdb";

private:
    network::uri m_uri;
    std::string m_value;
    std::string m_key;
    std::shared_ptr<DorskTirelDataPointProvider> m_ext;
    std::shared_ptr<DorskTirelDataPointProvider> m_regular;
    ExpirePolicy m_policy;
    int m_slices = 0;
    std::string m_lock;
};

TEST_F(TirelTest, ExternalValuesAreClearedByTheRecordNeverUnderAReaderOrAWriter)
{
    const network::uri uri(Uri("ext-clear"));
    auto point = m_client->CreateDataPointByValue<std::string>(uri, "x");
    auto read = [&] { return point->ReadValue(true)->GetValue(); };
    ExtWriter first(uri, "first value");
    first.Store();
    first.Clear();
    first.Name();
    // Two writers have stored their slices; neither record names them yet.
    ExtWriter a(uri, "value of a");
    ExtWriter b(uri, "value of b");
    // Both writers store before either clears. When b clears, first is named by the record and a
    // is not named yet, and neither may go: the one is still being read and the other is about to
    // be named.
    a.Store();
    b.Store();
    b.Clear();
    EXPECT_EQ(read(), "first value"); // a read between the clearing and the switch
    b.Name();
    EXPECT_EQ(read(), "value of b");
    a.Clear(); // the slower writer switches last: its slices survived the other's clearing
    a.Name();
    EXPECT_EQ(read(), "value of a");
    ExtWriter c(uri, "value of c");
    // With c in place the order of named values is first, b, a, c. Of the older ones only a, the
    // one just before, has to stay, and b and first may go.
    c.Store();
    c.Clear();
    c.Name();
    EXPECT_EQ(read(), "value of c");
    // What the record named before stays; older values go once a reader that read an earlier
    // record has had the time to fetch them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Removal is delayed, so the test polls every 20 ms for at most ten seconds instead of
    // checking once. The checks on c and a come last, when the clearing has done its work.
    while ((b.Stored() || first.Stored()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(b.Stored());
    EXPECT_FALSE(first.Stored());
    EXPECT_TRUE(c.Stored());
    EXPECT_TRUE(a.Stored());
}

TEST_F(TirelTest, ConcurrentExternalWritersAndReadersAlwaysFindTheNamedValue)
{
    const std::string text_uri = Uri("ext-concurrent");
    const network::uri uri(text_uri);
    // The first value is 40 characters as well, so a reader that starts before any writer has
    // finished already finds a text that passes the check.
    m_client->CreateDataPointByValue<std::string>(uri, std::string(40, '-'));
    // With at most 16 in a slice, 40 characters make slices of 16, 16 and 8; a reader that mixed
    // slices of two writers would see two different letters.
    DorskTirelGlobal::SetValueSizeLimitExternalDb(16);
    const std::string alias = ExtWriter::kAlias;
    // Every value is 40 characters: a writer's letter repeated, cut into three slices.
    dorsktest::Peer peer(
        {"set", text_uri, std::string(40, 'p'), "--alias", alias, "--repeat", "40"});
    std::atomic<bool> writing{true};
    std::atomic<int> failures{0};
    std::atomic<int> reads{0};
    std::mutex mutex;
    std::string first_failure;
    auto fail = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        // The first message is kept and later ones only counted. The mutex guards the string,
        // which several threads may want to set at once.
        if (failures++ == 0) {
            first_failure = what;
        }
    };
    auto valid = [](const std::string& v) {
        return v.size() == 40 && v.find_first_not_of(v[0]) == std::string::npos;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            auto point = m_client->GetDataPoint<std::string>(uri);
            // Readers run until the flag falls, so they overlap with the writing. The flag is
            // cleared once the writers and the peer have finished; joining the readers before that
            // would wait for ever.
            while (writing.load()) {
                try {
                    const std::string v = point->ReadValue(true)->GetValue();
                    ++reads;
                    if (!valid(v)) {
                        fail("read a torn value " + v);
                    }
                } catch (const std::exception& e) {
                    fail(std::string("read failed: ") + e.what());
                }
            }
        });
    }
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            // A point object of its own: writers of one process do not wait on one write mutex.
            auto point = m_client->GetDataPoint<std::string>(uri);
            const std::string value(40, static_cast<char>('a' + t));
            for (int i = 0; i < 40; ++i) {
                try {
                    point->WriteValue(value, i, DorskTirelDpQuality::OK, false, &alias, nullptr);
                } catch (const std::exception& e) {
                    fail(std::string("write failed: ") + e.what());
                }
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    EXPECT_EQ(peer.Wait(std::chrono::seconds(60)), 0);
    writing.store(false);
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0) << first_failure;
    // Without this check, a run in which no read ever succeeded in time could pass without having
    // tested the readers.
    EXPECT_GT(reads.load(), 0);
    // The record the last writer left names a value that exists.
    const std::string last = m_client->GetDataPoint<std::string>(uri)->ReadValue(true)->GetValue();
    EXPECT_TRUE(valid(last)) << last;
    DorskTirelGlobal::SetValueSizeLimitExternalDb(0);
}

// ---- bad input ---------------------------------------------------------------------------------

class BadUri : public TirelTest, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(BadUri, IsRefusedAndNothingIsStored)
{
    auto provider = DorskTirelProviderFactory::GetFactory().GetRegularDataPointProviderInternal(network::uri("dorsk.tirel:/"));
    // Every bad form below would land under /a (the other tests, possibly running at the same
    // time on a shared server, use their own unique prefix).
    const auto before = provider->ListDataPoints("dorsk.tirel:/a");
    network::uri uri;
    try {
        // Some forms may already fail in the URI parser, before the client sees them. That counts
        // as refused, and the test ends there.
        uri = network::uri(GetParam());
    } catch (const network::uri_syntax_error&) {
        SUCCEED() << "refused by the URI parser";
        return;
    }
    EXPECT_THROW(m_client->CreateDataPoint<double>(uri, DorskTirelGlobal::MDI_DOUBLE), DorskTirelInvalidUriException);
    EXPECT_THROW(m_client->CreateDataPointByValue<std::string>(uri, "v"), DorskTirelInvalidUriException);
    EXPECT_THROW(m_client->GetDataPoint<double>(uri), DorskTirelInvalidUriException);
    // Compared by number of points, so a form that was cut short or normalised into a valid path
    // under /a would show up here.
    EXPECT_EQ(provider->ListDataPoints("dorsk.tirel:/a").size(), before.size());
}

// Between them the forms have another scheme, a host, no leading slash, dot or empty segments, a
// slash at the end, a query, no path, or quotes. Escapes are covered too: %27 is a quote and %00 a
// null character, so checking only the plain text would not be enough.
INSTANTIATE_TEST_SUITE_P(Forms, BadUri,
                         ::testing::Values("http:/a/b", "dorsk.tirel://host/a/b", "dorsk.tirel:a/b",
                                           "dorsk.tirel:/a/../b", "dorsk.tirel:/a/./b", "dorsk.tirel:/a//b",
                                           "dorsk.tirel:/a/b/", "dorsk.tirel:/a/b?x=1", "dorsk.tirel:/a/b%27",
                                           "dorsk.tirel:/a/x';DROP%20TABLE%20points;--", "dorsk.tirel:/a/b%00c",
                                           "dorsk.tirel:", "dorsk.tirel:/a'b", "dorsk.tirel:/a\"b"));

TEST_F(TirelTest, ConfigurationPathsLeavingTheirFolderAreRefused)
{
    // The escaped slashes matter as much as the plain ones: a%2F..%2Fb reads a/../b once decoded.
    for (const char* text : {"dorsk.config://remote/tirel/../x", "dorsk.config://remote/tirel/a%2F..%2Fb",
                             "dorsk.config://re'mote/tirel/x"}) {
        network::uri uri;
        try {
            uri = network::uri(text);
        } catch (const network::uri_syntax_error&) {
            continue;
        }
        EXPECT_THROW(vexa::config::DorskConfigClient::RetrieveConfig(uri, -1), vexa::config::DorskConfigException) << text;
    }
    // Metadata names are held to the same rule when they are passed directly, without a URI around
    // them.
    EXPECT_THROW(vexa::config::DorskConfigClient::RetrieveMetadata("remote", "../x", -1), vexa::config::DorskConfigException);
    EXPECT_THROW(vexa::config::DorskConfigClient::RetrieveMetadata("remote", "a'; DROP TABLE metadata; --", -1),
                 vexa::config::DorskConfigException);
}

// ---- failures of the store ---------------------------------------------------------------------
#ifndef DORSK_TEST_REDIS

/// The captured lines, one a line, for a failure's message.
std::string Joined(const skopa::testsupport::LogCapture& log)
{
    std::string out;
    for (const auto& line : log.matching("")) {
        out += line + "\n";
    }
    return out;
}

// A fresh SQLite store of its own per test, given back afterwards (the cases break theirs).
class StoreFailureTest : public TirelTest
{
protected:
    void SetUp() override
    {
        // The new store comes first, since TirelTest::SetUp fetches the client and UseFreshStore
        // exports the path that is read into m_db. If it fails, ASSERT_TRUE returns before either
        // is used.
        ASSERT_TRUE(dorsktest::UseFreshStore(false));
        TirelTest::SetUp();
        m_db = std::getenv("DORSK_TIREL_DB");
    }
    // Later tests would otherwise start on a store with triggers left in it or with its file
    // deleted.
    void TearDown() override { dorsktest::UseFreshStore(false); }

    /// Runs \p sql on the store's file from a connection of the test's own.
    void Sql(const std::string& sql) const
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(m_db.c_str(), &db), SQLITE_OK);
        char* error = nullptr;
        const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
        // The message is copied before sqlite3_free releases it, and the connection is closed
        // before the ASSERT, which returns from here on failure. A null pointer is allowed in
        // sqlite3_free.
        const std::string text = error ? error : "";
        sqlite3_free(error);
        sqlite3_close(db);
        ASSERT_EQ(rc, SQLITE_OK) << text;
    }

    std::string m_db;
};

// A creation that the store fails after the point's record was made logs the record's two lines:
// ERROR "Failing to create data point" with the URI (the cause on a line of its own) and, when the
// store fails the removal of what was made too, WARN "Failed to remove data point configuration
// for" the URI; the failure reaches the caller as one of the store.
TEST_F(StoreFailureTest, ACreationTheStoreFailsLogsTheFailureAndTheFailedRemoval)
{
    const std::string uri = Uri("refused-by-the-store");
    // The triggers live in the database file, so they act on the client's connection too. They
    // fire only for this URI: the first refuses the default value that the creation writes, the
    // second the removal of the point during the clean-up that follows. ABORT undoes the statement
    // and returns the given text as the error.
    Sql("CREATE TRIGGER refuse_value BEFORE INSERT ON vals WHEN NEW.uri = '" + uri +
        "' BEGIN SELECT RAISE(ABORT, 'the test refuses the value'); END;"
        "CREATE TRIGGER refuse_removal BEFORE DELETE ON points WHEN OLD.uri = '" +
        uri + "' BEGIN SELECT RAISE(ABORT, 'the test refuses the removal'); END;");
    skopa::testsupport::LogCapture log("dorsk.tirel");
    std::exception_ptr failure;
    try {
        m_client->CreateDataPoint<double>(network::uri(uri), DorskTirelGlobal::MDI_DOUBLE);
    } catch (...) {
        failure = std::current_exception();
    }
    ASSERT_TRUE(failure);
    EXPECT_TRUE(IsStoreFailure(failure));
    const auto errors = log.at("ERROR", "Failing to create data point ");
    ASSERT_EQ(errors.size(), 1u) << Joined(log);
    // Searching backwards from position 0 finds a match only at the very start, so this is a test
    // for a prefix. The line break in it shows that the cause begins on the next line.
    EXPECT_EQ(errors[0].rfind("Failing to create data point " + uri + "\n", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find("the test refuses the value"), std::string::npos) << errors[0];
    const auto warnings =
        log.at("WARN", "Failed to remove data point configuration for " + uri + ": ");
    ASSERT_EQ(warnings.size(), 1u) << Joined(log);
    EXPECT_NE(warnings[0].find("the test refuses the removal"), std::string::npos) << warnings[0];
}

// A write whose read of the point's metadata the store fails (here: the file was deleted under
// the process) raises a failure of the store, which the caller reports, and logs no ERROR of its
// own ("Unknown error occurred ...").
TEST_F(StoreFailureTest, AWriteWhoseMetadataReadTheStoreFailsRaisesAStoreFailure)
{
    const network::uri uri(Uri("metadata-unread"));
    const network::uri other(Uri("detects-the-deletion"));
    m_client->CreateDataPoint<double>(uri, DorskTirelGlobal::MDI_DOUBLE);
    auto detector = m_client->CreateDataPoint<double>(other, DorskTirelGlobal::MDI_DOUBLE);
    // A new object is needed: the one returned by the creation may already hold the metadata, and
    // the write would then not have to read them.
    auto point = m_client->GetDataPoint<double>(uri); // its metadata not read yet
    std::filesystem::remove(m_db);
    EXPECT_ANY_THROW(detector->WriteValue(1.0, 1)); // the write finds the file gone

    // The capture starts after the detector's write, so lines logged by that failure are not
    // counted against the write under test.
    skopa::testsupport::LogCapture log("dorsk.tirel");
    std::exception_ptr failure;
    try {
        point->WriteValue(2.0, 2);
    } catch (...) {
        failure = std::current_exception();
    }
    ASSERT_TRUE(failure);
    EXPECT_TRUE(IsStoreFailure(failure));
    EXPECT_TRUE(log.at("ERROR").empty()) << Joined(log);
}

#endif // DORSK_TEST_REDIS

} // namespace

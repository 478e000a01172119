// The server's online-database interface on a private store: first and second start (in this
// process and across processes), state writes, shutdown, stored positions of bad quality and
// the start-up failures.
#include "tirelInterface.hpp"

#include "dataSpace.hpp"
#include "tirelTestSupport.hpp"

#include "skopa/testsupport/LogCapture.hpp"

#include "TirelFixture.hpp"
#include "skopa/testsupport/ChildProcess.hpp"

#include <dorsk/DorskConfigClient.hpp>
#include <fenno/exception.hpp>
#include <meta/DorskTirelDataPointInfo.hpp>
#include <tirel/DorskTirel.hpp>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace vexa::tirel
{

// How a quality parameter names its case: as the stored records and the log lines write it.
static void PrintTo(DorskTirelDpQuality quality, std::ostream* os)
{
    // Placed in the enum's own namespace so that GoogleTest finds it by argument-dependent lookup.
    // A value that matches no case falls through to the line after the switch and is printed as
    // its number.
    switch (quality) {
    case DorskTirelDpQuality::OK:
        *os << "OK";
        return;
    case DorskTirelDpQuality::SUSPECT:
        *os << "SUSPECT";
        return;
    case DorskTirelDpQuality::BAD:
        *os << "BAD";
        return;
    }
    *os << "quality " << static_cast<int>(quality);
}

} // namespace vexa::tirel

namespace
{

using namespace std::chrono_literals;
using quorin::skopa::TirelInterface;
using vexa::tirel::DorskTirelDpQuality;

// The order matters: ExpectFirstStartContents takes even positions for altitudes and odd ones for
// azimuths, and pairs its list of values with these by index.
const std::vector<std::string> kPairPoints{"ctr/target/altaz/alt", "ctr/target/altaz/az",
                                           "ctr/current/altaz/alt", "ctr/current/altaz/az"};

struct TypeCase
{
    const char* name;
    // Chooses between MdTirel of string and MdTirel of double; textDefault counts just when this
    // is true.
    bool text;
    std::string textDefault;
};
const std::vector<TypeCase> kTypes{{"LogLevel", true, "INFO"},    {"Endpoint", true, ""},
                                   {"Altitude", false, ""},       {"Azimuth", false, ""},
                                   {"RightAscension", false, ""}, {"Declination", false, ""},
                                   {"Radius", false, ""}};

class TirelInterfaceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The file's path is kept for Sql(), which opens the store a second time.
        m_db = skopatest::UseFreshStore();
        // Ends in a slash because keys are appended to it as they are: prefix plus "ctr/status".
        m_prefix = "dorsk.tirel:" + dorsktest::UniquePath("srv") + "/";
    }

    void Start() { Start(m_prefix); }
    void Start(const std::string& prefix)
    {
        m_adapter.Connect();
        // If the constructor throws, the assignment does not happen and m_tirel keeps what it
        // held, so a failed start leaves no half-made interface to stop.
        m_tirel = std::make_unique<TirelInterface>(prefix, m_adapter);
    }
    // Destroying the interface is the shutdown. Tests call this before they read the store,
    // because a state handed over shortly before is written by then.
    void Stop() { m_tirel.reset(); }

    network::uri Uri(const std::string& key) const { return network::uri(m_prefix + key); }
    template <typename T>
    std::shared_ptr<vexa::tirel::DorskTirelDpValue<T>> Stored(const std::string& key) const
    {
        // Reads the store itself, so it also works after Stop(), when m_tirel is null.
        return vexa::tirel::DorskTirelFactory::GetInstance()->GetDataPoint<T>(Uri(key))->ReadValue(
            false);
    }

    /// Runs SQL straight on the store's file, as another writer of it would.
    void Sql(const std::string& statement) const
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(m_db.c_str(), &db), SQLITE_OK);
        char* error = nullptr;
        const int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error);
        // Copied before sqlite3_free releases the message; SQLite leaves the pointer null when the
        // statement succeeds.
        const std::string text = error ? error : "";
        sqlite3_free(error);
        sqlite3_close(db);
        // Checked after the close, because ASSERT returns from the function and would otherwise
        // leave the database open.
        ASSERT_EQ(rc, SQLITE_OK) << text;
    }

    /// What a first start must have left: five points with their metadata and values, seven
    /// metadata types, each once.
    void ExpectFirstStartContents(const std::string& status, double currentAlt, double currentAz)
    {
        EXPECT_EQ(Stored<std::string>("ctr/status")->GetValue(), status);
        // In the order of kPairPoints: the two target coordinates, which no caller writes, and
        // then the two current ones.
        const std::vector<double> values{0.0, 0.0, currentAlt, currentAz};
        for (std::size_t i = 0; i < kPairPoints.size(); ++i) {
            auto point = vexa::tirel::DorskTirelFactory::GetInstance()->GetDataPoint<double>(
                Uri(kPairPoints[i]));
            EXPECT_EQ(point->GetMetadata()->getInstanceName(), i % 2 == 0 ? "Altitude" : "Azimuth")
                << kPairPoints[i];
            EXPECT_EQ(point->ReadValue(true)->GetValue(), values[i]) << kPairPoints[i];
        }
        for (const auto& type : kTypes) {
            auto stored = vexa::config::DorskConfigClient::RetrieveMetadata("remote", type.name, 1);
            EXPECT_EQ(stored->getClassName(), "MdTirel") << type.name;
            if (type.text) {
                // The class name is "MdTirel" for both kinds, so the cast is what tells a type of
                // string from a type of double. Null means the wrong value type was stored.
                auto text =
                    std::dynamic_pointer_cast<vexa::config::classes::meta::MdTirel<std::string>>(
                        stored);
                ASSERT_TRUE(text) << type.name;
                EXPECT_EQ(text->get_default_value(), type.textDefault);
                EXPECT_EQ(text->get_units(), "");
            } else {
                auto number =
                    std::dynamic_pointer_cast<vexa::config::classes::meta::MdTirel<double>>(stored);
                ASSERT_TRUE(number) << type.name;
                EXPECT_EQ(number->get_default_value(), 0.0);
                EXPECT_EQ(number->get_units(), "");
            }
            // Saved once: a second start must load the type, not save it again.
            EXPECT_THROW(vexa::config::DorskConfigClient::RetrieveMetadata("remote", type.name, 2),
                         vexa::config::DorskPathNotFound)
                << type.name;
        }
    }

    std::string m_db;
    std::string m_prefix;
    fenno::dorsk::TirelAdapter m_adapter;
    std::unique_ptr<TirelInterface> m_tirel;
};

TEST_F(TirelInterfaceTest, AFirstStartCreatesThePointsAndTheMetadataTypes)
{
    // Set up before the start, as the lines counted below are written during it.
    skopa::testsupport::LogCapture log("skopanimbe");
    Start();
    EXPECT_EQ(log.count("DEBUG Created DP " + m_prefix + "ctr/status"), 1u);
    for (const auto& key : kPairPoints) {
        EXPECT_EQ(log.count("DEBUG Created DP " + m_prefix + key), 1u) << key;
    }
    // With a fresh store nothing can be found, so every point is made and none is attached.
    EXPECT_EQ(log.count("DEBUG Retrieved existing DP "), 0u);
    for (const auto& type : kTypes) {
        EXPECT_EQ(log.count(std::string("DEBUG Created metadata type ") + type.name +
                            ", with host=remote"),
                  1u);
    }
    EXPECT_EQ(log.count("TRACE createDpUri: " + m_prefix + "ctr/status"), 1u);
    EXPECT_EQ(m_tirel->GetControlState(), "");
    EXPECT_EQ(m_tirel->GetTargetAltAz().alt, 0.0);
    EXPECT_EQ(m_tirel->GetCurrentAltAz().az, 0.0);
    // Stopped before the store is examined, so that no write is still on its way.
    Stop();
    ExpectFirstStartContents("", 0.0, 0.0);
}

TEST_F(TirelInterfaceTest, ASecondStartAttachesEverythingAndHoldsTheStoredValues)
{
    Start();
    // This call hands back no future here; the Stop() below is what makes sure that the state has
    // reached the store.
    m_tirel->SetControlState("On", 1);
    // The outer future gives a pair of inner ones, altitude first, and each of these is ready when
    // its own value has been written.
    auto commit = m_tirel->WriteCurrentAltAz(1.25, 2.5, 2).get();
    ASSERT_EQ(commit.size(), 2u);
    EXPECT_EQ(commit[0].get().value, 1.25);
    EXPECT_EQ(commit[1].get().value, 2.5);
    Stop();

    // Begun after the first run, so that its "Created" lines do not count against the second.
    skopa::testsupport::LogCapture log("skopanimbe");
    Start();
    // The status point and the four coordinates.
    EXPECT_EQ(log.count("DEBUG Retrieved existing DP "), 5u);
    EXPECT_EQ(log.count("DEBUG Created DP "), 0u);
    EXPECT_EQ(log.count("DEBUG Created metadata type "), 0u);
    EXPECT_EQ(log.count("DEBUG Just an example of Stack Trace to demonstrate usage of the "
                        "feature: \n"),
              1u);
    EXPECT_EQ(m_tirel->GetControlState(), "On");
    EXPECT_EQ(m_tirel->GetCurrentAltAz().alt, 1.25);
    EXPECT_EQ(m_tirel->GetCurrentAltAz().az, 2.5);
    // The target was not written in the first run, so it still has its default while the current
    // position comes back as stored.
    EXPECT_EQ(m_tirel->GetTargetAltAz().alt, 0.0);
    Stop();
    ExpectFirstStartContents("On", 1.25, 2.5);
}

TEST_F(TirelInterfaceTest, TwoStartsInOtherProcessesLeaveEachThingOnce)
{
    const std::string probe = skopa::testsupport::programFolder() + "/skopanimbe_tirel_probe";
    auto run = [&](const std::string& state, const std::string& alt, const std::string& az) {
        // The probe gets the prefix, the state to set and the two coordinates as its arguments, so
        // that both runs work on the same points.
        skopa::testsupport::ChildProcess child(probe, {m_prefix, state, alt, az});
        std::vector<std::string> lines;
        while (auto line = child.readLine(20s)) {
            lines.push_back(*line);
        }
        EXPECT_EQ(child.exitCode(20s), 0);
        EXPECT_FALSE(lines.empty());
        // EXPECT does not leave the function, and back() on an empty vector is undefined, so the
        // check is made again as a condition.
        if (!lines.empty()) {
            EXPECT_EQ(lines.back(), "probe done");
        }
        return lines;
    };
    auto count = [](const std::vector<std::string>& lines, const std::string& text) {
        std::size_t n = 0;
        for (const auto& l : lines) {
            // Counts lines that contain the text, not occurrences: a line with it twice adds 1.
            n += l.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    };
    auto first = run("On::Idle", "1.25", "2.5");
    EXPECT_EQ(count(first, "Created DP " + m_prefix), 5u);
    EXPECT_EQ(count(first, "Created metadata type "), 7u);
    // Started after the first process has ended, so it must find everything in the store and
    // attach to it.
    auto second = run("On::Busy", "3.5", "4.5");
    EXPECT_EQ(count(second, "Retrieved existing DP " + m_prefix), 5u);
    EXPECT_EQ(count(second, "Created DP "), 0u);
    EXPECT_EQ(count(second, "Created metadata type "), 0u);

    ExpectFirstStartContents("On::Busy", 3.5, 4.5);
    // Exactly the server's twelve points, each with its information record.
    auto listed = vexa::tirel::DorskTirelProviderFactory::GetFactory()
                      .GetRegularDataPointProviderInternal(Uri("ctr/status"))
                      ->ListDataPoints(m_prefix);
    std::set<std::string> names;
    for (const auto& [uri, type] : listed) {
        // Strips the prefix, so that the names can be compared with the fixed list below.
        names.insert(uri.substr(m_prefix.size()));
        // The information record's address is a fixed root followed by the path of the point's own
        // URI.
        auto info = vexa::config::DorskConfigClient::GetConfigData<
            vexa::config::classes::DorskTirelDataPointInfo>(
            network::uri("dorsk.config://remote/tirel/datapoints" +
                         std::string(network::uri(uri).path())),
            -1);
        EXPECT_TRUE(info) << uri;
    }
    // A set merges duplicates, so equal sizes mean that no point was listed twice. The twelve are
    // five under ctr and seven under cfg.
    EXPECT_EQ(listed.size(), names.size());
    EXPECT_EQ(names, (std::set<std::string>{"ctr/status", "ctr/target/altaz/alt",
                                            "ctr/target/altaz/az", "ctr/current/altaz/alt",
                                            "ctr/current/altaz/az", "cfg/procname", "cfg/filename",
                                            "cfg/log/level", "cfg/log/properties", "cfg/sm/scxml",
                                            "cfg/req/endpoint", "cfg/tirel/uri_prefix"}));
}

TEST_F(TirelInterfaceTest, ABurstOfStatesLeavesTheLastAndAccountsForEveryOther)
{
    Start();
    // Starts after the interface is up, so that the sum below covers the burst alone.
    skopa::testsupport::LogCapture log("skopanimbe");
    constexpr int kStates = 200;
    for (int i = 0; i < kStates; ++i) {
        // The index serves as name and timestamp, so the last state must be stored as "S199" with
        // timestamp 199.
        m_tirel->SetControlState("S" + std::to_string(i), i);
    }
    Stop();
    auto stored = Stored<std::string>("ctr/status");
    EXPECT_EQ(stored->GetValue(), "S199");
    EXPECT_EQ(stored->GetTimestamp(), kStates - 1);
    // How many states are written and how many replaced depends on timing, but the two must add up
    // to 200; less would mean a state lost without a trace.
    EXPECT_EQ(log.count("DEBUG TIREL async (status) wrote DP to TIREL in ") +
                  log.count("DEBUG TIREL async (status) discarded data with value="),
              std::size_t(kStates));
    EXPECT_EQ(log.count("WARN "), 0u);
}

TEST_F(TirelInterfaceTest, AStateHandedOverJustBeforeShutdownIsWritten)
{
    Start();
    skopa::testsupport::LogCapture log("skopanimbe");
    m_tirel->SetControlState("Off", 42);
    // Called straight after the state is handed over, with nothing waited for, so the shutdown
    // itself has to see the write through.
    Stop();
    EXPECT_EQ(Stored<std::string>("ctr/status")->GetValue(), "Off");
    EXPECT_EQ(log.count("TRACE TIREL async threads finished."), 1u);
    EXPECT_EQ(log.count("WARN "), 0u);
}

class StoredQuality : public TirelInterfaceTest,
                      public ::testing::WithParamInterface<DorskTirelDpQuality>
{
};

TEST_P(StoredQuality, OfAPositionDoesNotStopTheStart)
{
    // A complete first run creates the point whose stored record is then changed.
    Start();
    Stop();
    vexa::tirel::DorskTirelFactory::GetInstance()
        ->GetDataPoint<double>(Uri("ctr/current/altaz/alt"))
        ->WriteValue(3.5, 5, GetParam(), false, nullptr, nullptr);
    skopa::testsupport::LogCapture log("skopanimbe");
    ASSERT_NO_THROW(Start());
    EXPECT_EQ(m_tirel->GetCurrentAltAz().alt, 3.5);
    // Comes from the PrintTo above, so that the text, such as "BAD", matches the log line.
    const std::string quality = ::testing::PrintToString(GetParam());
    EXPECT_EQ(log.count("WARN The stored value of " + m_prefix +
                        "ctr/current/altaz/alt has quality " + quality + "; starting with it: 3.5"),
              1u);
}

INSTANTIATE_TEST_SUITE_P(TirelInterface, StoredQuality,
                         ::testing::Values(DorskTirelDpQuality::SUSPECT, DorskTirelDpQuality::BAD),
                         [](const ::testing::TestParamInfo<DorskTirelDpQuality>& p) {
                             return p.param == DorskTirelDpQuality::BAD ? "Bad" : "Suspect";
                         });

enum class Raised
{
    Framework,
    OnlineDatabase,
    Uri,
};

struct StartFailure
{
    const char* name;
    // Runs before the start and may spoil the store or change the prefix.
    std::function<void(TirelInterfaceTest&, std::string& prefix)> prepare;
    // The family of exception that must leave the start; the test notes it in the catch block that
    // was entered.
    Raised raised;
    std::function<std::string(const std::string& prefix)> what;
    std::string warning;         // a WARN line it leaves, or ""
    std::function<void()> after; // what must still hold, or nothing
};

void PrintTo(const StartFailure& c, std::ostream* out)
{
    *out << c.name;
}

// The using declarations make two protected helpers public, since the cases' lambdas stand outside
// the class. They cast the fixture down to this type, which holds because the test passes its own
// object.
class StartFailures : public TirelInterfaceTest, public ::testing::WithParamInterface<StartFailure>
{
public:
    using TirelInterfaceTest::Sql;
    using TirelInterfaceTest::Uri;
};

TEST_P(StartFailures, StopTheStartWithAClearError)
{
    const StartFailure& c = GetParam();
    std::string prefix = m_prefix;
    // Done before the log capture, so that lines from the preparation are not counted.
    c.prepare(*this, prefix);
    skopa::testsupport::LogCapture log("skopanimbe");
    // The initial value equals Framework but is not compared as such: after the try, each catch
    // block has set it, FAIL has returned, or an exception of another type has left the test.
    Raised raised{};
    std::string what;
    try {
        Start(prefix);
        FAIL() << "the start succeeded";
    } catch (const fenno::Exception& e) {
        raised = Raised::Framework;
        what = e.what();
    } catch (const vexa::tirel::DorskTirelException& e) {
        raised = Raised::OnlineDatabase;
        what = e.what();
    } catch (const network::uri_syntax_error& e) {
        raised = Raised::Uri;
        what = e.what();
    }
    EXPECT_EQ(raised, c.raised);
    // Uses the prefix after `prepare`, as one case replaces it.
    EXPECT_EQ(what, c.what(prefix));
    if (!c.warning.empty()) {
        EXPECT_EQ(log.count("WARN " + c.warning), 1u)
            << ::testing::PrintToString(log.matching("WARN"));
    }
    // A case without a follow-up check gives {}, an empty std::function, which tests as false;
    // calling it would throw.
    if (c.after) {
        c.after();
    }
}

INSTANTIATE_TEST_SUITE_P(
    TirelInterface, StartFailures,
    ::testing::Values(
        StartFailure{"MetadataTypeOfAnotherValueType",
                     [](TirelInterfaceTest&, std::string&) {
                         // Saved under the name and class name that the server uses, so that just
                         // the value type, string instead of double, is wrong.
                         auto text =
                             std::make_shared<vexa::config::classes::meta::MdTirel<std::string>>();
                         text->setInstanceName("Altitude");
                         text->setRecordedClassName("MdTirel");
                         vexa::config::DorskConfigClient::SaveMetadata("remote", text);
                     },
                     Raised::Framework,
                     [](const std::string&) {
                         return "Metadata type Altitude is stored as MdTirel of string; this "
                                "server needs MdTirel of double";
                     },
                     "",
                     [] {
                         // Left as it was, for the other programs that use the name.
                         auto latest = vexa::config::DorskConfigClient::RetrieveMetadata(
                             "remote", "Altitude", -1);
                         // Together with the missing version 2 this shows that the server neither
                         // changed the type nor saved its own over it.
                         EXPECT_EQ(latest->getRegistrationName(), "string");
                         EXPECT_THROW(vexa::config::DorskConfigClient::RetrieveMetadata(
                                          "remote", "Altitude", 2),
                                      vexa::config::DorskPathNotFound);
                     }},
        StartFailure{"MetadataTypeThatCannotBeMade",
                     [](TirelInterfaceTest& test, std::string&) {
                         // The trigger refuses that one row and lets the other types through. Its
                         // text "refused" is what SQLite reports, and so it ends the warning
                         // expected below.
                         static_cast<StartFailures&>(test).Sql(
                             "CREATE TRIGGER refuse_radius BEFORE INSERT ON metadata WHEN "
                             "NEW.name = 'Radius' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
                     },
                     Raised::Framework,
                     [](const std::string&) {
                         return "Metadata type Radius can be neither loaded from nor created in "
                                "configuration storage remote";
                     },
                     "Creating metadata type failed: Saving metadata: sqlite: refused",
                     {}},
        StartFailure{"StatusPointOfAnotherType",
                     [](TirelInterfaceTest& test, std::string&) {
                         // The server keeps its state as text, so a status point of double cannot
                         // be attached.
                         vexa::tirel::DorskTirelFactory::GetInstance()->CreateDataPoint<double>(
                             static_cast<StartFailures&>(test).Uri("ctr/status"), "DefaultDouble");
                     },
                     Raised::OnlineDatabase,
                     [](const std::string& prefix) {
                         return "Invalid data point type for uri:" + prefix + "ctr/status";
                     },
                     "",
                     {}},
        StartFailure{"PrefixThatIsNoUri",
                     [](TirelInterfaceTest&, std::string& prefix) { prefix = "dorsk tirel:/x/"; },
                     Raised::Uri,
                     [](const std::string&) {
                         // The text quotes the prefix with "ctr/status" appended, so the error
                         // arises when the status point's URI is built.
                         return std::string("invalid URI 'dorsk tirel:/x/ctr/status': leftover");
                     },
                     "",
                     {}}),
    [](const ::testing::TestParamInfo<StartFailure>& p) { return p.param.name; });

} // namespace

// The multiplexed data point on a private online-database store: the order of its writes, the
// stop at the first failure and the lookups that refuse.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <dorsk/DorskConfigClient.hpp>
#include <dorsk/DorskTirelSerializationUtil.hpp>
#include <dorsk/DorskTirelUtil.hpp>
#include <meta/MdTirel.hpp>
#include <tirel/DorskTirel.hpp>

#include "TirelFixture.hpp"
#include "quorin/tirelmux/dorskTirelMux.hpp"

namespace
{

using namespace vexa::tirel;
using quorin::tirelmux::DorskTirelDataPointMux;
using quorin::tirelmux::DorskTirelMux;
using vexa::config::classes::meta::MdTirel;
using namespace std::chrono_literals;

// Has to stay below the limit of 10.0 set in SetUpTestSuite, because Point writes it to the
// limited points too.
constexpr double EARLIER = 1.5;
constexpr std::int64_t EARLIER_TS = 100;
// Refused by the limited points, accepted by the others.
constexpr double VALUE = 20.0;
// Differs from EARLIER_TS, so that the timestamp alone tells whether a write has reached a point.
constexpr std::int64_t VALUE_TS = 200;

class MuxTest : public ::testing::Test
{
protected:
    // GoogleTest runs this once for each suite built on the fixture, so WriteOrder, which inherits
    // it, gets its own run besides MuxTest.
    static void SetUpTestSuite()
    {
        // A failed ASSERT returns from the function, so the metadata below is saved only once the
        // fresh store is there.
        ASSERT_TRUE(dorsktest::UseFreshStore(false));
        auto md = std::dynamic_pointer_cast<MdTirel<double>>(
            vexa::config::DorskDataPointMetadataFactory::getNewMetadataInstance(LIMITED, "MdTirel",
                                                                                "double"));
        md->set_max_limit(10.0);
        md->setChecked(true);
        // Comes before the first limited Point, which refers to this metadata by its name alone.
        vexa::config::DorskConfigClient::SaveMetadata(DorskTirelGlobal::GetTargetConfigStorage(),
                                                      md);
    }

    /// A new point named \p name holding EARLIER at EARLIER_TS; a limited one refuses VALUE.
    static network::uri Point(const std::string& name, bool limited = false)
    {
        network::uri uri("dorsk.tirel:" + dorsktest::UniquePath(name));
        auto client = DorskTirelFactory::GetInstance();
        auto point = client->CreateDataPoint<double>(
            uri, limited ? LIMITED : GetDefaultMetaDataInstanceName<double>());
        // Written straight to the point and not through the mux, so the starting state does not
        // rest on the code under test.
        point->WriteValue(EARLIER, EARLIER_TS);
        return uri;
    }

    // Looks the point up through the factory, past the mux, so that a check does not depend on
    // what the mux reports.
    static std::int64_t Timestamp(const network::uri& uri)
    {
        return DorskTirelFactory::GetInstance()
            ->GetDataPoint<double>(uri)
            ->ReadValue(false)
            ->GetTimestamp();
    }

    static inline const std::string LIMITED = "tirelmuxTestMax10";
};

// Where a write fails: no point, the main point, the first or the second of two secondaries.
struct FailureCase
{
    const char* name;
    int failing; // -1 none, 0 main, 1 first secondary, 2 second secondary

    // GoogleTest finds this by argument-dependent lookup and prints the case's name as the
    // parameter instead of its raw bytes.
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class WriteOrder : public MuxTest, public ::testing::WithParamInterface<FailureCase>
{
};

// Every point before the failing one is written, the failing one and every later one are
// untouched, and the caller gets the failing point's refusal: so the write goes main, first,
// second, and stops at the first failure.
TEST_P(WriteOrder, ReachesMainThenEachSecondaryInOrderAndStopsAtTheFirstFailure)
{
    const int failing = GetParam().failing;
    // The cases share one store, so the case's name in the path keeps their points apart.
    const std::string base = std::string("order/") + GetParam().name + "/";
    // The index in this vector is the number that FailureCase::failing uses; with -1 no point is
    // limited.
    std::vector<network::uri> points{Point(base + "main", failing == 0),
                                     Point(base + "first", failing == 1),
                                     Point(base + "second", failing == 2)};
    auto mux = DorskTirelMux().GetDataPoint<double>(points[0]);
    mux->AddSecondary(points[1]);
    mux->AddSecondary(points[2]);

    if (failing < 0) {
        mux->WriteValue(VALUE, VALUE_TS, false);
    } else {
        try {
            mux->WriteValue(VALUE, VALUE_TS, false);
            // FAIL returns from the test, so the stored values are compared only after a refusal
            // of the expected type.
            FAIL() << "the refused write was reported as done";
        } catch (const DorskTirelDpConstraintsException& e) {
            // All points throw the same type, so only the URI in the text shows which one refused.
            EXPECT_NE(std::string(e.what()).find(points[failing].string()), std::string::npos)
                << e.what();
        }
    }
    for (int i = 0; i < 3; ++i) {
        auto stored =
            DorskTirelFactory::GetInstance()->GetDataPoint<double>(points[i])->ReadValue(false);
        // With failing = 1, point 0 holds 20.0 at 200, while points 1 and 2 still hold 1.5 at 100;
        // with failing = 0 none has changed.
        const bool written = failing < 0 || i < failing;
        EXPECT_EQ(stored->GetValue(), written ? VALUE : EARLIER) << "point " << i;
        EXPECT_EQ(stored->GetTimestamp(), written ? VALUE_TS : EARLIER_TS) << "point " << i;
    }
}

// The names become part of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Mux, WriteOrder,
                         ::testing::Values(FailureCase{"allAccept", -1},
                                           FailureCase{"mainRefuses", 0},
                                           FailureCase{"firstSecondaryRefuses", 1},
                                           FailureCase{"secondSecondaryRefuses", 2}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(MuxTest, WithoutSecondariesOnlyTheMainPointIsWritten)
{
    const auto mainUri = Point("alone/main");
    const auto other = Point("alone/other");
    auto mux = DorskTirelMux().GetDataPoint<double>(mainUri);
    mux->WriteValue(VALUE, VALUE_TS, false);
    EXPECT_EQ(Timestamp(mainUri), VALUE_TS);
    EXPECT_EQ(Timestamp(other), EARLIER_TS);
}

// The publishing flag reaches every point: a secondary announces only the write that allowed it.
TEST_F(MuxTest, PublishingFlagReachesTheSecondaries)
{
    const auto mainUri = Point("flag/main");
    auto secondary = Point("flag/secondary");
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::int64_t> announced;
    // Subscribed before either write, so that an announcement of the first one would be noticed
    // too. The mutex, condition variable and vector are declared earlier and thus outlive the
    // subscription, whose callback refers to them.
    auto subscription = DorskTirelUtil::Subscribe(
        DorskTirelUtil::MakeTirelUri(secondary).string(), [&](const std::string& message) {
            auto m = DorskTirelSerializationUtil::DeserializePublishMessage(message.data(),
                                                                            message.size());
            std::lock_guard<std::mutex> lock(mutex);
            announced.push_back(m.timestamp);
            arrived.notify_all();
        });
    auto mux = DorskTirelMux().GetDataPoint<double>(mainUri);
    mux->AddSecondary(secondary);
    // True as the last argument keeps the write unannounced, false lets it be announced. The
    // silent write goes first, so that a wrong announcement of 300 would be expected ahead of 400
    // and fail the check of the front entry.
    mux->WriteValue(3.0, 300, true);
    mux->WriteValue(4.0, 400, false);
    std::unique_lock<std::mutex> lock(mutex);
    // The wait releases the mutex, which the callback needs to add its entry; the bound makes a
    // lost announcement fail the test instead of hanging it.
    ASSERT_TRUE(arrived.wait_for(lock, 10s, [&] { return !announced.empty(); }));
    EXPECT_EQ(announced.front(), 400);
    EXPECT_EQ(Timestamp(secondary), 400);
}

TEST_F(MuxTest, MissingSecondaryIsRefusedAndLeavesTheListAsItWas)
{
    const auto mainUri = Point("missing/main");
    auto first = Point("missing/first");
    // Only the URI is made here; no point is created under it.
    network::uri absent("dorsk.tirel:" + dorsktest::UniquePath("missing/absent"));
    auto mux = DorskTirelMux().GetDataPoint<double>(mainUri);
    mux->AddSecondary(first);
    EXPECT_THROW(mux->AddSecondary(absent), DorskTirelDpUndefinedException);
    // Succeeds only if the refused secondary was not kept in the list, and still has to reach the
    // one added before it.
    mux->WriteValue(VALUE, VALUE_TS, false);
    EXPECT_EQ(Timestamp(mainUri), VALUE_TS);
    EXPECT_EQ(Timestamp(first), VALUE_TS);
}

TEST_F(MuxTest, MainPointMustExistWithTheValueType)
{
    const DorskTirelMux factory;
    const network::uri absent("dorsk.tirel:" + dorsktest::UniquePath("lookup/absent"));
    EXPECT_THROW(factory.GetDataPoint<double>(absent), DorskTirelDpUndefinedException);

    const network::uri text("dorsk.tirel:" + dorsktest::UniquePath("lookup/text"));
    DorskTirelFactory::GetInstance()->CreateDataPointByValue<std::string>(text, "a text");
    // Caught by hand rather than with EXPECT_THROW because the text is checked as well: the point
    // exists, so the refusal must be about its type.
    try {
        factory.GetDataPoint<double>(text);
        FAIL() << "a text point was taken as double";
    } catch (const DorskTirelException& e) {
        EXPECT_NE(std::string(e.what()).find("Invalid data point type for uri:"), std::string::npos)
            << e.what();
    }
}

// A plain TEST without the fixture, as the constructor has to refuse the null pointer before any
// point is involved.
TEST(MuxConstruction, EmptyMainPointIsRefused)
{
    EXPECT_THROW(DorskTirelDataPointMux<double>(nullptr), std::invalid_argument);
}

} // namespace

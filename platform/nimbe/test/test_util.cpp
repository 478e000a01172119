/*
 * Checks the utility functions through their results alone: property parsing with its fallbacks,
 * the reply-time limit, time conversion, and the form of identifiers and hex texts. The number
 * parser runs over a table of texts, the rest as single tests.
 */
#include <set>
#include <string>

#include <ostream>

#include <gtest/gtest.h>

#include "nimbe/NimbeUtil.hpp"

namespace {

using namespace vexa::nimbe;

struct LongCase
{
    const char* text;
    long expected;
};

void PrintTo(const LongCase& c, std::ostream* os)
{
    *os << "\"" << c.text << "\" -> " << c.expected;
}

class LongProperty : public ::testing::TestWithParam<LongCase>
{
};

TEST_P(LongProperty, parsesOrFallsBack)
{
    util::PropertyMap props{{"k", GetParam().text}};
    // The default of -7 equals no number written in the table, so a fallback cannot pass for a
    // parsed value.
    EXPECT_EQ(util::getLongProperty(props, "k", -7), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Texts, LongProperty,
                         ::testing::Values(LongCase{"5", 5}, LongCase{" 12 ", 12},
                                           LongCase{"-3", -3}, LongCase{"+4", 4},
                                           LongCase{"", -7}, LongCase{"abc", -7},
                                           LongCase{"1.5", -7}, LongCase{"99999999999999999999", -7}));

TEST(Properties, absentKeysGiveTheDefault)
{
    EXPECT_EQ(util::getLongProperty({}, "k", 9), 9);
    EXPECT_TRUE(util::getNimbeBoolProperty({}, "k", true));
    EXPECT_TRUE(util::getNimbeBoolProperty({{"k", "TRUE"}}, "k", false));
    EXPECT_FALSE(util::getNimbeBoolProperty({{"k", "0"}}, "k", true));
    // "maybe" is no known flag word, so the default true comes back, as it would for an absent
    // key.
    EXPECT_TRUE(util::getNimbeBoolProperty({{"k", "maybe"}}, "k", true));
}

TEST(ReplyTimeQoS, noEntryMeansNoLimitAndValuesPassThrough)
{
    EXPECT_EQ(util::getReplyTimeQoS(rr::qos::QoS::DEFAULT), 2147483647L);
    // The null entry must be skipped, and a timeout of 0 must come back as 0 rather than count as
    // absent.
    std::vector<std::shared_ptr<rr::qos::QoS>> qos{
        nullptr, std::make_shared<rr::qos::ReplyTime>(std::chrono::milliseconds(0))};
    EXPECT_EQ(util::getReplyTimeQoS(qos), 0);
    qos = {std::make_shared<rr::qos::ReplyTime>(std::chrono::milliseconds(1500))};
    EXPECT_EQ(util::getReplyTimeQoS(qos), 1500);
}

TEST(Time, timestampsRoundTripInMilliseconds)
{
    const std::int64_t now = util::currentTimeMillis();
    EXPECT_GT(now, 1'600'000'000'000LL);
    EXPECT_EQ(util::timestampFromDouble(util::timestampToDouble(now)), now);
    // 1.0005 s is 1000.5 ms, and the half rounds away from zero to 1001.
    EXPECT_EQ(util::timestampFromDouble(1.0005), 1001);
}

TEST(Uuid, versionFourAndUnique)
{
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string id = util::newUUID();
        ASSERT_EQ(id.size(), 36u);
        // Groups of 8 and 4 digits with their dashes fill positions 0 to 13, so the version digit
        // is at 14 and the variant digit at 19.
        EXPECT_EQ(id[14], '4');
        EXPECT_TRUE(id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b');
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
    EXPECT_EQ(util::hexStr(std::string("\x01\xab", 2)), "01ab");
}

} // namespace

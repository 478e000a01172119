// The simulator's event families as the state-chart framework lists them.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "commands.hpp"
#include "eventListing.hpp"
#include "simCmds.hpp"
#include "skeleton/stdCmds.hpp"

namespace
{

using skopatest::Listed;
using skopatest::Listing;
using skopatest::RequestOf;

TEST(SkopasimStdCmds, ListsTheElevenSkeletonEventsWithoutConfigurationEvents)
{
    EXPECT_EQ(Listing(StdCmds::listEvents()), skopatest::SkeletonStdEvents());
}

TEST(SkopasimSkopaSimCommands, ListsTheEighteenInstrumentCommandsInNameOrder)
{
    const auto listed = Listing(SkopaSimCommands::listEvents());
    ASSERT_EQ(listed.size(), 18u);
    EXPECT_EQ(listed.front(), (Listed{"SkopaSimCommands.GetConfig", RequestOf<void>()}));
    EXPECT_EQ(listed.back().id, "SkopaSimCommands.SetVelocityOffset");
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end(), skopatest::ById));
}

TEST(SkopasimSimCmds, ListsItsTwoCommands)
{
    EXPECT_EQ(Listing(SimCmds::listEvents()),
              (std::vector<Listed>{{"SimCmds.MoveToAltAzPos",
                                    RequestOf<std::shared_ptr<braskinsif::AxesPositionStruct>>()},
                                   {"SimCmds.MoveToNamedPos", RequestOf<std::string>()}}));
}

} // namespace

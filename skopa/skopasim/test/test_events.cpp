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
    // The expected list comes from the shared helper, so a change to the skeleton's events has to
    // be matched there, not here.
    EXPECT_EQ(Listing(StdCmds::listEvents()), skopatest::SkeletonStdEvents());
}

TEST(SkopasimSkopaSimCommands, ListsTheEighteenInstrumentCommandsInNameOrder)
{
    skopatest::ExpectInstrumentCommands(SkopaSimCommands::listEvents(), "SkopaSimCommands");
}

TEST(SkopasimSimCmds, ListsItsTwoCommands)
{
    // Vector equality checks length and order as well as content, so an event added, dropped or
    // renamed fails here. The parentheses around the expected vector keep the macro from splitting
    // it at its commas.
    EXPECT_EQ(Listing(SimCmds::listEvents()),
              (std::vector<Listed>{{"SimCmds.MoveToAltAzPos",
                                    RequestOf<std::shared_ptr<braskinsif::AxesPositionStruct>>()},
                                   {"SimCmds.MoveToNamedPos", RequestOf<std::string>()}}));
}

} // namespace

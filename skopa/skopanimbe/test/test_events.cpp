// The server's event families as the state-chart framework lists them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "commands.hpp"
#include "eventListing.hpp"
#include "stdCmds.hpp"

namespace
{

using skopatest::Listed;
using skopatest::Listing;
using skopatest::RequestOf;

TEST(ServerStdCmds, ListsTheSkeletonEventsAndTheThreeConfigurationEventsInNameOrder)
{
    auto expected = skopatest::SkeletonStdEvents();
    for (const char* id : {"StdCmds.GetConfig", "StdCmds.LoadConfig", "StdCmds.SetConfig"}) {
        expected.push_back({id, RequestOf<std::string>()});
    }
    std::sort(expected.begin(), expected.end(), skopatest::ById);
    const auto listed = Listing(StdCmds::listEvents());
    ASSERT_EQ(listed.size(), 14u);
    EXPECT_EQ(listed, expected);
}

TEST(ServerSkopaCommands, ListsTheEighteenInstrumentCommandsInNameOrder)
{
    const auto listed = Listing(SkopaCommands::listEvents());
    ASSERT_EQ(listed.size(), 18u);
    EXPECT_EQ(listed.front(), (Listed{"SkopaCommands.GetConfig", RequestOf<void>()}));
    EXPECT_EQ(listed.back().id, "SkopaCommands.SetVelocityOffset");
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end(), skopatest::ById));
}

} // namespace

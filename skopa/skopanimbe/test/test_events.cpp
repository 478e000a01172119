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
    const auto listed = Listing(StdCmds::listEvents());
    std::vector<std::string> ids;
    for (const auto& entry : listed) {
        ids.push_back(entry.id);
    }
    // Compared in the order listed, without sorting, so a change of order fails as well as a
    // missing or extra event.
    EXPECT_EQ(ids, (std::vector<std::string>{
                       "StdCmds.CtrlC", "StdCmds.Disable", "StdCmds.Enable", "StdCmds.Exit",
                       "StdCmds.GetConfig", "StdCmds.GetState", "StdCmds.GetStatus",
                       "StdCmds.GetVersion", "StdCmds.Init", "StdCmds.LoadConfig", "StdCmds.Reset",
                       "StdCmds.SetConfig", "StdCmds.SetLogLevel", "StdCmds.Stop"}));
    // The skeleton's eleven as every program lists them, the other three with a text payload.
    const auto skeleton = skopatest::SkeletonStdEvents();
    for (const auto& entry : listed) {
        // Looks the event up by id among the skeleton's events. If it is found, the payloads must
        // agree; if not, end() comes back and the text payload is expected. Of the fourteen ids,
        // eleven take the first way and three the second.
        const auto same = std::find_if(skeleton.begin(), skeleton.end(),
                                       [&](const Listed& s) { return s.id == entry.id; });
        EXPECT_EQ(entry.payload, same == skeleton.end() ? RequestOf<std::string>() : same->payload)
            << entry.id;
    }
}

TEST(ServerSkopaCommands, ListsTheEighteenInstrumentCommandsInNameOrder)
{
    // The expected commands are kept in the shared test support; the second argument gives it the
    // name of this family.
    skopatest::ExpectInstrumentCommands(SkopaCommands::listEvents(), "SkopaCommands");
}

} // namespace

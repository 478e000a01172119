// The bytes of the simulator-control schema that peers in other processes rely on.
#include <gtest/gtest.h>

#include "Skopasimif.pb.h"
#include "WireCases.hpp"

namespace
{

namespace gen = generated::kavu::skopasimif;
namespace rr = vexa::nimbe::kavu::rr;
using namespace skopa::interfacetest;

// Pins the wire form of the simulator-control messages from three sides. Golden rows build a
// request or reply in a lambda and pair it with the bytes it must encode to, parse rows pair
// hand-written bytes with the expected outcome, and the last test reads the descriptors for names,
// numbers and order. The two builders supply the header for rows that need a plain request or a
// completed reply, so such rows fill in just the data part.
gen::SimCmds_Request request()
{
    gen::SimCmds_Request r;
    r.mutable_header(); // present and empty: the field is required
    return r;
}

gen::SimCmds_Reply completedReply()
{
    gen::SimCmds_Reply r;
    // COMPLETED is 0, yet the field is still written because it was set: 08 00 inside a two-byte
    // header, 0A 02.
    r.mutable_header()->set_code(rr::COMPLETED);
    return r;
}

const GoldenCase goldenCases[] = {
    {"MoveToNamedPosRequest", maker([] {
         auto r = request();
         r.mutable_data()->mutable_movetonamedpos()->set_position_name("park");
         return r;
     }),
     "0A 00  12 08  0A 06  0A 04 70 61 72 6B"},
    {"MoveToNamedPosEmptyNameRequest", maker([] {
         auto r = request();
         // A name set to empty text still counts as present and is encoded as 0A 00, which makes
         // the lengths around it 2 and 4.
         r.mutable_data()->mutable_movetonamedpos()->set_position_name("");
         return r;
     }),
     "0A 00  12 04  0A 02  0A 00"},
    {"MoveToAltAzPosRequest", maker([] {
         auto r = request();
         auto* axes = r.mutable_data()->mutable_movetoaltazpos()->mutable_axes_position();
         // 1.0f is 0x3F800000 and goes out low byte first, as 00 00 80 3F after tag 0D (field 1,
         // 32 bits). The two floats take 10 bytes (0A), and each enclosing message adds a tag and
         // a length: 12 (0C), then 14 (0E).
         axes->set_alt(1.0f);
         axes->set_az(2.0f);
         return r;
     }),
     "0A 00  12 0E  12 0C  0A 0A  0D 00 00 80 3F  15 00 00 00 40"},
    {"MoveToAltAzPosCompletedReply", maker([] {
         auto r = completedReply();
         r.mutable_data()->mutable_movetoaltazpos()->set_retval("OK");
         return r;
     }),
     "0A 02 08 00  12 06  12 04  0A 02 4F 4B"},
    {"MoveToNamedPosDeclaredExceptionReply", maker([] {
         auto r = completedReply();
         auto* ex = r.mutable_data()->mutable_movetonamedpos()->mutable_exgeneralexception();
         ex->set_desc("d");
         // The code has a fixed width, so -1 is four bytes FF after tag 15 (field 2, 32 bits).
         // Changing the field to a varint type would alter these bytes.
         ex->set_code(-1);
         return r;
     }),
     "0A 02 08 00  12 0C  0A 0A  12 08  0A 01 64  15 FF FF FF FF"},
    {"UnknownOperationReply", maker([] {
         gen::SimCmds_Reply r;
         r.mutable_header()->set_code(rr::UNKNOWN_OPERATION);
         return r;
     }),
     "0A 02 08 06"},
};

INSTANTIATE_TEST_SUITE_P(SimulatorControl, GoldenEncoding, ::testing::ValuesIn(goldenCases),
                         caseName<GoldenCase>);

// The flag is false where a required field is left out: the name, az or the header. A call without
// a method, an empty name and a reply without data are well formed, so those rows carry true.
const ParseCase parseCases[] = {
    {"RequestWithoutMethod", emptyMessage<gen::SimCmds_Request>(), "0A 00 12 00", true},
    {"RequestWithEmptyName", emptyMessage<gen::SimCmds_Request>(), "0A 00 12 04 0A 02 0A 00", true},
    {"NamedPosWithoutName", emptyMessage<gen::SimCmds_Request>(), "0A 00 12 02 0A 00", false},
    {"AxesPositionWithoutAz", emptyMessage<gen::SimCmds_Request>(),
     "0A 00 12 09 12 07 0A 05 0D 00 00 80 3F", false},
    {"RequestWithoutHeader", emptyMessage<gen::SimCmds_Request>(), "12 00", false},
    {"ReplyWithoutData", emptyMessage<gen::SimCmds_Reply>(), "0A 02 08 00", true},
};

INSTANTIATE_TEST_SUITE_P(SimulatorControl, WholeMessageParse, ::testing::ValuesIn(parseCases),
                         caseName<ParseCase>);

TEST(SimulatorControlSchema, layoutAndNamesAreThoseOfTheEnvelopeRule)
{
    const auto* file = gen::SimCmds_Request::descriptor()->file();
    EXPECT_EQ(file->name(), "Skopasimif.proto");
    EXPECT_EQ(file->package(), "generated.kavu.skopasimif");
    // Stops the test on a mismatch, since the lines below index the dependencies.
    ASSERT_EQ(file->dependency_count(), 3);
    EXPECT_EQ(file->dependency(0)->name(), "kavu.proto");
    EXPECT_EQ(file->dependency(1)->name(), "nimbeTypes.proto");
    EXPECT_EQ(file->dependency(2)->name(), "Braskinsif.proto");
    const char* order[] = {"SimCmds_MoveToNamedPos_In",
                           "SimCmds_MoveToAltAzPos_In",
                           "SimCmds_Call",
                           "SimCmds_Request",
                           "SimCmds_MoveToNamedPos_Out",
                           "SimCmds_MoveToAltAzPos_Out",
                           "SimCmds_Return",
                           "SimCmds_Reply"};
    ASSERT_EQ(file->message_type_count(), 8);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(file->message_type(i)->name(), order[i]);
    }
    EXPECT_EQ(gen::SimCmds_MoveToNamedPos_In::descriptor()->field(0)->name(), "position_name");
    EXPECT_EQ(gen::SimCmds_MoveToAltAzPos_In::descriptor()->field(0)->name(), "axes_position");
    EXPECT_EQ(gen::SimCmds_Call::kMoveToNamedPos, 1);
    EXPECT_EQ(gen::SimCmds_Call::kMoveToAltAzPos, 2);
    // Call and Return give a method the same number, so a reply's member can be matched to its
    // request.
    EXPECT_EQ(gen::SimCmds_Return::kMoveToAltAzPos, 2);
    EXPECT_EQ(gen::SimCmds_Call::descriptor()->FindFieldByNumber(2)->name(), "MoveToAltAzPos");
}

} // namespace

// The bytes of the pointing-kernel schema that peers in other processes rely on.
#include <gtest/gtest.h>

#include "Vexapkif.pb.h"
#include "WireCases.hpp"

namespace
{

namespace gen = generated::kavu::vexapkif;
namespace rr = vexa::nimbe::kavu::rr;
using namespace skopa::interfacetest;

// Pins the encoding and the names of the pointing-kernel messages. The golden cases start from
// request() or reply(), which fill in the required header, add their own data, and are compared
// with hexadecimal bytes by the shared tests of WireCases.hpp. The parse cases feed bytes to an
// empty message and state whether it accepts them. The remaining tests read the generated
// constants and descriptors, because a renamed field or message leaves the encoded bytes as they
// were.
gen::PointingKernelCommands_Request request()
{
    gen::PointingKernelCommands_Request r;
    r.mutable_header(); // present and empty: the field is required
    return r;
}

// Leaves data unset, so a reply that reports only an error needs nothing more than this header and
// perhaps a message text.
gen::PointingKernelCommands_Reply reply(rr::CompletionCode code)
{
    gen::PointingKernelCommands_Reply r;
    // Setting the code marks it as present, so even COMPLETED, which is 0, is written: 0A 02 08
    // 00.
    r.mutable_header()->set_code(code);
    return r;
}

// Each tag in the bytes is the field number times 8 plus the wire type: 12 is 2 * 8 + 2, field 2
// with a length, and the 0B after it says that 11 bytes follow.
const GoldenCase goldenCases[] = {
    {"SetTargetAltPosRequest", maker([] {
         auto r = request();
         // The lengths build up from the inside: tag 09 and eight bytes of double make 9, and the
         // tag and length around them make 11 (0B).
         r.mutable_data()->mutable_settargetaltpos()->set_altrad(1.0);
         return r;
     }),
     "0A 00  12 0B  0A 09  09 00 00 00 00 00 00 F0 3F"},
    {"SetTargetAzPosRequest", maker([] {
         auto r = request();
         // Differs from the altitude request in the method's tag, 12 for field 2 instead of 0A for
         // field 1, and in the double, whose sign and exponent come last as E0 BF.
         r.mutable_data()->mutable_settargetazpos()->set_azrad(-0.5);
         return r;
     }),
     "0A 00  12 0B  12 09  09 00 00 00 00 00 00 E0 BF"},
    {"SetTargetRaDecRequest", maker([] {
         auto r = request();
         auto* args = r.mutable_data()->mutable_settargetradec()->mutable_presetargs();
         args->set_command(generated::kavu::braskinsif::FORCE);
         auto* data = args->mutable_preset_data();
         data->set_ra(1.0);
         data->set_dec(-0.5);
         data->set_system("ICRS");
         // A field set to 0 is still written, as a tag and eight zero bytes. The nine doubles take
         // 81 of the 99 bytes of preset_data, and the three strings take 6, 7 and 5.
         data->set_proper_motion_ra(0);
         data->set_proper_motion_dec(0);
         data->set_epoch("J2000");
         data->set_parallax(0);
         data->set_radvel(0);
         data->set_rshift(0);
         data->set_velocity_offset_ra(0);
         data->set_velocity_offset_dec(0);
         // Field 12 with a length gives the tag 62, as 12 * 8 + 2 is 98; 03 is the length of the
         // name.
         data->set_object_name("M31");
         return r;
     }),
     // header; data (107 bytes): SetTargetRaDec (105): presetArgs (103): command FORCE,
     // preset_data (99)
     "0A 00  12 6B  1A 69  0A 67  08 02  12 63"
     "  09 00 00 00 00 00 00 F0 3F  11 00 00 00 00 00 00 E0 BF  1A 04 49 43 52 53"
     "  21 00 00 00 00 00 00 00 00  29 00 00 00 00 00 00 00 00  32 05 4A 32 30 30 30"
     "  39 00 00 00 00 00 00 00 00  41 00 00 00 00 00 00 00 00  49 00 00 00 00 00 00 00 00"
     "  51 00 00 00 00 00 00 00 00  59 00 00 00 00 00 00 00 00  62 03 4D 33 31"},
    {"SetTargetRaDecCompletedReply", maker([] {
         auto r = reply(rr::COMPLETED);
         // The text has 16 characters (10); with its tag and length that makes 18 (12), and inside
         // the SetTargetRaDec field 20 (14).
         r.mutable_data()->mutable_settargetradec()->set_retval("Preset received.");
         return r;
     }),
     "0A 02 08 00  12 14  1A 12  0A 10  50 72 65 73 65 74 20 72 65 63 65 69 76 65 64 2E"},
    {"SetTargetAltPosDeclaredExceptionReply", maker([] {
         // A declared exception still travels under COMPLETED: it is field 2 (tag 12) of the
         // method's result, where a returned text would be field 1. A client therefore has to look
         // into the result and not just at the code.
         auto r = reply(rr::COMPLETED);
         auto* ex = r.mutable_data()->mutable_settargetaltpos()->mutable_exgeneralexception();
         ex->set_desc("d");
         // The code is a fixed 32-bit field: tag 15 is 2 * 8 + 5, followed by four bytes, low byte
         // first.
         ex->set_code(5);
         return r;
     }),
     "0A 02 08 00  12 0C  0A 0A  12 08  0A 01 64  15 05 00 00 00"},
    {"UnknownOperationReply", maker([] { return reply(rr::UNKNOWN_OPERATION); }), "0A 02 08 06"},
    {"MissingFrameReply", maker([] {
         // The header takes 25 bytes (19): two for the code, two for the tag and length of the
         // text, and 21 (15) for the text.
         auto r = reply(rr::INVALID_ARGUMENT);
         r.mutable_header()->set_exceptionmessage("missing request frame");
         return r;
     }),
     "0A 19  08 04  12 15  6D 69 73 73 69 6E 67 20 72 65 71 75 65 73 74 20 66 72 61 6D 65"},
    {"UnknownExceptionReply", maker([] {
         auto r = reply(rr::UNKNOWN_EXCEPTION);
         r.mutable_header()->set_exceptionmessage("t");
         return r;
     }),
     "0A 05  08 07  12 01 74"},
};

// GoldenEncoding and its test body live in WireCases.hpp; they run for this schema only through
// this line.
INSTANTIATE_TEST_SUITE_P(PointingKernel, GoldenEncoding, ::testing::ValuesIn(goldenCases),
                         caseName<GoldenCase>);

// A missing required field at any depth refuses the whole message: in InWithoutItsAngle only the
// angle inside the method's argument is absent. A oneof with no member set is accepted, so
// RequestWithoutMethod parses. In BareReplyHeader, 08 announces field 1 as a varint where the
// reply expects a nested message, so it does not count as the header.
const ParseCase parseCases[] = {
    {"RequestWithoutMethod", emptyMessage<gen::PointingKernelCommands_Request>(), "0A 00 12 00",
     true},
    {"RequestWithoutHeader", emptyMessage<gen::PointingKernelCommands_Request>(),
     "12 0B 0A 09 09 00 00 00 00 00 00 F0 3F", false},
    {"RequestWithoutData", emptyMessage<gen::PointingKernelCommands_Request>(), "0A 00", false},
    {"InWithoutItsAngle", emptyMessage<gen::PointingKernelCommands_Request>(), "0A 00 12 02 0A 00",
     false},
    {"RaDecWithoutPresetArgs", emptyMessage<gen::PointingKernelCommands_Request>(),
     "0A 00 12 02 1A 00", false},
    {"ReplyWithoutData", emptyMessage<gen::PointingKernelCommands_Reply>(), "0A 02 08 00", true},
    {"ReplyWithoutHeader", emptyMessage<gen::PointingKernelCommands_Reply>(), "12 02 1A 00", false},
    {"BareReplyHeader", emptyMessage<gen::PointingKernelCommands_Reply>(), "08 00", false},
};

INSTANTIATE_TEST_SUITE_P(PointingKernel, WholeMessageParse, ::testing::ValuesIn(parseCases),
                         caseName<ParseCase>);

// The case constants are the field numbers, so they also fix the tags of the methods: 1, 2 and 3
// give 0A, 12 and 1A. Renumbering a method would make peers take one call for another.
TEST(PointingKernelSchema, methodCasesAreTheFieldNumbersInDeclarationOrder)
{
    EXPECT_EQ(gen::PointingKernelCommands_Call::REQUEST_NOT_SET, 0);
    EXPECT_EQ(gen::PointingKernelCommands_Call::kSetTargetAltPos, 1);
    EXPECT_EQ(gen::PointingKernelCommands_Call::kSetTargetAzPos, 2);
    EXPECT_EQ(gen::PointingKernelCommands_Call::kSetTargetRaDec, 3);
    EXPECT_EQ(gen::PointingKernelCommands_Return::REPLY_NOT_SET, 0);
    EXPECT_EQ(gen::PointingKernelCommands_Return::kSetTargetAltPos, 1);
    EXPECT_EQ(gen::PointingKernelCommands_Return::kSetTargetAzPos, 2);
    EXPECT_EQ(gen::PointingKernelCommands_Return::kSetTargetRaDec, 3);

    gen::PointingKernelCommands_Request parsed;
    ASSERT_TRUE(parsed.ParseFromString(wireBytes("0A 00 12 00")));
    // Parsing succeeds although no method is chosen, so a receiver has to check for this case
    // itself.
    EXPECT_EQ(parsed.data().request_case(), gen::PointingKernelCommands_Call::REQUEST_NOT_SET);
}

TEST(PointingKernelSchema, importsTheMiddlewareAndInstrumentSchemasInOrder)
{
    const auto* file = gen::PointingKernelCommands_Request::descriptor()->file();
    EXPECT_EQ(file->name(), "Vexapkif.proto");
    EXPECT_EQ(file->package(), "generated.kavu.vexapkif");
    // ASSERT stops the test here, because the lines below index the dependencies up to 2.
    ASSERT_EQ(file->dependency_count(), 3);
    EXPECT_EQ(file->dependency(0)->name(), "kavu.proto");
    EXPECT_EQ(file->dependency(1)->name(), "nimbeTypes.proto");
    EXPECT_EQ(file->dependency(2)->name(), "Braskinsif.proto");
    EXPECT_EQ(file->enum_type_count(), 0);
    EXPECT_EQ(file->service_count(), 0);
    // The argument messages come first, then the call and request that use them; the result
    // messages, return and reply follow in the same pattern.
    const char* order[] = {"PointingKernelCommands_SetTargetAltPos_In",
                           "PointingKernelCommands_SetTargetAzPos_In",
                           "PointingKernelCommands_SetTargetRaDec_In",
                           "PointingKernelCommands_Call",
                           "PointingKernelCommands_Request",
                           "PointingKernelCommands_SetTargetAltPos_Out",
                           "PointingKernelCommands_SetTargetAzPos_Out",
                           "PointingKernelCommands_SetTargetRaDec_Out",
                           "PointingKernelCommands_Return",
                           "PointingKernelCommands_Reply"};
    // Guards the loop: with fewer than ten messages it would index past the end of the file's
    // list.
    ASSERT_EQ(file->message_type_count(), 10);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(file->message_type(i)->name(), order[i]);
    }
}

TEST(PointingKernelSchema, fieldNamesAreSpelledAsPeersSpellThem)
{
    // FindFieldByNumber returns null for a number the message does not have, and the result is
    // used unchecked, so pass only numbers that exist.
    const auto field = [](const google::protobuf::Descriptor* d, int number) {
        return d->FindFieldByNumber(number)->name();
    };
    EXPECT_EQ(field(gen::PointingKernelCommands_SetTargetAltPos_In::descriptor(), 1), "altRad");
    EXPECT_EQ(field(gen::PointingKernelCommands_SetTargetAzPos_In::descriptor(), 1), "azRad");
    EXPECT_EQ(field(gen::PointingKernelCommands_SetTargetRaDec_In::descriptor(), 1), "presetArgs");
    // The descriptor keeps the spelling of the schema, whereas the generated accessors are in
    // lower case, as in mutable_settargetradec().
    EXPECT_EQ(field(gen::PointingKernelCommands_Call::descriptor(), 3), "SetTargetRaDec");
    EXPECT_EQ(gen::PointingKernelCommands_Call::descriptor()->oneof_decl(0)->name(), "request");
    EXPECT_EQ(gen::PointingKernelCommands_Return::descriptor()->oneof_decl(0)->name(), "reply");
    EXPECT_EQ(field(gen::PointingKernelCommands_SetTargetRaDec_Out::descriptor(), 1), "retval");
    EXPECT_EQ(field(gen::PointingKernelCommands_SetTargetRaDec_Out::descriptor(), 2),
              "exGeneralException");
}

} // namespace

// The wire bytes that peers in other processes rely on.
#include <string>

#include <gtest/gtest.h>

#include "BraskinsifKavuImpl.hpp"
#include "nimbe/util/KavuList.hpp"

namespace
{

namespace gen = generated::kavu::braskinsif;
using namespace braskinsif;

// Takes unsigned values so that literals such as 0xF0 need no cast at the call. Appending one char
// at a time keeps zero bytes, which a C string would end at.
std::string bytes(std::initializer_list<unsigned> values)
{
    std::string out;
    for (unsigned v : values) {
        out.push_back(static_cast<char>(v));
    }
    return out;
}

// A failed serialization is recorded by EXPECT_TRUE and the helper still returns; ASSERT_TRUE
// would not compile in a function that returns a value.
std::string serialized(const google::protobuf::MessageLite& message)
{
    std::string out;
    EXPECT_TRUE(message.SerializeToString(&out));
    return out;
}

TEST(WireSchema, goldenEncodings)
{
    gen::Commands_Request getConfig;
    getConfig.mutable_header();
    getConfig.mutable_data()->mutable_getconfig();
    // A tag is field number * 8 + wire type: 0x12 is field 2, length-delimited, and its two bytes
    // are 0x22 0x00, an empty field 4. Touching the mutable accessors is enough to make empty
    // messages present.
    EXPECT_EQ(serialized(getConfig), bytes({0x0A, 0x00, 0x12, 0x02, 0x22, 0x00}));

    kavu::AltAzTopicImpl topic(1.0, 0.5);
    std::string topicBytes;
    ASSERT_TRUE(topic.toByteArray(topicBytes));
    EXPECT_EQ(topicBytes,
              bytes({0x09, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0x11, 0, 0, 0, 0, 0, 0, 0xE0, 0x3F}));

    kavu::GeneralExceptionImpl exception(GeneralException("x", -1));
    // Tag 0x15 is field 2 with a fixed 32-bit value, so -1 takes four bytes; as an int32 varint it
    // would take ten.
    EXPECT_EQ(serialized(*static_cast<gen::GeneralException*>(exception)),
              bytes({0x0A, 0x01, 0x78, 0x15, 0xFF, 0xFF, 0xFF, 0xFF}));

    const bool flags[] = {true, false};
    kavu::LgsPositionsStructImpl positions(
        {std::make_shared<kavu::AxesPositionStructImpl>(1.0f, 2.0f)},
        vexa::nimbe::shared_vector<const bool>::copyOf({flags[0], flags[1]}), PRESET_WITH_LPC);
    std::string positionBytes;
    ASSERT_TRUE(positions.toByteArray(positionBytes));
    // Field 1 holds ten bytes, two tagged floats; field 2 packs the bools as 01 00; field 3
    // carries the enum as varint 1.
    EXPECT_EQ(positionBytes, bytes({0x0A, 0x0A, 0x0D, 0x00, 0x00, 0x80, 0x3F, 0x15, 0x00, 0x00,
                                    0x00, 0x40, 0x12, 0x02, 0x01, 0x00, 0x18, 0x01}));

    gen::Commands_InsRefSetReferenceAberration_In aberration;
    aberration.add_aberration_offset(0.5f);
    aberration.add_aberration_offset(-0.5f);
    // Packed floats share one tag and a length of 8; unpacked, each would repeat its own tag.
    EXPECT_EQ(serialized(aberration),
              bytes({0x0A, 0x08, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00, 0xBF}));
}

TEST(WireSchema, anEmptyAberrationListIsAPresentEmptyCall)
{
    gen::Commands_InsRefSetReferenceAberration_In empty;
    EXPECT_EQ(serialized(empty), "");
    gen::Commands_Call call;
    call.mutable_insrefsetreferenceaberration();
    EXPECT_EQ(serialized(call), bytes({0x6A, 0x00})) << "member 13, length 0";
}

TEST(WireSchema, requiredFieldsAreCheckedAtEveryDepth)
{
    kavu::PresetArgsStructImpl args;
    // The setters reach the entity nested in args, so setting the name through data later
    // completes args itself.
    auto data = args.getPreset_data();
    data->setRa(1);
    data->setDec(2);
    data->setSystem("ICRS");
    data->setProper_motion_ra(0);
    data->setProper_motion_dec(0);
    data->setEpoch("J2000");
    data->setParallax(0);
    data->setRadvel(0);
    data->setRshift(0);
    data->setVelocity_offset_ra(0);
    data->setVelocity_offset_dec(0);
    args.setCommand(PRESET);
    const auto* message = static_cast<gen::PresetArgsStruct*>(args);
    // The partial variant skips the required-field check, which yields bytes the parser has to
    // reject.
    const std::string partial = message->SerializePartialAsString();
    EXPECT_FALSE(gen::PresetArgsStruct().ParseFromString(partial)) << "object_name is missing";
    std::string refused;
    EXPECT_FALSE(args.toByteArray(refused)) << "an entity with unset required fields is not sent";

    data->setObject_name("");
    std::string complete;
    ASSERT_TRUE(args.toByteArray(complete));
    EXPECT_TRUE(gen::PresetArgsStruct().ParseFromString(complete)) << "an empty name is a name";
}

TEST(WireSchema, aReplyWithoutDataParses)
{
    gen::Commands_Reply reply;
    reply.mutable_header()->set_code(vexa::nimbe::kavu::rr::UNKNOWN_OPERATION);
    gen::Commands_Reply parsed;
    ASSERT_TRUE(parsed.ParseFromString(serialized(reply)));
    // Presence is tracked apart from content, so absent data differs from data that is empty.
    EXPECT_FALSE(parsed.has_data());
}

} // namespace

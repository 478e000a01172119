// The middleware-neutral types: exceptions, registered names, and the service forms as entities.
#include <string>
#include <type_traits>
#include <typeinfo>

#include <gtest/gtest.h>

#include "Braskinsif.hpp"

namespace
{

using namespace braskinsif;

// The class name comes back from what(), while the description and the code have getters of their
// own, so a handler that logs only what() loses the text "x". The code -1 must come back as -1,
// which an unsigned field could not give.
TEST(InterfaceExceptions, namesTheClassAndKeepsDescriptionAndSignedCode)
{
    const GeneralException e("x", -1);
    EXPECT_STREQ(e.what(), "::braskinsif::GeneralException");
    EXPECT_EQ(e.getDesc(), "x");
    EXPECT_EQ(e.getCode(), -1);
    // Throwing and catching by value may copy the exception, so a copy has to carry the
    // description, the code and the name.
    const GeneralException copy = e;
    EXPECT_EQ(copy.getDesc(), "x");
    EXPECT_EQ(copy.getCode(), -1);
    EXPECT_STREQ(copy.what(), e.what());

    bool caughtAsGeneral = false;
    // Handlers are tried in the order written. The general one stands first on purpose: if the
    // thrown type derived from GeneralException, it would be taken there and the flag would turn
    // true. The expected path skips it and lands in the second handler, with code 5.
    try {
        throw LgsPositionStreamEnabledException("s", 5);
    } catch (const GeneralException&) {
        caughtAsGeneral = true;
    } catch (const LgsPositionStreamEnabledException& s) {
        EXPECT_STREQ(s.what(), "::braskinsif::LgsPositionStreamEnabledException");
        EXPECT_EQ(s.getCode(), 5);
    }
    EXPECT_FALSE(caughtAsGeneral) << "the two declared exceptions are unrelated";
}

// Copies the two registered names into strings, so that the table compares text and not pointers.
// Sync is part of the key that selects the traits: the table passes false for AsyncLaserGuideStar
// and AsyncCommands, and true for the other types.
template <typename T, bool Sync> std::pair<std::string, std::string> traitsOf()
{
    using Traits = vexa::nimbe::NimbeTypeTraits<T, Sync>;
    return {Traits::name, Traits::libraryName};
}

TEST(TypeTraits, everyTypeIsRegisteredAsLibraryUnderscoreTypeName)
{
    const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> table = {
        {traitsOf<AsyncLaserGuideStar, false>(), "AsyncLaserGuideStar"},
        {traitsOf<LaserGuideStarAsync, true>(), "LaserGuideStarAsync"},
        {traitsOf<LaserGuideStarSync, true>(), "LaserGuideStarSync"},
        {traitsOf<LaserGuideStar, true>(), "LaserGuideStar"},
        {traitsOf<AsyncCommands, false>(), "AsyncCommands"},
        {traitsOf<CommandsAsync, true>(), "CommandsAsync"},
        {traitsOf<CommandsSync, true>(), "CommandsSync"},
        {traitsOf<Commands, true>(), "Commands"},
        {traitsOf<AltAzTopic, true>(), "AltAzTopic"},
        {traitsOf<LgsPositionsStruct, true>(), "LgsPositionsStruct"},
        {traitsOf<AxesPositionStruct, true>(), "AxesPositionStruct"},
        {traitsOf<OffsetFocalPlaneArgsStruct, true>(), "OffsetFocalPlaneArgsStruct"},
        {traitsOf<OffsetSkyArgsStruct, true>(), "OffsetSkyArgsStruct"},
        {traitsOf<VelocityOffsetStruct, true>(), "VelocityOffsetStruct"},
        {traitsOf<PresetArgsStruct, true>(), "PresetArgsStruct"},
        {traitsOf<PresetDataStruct, true>(), "PresetDataStruct"},
        {traitsOf<GuideStarStruct, true>(), "GuideStarStruct"},
    };
    // For the row "Commands" the registered name must read "braskinsif_Commands" and the library
    // name "braskinsif".
    for (const auto& [traits, type] : table) {
        EXPECT_EQ(traits.second, "braskinsif");
        EXPECT_EQ(traits.first, "braskinsif_" + type);
    }
}

// The addresses an instrument subscribes with, one per published position.
TEST(TopicDefinitions, nameThePositionTopicsWithTheirAddressAndType)
{
    EXPECT_STREQ(SkopaBraskTargetObservedAltazPubSub::addressUri,
                 "kavu.ps://*:12781/SKOPA_BRASK_TRG_OBS_ALTAZ");
    EXPECT_STREQ(SkopaBraskCurrentObservedAltazPubSub::addressUri,
                 "kavu.ps://*:12782/SKOPA_BRASK_CUR_OBS_ALTAZ");
    // The extra parentheses keep the comma between the template arguments from splitting the macro
    // argument in two.
    EXPECT_TRUE((std::is_same_v<SkopaBraskTargetObservedAltazPubSub::DataType, AltAzTopic>));
    EXPECT_TRUE((std::is_same_v<SkopaBraskCurrentObservedAltazPubSub::DataType, AltAzTopic>));
}

TEST(ServiceForms, shareTheRequestReplyEntityRoot)
{
    // The hashes are pinned as literals, so a change of either value fails here.
    EXPECT_EQ(Commands::typeHash(), 589471145);
    EXPECT_EQ(LaserGuideStarAsync::typeHash(), 602987046);
    // Adds nothing to its base. The base check needs a complete type but no object, so no
    // operation has to be implemented for it.
    struct Partial : LaserGuideStarSync
    {
    };
    // Abstract forms: the virtual root is what the middleware holds them by.
    EXPECT_TRUE((std::is_base_of_v<vexa::nimbe::rr::RrEntity, Partial>));
    EXPECT_TRUE((std::is_base_of_v<vexa::nimbe::rr::ClientRrEntity, CommandsAsync>));
}

} // namespace

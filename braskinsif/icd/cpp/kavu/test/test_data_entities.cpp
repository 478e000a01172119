// The nine binding entities: wire bytes, type hashes, copies from other implementations, clones,
// views and the special fields.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "BraskinsifKavuImpl.hpp"
#include "Describe.hpp"
#include "nimbe/util/KavuList.hpp"

namespace
{

namespace gen = generated::kavu::braskinsif;
using namespace braskinsif;
using braskinsif::test::describe;
using vexa::nimbe::shared_vector;

// Other implementations of the interface types, holding plain members: what the binding must
// accept wherever it takes an interface type.
#define FOREIGN_VALUE(Type, Name)                                                                  \
    Type m_##Name{};                                                                               \
    Type get##Name() const override                                                                \
    {                                                                                              \
        return m_##Name;                                                                           \
    }                                                                                              \
    void set##Name(Type value) override                                                            \
    {                                                                                              \
        m_##Name = value;                                                                          \
    }
// Text has its own macro because these setters take a const reference, where FOREIGN_VALUE passes
// by value. A text member starts out empty, and a FOREIGN_VALUE member starts out as zero through
// its braces.
#define FOREIGN_TEXT(Name)                                                                         \
    std::string m_##Name;                                                                          \
    std::string get##Name() const override                                                         \
    {                                                                                              \
        return m_##Name;                                                                           \
    }                                                                                              \
    void set##Name(const std::string& value) override                                              \
    {                                                                                              \
        m_##Name = value;                                                                          \
    }
// Fills in the clone and key methods that a concrete type has to define. The two clone methods
// throw, so if copying from a foreign object ever went through its clone() or cloneKey() instead
// of its getters, the exception would fail the test.
#define FOREIGN_ENTITY(Type)                                                                       \
    std::unique_ptr<Type> clone() const override                                                   \
    {                                                                                              \
        throw std::logic_error("not used");                                                        \
    }                                                                                              \
    bool keyEquals(const Type&) const override                                                     \
    {                                                                                              \
        return false;                                                                              \
    }                                                                                              \
    std::unique_ptr<Type> cloneKey() const override                                                \
    {                                                                                              \
        throw std::logic_error("not used");                                                        \
    }                                                                                              \
    bool hasKey() const override                                                                   \
    {                                                                                              \
        return false;                                                                              \
    }

// Each interface needs one such type with a member for every field. The setters let the same
// fill() overload write both this type and the binding's own entity, which is what makes the two
// comparable.
struct ForeignGuideStar : GuideStarStruct
{
    FOREIGN_ENTITY(GuideStarStruct)
    FOREIGN_VALUE(double, Ra)
    FOREIGN_VALUE(double, Dec)
    FOREIGN_TEXT(System)
    FOREIGN_VALUE(double, Proper_motion_ra)
    FOREIGN_VALUE(double, Proper_motion_dec)
    FOREIGN_TEXT(Epoch)
    FOREIGN_VALUE(double, Parallax)
    FOREIGN_VALUE(double, Radvel)
    FOREIGN_VALUE(double, Rshift)
    FOREIGN_VALUE(float, Magnitude)
    FOREIGN_TEXT(Band)
};

// The star list is kept as the shared pointers it was given, so reading it back yields the same
// star objects. The binding's entity behaves differently here: it copies stars on the way in and
// on the way out.
struct ForeignPresetData : PresetDataStruct
{
    FOREIGN_ENTITY(PresetDataStruct)
    FOREIGN_VALUE(double, Ra)
    FOREIGN_VALUE(double, Dec)
    FOREIGN_TEXT(System)
    FOREIGN_VALUE(double, Proper_motion_ra)
    FOREIGN_VALUE(double, Proper_motion_dec)
    FOREIGN_TEXT(Epoch)
    FOREIGN_VALUE(double, Parallax)
    FOREIGN_VALUE(double, Radvel)
    FOREIGN_VALUE(double, Rshift)
    FOREIGN_VALUE(double, Velocity_offset_ra)
    FOREIGN_VALUE(double, Velocity_offset_dec)
    FOREIGN_TEXT(Object_name)
    std::vector<std::shared_ptr<GuideStarStruct>> m_stars;
    std::vector<std::shared_ptr<GuideStarStruct>> getGuide_stars() const override
    {
        return m_stars;
    }
    void setGuide_stars(const std::vector<std::shared_ptr<GuideStarStruct>>& stars) override
    {
        m_stars = stars;
    }
};

// The interface offers no setter for the nested data, so the member is created together with the
// object and fill() writes through the getter. A null m_data would be dereferenced there. The
// nested object is foreign too, which makes copy() cross the boundary at both levels.
struct ForeignPresetArgs : PresetArgsStruct
{
    FOREIGN_ENTITY(PresetArgsStruct)
    FOREIGN_VALUE(PresetCommandEnum, Command)
    std::shared_ptr<ForeignPresetData> m_data = std::make_shared<ForeignPresetData>();
    std::shared_ptr<PresetDataStruct> getPreset_data() const override { return m_data; }
};

struct ForeignVelocityOffset : VelocityOffsetStruct
{
    FOREIGN_ENTITY(VelocityOffsetStruct)
    FOREIGN_VALUE(float, Ra)
    FOREIGN_VALUE(float, Dec)
};

struct ForeignOffsetSky : OffsetSkyArgsStruct
{
    FOREIGN_ENTITY(OffsetSkyArgsStruct)
    FOREIGN_VALUE(double, Ra)
    FOREIGN_VALUE(double, Dec)
    FOREIGN_VALUE(OffsetFieldStabilitizationEnum, Field_stabilization)
    FOREIGN_TEXT(Guide_star_param)
};

struct ForeignOffsetFocalPlane : OffsetFocalPlaneArgsStruct
{
    FOREIGN_ENTITY(OffsetFocalPlaneArgsStruct)
    FOREIGN_VALUE(double, X)
    FOREIGN_VALUE(double, Y)
    FOREIGN_VALUE(OffsetFieldStabilitizationEnum, Field_stabilization)
    FOREIGN_TEXT(Guide_star_param)
};

struct ForeignAxesPosition : AxesPositionStruct
{
    FOREIGN_ENTITY(AxesPositionStruct)
    FOREIGN_VALUE(float, Alt)
    FOREIGN_VALUE(float, Az)
};

// Positions and flags are separate lists with no common length: fill() stores two positions and
// three flags.
struct ForeignLgsPositions : LgsPositionsStruct
{
    FOREIGN_ENTITY(LgsPositionsStruct)
    std::vector<std::shared_ptr<AxesPositionStruct>> m_positions;
    std::vector<std::shared_ptr<AxesPositionStruct>> getLgs_position() const override
    {
        return m_positions;
    }
    void setLgs_position(const std::vector<std::shared_ptr<AxesPositionStruct>>& p) override
    {
        m_positions = p;
    }
    shared_vector<const bool> m_flags;
    shared_vector<const bool> getApply_new_position() const override { return m_flags; }
    void setApply_new_position(const shared_vector<const bool>& flags) override { m_flags = flags; }
    // Despite the name, this only assigns and leaves the argument as it was. The test of the
    // binding's own swap expects the same of its argument.
    void swapApply_new_position(shared_vector<const bool>& flags) override { m_flags = flags; }
    FOREIGN_VALUE(LgsPresetWithLpcEnum, Preset_with_lpc)
};

struct ForeignAltAz : AltAzTopic
{
    FOREIGN_ENTITY(AltAzTopic)
    FOREIGN_VALUE(double, Alt)
    FOREIGN_VALUE(double, Az)
};

// Fills every field with a value of its own (so that a swapped field shows), seeded so that
// two fillings differ.
void fill(GuideStarStruct& s, int seed)
{
    // The numbers used in the fill() overloads are sums of powers of two, such as 1.5 or 0.0625,
    // so they are exact in float and double and the tests can compare results without a tolerance.
    s.setRa(1.5 + seed);
    s.setDec(-0.25);
    s.setSystem("ICRS" + std::to_string(seed));
    s.setProper_motion_ra(0.125);
    s.setProper_motion_dec(-0.5);
    s.setEpoch("J2000");
    s.setParallax(0.75);
    s.setRadvel(12.5);
    s.setRshift(0.0625);
    s.setMagnitude(9.5f);
    s.setBand("V");
}

void fill(PresetDataStruct& d, int seed)
{
    d.setRa(2.5 + seed);
    d.setDec(-1.25);
    d.setSystem("FK5");
    d.setProper_motion_ra(0.5);
    d.setProper_motion_dec(0.25);
    d.setEpoch("J2000" + std::to_string(seed));
    d.setParallax(0.125);
    d.setRadvel(-3.5);
    d.setRshift(0.03125);
    d.setVelocity_offset_ra(4.5);
    d.setVelocity_offset_dec(-4.25);
    d.setObject_name("NGC " + std::to_string(seed));
    // One star is foreign and one is the binding's own, so the list setter meets both kinds in one
    // call. The offset of 10 keeps them apart: seed 1 gives Ra 2.5 and System "ICRS1" for the
    // first, Ra 12.5 and "ICRS11" for the second, so a swapped order shows.
    auto a = std::make_shared<ForeignGuideStar>();
    fill(*a, seed);
    auto b = std::make_shared<kavu::GuideStarStructImpl>();
    fill(*b, seed + 10);
    d.setGuide_stars({a, b});
}

void fill(PresetArgsStruct& a, int seed)
{
    // Odd seeds choose FORCE and even seeds PRESET, so refilling from seed 3 to seed 4 changes the
    // command as well. Neither is FEASIBILITY, which a fresh entity reports, so a command that was
    // never stored is noticed.
    a.setCommand(seed % 2 ? FORCE : PRESET);
    // This works only while getPreset_data() returns a live object. If it returned a copy, the
    // values would be written to a temporary and lost.
    fill(*a.getPreset_data(), seed);
}

void fill(VelocityOffsetStruct& v, int seed)
{
    v.setRa(0.5f + static_cast<float>(seed));
    v.setDec(-0.75f);
}

void fill(OffsetSkyArgsStruct& o, int seed)
{
    o.setRa(3.5 + seed);
    o.setDec(-2.5);
    o.setField_stabilization(FIELD_STABILIZATION_OPEN);
    o.setGuide_star_param("gs" + std::to_string(seed));
}

void fill(OffsetFocalPlaneArgsStruct& o, int seed)
{
    o.setX(5.5 + seed);
    o.setY(-6.5);
    o.setField_stabilization(FIELD_STABILIZATION_OPEN);
    o.setGuide_star_param("fp" + std::to_string(seed));
}

void fill(AxesPositionStruct& p, int seed)
{
    p.setAlt(0.25f + static_cast<float>(seed));
    p.setAz(-1.5f);
}

void fill(LgsPositionsStruct& l, int seed)
{
    // The list again mixes a foreign element with one of the binding's own. Only the first depends
    // on the seed; the second stays at 7 and 8.
    auto a = std::make_shared<ForeignAxesPosition>();
    fill(*a, seed);
    auto b = std::make_shared<kavu::AxesPositionStructImpl>(7.0f, 8.0f);
    l.setLgs_position({a, b});
    // The middle flag follows the seed: 3 gives true, false, true and 4 gives true, true, true.
    // Refilling therefore changes the flags without changing their number.
    l.setApply_new_position(shared_vector<const bool>::copyOf({true, seed % 2 == 0, true}));
    l.setPreset_with_lpc(PRESET_WITH_LPC);
}

void fill(AltAzTopic& t, int seed)
{
    t.setAlt(0.5 + seed);
    t.setAz(1.25);
}

// Ties an interface to its binding entity, its foreign counterpart and its expected type hash, so
// that one type parameter carries all a typed test needs. The hashes are written out as literals,
// so a change in what typeHash() returns fails the test instead of passing unseen.
template <typename T, typename TImpl, typename TForeign, std::uint32_t Hash> struct Case
{
    using Type = T;
    using Impl = TImpl;
    using Foreign = TForeign;
    static constexpr std::uint32_t hash = Hash;
};

// Shared helpers for the typed tests. The fill() overloads have to be declared above this
// template: the binding's entities live in another namespace, so lookup by argument would not find
// an overload added further down.
template <typename C> class DataEntity : public ::testing::Test
{
protected:
    using T = typename C::Type;
    using Impl = typename C::Impl;

    // EXPECT_TRUE is used because the ASSERT macros return without a value and cannot stand in a
    // function that returns a string. After a failure the caller still gets whatever is in out,
    // with the test already marked as failed.
    static std::string wire(const Impl& entity)
    {
        std::string out;
        EXPECT_TRUE(entity.toByteArray(out));
        return out;
    }
    static Impl filled(int seed)
    {
        Impl entity;
        fill(entity, seed);
        return entity;
    }
};

using Cases = ::testing::Types<
    Case<GuideStarStruct, kavu::GuideStarStructImpl, ForeignGuideStar, 0xcce569b9u>,
    Case<PresetDataStruct, kavu::PresetDataStructImpl, ForeignPresetData, 0x08696f52u>,
    Case<PresetArgsStruct, kavu::PresetArgsStructImpl, ForeignPresetArgs, 0x0bd073b1u>,
    Case<VelocityOffsetStruct, kavu::VelocityOffsetStructImpl, ForeignVelocityOffset, 0x26cbc8f6u>,
    Case<OffsetSkyArgsStruct, kavu::OffsetSkyArgsStructImpl, ForeignOffsetSky, 0x4736c067u>,
    Case<OffsetFocalPlaneArgsStruct, kavu::OffsetFocalPlaneArgsStructImpl, ForeignOffsetFocalPlane,
         0x2ba8dac9u>,
    Case<AxesPositionStruct, kavu::AxesPositionStructImpl, ForeignAxesPosition, 0x77d53130u>,
    Case<LgsPositionsStruct, kavu::LgsPositionsStructImpl, ForeignLgsPositions, 0xc1e652a1u>,
    Case<AltAzTopic, kavu::AltAzTopicImpl, ForeignAltAz, 0xed2d9039u>>;
// Every TYPED_TEST below runs once for each Case. A new entity needs its foreign type, a fill()
// overload, something describe() accepts and an entry in Cases. The test bodies reach the fixture
// through this-> because the base class depends on the type parameter.
TYPED_TEST_SUITE(DataEntity, Cases);

TYPED_TEST(DataEntity, roundTripsThroughItsWireBytesWithItsTypeHash)
{
    using Impl = typename TypeParam::Impl;
    // The cast brings both sides to the same unsigned type. Hashes such as 0xcce569b9 do not fit
    // in a signed 32-bit integer.
    EXPECT_EQ(static_cast<std::uint32_t>(Impl::typeHash()), TypeParam::hash);

    const Impl source = this->filled(1);
    zmq::message_t frame;
    // The frame and string overloads of toByteArray() must produce identical bytes, and the size
    // must be that of the bare message, so nothing is put before or after it.
    ASSERT_TRUE(source.toByteArray(frame));
    const std::string bytes = this->wire(source);
    EXPECT_EQ(frame.to_string(), bytes);
    EXPECT_EQ(frame.size(), static_cast<typename Impl::KavuType*>(source)->ByteSizeLong());

    Impl fromFrame;
    ASSERT_TRUE(fromFrame.fromByteArray(frame.data(), frame.size()));
    Impl fromText;
    ASSERT_TRUE(fromText.fromByteArray(bytes));
    EXPECT_EQ(describe(fromFrame), describe(source));
    EXPECT_EQ(this->wire(fromText), bytes);

    Impl refused;
    EXPECT_FALSE(refused.fromByteArray(std::string())) << "every type has a required field";
    // A field takes at least two bytes on the wire, a tag and a value, so dropping one byte always
    // leaves the last field cut short. Parsing must then fail, even if the required fields came
    // earlier.
    EXPECT_FALSE(refused.fromByteArray(bytes.substr(0, bytes.size() - 1)));
}

TYPED_TEST(DataEntity, copiesFromAnotherImplementation)
{
    using Impl = typename TypeParam::Impl;
    // The copy is checked twice: its bytes against an entity filled through its own setters with
    // the same seed, and its description against the foreign source it was read from.
    typename TypeParam::Foreign foreign;
    fill(foreign, 2);
    Impl copied;
    copied.copy(foreign);
    EXPECT_EQ(this->wire(copied), this->wire(this->filled(2)));
    EXPECT_EQ(describe(copied), describe(foreign));
}

TYPED_TEST(DataEntity, clonesAndAssignsIndependently)
{
    using Impl = typename TypeParam::Impl;
    Impl source = this->filled(3);
    const std::string before = this->wire(source);

    auto clone = source.clone();
    Impl assigned;
    assigned = source;
    // Refilling the source after both copies were made exposes sharing: any message, list or
    // nested object still held in common would turn up in the clone or the assigned entity as
    // values of seed 4.
    fill(source, 4);
    // clone() returns the interface type. The cast to a reference throws if the clone is not the
    // binding's own entity, which also fails the test.
    EXPECT_EQ(this->wire(dynamic_cast<const Impl&>(*clone)), before);
    EXPECT_EQ(this->wire(assigned), before);

    // An assignment that cleared its target before reading would wipe the entity here. As the
    // source has been filled twice by now, the comparison with an entity filled once also shows
    // that list setters replace the elements rather than append.
    source = source;
    EXPECT_EQ(this->wire(source), this->wire(this->filled(4))) << "a self-copy changes nothing";

    // These entities have no key: cloneKey() gives a default entity, keyEquals() is false even for
    // an object against itself, and keyHash() is 0.
    auto key = source.cloneKey();
    EXPECT_EQ(describe(*key), describe(Impl()));
    EXPECT_FALSE(source.keyEquals(source));
    EXPECT_FALSE(source.hasKey());
    EXPECT_EQ(source.keyHash(), 0);
}

TYPED_TEST(DataEntity, viewsWithoutOwningAndCoOwnsWhenShared)
{
    using Impl = typename TypeParam::Impl;
    using Message = typename Impl::KavuType;
    const Impl source = this->filled(5);
    const std::string bytes = this->wire(source);

    Message owned;
    {
        // A raw pointer is borrowed and must outlive the entity. The inner block ends the view
        // before the message is read again, so a destructor that freed this stack object would be
        // caught.
        Impl view(&owned);
        fill(view, 5);
        EXPECT_EQ(static_cast<Message*>(view), &owned);
    }
    EXPECT_EQ(owned.SerializeAsString(), bytes) << "written through the view, not freed by it";

    auto shared = std::make_shared<Message>(owned);
    // The weak pointer adds no ownership of its own. Once shared has been moved from, the entity's
    // reference is the only thing that can keep the message alive.
    std::weak_ptr<Message> watch = shared;
    Impl coOwner(std::move(shared));
    EXPECT_FALSE(watch.expired()) << "the entity keeps the message it was given";
    EXPECT_EQ(this->wire(coOwner), bytes);
}

// The special fields.

TEST(PresetArgsEntity, nestedDataIsOneLiveViewThatOutlivesItsParent)
{
    // Held by pointer so that the parent can be destroyed before the end of the test while the
    // nested view is still in use.
    auto args = std::make_unique<kavu::PresetArgsStructImpl>();
    auto nested = args->getPreset_data();
    ASSERT_TRUE(nested);
    EXPECT_EQ(args->getPreset_data(), nested) << "the same object on every call";
    // The nested message is already present after the getter calls, though nothing has been
    // written to it yet.
    EXPECT_TRUE(static_cast<gen::PresetArgsStruct*>(*args)->has_preset_data());
    EXPECT_EQ(nested->getRa(), 0.0);
    EXPECT_EQ(args->getCommand(), FEASIBILITY);

    nested->setObject_name("M31");
    // Only the object name has been set so far, so required fields may still be missing. The
    // partial forms of parsing and serializing skip that check.
    gen::PresetArgsStruct parsed;
    parsed.ParsePartialFromString(
        static_cast<gen::PresetArgsStruct*>(*args)->SerializePartialAsString());
    EXPECT_EQ(parsed.preset_data().object_name(), "M31")
        << "a change through the view is the parent's";

    // Required fields have to be set from here on, since toByteArray() and fromByteArray() are
    // expected to succeed.
    fill(*args, 6);
    std::string bytes;
    ASSERT_TRUE(args->toByteArray(bytes));
    ASSERT_TRUE(args->fromByteArray(bytes));
    EXPECT_EQ(args->getPreset_data(), nested) << "parsing keeps the nested view";
    // Taken through the nested view after parsing and before the parent goes, so the later
    // comparison reads the same message with the parent entity destroyed.
    const std::string expected = describe(*nested);
    args.reset();
    EXPECT_EQ(describe(*nested), expected) << "the nested view co-owns its parent's message";
}

TEST(PresetArgsEntity, cloneHasItsOwnNestedData)
{
    kavu::PresetArgsStructImpl args;
    fill(args, 7);
    auto clone = args.clone();
    EXPECT_NE(clone->getPreset_data(), args.getPreset_data());
    // Writes only to the clone. Seed 7 gave the original an Ra of 2.5 + 7 = 9.5, which must still
    // be there.
    clone->getPreset_data()->setRa(99);
    EXPECT_EQ(args.getPreset_data()->getRa(), 9.5);
}

TEST(PresetDataEntity, guideStarsAreCopiedInAndOut)
{
    kavu::PresetDataStructImpl data;
    auto star = std::make_shared<kavu::GuideStarStructImpl>();
    fill(*star, 1);
    data.setGuide_stars({star});
    // fill() set the band to "V". Changing the caller's star afterwards tells a stored copy from a
    // stored pointer, and the change to got[0] below does the same for the getter.
    star->setBand("R");
    auto got = data.getGuide_stars();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->getBand(), "V") << "the setter stored a copy";
    got[0]->setBand("B");
    EXPECT_EQ(data.getGuide_stars()[0]->getBand(), "V") << "the getter returned a copy";

    // An empty list is valid and removes the stars stored before, whereas a null element is
    // refused with an exception.
    data.setGuide_stars({});
    EXPECT_TRUE(data.getGuide_stars().empty());
    EXPECT_THROW(data.setGuide_stars({nullptr}), std::invalid_argument);
}

TEST(LgsPositionsEntity, flagsAreStoredFromTheViewsOffsetAndViewedWithoutCopy)
{
    // The array is on the stack, so the shared pointer needs a deleter that does nothing, and the
    // array has to outlive window. The view starts at index 2 and has three elements: true, false,
    // true. A setter that ignored the offset would store the first three instead: false, false,
    // true.
    const bool storage[] = {false, false, true, false, true, true, true};
    shared_vector<const bool> window(
        std::shared_ptr<const bool>(storage, vexa::nimbe::util::list::NoopDeleter<const bool*>()),
        2, 3, 5);
    kavu::LgsPositionsStructImpl positions;
    EXPECT_EQ(positions.getApply_new_position().size(), 0u);
    positions.setApply_new_position(window);
    auto view = positions.getApply_new_position();
    EXPECT_EQ(view.toVector(), (std::vector<bool>{true, false, true}));
    // Equal addresses show that the getter points into the message's own field. Such a view
    // depends on that storage, so code that changes the field should fetch a new one.
    EXPECT_EQ(view.data(),
              static_cast<gen::LgsPositionsStruct*>(positions)->apply_new_position().data());

    shared_vector<const bool> kept = shared_vector<const bool>::copyOf({true});
    positions.swapApply_new_position(kept);
    EXPECT_EQ(kept.toVector(), std::vector<bool>{true}) << "swap leaves its argument unchanged";
    EXPECT_EQ(positions.getApply_new_position().toVector(), std::vector<bool>{true});
}

TEST(EnumerationSetters, refuseValuesOutsideTheirEnumeration)
{
    kavu::PresetArgsStructImpl args;
    // FORCE is set first because it differs from the default. After the refused value it must
    // still be there, neither overwritten nor reset.
    args.setCommand(FORCE);
    EXPECT_THROW(args.setCommand(static_cast<PresetCommandEnum>(7)), std::invalid_argument);
    EXPECT_EQ(args.getCommand(), FORCE);
    kavu::OffsetSkyArgsStructImpl sky;
    EXPECT_THROW(sky.setField_stabilization(static_cast<OffsetFieldStabilitizationEnum>(2)),
                 std::invalid_argument);
    kavu::LgsPositionsStructImpl positions;
    EXPECT_THROW(positions.setPreset_with_lpc(static_cast<LgsPresetWithLpcEnum>(9)),
                 std::invalid_argument);
    // The refused value must not leave the field marked as present, so the check has to come
    // before anything is written to the message.
    EXPECT_FALSE(static_cast<gen::LgsPositionsStruct*>(positions)->has_preset_with_lpc());
}

} // namespace

// Exceptions, typed metadata, metadata classes and configuration attributes.
#include <cmath>
#include <limits>
#include <ostream>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <error/DorskExceptions.hpp>
#include <meta/DorskDataPoint.hpp>
#include <meta/DorskTirelDataPointInfo.hpp>
#include <meta/MdTirel.hpp>

using namespace vexa::config;
using namespace vexa::config::classes::meta;
using boost::property_tree::ptree;

namespace {

// ---- exceptions --------------------------------------------------------------------------------

void RaiseUndefined() { DORSK_THROW(vexa::tirel::DorskTirelDpUndefinedException, "dorsk.tirel:/a/b"); }

// The throw happens in RaiseUndefined and the catch names a base type, so the checks show that the
// record holds the raising function and the thrown class, not the test body or the type caught.
TEST(Exceptions, RaiseRecordsPlaceClassAndOneEntryStack)
{
    try {
        RaiseUndefined();
        // FAIL returns from the test without throwing, so a raise that did nothing is reported
        // here and doesn't reach the handler.
        FAIL();
    } catch (const vexa::tirel::DorskTirelException& e) {
        EXPECT_STREQ(e.what(), "The data point dorsk.tirel:/a/b with this name does not exist.");
        EXPECT_EQ(e.getDorskFileName(), "test_metadata.cpp");
        EXPECT_EQ(e.getDorskMethodName(), "RaiseUndefined");
        EXPECT_EQ(e.getDorskClassName(), "vexa::tirel::DorskTirelDpUndefinedException");
        // This is an ASSERT because front() on an empty container is undefined; the test must stop
        // before the next line if the stack is empty.
        ASSERT_EQ(e.getDorskExceptionStack().size(), 1u);
        EXPECT_EQ(e.getDorskExceptionStack().front(), "vexa::tirel::DorskTirelDpUndefinedException");
    }
}

TEST(Exceptions, MessagesOfTheClassTree)
{
    EXPECT_STREQ(vexa::tirel::DorskTirelStorageError("x").what(), "DorskTirelStorageError:Storage exception occurred: x");
    EXPECT_STREQ(vexa::tirel::DorskTirelWriteDisabledException().what(), "");
    EXPECT_STREQ(vexa::tirel::DorskTirelDpQualityException("u").what(), "The data point u quality is not OK.");
    EXPECT_STREQ(vexa::error::icd::DorskSerializableException().what(), "::vexa::error::icd::DorskSerializableException");
    vexa::tirel::DorskTirelDpQualityWithValueException<double> q("u", std::make_shared<double>(2.5));
    try {
        throw q;
    } catch (const vexa::tirel::DorskTirelDpQualityException& e) {
        EXPECT_STREQ(e.what(), "The data point u quality is not OK.");
        // Catching by reference keeps the dynamic type, so the value stays reachable through the
        // base handler. The reference form of dynamic_cast throws std::bad_cast on a mismatch
        // instead of giving null.
        EXPECT_EQ(*dynamic_cast<const decltype(q)&>(e).GetValue(), 2.5);
    }
    // Handlers are tried in order, so the DorskBaseException one must stay first: if the class
    // also derived from that base, the FAIL there would report it. With the order swapped, the
    // configuration handler would take the exception and hide this.
    bool caught_as_config = false;
    try {
        throw DorskConfigAllowedValuesException("v");
    } catch (const vexa::error::DorskBaseException&) {
        FAIL() << "configuration exceptions are not online-database exceptions";
    } catch (const DorskConfigException&) {
        caught_as_config = true;
    }
    EXPECT_TRUE(caught_as_config);
}

// ---- validation --------------------------------------------------------------------------------

struct DoubleCase
{
    // Becomes the test's name suffix through the generator at the end of the table, so labels must
    // be unique and contain only letters, digits and underscores.
    const char* label;
    bool checked;
    // An empty list leaves the value unrestricted, as the accepted rows without a list show.
    std::vector<double> allowed;
    double value;
    const char* refusal; // nullptr: accepted
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DoubleCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const DoubleCase& c, std::ostream* os)
{
    *os << c.label << " (" << c.value << (c.refusal ? ", refused)" : ", accepted)");
}

class DoubleValidation : public ::testing::TestWithParam<DoubleCase>
{
};

TEST_P(DoubleValidation, Table)
{
    const auto& c = GetParam();
    MdBase<double> md;
    // The limits 0 and 10 are set for each row, checked or not. A row such as 1e9 with checked
    // false therefore shows that limits have no effect until checking is switched on.
    md.set_min_limit(0.0);
    md.set_max_limit(10.0);
    md.setChecked(c.checked);
    for (double v : c.allowed) {
        md.add_allowed_value(v);
    }
    // The return keeps accepted rows away from the handler below, which needs a non-null text to
    // compare.
    if (!c.refusal) {
        EXPECT_NO_THROW(md.validate(c.value));
        return;
    }
    try {
        // Range and allowed-value refusals are both caught as DorskConfigDataLimitsException, so
        // only the message tells which rule refused the value.
        md.validate(c.value);
        FAIL() << "accepted";
    } catch (const DorskConfigDataLimitsException& e) {
        EXPECT_STREQ(e.what(), c.refusal);
        EXPECT_EQ(e.getDorskFileName(), "mdBase");
    }
}

const char* const kRange = "The value is outside the allowed range";
const char* const kAllowed = "The value is not one of the allowed values";
// NaN compares false with any number, so a test of the form "below min or at least max" would let
// it through. An ordered set's find would also treat it as equivalent to an element it meets. The
// NaN rows pin a refusal in both cases.
const double kNan = std::nan("");

// The range is half open: 0.0 passes, while 10.0 and -0.001 are refused. The allowed list applies
// even when checked is false, and -0.0 matches 0.0 because the two compare equal. Being listed
// does not exempt a value from the limits: 20.0 is in its list but is still refused by the range 0
// to 10.
INSTANTIATE_TEST_SUITE_P(
    Rules, DoubleValidation,
    ::testing::Values(DoubleCase{"unchecked_far", false, {}, 1e9, nullptr},
                      DoubleCase{"unchecked_nan", false, {}, kNan, nullptr},
                      DoubleCase{"min_inclusive", true, {}, 0.0, nullptr},
                      DoubleCase{"inside", true, {}, 9.999, nullptr},
                      DoubleCase{"max_exclusive", true, {}, 10.0, kRange},
                      DoubleCase{"below", true, {}, -0.001, kRange},
                      DoubleCase{"nan_with_limits", true, {}, kNan, kRange},
                      DoubleCase{"allowed_hit", false, {1.0, 2.5}, 2.5, nullptr},
                      DoubleCase{"allowed_negative_zero", false, {0.0}, -0.0, nullptr},
                      DoubleCase{"allowed_miss", false, {1.0, 2.5}, 2.0, kAllowed},
                      DoubleCase{"allowed_nan", false, {1.0, 2.5}, kNan, kAllowed},
                      DoubleCase{"allowed_before_limits", true, {20.0}, 20.0, kRange}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST(Validation, TextAllowedValuesThenSize)
{
    MdBase<std::string> md;
    md.setMaxSize(3);
    EXPECT_NO_THROW(md.validate("abc"));
    EXPECT_THROW(md.validate("abcd"), DorskConfigLimitOutOfBoundsException);
    // From here "abcd" breaks two rules: it is not in the list, and its four characters exceed the
    // size of three. The exception type caught below shows that the list is consulted before the
    // size.
    md.add_allowed_value("ab");
    try {
        md.validate("abcd");
        FAIL();
    } catch (const DorskConfigAllowedValuesException& e) {
        EXPECT_EQ(e.GetLineNumber(), 431u);
    }
}

TEST(Validation, VectorsCheckOnlyTheirSize)
{
    MdTirelArray<double> md;
    md.setMaxSize(2);
    // With checking on, a maximum of 0.0 would refuse 1e9 if elements were compared with it. The
    // two-element vector passes, and only a third element exceeds the size of 2.
    md.set_max_limit({0.0});
    md.setChecked(true);
    EXPECT_NO_THROW(md.validate({1e9, -1e9}));
    try {
        md.validate({1, 2, 3});
        FAIL();
    } catch (const DorskConfigLimitOutOfBoundsException& e) {
        EXPECT_STREQ(e.what(), "The vector is longer than the maximum size");
    }
}

// ---- property-tree form ------------------------------------------------------------------------

TEST(PropertyTree, CheckedDoubleRoundTrips)
{
    MdBase<double> md;
    md.set_default_value(3.0);
    md.add_allowed_value(1.0);
    md.add_allowed_value(3.0);
    md.set_min_limit(-1.0);
    md.set_max_limit(5.0);
    md.setChecked(true);
    ptree tree = md.get_property_tree();
    EXPECT_EQ(tree.get<std::string>("checked"), "true");
    // Entries are numbered from value0 in the set's ascending order, so 1.0 is value0 and 3.0 is
    // value1.
    EXPECT_EQ(tree.get<double>("allowedValues.value1"), 3.0);
    MdBase<double> back;
    back.from_ptree(tree);
    EXPECT_EQ(back.get_default_value(), 3.0);
    EXPECT_EQ(back.get_allowed_values(), (std::set<double>{1.0, 3.0}));
    EXPECT_EQ(back.get_min_limit(), -1.0);
    EXPECT_EQ(back.get_max_limit(), 5.0);
    EXPECT_TRUE(back.isChecked());
}

TEST(PropertyTree, UncheckedLimitsAreNeitherWrittenNorRestored)
{
    MdBase<double> md;
    md.set_max_limit(5.0);
    ptree tree = md.get_property_tree();
    EXPECT_FALSE(tree.get_child_optional("maxLimit"));
    // The flag is left out rather than written as "false", so reading the tree back leaves a fresh
    // object at its defaults: unchecked, with the largest double as maximum.
    EXPECT_FALSE(tree.get_child_optional("checked"));
    MdBase<double> back;
    back.from_ptree(tree);
    EXPECT_FALSE(back.isChecked());
    EXPECT_EQ(back.get_max_limit(), std::numeric_limits<double>::max());
}

TEST(PropertyTree, GivenLimitsPutThemselvesInForceUnlessCheckedIsFalse)
{
    ptree tree;
    tree.put("maxLimit", "5");
    MdBase<double> md;
    md.from_ptree(tree);
    EXPECT_TRUE(md.isChecked());
    tree.put("checked", "false");
    // A fresh object is needed because the first one is already checked. The same limit is read
    // again, and the explicit "false" now overrides the switching on that a limit alone causes.
    MdBase<double> explicit_off;
    explicit_off.from_ptree(tree);
    EXPECT_FALSE(explicit_off.isChecked());
}

TEST(PropertyTree, AllowedValuesStopAtTheFirstGapAndBadDataFails)
{
    ptree tree;
    tree.put("allowedValues.value0", "1");
    tree.put("allowedValues.value1", "2");
    // Reading counts value0, value1 and then looks for value2, which is absent, so value3 is never
    // reached and 4 is not in the result.
    tree.put("allowedValues.value3", "4");
    MdBase<double> md;
    md.from_ptree(tree);
    EXPECT_EQ(md.get_allowed_values(), (std::set<double>{1.0, 2.0}));
    EXPECT_EQ(md.get_default_value(), 0.0);
    ptree bad;
    bad.put("defaultValue", "7");
    bad.put("maxLimit", "abc");
    MdBase<double> partial;
    EXPECT_THROW(partial.from_ptree(bad), boost::property_tree::ptree_bad_data);
    // The default is read before the malformed limit throws, and it stays set. A failed from_ptree
    // can thus leave an object partly filled, so a caller that catches the exception must not
    // treat it as unchanged.
    EXPECT_EQ(partial.get_default_value(), 7.0);
}

// ---- metadata classes --------------------------------------------------------------------------

TEST(MetadataClasses, NamesTypesAndCopies)
{
    // Both calls pass the same type text, "vector_double"; the metadata class name makes the
    // difference between a matrix type and a vector type.
    auto matrix = DorskDataPointMetadataFactory::getNewMetadataInstance("m", "MdTirelMatrix", "vector_double");
    auto array = DorskDataPointMetadataFactory::getNewMetadataInstance("a", "MdTirelArray", "vector_double");
    EXPECT_EQ(matrix->getClassName(), "MdTirelMatrix");
    EXPECT_EQ(matrix->getType(), vexa::common::MATRIX2D_DOUBLE);
    EXPECT_EQ(array->getType(), vexa::common::VECTOR_DOUBLE);

    MdTirel<double> md;
    md.set_default_value(3.0);
    md.add_allowed_value(1.0);
    md.add_allowed_value(3.0);
    md.setChecked(true);
    auto copy = vexa::tirel::MdTirelUtil::CreateMetaData<double>(md);
    auto typed = std::dynamic_pointer_cast<MdTirel<double>>(copy);
    // Stops the test if the copy lost its concrete type, since the lines below dereference the
    // pointer.
    ASSERT_TRUE(typed);
    EXPECT_NE(typed.get(), &md);
    EXPECT_EQ(typed->getClassName(), "MdTirel");
    EXPECT_EQ(typed->get_allowed_values(), md.get_allowed_values());
    typed->set_units("rad");
    // The units were set on the copy yet are read from the source: the two are distinct objects
    // that share this attribute, so changing it on one changes it on the other.
    EXPECT_EQ(md.get_units(), "rad");
    // Reading a formula that was never set throws instead of returning a default.
    EXPECT_THROW(md.get_formula(), DorskPathNotFound);
    md.set_formula("");
    EXPECT_EQ(md.get_formula(), "");
}

// ---- attributes --------------------------------------------------------------------------------

TEST(Attributes, BoolTextForms)
{
    // Surrounding blanks are ignored, and only "1" and lower-case "true" count as true. Other
    // text, such as "yes", "TRUE" or "2", reads as false without an error.
    for (auto [text, value] : std::vector<std::pair<const char*, bool>>{
             {"1", true}, {" true", true}, {"false ", false}, {"0", false}, {"yes", false}, {"TRUE", false}, {"2", false}}) {
        EXPECT_EQ(DorskDataPoint<bool>::ReadBool(text), value) << text;
    }
    DorskConfigurationBase set;
    set.setValue("flag", true);
    EXPECT_EQ(set.getValueInternal("flag", std::string()), "true");
    // An unknown key does not throw; with default-constructed boolean metadata it yields false.
    EXPECT_EQ(set.getValue("missing", MdTirelBoolean()), false);
}

TEST(Attributes, SetValueCreatesAndKeepsTheAttributesConstraints)
{
    auto md = std::make_shared<MdBase<std::string>>();
    md->add_allowed_value("a");
    md->add_allowed_value("b");
    DorskConfigurationBase set;
    // Called for its effect: it ties the metadata to "mode" before the first write, so that the
    // writes below are validated against the list.
    set.getDataPointBase("mode", md);
    set.setValue<std::string>("mode", "a");
    EXPECT_THROW(set.setValue<std::string>("mode", "c"), DorskConfigAllowedValuesException);
    // The refused write of "c" left the earlier value in place.
    EXPECT_EQ(set.getValueInternal("mode", std::string()), "a");
    set.setValue<std::string>("mode", "b");
    // The attribute still has its own metadata after a successful write.
    EXPECT_THROW(set.setValue<std::string>("mode", "c"), DorskConfigAllowedValuesException);

    DorskDataPoint<std::string> text(nullptr);
    // With no value set there is nothing to exceed the limit of 0 characters; once "x" is stored,
    // its length of 1 does.
    EXPECT_NO_THROW(text.toPtree(0));
    text.setValue("x");
    EXPECT_THROW(text.toPtree(0), StringRepresentationTooLong);
}

TEST(Attributes, InformationRecordDefaults)
{
    vexa::config::classes::DorskTirelDataPointInfo info;
    EXPECT_EQ(info.get_metaDataInstanceName(), "");
    EXPECT_EQ(info.get_serverAlias(), "");
    EXPECT_FALSE(info.get_isSubscriptionNotificationOnly());
    // Set to the opposite of the default, so that the check on the second record passes only if
    // the flag really travelled through the tree.
    info.set_isSubscriptionNotificationOnly(true);
    vexa::config::classes::DorskTirelDataPointInfo back;
    back.FromTree(info.ToTree());
    EXPECT_TRUE(back.get_isSubscriptionNotificationOnly());
}

} // namespace

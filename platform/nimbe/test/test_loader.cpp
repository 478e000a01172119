/*
 * Checks how binding factories and middleware libraries are found by name, and that each failure
 * arrives as a NimbeException. The successful case needs the fixture library with the exported
 * Echo factory to be where the loader can find it.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "nimbe/DorskFactory.hpp"
#include "nimbe/Nimbe.hpp"
#include "nimbe/NimbeException.hpp"

namespace {

using vexa::nimbe::NimbeException;

TEST(BindingLoader, findsAndCallsAnExportedFactory)
{
    using Factory = void* (*)(int);
    auto factory = reinterpret_cast<Factory>(
        vexa::nimbe::findBindingFactory("loadertest", "Client", "loadertest_Echo"));
    // The fixture allocates the string with new and hands it over as void*, so the test must cast
    // it back and free it.
    std::unique_ptr<std::string> made(static_cast<std::string*>(factory(42)));
    EXPECT_EQ(*made, "echo 42");
}

TEST(BindingLoader, errorsNameWhatIsMissing)
{
    try {
        vexa::nimbe::findBindingFactory("nosuchlib", "Client", "nosuchlib_Foo");
        // Reached if nothing was thrown; FAIL() records the failure and returns from the test, so
        // the catch below does not hide it.
        FAIL() << "no exception";
    } catch (const NimbeException& e) {
        EXPECT_NE(std::string(e.what()).find("libnimbe-kavu-nosuchlib.so"), std::string::npos)
            << e.what();
    }
    try {
        vexa::nimbe::findBindingFactory("loadertest", "Publisher", "loadertest_Echo");
        FAIL() << "no exception";
    } catch (const NimbeException& e) {
        EXPECT_NE(std::string(e.what()).find("generated_kavu_Publisher_loadertest_Echo"),
                  std::string::npos)
            << e.what();
    }
}

TEST(NimbeLoader, unknownOrUnsafeNamesAreRefused)
{
    try {
        vexa::nimbe::loadNimbe("nosuchmiddleware", {});
        FAIL() << "no exception";
    } catch (const NimbeException& e) {
        EXPECT_NE(std::string(e.what()).find("libnimbe-nosuchmiddleware.so"), std::string::npos);
    }
    // A name holding a path and an empty name must both end in the same exception type as an
    // unknown library.
    EXPECT_THROW(vexa::nimbe::loadNimbe("../kavu", {}), NimbeException);
    EXPECT_THROW(vexa::nimbe::loadNimbe("", {}), NimbeException);
}

TEST(DorskFactory, mapsSchemesToMiddlewareNames)
{
    using vexa::nimbe::DorskFactory;
    // Both spellings reduce to the text before the dot, with or without "://".
    EXPECT_EQ(DorskFactory::nameOfScheme("kavu.rr"), "kavu");
    EXPECT_EQ(DorskFactory::nameOfScheme("kavu.ps://"), "kavu");
    EXPECT_THROW(DorskFactory::getInstance().getNimbe(vexa::nimbe::Uri("other.rr://h:1/x")),
                 NimbeException);
}

} // namespace

// The text of a caught failure: what() of a standard exception, the given text for anything
// else, from a standard and from a Boost exception pointer alike.
#include <gtest/gtest.h>

#include <boost/exception_ptr.hpp>

#include <exception>
#include <stdexcept>
#include <string>

#include "nimbe/util/Describe.hpp"

namespace
{

using vexa::nimbe::util::describe;

TEST(Describe, GivesTheTextOfAStandardExceptionAndTheGivenTextForAnythingElse)
{
    const auto standard = std::make_exception_ptr(std::runtime_error("disk full"));
    const auto other = std::make_exception_ptr(42);
    EXPECT_EQ(describe(standard), "disk full");
    EXPECT_EQ(describe(other), "unknown exception");
    EXPECT_EQ(describe(other, "Unknown"), "Unknown");

    const boost::exception_ptr boostStandard =
        boost::copy_exception(std::logic_error("no such state"));
    struct NoStandardOne
    {
    };
    const boost::exception_ptr boostOther = boost::copy_exception(NoStandardOne{});
    EXPECT_EQ(describe(boostStandard), "no such state");
    EXPECT_EQ(describe(boostOther, "Unknown"), "Unknown");
}

} // namespace

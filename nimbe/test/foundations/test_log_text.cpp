// How a log line quotes an outside text: whole up to the limit, else cut with its size said.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "nimbe/util/LogText.hpp"

namespace
{

using vexa::nimbe::util::logText;

struct QuoteCase
{
    const char* name;
    std::string text;
    std::size_t limit;
    std::string quoted;
};

TEST(LogText, quotesAShortTextWholeAndALongOneCutWithItsSize)
{
    const std::string e = "\xc3\xa9"; // one character of two bytes
    const std::vector<QuoteCase> cases = {
        {"empty", "", 4, ""},
        {"at the limit", "abcd", 4, "abcd"},
        {"one byte more", "abcde", 4, "abcd... (5 bytes)"},
        {"a character across the cut is left out", "abc" + e + "x", 4, "abc... (6 bytes)"},
        {"a character that ends at the cut stays", "ab" + e + "x", 4, "ab" + e + "... (5 bytes)"},
        {"the default limit", std::string(262144, 'Q'), vexa::nimbe::util::LOG_TEXT_LIMIT,
         std::string(200, 'Q') + "... (262144 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream out;
        out << "level: " << logText(c.text, c.limit);
        EXPECT_EQ(out.str(), "level: " + c.quoted);
        EXPECT_EQ(logText(c.text, c.limit).str(), c.quoted);
    }
}

} // namespace

// Table-driven checks of a wire schema, shared by the tests of the pointing-kernel and the
// simulator-control schemas: a message built through the generated code encodes to the given
// bytes and parses back from them; given bytes parse, or are refused, as a whole.
#ifndef SKOPA_INTERFACE_TEST_WIRECASES_HPP
#define SKOPA_INTERFACE_TEST_WIRECASES_HPP

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "WireBytes.hpp"

namespace skopa::interfacetest
{

using MessageMaker = std::function<std::unique_ptr<google::protobuf::Message>()>;

struct GoldenCase
{
    std::string name;
    MessageMaker build; // the message, filled
    std::string hex;    // its bytes
};

inline void PrintTo(const GoldenCase& c, std::ostream* out)
{
    *out << c.name;
}

class GoldenEncoding : public ::testing::TestWithParam<GoldenCase>
{
};

TEST_P(GoldenEncoding, isByteForByteAndParsesBack)
{
    const auto message = GetParam().build();
    const std::string expected = wireBytes(GetParam().hex);
    ASSERT_TRUE(message->IsInitialized()) << message->InitializationErrorString();
    EXPECT_EQ(message->SerializeAsString(), expected);

    std::unique_ptr<google::protobuf::Message> parsed(message->New());
    ASSERT_TRUE(parsed->ParseFromString(expected));
    EXPECT_EQ(parsed->SerializeAsString(), expected);
}

struct ParseCase
{
    std::string name;
    MessageMaker empty; // an empty message of the type to parse
    std::string hex;
    bool parses;
};

inline void PrintTo(const ParseCase& c, std::ostream* out)
{
    *out << c.name << " [" << c.hex << "]";
}

class WholeMessageParse : public ::testing::TestWithParam<ParseCase>
{
};

TEST_P(WholeMessageParse, acceptsOnlyMessagesWithEveryRequiredField)
{
    const auto message = GetParam().empty();
    EXPECT_EQ(message->ParseFromString(wireBytes(GetParam().hex)), GetParam().parses);
}

/// A maker of the message that \p build returns by value.
template <typename Build> MessageMaker maker(Build build)
{
    return [build] {
        auto message = std::make_unique<std::invoke_result_t<Build>>(build());
        return std::unique_ptr<google::protobuf::Message>(std::move(message));
    };
}

/// A maker of an empty message of type M.
template <typename M> MessageMaker emptyMessage()
{
    return [] { return std::make_unique<M>(); };
}

} // namespace skopa::interfacetest

#endif // SKOPA_INTERFACE_TEST_WIRECASES_HPP

/*
 * Checks network::uri against literal texts through its public accessors, without opening any
 * connection. A table-driven suite compares the parsed components with expected strings, and the
 * plain tests cover refused texts, numeric ports and copying. Refusal can come at two points: the
 * constructor throws for text that is no URI, while port_number() throws for a URI that parsed but
 * names no port.
 */
#include <network/uri.hpp>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace
{

// An absent component is expected as "", so hasAuthority is what tells a URI without "//" from one
// whose parts are merely empty.
struct UriCase
{
    const char* label;
    const char* text;
    const char* scheme;
    const char* host;
    const char* port;
    const char* path;
    bool hasAuthority;
};

// The case's name is the test's name; its print is the URI text, never the struct's bytes.
void PrintTo(const UriCase& c, std::ostream* os)
{
    *os << c.text;
}

class UriParse : public ::testing::TestWithParam<UriCase>
{
};

TEST_P(UriParse, components)
{
    const auto& c = GetParam();
    network::uri u(c.text);
    EXPECT_EQ(u.scheme(), c.scheme);
    EXPECT_EQ(u.host(), c.host);
    EXPECT_EQ(u.port(), c.port);
    EXPECT_EQ(u.path(), c.path);
    EXPECT_EQ(u.has_authority(), c.hasAuthority);
    // The text must come back unchanged, because the components are offsets into it.
    EXPECT_EQ(u.string(), c.text);
}

// The labels become test name suffixes, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, UriParse,
    ::testing::Values(UriCase{"AnyAddressServer", "kavu.rr://0.0.0.0:12081/", "kavu.rr", "0.0.0.0",
                              "12081", "/", true},
                      UriCase{"LoopbackService", "kavu.rr://127.0.0.1:12081/skopa/Commands",
                              "kavu.rr", "127.0.0.1", "12081", "/skopa/Commands", true},
                      UriCase{"WildcardPublisher", "kavu.ps://*:12781/SKOPA_BRASK_TRG_OBS_ALTAZ",
                              "kavu.ps", "*", "12781", "/SKOPA_BRASK_TRG_OBS_ALTAZ", true},
                      UriCase{"DataPointWithoutAuthority",
                              "dorsk.tirel:/vexa/skopanimbe/ctr/status", "dorsk.tirel", "", "",
                              "/vexa/skopanimbe/ctr/status", false},
                      UriCase{"ConfigurationWithHostOnly", "dorsk.config://remote/tirel/datapoints",
                              "dorsk.config", "remote", "", "/tirel/datapoints", true}),
    [](const ::testing::TestParamInfo<UriCase>& p) { return std::string(p.param.label); });

TEST(UriErrors, invalidTextThrowsSyntaxError)
{
    for (const char* bad : {"kavu.rr://host:port/", "::", "a b://x", "http://[::1/"}) {
        EXPECT_THROW(network::uri{bad}, network::uri_syntax_error) << bad;
    }
}

TEST(UriErrors, portNumber)
{
    // "h/" has no port and "h:/" an empty one; the constructor accepts both, and the conversion to
    // a number refuses them.
    EXPECT_EQ(network::uri("kavu.rr://h:12081/").port_number(), 12081);
    EXPECT_THROW(network::uri("kavu.rr://h/").port_number(), network::uri_syntax_error);
    EXPECT_THROW(network::uri("kavu.rr://h:/").port_number(), network::uri_syntax_error);
}

TEST(UriErrors, aPortAboveSixteenBitsIsNoUri)
{
    // Taken modulo 65536 it would be another port: 99999 would bind 34463.
    for (const char* bad : {"kavu.rr://127.0.0.1:99999/", "kavu.rr://127.0.0.1:65536/",
                            "kavu.ps://*:4294967297/topic", "kavu.rr://h:000000065536/"}) {
        // The message is checked, not just the exception type, so that a refusal for another
        // syntax error does not pass. 4294967297 is 2^32 + 1 and would wrap to 1 in 32 bits.
        try {
            network::uri u(bad);
            ADD_FAILURE() << bad << " was taken, port " << u.port();
        } catch (const network::uri_syntax_error& e) {
            EXPECT_NE(std::string(e.what()).find("is above 65535"), std::string::npos) << e.what();
        }
    }
    // The value counts, not the number of digits: "0065535" is 65535, and 0 is in range.
    for (const char* good :
         {"kavu.rr://127.0.0.1:65535/", "kavu.rr://h:0/", "kavu.rr://h:0065535/"}) {
        EXPECT_NO_THROW(network::uri{good}) << good;
    }
    EXPECT_EQ(network::uri("kavu.rr://h:0065535/").port_number(), 65535);
}

TEST(UriValue, copiesKeepTheirComponents)
{
    // The original is destroyed before the copy is read, so components that still pointed into its
    // text would dangle.
    network::uri copy;
    {
        network::uri original("kavu.ps://*:1/topic");
        copy = original;
    }
    EXPECT_EQ(copy.path(), "/topic");
    EXPECT_EQ(copy.host(), "*");
    EXPECT_EQ(copy, network::uri("kavu.ps://*:1/topic"));
}

} // namespace

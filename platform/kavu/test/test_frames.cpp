/*
 * Pins the byte-level rules for messages and the reading of endpoint addresses. The hash of a
 * topic's path becomes the first four bytes of frame 0, and the header messages are serialized and
 * parsed back. A table of addresses is run through one parameterized test, and wildcard hosts are
 * checked for binding and for connecting. The last test queues whole messages on in-process
 * sockets, then brackets the reads of each message between a begin and an end.
 */
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestEntity.hpp"
#include "kavu.pb.h"
#include "kavu/KavuUtil.hpp"
#include "kavu/ReadAhead.hpp"
#include "nimbe/KavuNimbe.hpp"
#include "nimbe/NimbeException.hpp"

namespace
{

using namespace vexa::nimbe;

TEST(TopicHash, isFnv1aOverThePathAndPinned)
{
    // Values every process must agree on: changing them breaks every peer on the wire.
    EXPECT_EQ(util::topicNameHash(""), 2166136261u);
    // The hash of the empty path is the FNV-1a start value itself; "a" gives (2166136261 xor 0x61)
    // * 16777619 modulo 2^32.
    EXPECT_EQ(util::topicNameHash("a"), 0xe40c292cu);
    EXPECT_EQ(util::topicNameHash("/skopa/Commands"), util::topicNameHash("/skopa/Commands"));
    // The leading slash is hashed too, so a path given without it yields another topic id.
    EXPECT_NE(util::topicNameHash("/skopa/Commands"), util::topicNameHash("skopa/Commands"));
    EXPECT_EQ(util::topicNameHash("/skopa/Commands"), 0xdf99b8e1u);
    EXPECT_EQ(util::topicNameHash("/SKOPA_BRASK_TRG_OBS_ALTAZ"), 0xd234165au);
}

TEST(Frame0, isTopicThenVersionBigEndian)
{
    const std::string f0 = util::createFrame0(0x01020304u);
    // Four bytes of topic id, then four of version.
    ASSERT_EQ(f0.size(), 8u);
    EXPECT_EQ(f0.substr(0, 4), std::string("\x01\x02\x03\x04", 4));
    EXPECT_EQ(util::getFrame0TopicId(f0), 0x01020304u);
    EXPECT_EQ(util::getFrame0Version(f0), KavuNimbe::KAVU_VERSION);
    // The topic id appears in decimal here: 0x01020304 is 16909060.
    EXPECT_EQ(util::getSubscriberId(f0), "topic=16909060/v1");
}

TEST(KavuHeader, emptyHeaderIsZeroBytesAndBareReplyHeaderIsNoFullMessage)
{
    kavu::rr::KavuHeader empty;
    // Unset optional fields take no bytes, so a zero-length frame is a valid header and must
    // parse.
    EXPECT_EQ(empty.SerializeAsString().size(), 0u);
    kavu::rr::KavuHeader parsed;
    ASSERT_TRUE(parsed.ParseFromString(""));
    EXPECT_FALSE(parsed.has_sampleseq());

    kavu::rr::ReplyHeader reply;
    // Parsing fails when a required field is missing, so an empty frame can't pass for a reply
    // header.
    EXPECT_FALSE(reply.ParseFromString("")) << "code is required";
    reply.set_code(kavu::rr::INVALID_ARGUMENT);
    reply.set_exceptionmessage("bad");
    kavu::rr::ReplyHeader back;
    ASSERT_TRUE(back.ParseFromString(reply.SerializeAsString()));
    EXPECT_EQ(back.code(), kavu::rr::INVALID_ARGUMENT);
}

// One row of the table: the address, the two flags handed to checkUri, and whether it must return
// or throw NimbeException.
struct UriCase
{
    const char* uri;
    bool rr;
    bool ps;
    bool accepted;
};

// GoogleTest finds this by argument-dependent lookup and prints a failing row readably instead of
// as raw bytes.
void PrintTo(const UriCase& c, std::ostream* os)
{
    *os << c.uri << (c.rr ? " rr" : "") << (c.ps ? " ps" : "")
        << (c.accepted ? " accepted" : " refused");
}

class CheckUri : public ::testing::TestWithParam<UriCase>
{
};

TEST_P(CheckUri, acceptsOnlyUsableEndpoints)
{
    const auto& c = GetParam();
    if (c.accepted) {
        EXPECT_NO_THROW(util::checkUri(Uri(c.uri), c.rr, c.ps));
    } else {
        EXPECT_THROW(util::checkUri(Uri(c.uri), c.rr, c.ps), NimbeException);
    }
}

// Scheme and flags are judged together: the same kavu.ps address passes with ps alone and is
// refused with rr alone. The other refusals come from a missing port, an empty path and a foreign
// scheme.
INSTANTIATE_TEST_SUITE_P(
    Profiles, CheckUri,
    ::testing::Values(UriCase{"kavu.rr://127.0.0.1:12081/skopa/Commands", true, false, true},
                      UriCase{"kavu.ps://*:12781/SKOPA_BRASK_TRG_OBS_ALTAZ", true, true, true},
                      UriCase{"kavu.ps://127.0.0.1:12781/T", false, true, true},
                      UriCase{"kavu.ps://127.0.0.1:12781/T", true, false, false},
                      UriCase{"kavu.rr://127.0.0.1:12781/T", false, true, false},
                      UriCase{"kavu.rr://127.0.0.1/T", true, false, false},
                      UriCase{"kavu.rr://127.0.0.1:1/", true, false, false},
                      UriCase{"http://127.0.0.1:1/T", true, true, false}));

TEST(UriHelper, wildcardHostsConnectToThisMachine)
{
    // A wildcard is something to bind to, not a destination, so connecting replaces it with
    // loopback while binding keeps it.
    EXPECT_EQ(KavuUriHelper::connectAddress(Uri("kavu.ps://*:12781/T")), "tcp://127.0.0.1:12781");
    EXPECT_EQ(KavuUriHelper::bindAddress(Uri("kavu.ps://*:12781/T")), "tcp://*:12781");
    EXPECT_TRUE(KavuUriHelper::isPubSubUri(Uri("kavu.ps://*:1/T")));
    EXPECT_FALSE(KavuUriHelper::isPubSubUri(Uri("kavu.rr://h:1/T")));
}

// The poller receives a message's first frame for the handler it calls; the handler reads the
// message as if nothing had been taken from it, and a message it leaves is dropped whole.
TEST(ReadAhead, theKeptFrameIsTheFirstReadFrameOfItsSocketAndAnUntakenMessageIsDropped)
{
    zmq::context_t context(1);
    zmq::socket_t in(context, zmq::socket_type::pair);
    zmq::socket_t out(context, zmq::socket_type::pair);
    in.bind("inproc://readahead");
    out.connect("inproc://readahead");
    // A pair socket talks to one peer only, so the second reader needs a sender of its own.
    zmq::socket_t otherIn(context, zmq::socket_type::pair);
    zmq::socket_t otherOut(context, zmq::socket_type::pair);
    otherIn.bind("inproc://readahead-other");
    otherOut.connect("inproc://readahead-other");
    kavutest::sendAll(out, {"a0", "a1", "a2"});
    kavutest::sendAll(out, {"b0", "b1"});
    kavutest::sendAll(out, {"c0"});
    kavutest::sendAll(otherOut, {"x0"});

    ASSERT_TRUE(util::readahead::begin(in));
    EXPECT_EQ(util::readFrame(otherIn), "x0") << "another socket's read is its own";
    EXPECT_EQ(util::readFrame(in), "a0");
    // The kept frame a0 has to carry its "more" state along, or the reader would stop before a1.
    EXPECT_TRUE(util::getSocketHasRcvMore(in));
    EXPECT_EQ(util::readFrame(in), "a1");
    EXPECT_EQ(util::readFrame(in), "a2");
    EXPECT_FALSE(util::getSocketHasRcvMore(in));
    util::readahead::end(in);

    ASSERT_TRUE(util::readahead::begin(in));
    util::readahead::end(in); // the handler read nothing: b0 and b1 go

    ASSERT_TRUE(util::readahead::begin(in));
    // Were b1 left behind, it would be read here as the start of a message.
    EXPECT_EQ(util::readFrame(in), "c0");
    util::readahead::end(in);

    EXPECT_FALSE(util::readahead::begin(in)) << "nothing left";
    EXPECT_THROW(util::readFrame(in), zmq::error_t) << "no frame is kept any more";
}

} // namespace

// The arithmetic of requests' deadlines and its wire form, without sockets: what a client
// writes, what it knows of its server's clock, and what a server decides from what it read.
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ServerDeadline.hpp"
#include "kavu.pb.h"
#include "kavu/ServerClock.hpp"
#include "nimbe/rr/Deadline.hpp"

namespace
{

using namespace vexa::nimbe;
using namespace std::chrono_literals;
using vexa::nimbe::kavu::rr::KavuHeader;

constexpr std::int64_t SECOND = 1000000;

TEST(DeadlineWire, theFieldsWrittenAsARequestLeavesAreItsHeadersLastAndReadAsSuch)
{
    KavuHeader header;
    header.set_sampleseq(7);
    header.set_trace("span");
    std::string bytes = header.SerializeAsString();
    rr::wire::appendLeaving(bytes, 5 * SECOND);
    KavuHeader parsed;
    ASSERT_TRUE(parsed.ParseFromString(bytes));
    EXPECT_EQ(parsed.sampleseq(), 7);
    EXPECT_EQ(parsed.remaining(), 5 * SECOND);
    EXPECT_EQ(parsed.connectedfor(), -1);

    // Written anew in place, as often as the request is offered to the network.
    for (const std::int64_t left : {std::int64_t(4 * SECOND), std::int64_t(0)}) {
        ASSERT_TRUE(rr::wire::writeLeaving(bytes.data(), bytes.size(), 1234, left));
        ASSERT_TRUE(parsed.ParseFromString(bytes));
        EXPECT_EQ(parsed.remaining(), left);
        EXPECT_EQ(parsed.connectedfor(), 1234);
        EXPECT_EQ(parsed.trace(), "span");
    }
    // A header that does not end with them is left as it is.
    std::string plain = header.SerializeAsString();
    const std::string before = plain;
    EXPECT_FALSE(rr::wire::writeLeaving(plain.data(), plain.size(), 1, 2));
    EXPECT_EQ(plain, before);
    EXPECT_FALSE(rr::wire::writeLeaving(nullptr, 0, 1, 2));
}

TEST(DeadlineWire, anAppendedFieldOverridesTheSameFieldBeforeIt)
{
    KavuHeader header;
    header.set_sampleseq(1);
    header.set_serverclock(5);
    std::string bytes = header.SerializeAsString();
    rr::wire::appendField(bytes, rr::wire::SERVER_CLOCK, 9);
    rr::wire::appendField(bytes, rr::wire::SERVER_DEADLINE, static_cast<std::uint64_t>(-3));
    KavuHeader parsed;
    ASSERT_TRUE(parsed.ParseFromString(bytes));
    EXPECT_EQ(parsed.serverclock(), 9u);
    EXPECT_EQ(parsed.serverdeadline(), -3);
    EXPECT_EQ(parsed.sampleseq(), 1);
}

TEST(Deadline, aDueTimeBeyondWhatTheClockCountsIsNone)
{
    const auto now = rr::DeadlineClock::now();
    const auto due = rr::dueAfter(now, 4000);
    ASSERT_TRUE(due);
    EXPECT_EQ(rr::microsBetween(now, *due), 4 * SECOND);
    EXPECT_FALSE(rr::dueAfter(now, -1));
    // Centuries fit; what the clock's nanoseconds cannot count does not.
    EXPECT_TRUE(rr::dueAfter(now, 10000000000LL * 1000 / 1000));
    EXPECT_FALSE(rr::dueAfter(now, std::numeric_limits<std::int64_t>::max() / 1000));
    EXPECT_EQ(rr::microsBetween(*due, now), 0);
}

TEST(Deadline, theRateAllowanceIsAHundredMillionthsRoundedUp)
{
    EXPECT_EQ(rr::rateAllowance(0), 0);
    EXPECT_EQ(rr::rateAllowance(-5), 0);
    EXPECT_EQ(rr::rateAllowance(1), 1);
    EXPECT_EQ(rr::rateAllowance(10000), 1);
    EXPECT_EQ(rr::rateAllowance(10001), 2);
    EXPECT_EQ(rr::rateAllowance(600 * SECOND), 60000);
    EXPECT_EQ(rr::rateAllowance(std::numeric_limits<std::int64_t>::max()),
              std::numeric_limits<std::int64_t>::max() / 1000000 * 100 + 78);
}

struct DecisionCase
{
    const char* name;
    rr::RequestTimes times;
    std::optional<std::int64_t> deadline;
};

// The server stops at the earliest deadline that its caller's end bounds; only without any it
// counts the time left from its read.
TEST(Deadline, theServerTakesTheEarliestBoundOnItsOwnClockAndTheTimeLeftOnlyWithoutOne)
{
    const std::int64_t read = 1000 * SECOND;
    const std::vector<DecisionCase> cases = {
        {"no time", {read, std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
        {"time left only", {read, 2 * SECOND, std::nullopt, std::nullopt}, read + 2 * SECOND},
        {"less than none", {read, -5, std::nullopt, std::nullopt}, read},
        {"by the connection", {read, 2 * SECOND, std::nullopt, read - 1}, read - 1},
        {"on its clock", {read, 2 * SECOND, read + SECOND, std::nullopt}, read + SECOND},
        {"the earlier of both", {read, 2 * SECOND, read + 5, read + 9}, read + 5},
        {"only on its clock", {read, std::nullopt, read - SECOND, std::nullopt}, read - SECOND},
        {"time left beyond the clock",
         {read, std::numeric_limits<std::int64_t>::max(), std::nullopt, std::nullopt},
         std::numeric_limits<std::int64_t>::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rr::serverDeadline(c.times), c.deadline);
    }
}

TEST(Deadline, byTheConnectionItIsTheAcceptPlusTheCallersSpanLessItsAllowance)
{
    EXPECT_EQ(rr::connectionDeadline(100, 3 * SECOND, 2 * SECOND), 100 + 5 * SECOND - 500);
    EXPECT_EQ(rr::connectionDeadline(100, 0, 0), 100);
    EXPECT_FALSE(rr::connectionDeadline(100, -1, SECOND)) << "no handshake known";
    EXPECT_FALSE(rr::connectionDeadline(100, SECOND, -1));
    EXPECT_FALSE(rr::connectionDeadline(100, rr::MAX_REFERENCE_MICROS, 1)) << "too old a span";
    EXPECT_TRUE(rr::connectionDeadline(100, rr::MAX_REFERENCE_MICROS - 1, 1));
    EXPECT_FALSE(rr::connectionDeadline(100, 1, std::numeric_limits<std::int64_t>::max()));
}

TEST(Deadline, aDeadlineHasPassedFromItsInstantOn)
{
    EXPECT_FALSE(rr::deadlinePassedBy(10, 9));
    EXPECT_EQ(rr::deadlinePassedBy(10, 10), 0);
    EXPECT_EQ(rr::deadlinePassedBy(10, 25), 15);
    EXPECT_EQ(rr::deadlinePassedBy(std::numeric_limits<std::int64_t>::min(), 5),
              std::numeric_limits<std::int64_t>::max());
}

// The client's side: its server's stamps, read in the order they came, as a server 1000 s
// behind the client would give them.
TEST(ServerClockEstimate, keepsTheReplyThatTravelledFastestAgedAndTakesANewServersAtOnce)
{
    constexpr std::int64_t apart = 1000 * SECOND; // the client's clock minus the server's
    rr::ServerClockEstimate estimate;
    EXPECT_FALSE(estimate.deadlineFor(5 * SECOND)) << "no reply read yet";

    // Read 300 us after it was sent.
    estimate.note(7, 10 * SECOND, 10 * SECOND + apart + 300);
    auto onServer = estimate.deadlineFor(15 * SECOND + apart);
    ASSERT_TRUE(onServer);
    EXPECT_EQ(onServer->clock, 7u);
    // Due 5 s after the reply: at most that on the server's clock, less the allowance.
    EXPECT_EQ(onServer->deadline, 15 * SECOND - 300 - rr::rateAllowance(5 * SECOND - 300));

    // A slower reply later leaves the faster one.
    estimate.note(7, 11 * SECOND, 11 * SECOND + apart + 50000);
    onServer = estimate.deadlineFor(15 * SECOND + apart);
    EXPECT_EQ(onServer->deadline, 15 * SECOND - 300 - rr::rateAllowance(5 * SECOND - 300));
    // A faster one takes its place.
    estimate.note(7, 12 * SECOND, 12 * SECOND + apart + 100);
    onServer = estimate.deadlineFor(15 * SECOND + apart);
    EXPECT_EQ(onServer->deadline, 15 * SECOND - 100 - rr::rateAllowance(3 * SECOND - 100));

    // Nothing is known past the reference's age.
    const std::int64_t read = 12 * SECOND + apart + 100;
    EXPECT_TRUE(estimate.deadlineFor(read + rr::MAX_REFERENCE_MICROS));
    EXPECT_FALSE(estimate.deadlineFor(read + rr::MAX_REFERENCE_MICROS + 1));
    // A slower reply a while later is taken all the same, so that one is always at hand.
    const std::int64_t later = 12 * SECOND + rr::MAX_REFERENCE_MICROS / 10 + SECOND;
    estimate.note(7, later, later + apart + 40000);
    onServer = estimate.deadlineFor(later + apart + SECOND);
    ASSERT_TRUE(onServer);
    EXPECT_EQ(onServer->deadline, later + SECOND - 40000 - rr::rateAllowance(SECOND - 40000));

    // Another server's clock (it started again) replaces what was known at once.
    estimate.note(8, 3 * SECOND, later + apart + 2 * SECOND);
    onServer = estimate.deadlineFor(later + apart + 4 * SECOND);
    ASSERT_TRUE(onServer);
    EXPECT_EQ(onServer->clock, 8u);
    EXPECT_EQ(onServer->deadline, 5 * SECOND - rr::rateAllowance(2 * SECOND));
}

KavuHeader requestHeader(std::optional<std::int64_t> remaining,
                         std::optional<std::int64_t> connectedFor,
                         std::optional<std::pair<std::uint64_t, std::int64_t>> onServer = {})
{
    KavuHeader header;
    header.set_sampleseq(3);
    if (remaining) {
        header.set_remaining(*remaining);
    }
    if (connectedFor) {
        header.set_connectedfor(*connectedFor);
    }
    if (onServer) {
        header.set_serverclock(onServer->first);
        header.set_serverdeadline(onServer->second);
    }
    return header;
}

// The server's side: what it appends to a request's header as it reads it, and when it no
// longer hands it to a service.
TEST(ServerClock, decidesFromTheAcceptOfTheRequestsOwnConnectionAndFromItsOwnClockOnly)
{
    const rr::detail::ServerClock clock(42);
    const std::int64_t read = 500 * SECOND;
    const std::int64_t accepted = read - 10 * SECOND;
    struct Case
    {
        const char* name;
        KavuHeader header;
        // The accept of its connection, when the server can tell it.
        std::optional<std::int64_t> acceptedAt;
        std::optional<std::int64_t> deadline;
    };
    const std::vector<Case> cases = {
        {"no time", requestHeader(std::nullopt, 4 * SECOND), accepted, std::nullopt},
        {"its connection's accept", requestHeader(SECOND, 4 * SECOND), accepted,
         accepted + 5 * SECOND - rr::rateAllowance(5 * SECOND)},
        {"no accept known for its connection", requestHeader(SECOND, 4 * SECOND), std::nullopt,
         read + SECOND},
        {"no handshake told", requestHeader(SECOND, std::nullopt), accepted, read + SECOND},
        {"on its own clock, earlier", requestHeader(SECOND, std::nullopt, {{42, read - 7}}),
         accepted, read - 7},
        {"on another clock", requestHeader(SECOND, std::nullopt, {{43, read - 7}}), accepted,
         read + SECOND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KavuHeader header = c.header;
        std::string frame = header.SerializeAsString();
        const std::string before = frame;
        EXPECT_EQ(clock.decide(frame, header, read, c.acceptedAt), c.deadline);
        KavuHeader parsed;
        ASSERT_TRUE(parsed.ParseFromString(frame));
        ASSERT_EQ(frame.compare(0, before.size(), before), 0) << "appended to what came";
        EXPECT_EQ(clock.deadlineOf(parsed), c.deadline);
        EXPECT_EQ(clock.deadlineOf(header), c.deadline);
        if (c.deadline) {
            EXPECT_FALSE(clock.passedBy(parsed, *c.deadline - 1));
            EXPECT_EQ(clock.passedBy(parsed, *c.deadline + 3), 3);
            EXPECT_FALSE(rr::server::pastItsTime(c.deadline, *c.deadline - 1));
            EXPECT_EQ(rr::server::pastItsTime(c.deadline, *c.deadline + 3), 3);
        } else {
            EXPECT_EQ(frame, before);
            EXPECT_FALSE(clock.passedBy(parsed, std::numeric_limits<std::int64_t>::max()));
            EXPECT_FALSE(
                rr::server::pastItsTime(c.deadline, std::numeric_limits<std::int64_t>::max()));
        }
    }
}

// An accept counts from the start of the last read of the monitor that found it not yet told
// (the accept came after), not from when it was read; before any read, from the reference's
// making.
TEST(AcceptReference, anAcceptCountsFromTheLastReadOfTheMonitorBeforeIt)
{
    const std::int64_t made = rr::detail::ServerClock::now();
    rr::detail::AcceptReference reference;
    EXPECT_GE(reference.latest(), made);
    EXPECT_LE(reference.latest(), rr::detail::ServerClock::now());

    reference.drained(300 * SECOND);
    EXPECT_EQ(reference.latest(), 300 * SECOND);
    reference.drained(400 * SECOND);
    EXPECT_EQ(reference.latest(), 400 * SECOND);

    // The monitor is read again within the reference's age, however idle the server.
    constexpr std::int64_t AGE = rr::detail::AcceptReference::ACCEPT_REFERENCE_MICROS;
    EXPECT_EQ(reference.untilRead(400 * SECOND), std::chrono::milliseconds(AGE / 1000));
    EXPECT_EQ(reference.untilRead(400 * SECOND + AGE - 1), std::chrono::milliseconds(1));
    EXPECT_EQ(reference.untilRead(400 * SECOND + AGE), std::chrono::milliseconds(0));
    EXPECT_EQ(reference.untilRead(500 * SECOND), std::chrono::milliseconds(0));
}

TEST(ServerClock, aReplysHeaderIsTheRequestsWithTheStampOfTheClockAfterItWhenItsTimeCounts)
{
    rr::detail::ServerClock clock(42);
    KavuHeader header = requestHeader(SECOND, 5);
    std::string request = header.SerializeAsString();
    clock.decide(request, header, rr::detail::ServerClock::now(), std::nullopt);
    ASSERT_TRUE(clock.decidedIn(request));
    const auto before = rr::detail::ServerClock::now();
    const zmq::message_t reply = clock.replyHeader(request);
    const auto after = rr::detail::ServerClock::now();
    const std::string bytes = reply.to_string();
    EXPECT_EQ(bytes.compare(0, request.size(), request), 0);
    KavuHeader parsed;
    ASSERT_TRUE(parsed.ParseFromString(bytes));
    EXPECT_EQ(parsed.sampleseq(), 3);
    EXPECT_EQ(parsed.serverclock(), 42u);
    EXPECT_GE(parsed.servertime(), before);
    EXPECT_LE(parsed.servertime(), after);

    // A request whose time this server does not count gets its header back as it came.
    for (const KavuHeader& other :
         {requestHeader(std::nullopt, std::nullopt), requestHeader(std::nullopt, 5)}) {
        const std::string frame = other.SerializeAsString();
        EXPECT_FALSE(clock.decidedIn(frame));
        EXPECT_EQ(clock.replyHeader(frame).to_string(), frame);
    }
    rr::detail::ServerClock another(43);
    EXPECT_FALSE(another.decidedIn(request)) << "decided by another server";
    EXPECT_EQ(another.replyHeader(request).to_string(), request);
    EXPECT_NE(rr::detail::ServerClock().id(), rr::detail::ServerClock().id())
        << "each server draws a clock number of its own";
}

} // namespace

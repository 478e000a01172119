// The server's admission rule and its ledger, without sockets: what becomes of a request in each
// situation, and what the ledger keeps of its connections as they are served, shut down and go.
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log4cplus/logger.h>

#include "ServerConnection.hpp"
#include "ServerLedger.hpp"
#include "ServerSettings.hpp"
#include "kavu/ServerClock.hpp"
#include "kavu/ServerInputLog.hpp"

namespace {

using namespace vexa::nimbe::rr;
using namespace vexa::nimbe::rr::server;
using vexa::nimbe::kavu::rr::NO_SUCH_INSTANCE;
using vexa::nimbe::kavu::rr::OUT_OF_RESOURCES;
using Verdict = Admission::Verdict;

// A budget of 1600 bytes: three quarters are 1200, a sixteenth 100, a sixty-fourth 25.
Rules rules()
{
    // The bounds are small and far enough apart that a case can cross one without touching
    // another: a window of 2 is reached well before the limit of 4 requests, and 1000 bytes of one
    // connection's requests are still below the 1200 at which the server is pressed.
    Rules r;
    r.requestLimit = 4;
    r.requestBytes = 1000;
    r.serverBytes = 1600;
    r.window = 2;
    r.smallReply = 10;
    r.repliesWaiting = 50;
    r.uri = "kavu.rr://host:1";
    return r;
}

// A fresh request of 10 bytes of a confirmed connection that holds nothing, for a service that
// is there, on a server that holds 100 bytes; its replies counted at 5 bytes.
Situation quiet()
{
    // Only the fields the cases count with are set here; the rest keep the defaults of Situation.
    // The cases rely on those defaults, since each of them flips only what differs, such as
    // present, confirmed or fresh. A changed default would therefore change the meaning of most
    // rows of the table.
    Situation s;
    s.topicId = 7;
    s.bytes = 10;
    s.replyEstimate = 5;
    s.serverHeld = 100;
    return s;
}

// One row of the table: a situation and what admit must say of it. The fields after the verdict
// are compared for one verdict each, the code and text for a refusal and beyond for a request
// handed, so a row of another verdict can leave them at their defaults.
struct Case
{
    // This becomes the name of the generated test, so it must be unique in the table and made of
    // letters, digits and underscores, as GoogleTest demands of parameter names.
    const char* name;
    Situation situation;
    Verdict verdict;
    // For a refusal: its code and how its text begins.
    vexa::nimbe::kavu::rr::CompletionCode code = vexa::nimbe::kavu::rr::COMPLETED;
    // Compared as a prefix, so a row can leave out the part of the message that it is not about.
    // An empty text matches whatever the refusal says.
    const char* text = "";
    // For a request handed: whether beyond the room for its reply.
    bool beyond = false;
};

// Changes \p s by \p change.
template <typename Change> Situation with(Situation s, Change change)
{
    // The situation came in by value, so the change touches a copy and the base shared by all the
    // rows stays as it was.
    change(s);
    return s;
}

std::vector<Case> cases()
{
    // Many rows come in pairs that differ in one field, and the pair shows which field decides.
    // When a rule changes, look at both rows of the pair, since one of them often guards the order
    // in which the rules are asked.
    const Situation base = quiet();
    return {
        {"aQuietRequestIsHanded", base, Verdict::Hand},
        {"aRequestOfAConnectionThatWentIsDropped",
         with(base, [](Situation& s) { s.present = false; }), Verdict::Drop},
        {"aWaitingRequestOfAConnectionThatWentIsDropped",
         with(base, [](Situation& s) {
             // A connection that went is dropped whether its request is fresh or has waited, so
             // being gone has to be decided without regard to the turn.
             s.present = false;
             s.fresh = false;
         }),
         Verdict::Drop},
        {"aRequestForNoServiceIsAnsweredAtOnce",
         with(base, [](Situation& s) { s.serviceKnown = false; }), Verdict::Refuse,
         NO_SUCH_INSTANCE, "No service registered for topic id 7 on kavu.rr://host:1"},
        {"aRequestForNoServiceIsHeldWhileTheGraceForRegistrationsLasts",
         with(base,
              [](Situation& s) {
                  // The same unknown service as in the row before, but with the grace open: the
                  // request waits where it was refused with NO_SUCH_INSTANCE, because the service
                  // may still be registered.
                  s.serviceKnown = false;
                  s.graceOpen = true;
              }),
         Verdict::Wait},
        {"aRequestForNoServiceBeyondItsConnectionsRequestsIsRefusedInTheGraceAsAny",
         with(base,
              [](Situation& s) {
                  // The grace does not lift the connection's bounds. With 4 requests held at a
                  // limit of 4, the new one is refused as busy even though its service might still
                  // come, so requests for unknown services cannot pile up without end.
                  s.serviceKnown = false;
                  s.graceOpen = true;
                  s.requests = 4;
                  s.requestBytes = 40;
              }),
         Verdict::Refuse, OUT_OF_RESOURCES, "Server busy: 4 requests and 40 bytes"},
        {"aHeldRequestPastItsTimeIsDropped",
         with(base,
              [](Situation& s) {
                  // Lateness comes before the grace: with the grace still open the request would
                  // otherwise go on being held, although its time has run out.
                  s.fresh = false;
                  s.serviceKnown = false;
                  s.graceOpen = true;
                  s.late = 1;
              }),
         Verdict::Drop},
        {"aHeldRequestIsAnsweredOnceTheGraceIsOver",
         with(base,
              [](Situation& s) {
                  // With graceOpen left unset, a request that was held is now refused as a fresh
                  // one would be, so holding it only puts the answer off.
                  s.fresh = false;
                  s.serviceKnown = false;
              }),
         Verdict::Refuse, NO_SUCH_INSTANCE, "No service registered for topic id 7"},
        {"aRequestBeyondItsConnectionsRequestsIsRefused",
         with(base,
              [](Situation& s) {
                  s.requests = 4;
                  s.requestBytes = 40;
              }),
         Verdict::Refuse, OUT_OF_RESOURCES, "Server busy: 4 requests and 40 bytes"},
        {"aRequestBeyondItsConnectionsBytesOfRequestsIsRefused",
         with(base,
              [](Situation& s) {
                  // One request is far below the limit of 4, so the bytes alone decide here: the
                  // 1000 held already fill the bound of 1000, and the 10 of the new request do not
                  // fit.
                  s.requests = 1;
                  s.requestBytes = 1000;
              }),
         Verdict::Refuse, OUT_OF_RESOURCES, "Server busy: 1 requests and 1000 bytes"},
        {"repliesWaitingDoNotCountAgainstTheConnectionsBytesOfRequests",
         with(base, [](Situation& s) { s.queuedBytes = 900; }), Verdict::Hand},
        {"belowThreeQuartersOfTheBudgetOneThatHoldsMuchIsHanded",
         with(base,
              [](Situation& s) {
                  // The connection's 300 bytes are well over a sixteenth of the budget, yet the
                  // server's 1000 are below 1200, so its share is not held against it. With one
                  // request in service of a window of 2 there is room for another.
                  s.requests = 1;
                  s.requestBytes = 300;
                  s.inService = 1;
                  s.serverHeld = 1000;
              }),
         Verdict::Hand},
        {"pressedOneThatHoldsASixteenthIsRefused",
         with(base,
              [](Situation& s) {
                  // The 95 bytes held are below the sixteenth of 100 by themselves; with the 10
                  // bytes of the new request they come to 105. The server's 1300 are past 1200 but
                  // within 1600, so this is the pressed stage and not the one beyond the budget.
                  s.requests = 1;
                  s.requestBytes = 95;
                  s.inService = 1;
                  s.serverHeld = 1300;
              }),
         Verdict::Refuse, OUT_OF_RESOURCES,
         "Server busy: the server holds 1300 bytes (bound 1600), 95 of them"},
        {"pressedOneThatHoldsLittleIsHandedItsWindow",
         with(base,
              [](Situation& s) {
                  // As pressed as the row before, but 20 bytes held and 10 new make 30, below 100.
                  // The connection keeps its full window of 2, so a second request goes into
                  // service beside the first.
                  s.requests = 1;
                  s.requestBytes = 20;
                  s.inService = 1;
                  s.serverHeld = 1300;
              }),
         Verdict::Hand},
        {"pressedOneThatHoldsMuchInRepliesIsSlowedToOneInService",
         with(base,
              [](Situation& s) {
                  // The 200 bytes of replies are over the sixteenth of 100. The request was
                  // already admitted, so it is not refused but waits: while the server is pressed
                  // such a connection gets one request in service where the window would allow 2.
                  s.fresh = false;
                  s.queuedBytes = 200;
                  s.inService = 1;
                  s.serverHeld = 1300;
              }),
         Verdict::Wait},
        {"pressedOneThatHoldsMuchInRepliesAndNoneInServiceIsHandedOne",
         with(base,
              [](Situation& s) {
                  // Differs from the row before in having nothing in service. One request is still
                  // handed, so a slowed connection goes on making progress.
                  s.fresh = false;
                  s.queuedBytes = 200;
                  s.serverHeld = 1300;
              }),
         Verdict::Hand},
        {"pressedRepliesThatItsTcpTakesDoNotGetItRefused",
         with(base,
              [](Situation& s) {
                  // The same 200 bytes of replies, now moving. This request is fresh and could
                  // still be refused, but replies that the TCP is taking are not counted as a
                  // burden, so it is handed.
                  s.queuedBytes = 200;
                  s.takesReplies = true;
                  s.serverHeld = 1300;
              }),
         Verdict::Hand},
        {"beyondTheBudgetOneThatHoldsASixtyFourthIsRefused",
         with(base,
              [](Situation& s) {
                  // Beyond the budget of 1600 the share allowed falls from a sixteenth to a
                  // sixty-fourth, 25 bytes. The 20 held and 10 new make 30 and are refused, though
                  // the same 30 bytes were handed at 1300.
                  s.requests = 1;
                  s.requestBytes = 20;
                  s.inService = 1;
                  s.serverHeld = 1700;
              }),
         Verdict::Refuse, OUT_OF_RESOURCES, "Server busy: the server holds 1700 bytes"},
        {"beyondTheBudgetOneThatHoldsLessIsAdmittedAndWaits",
         with(base,
              [](Situation& s) {
                  // Here 5 held and 10 new make 15, below 25, so the request is not refused. It
                  // still has to wait, because the server's 1700 bytes are beyond 1600 and the
                  // connection already has a request in service to wait for.
                  s.requests = 1;
                  s.requestBytes = 5;
                  s.inService = 1;
                  s.serverHeld = 1700;
              }),
         Verdict::Wait},
        {"beyondTheBudgetOneThatHoldsNothingIsHandedASmallCall",
         with(base, [](Situation& s) { s.serverHeld = 5000; }), Verdict::Hand},
        {"beyondTheBudgetOneThatHoldsNothingWaitsWithALargeCall",
         with(base,
              [](Situation& s) {
                  // The reply is counted at 500 bytes, where a small one is 10 at most. The
                  // request is not fresh, so it is the budget that makes it wait and not the rule
                  // that sends fresh calls of large replies to their turn.
                  s.fresh = false;
                  s.serverHeld = 5000;
                  s.replyEstimate = 500;
              }),
         Verdict::Wait},
        {"withinTheBudgetOneThatHoldsNothingIsHandedALargeCall",
         with(base,
              [](Situation& s) {
                  // The server's 1500 bytes are within 1600, but with the reply's 500 they come to
                  // 2000. The connection holds nothing, so it is handed the call all the same and
                  // the admission is marked beyond, which the last field of the row expects.
                  s.fresh = false;
                  s.serverHeld = 1500;
                  s.replyEstimate = 500;
              }),
         Verdict::Hand, vexa::nimbe::kavu::rr::COMPLETED, "", true},
        {"withinTheBudgetOneThatHoldsNothingWaitsWhileAnotherHandedSoIsInService",
         with(base,
              [](Situation& s) {
                  // The row before with one such request already in service. It waits, so the
                  // excess over the budget is that of one large reply at a time and does not grow
                  // with the number of connections.
                  s.fresh = false;
                  s.serverHeld = 1500;
                  s.replyEstimate = 500;
                  s.serverBeyond = 1;
              }),
         Verdict::Wait},
        {"beyondTheBudgetOneThatHoldsNothingIsHandedASmallCallWhateverIsInService",
         with(base,
              [](Situation& s) {
                  // The reply is counted at 5 bytes, which is small, so the one-at-a-time rule
                  // does not apply and the admission is not marked beyond, even with 5000 bytes
                  // held.
                  s.fresh = false;
                  s.serverHeld = 5000;
                  s.serverBeyond = 1;
              }),
         Verdict::Hand},
        {"theRoomKeptForRepliesInServiceCounts",
         with(base,
              [](Situation& s) {
                  // The server holds just 100 bytes, but 1550 more are kept for replies being
                  // made, 1650 together and beyond 1600. The connection has a request in service
                  // already, so it waits.
                  s.requests = 1;
                  s.requestBytes = 5;
                  s.inService = 1;
                  s.serverHeld = 100;
                  s.serverReserved = 1550;
              }),
         Verdict::Wait},
        {"theRoomKeptForRepliesInServiceDoesNotHoldBackOneThatHoldsNothing",
         with(base,
              [](Situation& s) {
                  // The same 1550 reserved, but for a connection that holds nothing they are left
                  // out. What counts is 1500 held and 500 for the reply, 2000 in all, so it is
                  // handed as beyond. Without this exception the replies of others could keep a
                  // new connection waiting.
                  s.fresh = false;
                  s.replyEstimate = 500;
                  s.serverHeld = 1500;
                  s.serverReserved = 1550;
              }),
         Verdict::Hand, vexa::nimbe::kavu::rr::COMPLETED, "", true},
        {"aRequestPastItsTimeIsDropped",
         with(base, [](Situation& s) { s.late = 1500; }), Verdict::Drop},
        {"aWaitingRequestPastItsTimeIsDropped",
         with(base,
              [](Situation& s) {
                  // Lateness is looked at again when a request's turn comes, since its time may
                  // run out while it waits.
                  s.fresh = false;
                  s.late = 1;
              }),
         Verdict::Drop},
        {"aConnectionNotMadeSureOfWaits",
         with(base, [](Situation& s) { s.confirmed = false; }), Verdict::Wait},
        {"aConnectionWhoseRepliesPileUpUntakenWaits",
         with(base,
              [](Situation& s) {
                  // Both conditions are needed: 60 bytes are over the 50 that may wait, and the
                  // replies are stalled. An earlier row is handed with 900 bytes waiting because
                  // its replies are not.
                  s.queuedBytes = 60;
                  s.repliesStalled = true;
              }),
         Verdict::Wait},
        {"aConnectionWithItsWindowInServiceWaits",
         with(base,
              [](Situation& s) {
                  // Two requests in service fill the window of 2. The count is still below the
                  // limit of 4, so the request is admitted to wait and not refused.
                  s.requests = 2;
                  s.requestBytes = 20;
                  s.inService = 2;
              }),
         Verdict::Wait},
        {"aFreshRequestBehindWaitingOnesWaits",
         with(base,
              [](Situation& s) {
                  // There is room in the window, yet the fresh request waits: handed at once, it
                  // would overtake the earlier ones of its own connection.
                  s.requests = 1;
                  s.requestBytes = 10;
                  s.earlierWaiting = true;
              }),
         Verdict::Wait},
        {"aFreshRequestWhoseReplyIsLikelyLargeTakesItsTurn",
         with(base,
              [](Situation& s) {
                  // Nothing is short here, neither budget nor window. A call with a large reply is
                  // sent to its turn so that it does not hold up the reading of small calls from
                  // others.
                  s.replyEstimate = 500;
                  s.largeReply = true;
              }),
         Verdict::Wait},
        {"aFreshRequestOfANewConnectionIsHandedWhileTheServersRepliesAreSmall",
         with(base,
              [](Situation& s) {
                  // An estimate of 100 is over the small reply of 10, but it does not come from
                  // this connection's own replies and nothing marks the reply as large. The new
                  // connection gets the benefit of the doubt.
                  s.replyEstimate = 100;
                  s.replyKnown = false;
              }),
         Verdict::Hand},
        {"aWaitingRequestWhoseReplyIsCountedLargeIsHandedAtItsTurn",
         with(base,
              [](Situation& s) {
                  // Size matters to a fresh request; one whose turn has come is handed if it fits,
                  // and 100 held, 10 new and 500 for the reply are well within 1600.
                  s.fresh = false;
                  s.replyEstimate = 500;
              }),
         Verdict::Hand},
        {"beyondTheBudgetTheFirstRequestOfAConnectionThatHoldsNothingIsHandedAtItsTurn",
         with(base,
              [](Situation& s) {
                  // Differs from the row that waits at 5000 bytes in replyKnown alone. An estimate
                  // that the connection's own replies have not confirmed does not hold back its
                  // first call, and the admission is not marked beyond.
                  s.fresh = false;
                  s.serverHeld = 5000;
                  s.replyEstimate = 500;
                  s.replyKnown = false;
              }),
         Verdict::Hand},
        {"beyondTheBudgetTheFirstRequestOfANewConnectionWaitsWhenItsServicesRepliesAreLarge",
         with(base,
              [](Situation& s) {
                  // Here largeReply is set as well, so there is reason to expect a large reply
                  // although this connection has made none, and the first call waits as one with a
                  // known large reply does.
                  s.fresh = false;
                  s.serverHeld = 5000;
                  s.replyEstimate = 500;
                  s.replyKnown = false;
                  s.largeReply = true;
              }),
         Verdict::Wait},
        {"aWaitingRequestWhoseTurnCameIsHanded",
         with(base,
              [](Situation& s) {
                  // The flag earlierWaiting holds back fresh requests. One that is taken at its
                  // turn is itself the earliest, so the flag must not stop it, or the queue would
                  // never empty.
                  s.fresh = false;
                  s.requests = 2;
                  s.requestBytes = 20;
                  s.inService = 1;
                  s.earlierWaiting = true;
              }),
         Verdict::Hand},
    };
}

class AdmissionRule : public ::testing::TestWithParam<Case>
{
};

// Runs admit on plain values, with no ledger or connection, and compares just the fields that have
// a meaning for the verdict expected.
TEST_P(AdmissionRule, decides)
{
    const Case& c = GetParam();
    const Admission admission = admit(rules(), c.situation);
    // The verdicts are compared as integers so that a failure prints readable numbers.
    EXPECT_EQ(static_cast<int>(admission.verdict), static_cast<int>(c.verdict));
    if (c.verdict == Verdict::Refuse) {
        EXPECT_EQ(admission.code, c.code);
        // Searching backwards from position 0 can match at the start alone, which makes this a
        // test for a prefix.
        EXPECT_EQ(admission.text.rfind(c.text, 0), 0u) << admission.text;
    }
    if (c.verdict == Verdict::Drop) {
        // A dropped request gets no reply, so how late it was must come out of the admission. For
        // a connection that went this is the situation's own value, left at its default.
        EXPECT_EQ(admission.late, c.situation.late);
    }
    if (c.verdict == Verdict::Hand) {
        EXPECT_EQ(admission.beyond, c.beyond);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AdmissionRule, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             return std::string(param.param.name);
                         });

// What the ledger asks of the connections' TCP, told by the test.
struct Control : ConnectionControl
{
    // The ids of the connections whose TCP takes none of their replies. Connections not named here
    // count as taking them, so a test has to name just the stuck ones.
    std::set<std::string> takingNothing;
    // One answer for all connections, unlike the set above, which tells them apart.
    bool took = true;
    // The ids in the order they were shut down, so a test can check both who was shut and who came
    // first.
    std::vector<std::string> shut;

    bool takesNothing(ServerConnection& connection, Clock::time_point) override
    {
        return takingNothing.count(connection.id()) > 0;
    }
    bool tookReplies(ServerConnection&) override { return took; }
    // Records the call and reports success without touching the connection. The bytes queued for
    // it therefore stay counted until the test itself calls unqueued, which is how the tests
    // separate shutting down from freeing.
    bool shutDown(ServerConnection& connection, const std::string&) override
    {
        shut.push_back(connection.id());
        return true;
    }
};

class Ledgers : public ::testing::Test
{
protected:
    // With a budget of 16 MiB the derived bounds are 12 MiB for three quarters, 4 MiB for a
    // quarter and 256 KiB for a sixty-fourth. The tests' sizes are chosen around these, so a
    // change here moves what they prove.
    static Settings settings()
    {
        Settings s;
        s.serverBytes = 16 * 1024 * 1024;
        s.replyBytes = 1024 * 1024;
        s.window = 2;
        return s;
    }

    // Declared before the ledger because the ledger's constructor takes it, and members are built
    // in the order of their declaration. It also outlives the ledger for the same reason.
    detail::ServerInputLog m_log{log4cplus::Logger::getInstance("test"),
                                 detail::ServerInputLog::Bounds{}};
    Ledger m_ledger{settings(), "kavu.rr://host:1", m_log};
    Control m_control;

    void SetUp() override { m_ledger.setControl(&m_control); }

    // A request of \p bytes for topic \p topicId, of header frame \p header and deadline
    // \p deadline.
    static WaitingRequest request(std::size_t bytes, std::uint32_t topicId = 7,
                                  const std::string& header = "h",
                                  std::optional<std::int64_t> deadline = std::nullopt)
    {
        WaitingRequest request;
        request.topicId = topicId;
        request.f1 = header;
        request.bytes = bytes;
        request.deadline = deadline;
        return request;
    }

    // A request of \p bytes waits for \p connection's turn.
    static void wait(ServerConnection& connection, std::size_t bytes)
    {
        // Puts the request in the connection's own queue and nothing more. The ledger does not
        // serve the connection until the test also calls takeTurn for it.
        WaitingRequest request;
        request.topicId = 7;
        request.bytes = bytes;
        connection.wait(std::move(request));
    }

    // Serves the turns: each request handed is charged, and answered at once when \p answer;
    // a request of a connection in \p large is a large reply to make, after which the turns'
    // time is up. Returns the connections in the order served; \p served gets what takeTurns
    // said.
    std::vector<std::string> serveTurns(const std::set<std::string>& large, bool answer,
                                        bool* served = nullptr)
    {
        std::vector<std::string> order;
        // The first callback answers false each time it is asked, so what ends the turns here is a
        // lack of requests that may be handed, or their time.
        const bool any = m_ledger.takeTurns(
            [] { return false; },
            [&](const std::shared_ptr<ServerConnection>& connection, const Admission& admission) {
                // On a failure this leaves the callback before the request is taken out. The
                // assertion is allowed here because the callback returns nothing.
                ASSERT_EQ(static_cast<int>(admission.verdict), static_cast<int>(Verdict::Hand));
                (void)connection->next();
                // The request was taken out just before, so its bytes are not counted both as
                // waiting and as in service. The number of those served so far makes each header
                // differ: h0, h1 and so on.
                const auto charge = connection->charge("h" + std::to_string(order.size()), 10);
                // Twenty milliseconds are longer than the turns may take, so the request after
                // this one is left for another call.
                if (large.count(connection->id()) > 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                // Without an answer the charge stays open, and the request goes on filling its
                // connection's window for the rest of the test.
                if (answer) {
                    (void)connection->answered(charge);
                }
                order.push_back(connection->id());
            });
        if (served != nullptr) {
            *served = any;
        }
        return order;
    }
};

TEST_F(Ledgers, whatAConnectionHoldsCountsForTheServerUntilItEnds)
{
    // The total is traced through a request's whole life: 100 waiting, 100 in service, 150 once 50
    // are added to the charge, 1150 with 1000 of replies queued, and back to 0 after the answer
    // and the unqueuing.
    const auto connection = m_ledger.make("a");
    wait(*connection, 100);
    EXPECT_EQ(m_ledger.totals().bytes(), 100u);
    (void)connection->next();
    const auto charge = connection->charge("h1", 100);
    connection->addTo(charge, 50);
    EXPECT_EQ(connection->requestBytes(), 150u);
    EXPECT_EQ(m_ledger.totals().bytes(), 150u);
    EXPECT_EQ(m_ledger.totals().inService.load(), 1u);
    connection->queued(1000);
    EXPECT_EQ(m_ledger.totals().bytes(), 1150u);
    EXPECT_TRUE(connection->answered(charge).has_value());
    // The second answer to the same charge yields nothing. If it took the 150 bytes off again, the
    // totals would fall below what is held.
    EXPECT_FALSE(connection->answered(charge).has_value()) << "a charge ends once";
    connection->unqueued(1000);
    EXPECT_EQ(m_ledger.totals().bytes(), 0u);
    EXPECT_EQ(m_ledger.totals().reserved, 0u);
    EXPECT_TRUE(connection->holdsNothing());
}

TEST_F(Ledgers, theRoomKeptForOneConnectionsRepliesIsAQuarterOfTheBudgetAtMost)
{
    const auto connection = m_ledger.make("a");
    // Tells the ledger to expect large replies. If each of the three requests below kept 3 MiB
    // they would keep 9; a quarter of the 16 MiB budget is 4, and that is where the sum must stop.
    connection->replyMade(3 * 1024 * 1024);
    std::vector<Charges::Handle> charges;
    for (int i = 0; i < 3; ++i) {
        charges.push_back(connection->charge("h" + std::to_string(i), 10));
    }
    EXPECT_EQ(connection->reservedBytes(), 4u * 1024 * 1024);
    EXPECT_EQ(m_ledger.totals().reserved, 4u * 1024 * 1024);
    // The bound cut the sum short, so what each answer gives back cannot simply be 3 MiB. After
    // the last one the reserve must be exactly 0, neither a remainder nor less than was taken.
    for (const auto charge : charges) {
        (void)connection->answered(charge);
    }
    EXPECT_EQ(m_ledger.totals().reserved, 0u);
}

TEST_F(Ledgers, aConnectionThatWentLeavesNothingWaitingAndIsForgottenOnceItHoldsNothing)
{
    const auto connection = m_ledger.make("a");
    wait(*connection, 100);
    // Charged without taking the waiting request out, so 100 bytes wait and 10 are in service. The
    // departure frees the first and leaves the second, because the service still works on it.
    const auto charge = connection->charge("h", 10);
    m_ledger.depart(*connection);
    EXPECT_FALSE(connection->present());
    EXPECT_TRUE(connection->waiting().empty());
    EXPECT_EQ(m_ledger.totals().bytes(), 10u) << "its request in service stays counted";
    // The arguments after the connection are whether the request is fresh, its topic, whether a
    // service for it is there, its bytes and its deadline.
    const Situation s = m_ledger.situation(*connection, true, 7, true, 10, std::nullopt);
    EXPECT_EQ(static_cast<int>(m_ledger.admit(*connection, s).verdict),
              static_cast<int>(Verdict::Drop));
    // Gone is not enough to be forgotten: the open charge keeps the connection in the ledger, so
    // that the answer still finds the counts it has to reduce. Once answered, the next call
    // removes it.
    m_ledger.forgetGone(Clock::now());
    EXPECT_NE(m_ledger.find("a"), nullptr) << "forgotten while its service holds a request";
    (void)connection->answered(charge);
    m_ledger.forgetGone(Clock::now());
    EXPECT_EQ(m_ledger.find("a"), nullptr);
    EXPECT_EQ(m_ledger.totals().bytes(), 0u);
}

TEST_F(Ledgers, aConnectionMadeAgainUnderItsRoutingIdReplacesTheOneBefore)
{
    const auto first = m_ledger.make("named");
    wait(*first, 100);
    // Making a connection under an id in use ends the first as a departure would: its 100 waiting
    // bytes leave the total, and the id leads to the new one from now on.
    const auto second = m_ledger.make("named");
    EXPECT_FALSE(first->present());
    EXPECT_TRUE(second->present());
    EXPECT_EQ(m_ledger.find("named")->get(), second.get());
    EXPECT_EQ(m_ledger.totals().bytes(), 0u);
}

TEST_F(Ledgers, aReplyToAConnectionWithNoneWaitingIsAlwaysQueued)
{
    const auto connection = m_ledger.make("a");
    // The worst case on purpose: 64 MiB are four times the whole budget and the TCP takes nothing.
    // With no reply waiting before it the reply is still queued, so a single reply larger than the
    // bound can be delivered.
    m_control.takingNothing.insert("a");
    EXPECT_EQ(m_ledger.reply(*connection, 64 * 1024 * 1024, true, 7), ReplyVerdict::Queue);
}

TEST_F(Ledgers, repliesBeyondTheirBoundAreQueuedWhileTheTcpTakesThemElseTheConnectionIsShut)
{
    const auto connection = m_ledger.make("a");
    // The bound for replies is 1 MiB, or 1024 KiB. With 900 queued, 100 more make 1000 and fit;
    // with 1000 queued, the next 100 make 1100 and are over.
    connection->queued(900 * 1024);
    EXPECT_EQ(m_ledger.reply(*connection, 100 * 1024, true, 7), ReplyVerdict::Queue);
    connection->queued(100 * 1024);
    const auto verdict = m_ledger.reply(*connection, 100 * 1024, true, 7);
    EXPECT_EQ(verdict, ReplyVerdict::QueueOverBound) << "its TCP takes its replies";
    connection->queued(100 * 1024);
    // The bytes are counted first and the ledger is then told of the verdict. This is what puts a
    // connection over its bound under watch, so that it can be shut later without another reply to
    // trigger it.
    m_ledger.replyQueued(*connection, 100 * 1024, verdict);
    EXPECT_LT(m_ledger.watch(Clock::now()).count(), 1000) << "watched while over its bound";
    EXPECT_TRUE(m_control.shut.empty());
    // The replies over the bound were accepted because they were moving. Now that they are not,
    // the next watch shuts the connection down.
    m_control.takingNothing.insert("a");
    (void)m_ledger.watch(Clock::now());
    ASSERT_EQ(m_control.shut.size(), 1u);
    EXPECT_EQ(connection->state(), ServerConnection::State::Closing);
    EXPECT_EQ(m_ledger.reply(*connection, 10, true, 7), ReplyVerdict::Drop);
    // What ZeroMQ still holds for it no longer counts for admission.
    EXPECT_EQ(m_ledger.heldBytes(), 0u);
}

TEST_F(Ledgers, theConnectionsShutDownAreForgottenOnceTheirRepliesAreFreedWhateverTheServerHolds)
{
    std::vector<std::shared_ptr<ServerConnection>> connections;
    // Sixty connections of 1000 bytes hold about 60 KB against a budget of 16 MiB, so no shortage
    // gives the ledger a reason to clean up. They must be forgotten all the same, or closed
    // connections would gather on an idle server.
    for (int i = 0; i < 60; ++i) {
        connections.push_back(m_ledger.make("c" + std::to_string(i)));
        connections.back()->queued(1000);
        ASSERT_TRUE(m_ledger.close(*connections.back(), "test"));
    }
    EXPECT_EQ(m_ledger.closing(), 60u);
    for (const auto& connection : connections) {
        connection->unqueued(1000);
    }
    // The server holds nothing: far below three quarters of its budget.
    (void)m_ledger.watch(Clock::now());
    EXPECT_EQ(m_ledger.closing(), 0u);
}

TEST_F(Ledgers, beyondTheBudgetTheConnectionsThatTakeNoneOfTheirRepliesAreShutTheHeaviestFirst)
{
    const auto light = m_ledger.make("light");
    const auto heavy = m_ledger.make("heavy");
    const auto reader = m_ledger.make("reader");
    // The sizes make 18 MiB, over the 16 of the budget, and the aim is 12. Shutting heavy leaves 8
    // and is enough; starting with light would leave 14 and cost a second connection. The reader
    // holds as much as light but takes its replies.
    light->queued(4 * 1024 * 1024);
    heavy->queued(10 * 1024 * 1024);
    reader->queued(4 * 1024 * 1024);
    m_control.takingNothing = {"light", "heavy"};
    (void)m_ledger.watch(Clock::now());
    // 18 MiB held: shutting the heaviest down takes the server within three quarters of 16.
    EXPECT_EQ(m_control.shut, std::vector<std::string>{"heavy"});
    EXPECT_TRUE(light->present());
    EXPECT_TRUE(reader->present());
}

TEST_F(Ledgers, theRoomOfTheRepliesOfAConnectionShutDownIsFreeOnceZeroMqHasLetThemGo)
{
    const auto heavy = m_ledger.make("heavy");
    const auto reader = m_ledger.make("reader");
    // Together 17 MiB, over the budget of 16, so the watch shuts heavy. Its 15 MiB are not freed
    // by that, as the control just notes the call.
    heavy->queued(15 * 1024 * 1024);
    reader->queued(2 * 1024 * 1024);
    m_control.takingNothing = {"heavy"};
    (void)m_ledger.watch(Clock::now());
    ASSERT_EQ(m_control.shut, std::vector<std::string>{"heavy"});
    // A connection that holds nothing, with a call of 1 MiB replies: the 17 MiB are in memory
    // still.
    const auto a = m_ledger.make("a");
    // Makes the connection's replies known and large. With unknown or small replies its call would
    // be handed even beyond the budget, and the test would show nothing.
    a->replyMade(1024 * 1024);
    wait(*a, 10);
    m_ledger.takeTurn(a);
    EXPECT_TRUE(serveTurns({}, false).empty());
    heavy->unqueued(15 * 1024 * 1024);
    // The turn was asked for once, before the attempt that served nobody. A connection that has to
    // wait keeps its turn, and now that 2 MiB are left it is handed its call.
    EXPECT_EQ(serveTurns({}, false), std::vector<std::string>{"a"});
}

// A connection's waiting requests come out in the order they went in, however their slots
// wrap and grow, and a request taken out keeps nothing of its payload in its slot.
TEST(WaitingRequests, comeOutInTheirOrderAndLeaveNoPayloadBehind)
{
    RequestQueue queue;
    // A plain deque gets the same pushes and pops and serves as the model for the order expected.
    std::deque<std::uint32_t> expected;
    std::uint32_t next = 0;
    int freed = 0;
    auto request = [&](std::uint32_t topicId) {
        WaitingRequest r;
        r.topicId = topicId;
        // Forty characters are kept on the heap, so a slot that is moved or reused wrongly shows
        // up as a wrong or emptied string.
        r.f1 = std::string(40, static_cast<char>('a' + topicId % 26)); // not a short string
        auto* bytes = new char[64];
        // The payload takes over the array and calls this function when its last holder lets go.
        // The counter passed as the hint thus tells exactly when the bytes are freed.
        r.payload.emplace(
            bytes, 64, [](void* data, void* hint) {
                delete[] static_cast<char*>(data);
                ++*static_cast<int*>(hint);
            },
            &freed);
        return r;
    };
    // Rounds of pushes and pops that wrap the slots, grow them past the ones kept and drain.
    for (const auto& [pushes, pops] : std::vector<std::pair<int, int>>{
             {3, 2}, {3, 3}, {5, 1}, {10, 12}, {100, 60}, {1, 41}, {7, 10}}) {
        // The queue holds 1, 1, 5, 3, 43, 3 and 0 requests after the seven rounds. It therefore
        // wraps at small sizes, grows during the 100 pushes while requests are already inside, and
        // is drained at the end.
        for (int i = 0; i < pushes; ++i) {
            queue.push_back(request(next));
            expected.push_back(next++);
        }
        for (int i = 0; i < pops; ++i) {
            ASSERT_FALSE(queue.empty());
            ASSERT_EQ(queue.front().topicId, expected.front());
            // The inner block ends the life of the request taken out. Its payload must be freed
            // right there, so the count rises by one; a slot that still shared the payload would
            // hold it back.
            const int freedBefore = freed;
            {
                WaitingRequest out = queue.pop_front();
                EXPECT_EQ(out.topicId, expected.front());
                EXPECT_EQ(out.f1, std::string(40, static_cast<char>('a' + out.topicId % 26)));
                ASSERT_TRUE(out.payload.has_value());
                EXPECT_EQ(out.payload->size(), 64U);
            }
            EXPECT_EQ(freed, freedBefore + 1) << "request " << expected.front();
            expected.pop_front();
        }
        EXPECT_EQ(queue.size(), expected.size());
    }
    EXPECT_TRUE(queue.empty());
    // All 129 requests pushed were popped, and each payload was freed once.
    EXPECT_EQ(freed, static_cast<int>(next));
    // The number is not advanced, so one more payload than it says must be freed. This one goes by
    // clear, which has to release what it discards just as taking it out does.
    queue.push_back(request(next));
    queue.clear();
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(freed, static_cast<int>(next) + 1);
}

TEST_F(Ledgers, connectionsWithWaitingRequestsTakeTurnsOneRequestEach)
{
    const auto a = m_ledger.make("a");
    const auto b = m_ledger.make("b");
    for (int i = 0; i < 2; ++i) {
        wait(*a, 10);
        wait(*b, 10);
    }
    m_ledger.takeTurn(a);
    m_ledger.takeTurn(b);
    bool served = false;
    // Nothing is answered, so each connection ends with two requests in service, which its window
    // of 2 just allows. A third request each would have stayed waiting.
    EXPECT_EQ(serveTurns({}, false, &served), (std::vector<std::string>{"a", "b", "a", "b"}));
    EXPECT_TRUE(served);
    EXPECT_FALSE(m_ledger.hasTurns());
}

TEST_F(Ledgers, aConnectionOfSmallRepliesThatHoldsNothingIsServedWholeBeforeTheOthersTurns)
{
    // Two connections of large replies, each of whose requests keeps the server longer than the
    // turns may take, and behind them one of small replies that holds nothing: all of its
    // requests are served first, then one of the others.
    const auto a = m_ledger.make("a");
    const auto b = m_ledger.make("b");
    const auto c = m_ledger.make("c");
    a->replyMade(2 * 1024 * 1024);
    b->replyMade(2 * 1024 * 1024);
    c->replyMade(100);
    for (int i = 0; i < 3; ++i) {
        wait(*a, 10);
        wait(*b, 10);
        wait(*c, 10);
    }
    m_ledger.takeTurn(a);
    m_ledger.takeTurn(b);
    m_ledger.takeTurn(c);
    bool served = false;
    // Each request is answered as it is served, which lets the third request of c through a window
    // of 2. The first request of a then uses up the time, so b is not reached and turns are left
    // over.
    EXPECT_EQ(serveTurns({"a", "b"}, true, &served),
              (std::vector<std::string>{"c", "c", "c", "a"}));
    EXPECT_TRUE(served);
    EXPECT_TRUE(m_ledger.hasTurns());
}

// A new connection's first call is ordered by what its service's replies are: a client's first
// small call is handed as it is read beside the large replies of others, a first call of a
// service of large replies takes its turn as before (clients that come and go again and again
// included).
TEST_F(Ledgers, aNewConnectionsFirstCallIsOrderedByItsServicesReplies)
{
    constexpr std::uint32_t LARGE = 7;
    constexpr std::uint32_t SMALL = 8;
    constexpr std::uint32_t NEW = 9;
    // Answers one request of a connection for \p topicId, at its turn, with \p replyBytes.
    auto serve = [&](const char* id, std::uint32_t topicId, std::size_t replyBytes) {
        const auto connection = m_ledger.make(id);
        // Asked as a request at its turn, not a fresh one, so that the call of a service with
        // large replies is handed and its size can be learnt.
        const Admission admission = m_ledger.admit(
            *connection, m_ledger.situation(*connection, false, topicId, true, 10, std::nullopt));
        ASSERT_EQ(static_cast<int>(admission.verdict), static_cast<int>(Verdict::Hand)) << id;
        const auto charge = connection->charge("h", 10);
        (void)m_ledger.reply(*connection, replyBytes, true, topicId);
        (void)connection->answered(charge);
    };
    // What becomes of the first call of a new connection \p id for \p topicId, as it is read;
    // handed, it stays in service.
    auto firstCall = [&](const char* id, std::uint32_t topicId) {
        const auto connection = m_ledger.make(id);
        const Admission admission = m_ledger.admit(
            *connection, m_ledger.situation(*connection, true, topicId, true, 10, std::nullopt));
        // The charge is left open on purpose. The later calls for the same service then meet one
        // whose reply is still unknown, which is what the second call for NEW depends on.
        if (admission.verdict == Verdict::Hand) {
            (void)connection->charge("h", 10);
        }
        return admission.verdict;
    };
    // The small reply comes last, so the most recent reply of the server is small. The call for
    // LARGE below must wait even so, which shows that the service's own replies decide.
    serve("large", LARGE, 2 * 1024 * 1024);
    serve("small", SMALL, 100);

    EXPECT_EQ(static_cast<int>(firstCall("client", SMALL)), static_cast<int>(Verdict::Hand))
        << "its service's replies are small, whatever the server's recent ones are";
    EXPECT_EQ(static_cast<int>(firstCall("another", LARGE)), static_cast<int>(Verdict::Wait))
        << "its service's replies are large: it takes its turn";
    EXPECT_EQ(static_cast<int>(firstCall("first", NEW)), static_cast<int>(Verdict::Hand))
        << "no reply of its service has told anything yet";
    // The first call for an unknown service is let through as a trial; others wait for its
    // outcome, so a crowd of new connections cannot all start large replies at once.
    EXPECT_EQ(static_cast<int>(firstCall("second", NEW)), static_cast<int>(Verdict::Wait))
        << "the first call of its service is in service and has not told yet";
    // The reply is reported for the connection made inside firstCall, so it is looked up by its
    // id. The topic given with it is what lets the ledger learn the size for the service.
    const auto first = m_ledger.find("first");
    ASSERT_NE(first, nullptr);
    (void)m_ledger.reply(**first, 100, true, NEW);
    EXPECT_EQ(static_cast<int>(firstCall("third", NEW)), static_cast<int>(Verdict::Hand))
        << "its service's first reply was small";
}

TEST_F(Ledgers, aNewConnectionWaitingWithACallOfSmallRepliesIsServedBeforeTheOthersTurns)
{
    // Two connections of large replies, each of whose requests keeps the server longer than the
    // turns may take, and behind them a new one whose requests are for a service of small
    // replies (waiting, say, while its connection was made sure of): all of its requests are
    // served first.
    const auto small = m_ledger.make("small");
    ASSERT_EQ(static_cast<int>(m_ledger.admit(*small, m_ledger.situation(*small, false, 8, true,
                                                                        10, std::nullopt))
                                   .verdict),
              static_cast<int>(Verdict::Hand));
    const auto charge = small->charge("h", 10);
    (void)m_ledger.reply(*small, 100, true, 8);
    (void)small->answered(charge);

    const auto a = m_ledger.make("a");
    const auto b = m_ledger.make("b");
    const auto c = m_ledger.make("c");
    a->replyMade(2 * 1024 * 1024);
    b->replyMade(2 * 1024 * 1024);
    for (int i = 0; i < 3; ++i) {
        wait(*a, 10);
        wait(*b, 10);
        // Built by hand because the fixture's wait puts in topic 7, whose replies are not known to
        // be small.
        WaitingRequest request;
        request.topicId = 8;
        request.bytes = 10;
        c->wait(std::move(request));
    }
    m_ledger.takeTurn(a);
    m_ledger.takeTurn(b);
    m_ledger.takeTurn(c);
    EXPECT_EQ(serveTurns({"a", "b"}, true), (std::vector<std::string>{"c", "c", "c", "a"}));
}

TEST_F(Ledgers, connectionsThatHoldNothingAreHandedBeyondTheRoomForTheirRepliesOneAtATime)
{
    // The server holds all but half a MiB of its budget; two connections that hold nothing wait
    // with calls of 1 MiB replies. One is handed its call; the other waits until that one is
    // answered, or until its connection has gone.
    const auto holder = m_ledger.make("holder");
    // Leaves 512 KiB of the budget, so a reply of 1 MiB does not fit and each call handed below
    // counts as beyond the room.
    holder->queued(settings().serverBytes - 512 * 1024);
    std::map<std::string, Charges::Handle> charges;
    auto turns = [&] {
        std::vector<std::string> order;
        (void)m_ledger.takeTurns([] { return false; },
                                 [&](const std::shared_ptr<ServerConnection>& connection,
                                     const Admission& admission) {
                                     (void)connection->next();
                                     // The mark beyond goes from the admission into the charge,
                                     // which is how the ledger knows that such a request is in
                                     // service. Without it the second connection would be handed
                                     // its call too.
                                     charges[connection->id()] =
                                         connection->charge("h", 10, admission.beyond);
                                     order.push_back(connection->id());
                                 });
        return order;
    };
    // The two ways in which the place is given up run against the same ledger. The ending is part
    // of the ids, so the second round does not replace connections of the first.
    for (const std::string end : {"answered", "gone"}) {
        SCOPED_TRACE(end);
        const auto a = m_ledger.make("a-" + end);
        const auto b = m_ledger.make("b-" + end);
        for (const auto& connection : {a, b}) {
            connection->replyMade(1024 * 1024);
            wait(*connection, 10);
            m_ledger.takeTurn(connection);
        }
        const std::vector<std::string> first = turns();
        ASSERT_EQ(first, std::vector<std::string>{a->id()});
        EXPECT_TRUE(turns().empty()) << "the other waits while the first is in service";
        if (end == "answered") {
            (void)a->answered(charges[a->id()]);
        } else {
            // The charge of a is still open after it departs, yet b may go on. The answer that
            // comes later for a must not give the place back a second time, which the count of 0
            // at the end checks.
            m_ledger.depart(*a);
        }
        EXPECT_EQ(turns(), std::vector<std::string>{b->id()});
        (void)a->answered(charges[a->id()]);
        (void)b->answered(charges[b->id()]);
        EXPECT_EQ(m_ledger.totals().beyond, 0u);
    }
}

TEST_F(Ledgers, aConnectionWhoseRepliesPileUpIsHandedOneRequestForEachTimeItsTcpTookBytes)
{
    const auto connection = m_ledger.make("a");
    connection->replyMade(100);
    // Beyond a sixty-fourth of the budget (256 KiB) waiting for it.
    connection->queued(512 * 1024);
    // The situation asks the control whether the TCP took replies, and with bytes taken the 512
    // KiB waiting are no obstacle. The total is far below 12 MiB, so no shortage of the server
    // plays a part.
    m_control.took = true;
    Situation s = m_ledger.situation(*connection, true, 7, true, 10, std::nullopt);
    EXPECT_FALSE(s.repliesStalled);
    EXPECT_EQ(static_cast<int>(m_ledger.admit(*connection, s).verdict),
              static_cast<int>(Verdict::Hand));
    // The same bytes wait, but none were taken this time, so the replies count as stalled and the
    // request has to wait.
    m_control.took = false;
    s = m_ledger.situation(*connection, true, 7, true, 10, std::nullopt);
    EXPECT_TRUE(s.repliesStalled);
    EXPECT_EQ(static_cast<int>(m_ledger.admit(*connection, s).verdict),
              static_cast<int>(Verdict::Wait));
}

// Requests for services not registered yet are held by their connection, counted as its
// waiting ones are, and go on as their service comes, their time runs out or the grace ends.
TEST_F(Ledgers, heldRequestsCountForTheirConnectionAndTakeTheirTurnOnceTheirServiceComes)
{
    ASSERT_TRUE(m_ledger.graceOpen());
    const auto a = m_ledger.make("a");
    // Topics 7 and 8 are mixed so that settling has to pick requests from the middle of what is
    // held. The bytes, 100, 50 and 30, make the 180 expected in both the connection and the
    // totals.
    m_ledger.hold(a, request(100, 7, "a1"));
    m_ledger.hold(a, request(50, 8, "a2"));
    m_ledger.hold(a, request(30, 7, "a3"));
    EXPECT_TRUE(m_ledger.hasHeld());
    EXPECT_EQ(a->requests(), 3u);
    EXPECT_EQ(a->requestBytes(), 180u);
    EXPECT_EQ(m_ledger.totals().bytes(), 180u);
    const Situation s = m_ledger.situation(*a, true, 9, false, 10, std::nullopt);
    EXPECT_TRUE(s.graceOpen);
    EXPECT_EQ(s.requests, 3u) << "held ones count in the connection's bounds";

    std::vector<std::string> refused;
    auto refuse = [&](const std::shared_ptr<ServerConnection>&, const WaitingRequest& r,
                      const Admission&) { refused.push_back(r.f1); };
    // Topic 7 now has a service: a1 and a3 move to the waiting ones in their order and a2 stays
    // held. The ledger also gives the connection its turn, as the test does not call takeTurn
    // here.
    m_ledger.settleHeld([](std::uint32_t topic) { return topic == 7; }, refuse);
    EXPECT_TRUE(refused.empty());
    ASSERT_EQ(a->waiting().size(), 2u);
    EXPECT_EQ(a->waiting()[0].f1, "a1");
    EXPECT_EQ(a->waiting()[1].f1, "a3");
    ASSERT_EQ(a->held().size(), 1u);
    EXPECT_EQ(a->held()[0].f1, "a2");
    EXPECT_TRUE(m_ledger.hasTurns());
    EXPECT_EQ(m_ledger.totals().bytes(), 180u) << "waiting, they are still counted";

    // A departure frees what its connection held, held requests too.
    m_ledger.depart(*a);
    EXPECT_EQ(a->requests(), 0u);
    EXPECT_EQ(m_ledger.totals().bytes(), 0u);
    // The departure empties the connection but the ledger still has it listed as holding, so
    // settling is due at once. The next settleHeld clears the listing and refuses nothing, as
    // there is nobody left to answer.
    EXPECT_EQ(m_ledger.untilHeldDue(), std::chrono::milliseconds(0));
    m_ledger.settleHeld([](std::uint32_t) { return true; }, refuse);
    EXPECT_FALSE(m_ledger.hasHeld());
    EXPECT_TRUE(refused.empty());
}

TEST_F(Ledgers, heldRequestsPastTheirTimeAreDroppedAndTheRestAnsweredAsTheGraceEnds)
{
    const auto a = m_ledger.make("a");
    // The time is read once and passed on, so that the deadlines and the waiting times are
    // measured from the same moment. The clock counts microseconds: 60000000 are the 60 s of the
    // name.
    const std::int64_t now = detail::ServerClock::now();
    m_ledger.hold(a, request(10, 7, "past", now - 1));
    m_ledger.hold(a, request(10, 7, "in 60 s", now + 60000000));
    m_ledger.hold(a, request(10, 7, "no time"));
    EXPECT_EQ(m_ledger.untilHeldDue(now), std::chrono::milliseconds(0)) << "one is past";

    std::vector<std::pair<std::string, Admission>> refused;
    auto refuse = [&](const std::shared_ptr<ServerConnection>&, const WaitingRequest& r,
                      const Admission& admission) { refused.emplace_back(r.f1, admission); };
    auto none = [](std::uint32_t) { return false; };
    // The one past its time goes without a call to refuse, since a late request gets no answer.
    // The other two keep their 10 bytes each.
    m_ledger.settleHeld(none, refuse);
    EXPECT_TRUE(refused.empty());
    ASSERT_EQ(a->held().size(), 2u);
    EXPECT_EQ(a->held()[0].f1, "in 60 s");
    EXPECT_EQ(m_ledger.totals().bytes(), 20u);
    // Due at the grace's end (5 s, the default), before the other's deadline.
    const auto due = m_ledger.untilHeldDue(now);
    EXPECT_GT(due, std::chrono::milliseconds(4000));
    EXPECT_LE(due, std::chrono::milliseconds(5000));

    // Ending the grace refuses nothing by itself; the settling after it does, in the order the
    // requests were held and whatever time they had left.
    m_ledger.endGrace();
    EXPECT_FALSE(m_ledger.graceOpen());
    m_ledger.settleHeld(none, refuse);
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0].first, "in 60 s");
    EXPECT_EQ(refused[1].first, "no time");
    for (const auto& [header, admission] : refused) {
        EXPECT_EQ(static_cast<int>(admission.verdict), static_cast<int>(Verdict::Refuse));
        EXPECT_EQ(admission.code, NO_SUCH_INSTANCE);
    }
    EXPECT_FALSE(m_ledger.hasHeld());
    EXPECT_EQ(m_ledger.totals().bytes(), 0u);
    // Nothing is held any more, which is told as -1, apart from the 0 that means something is due
    // now.
    EXPECT_EQ(m_ledger.untilHeldDue(), std::chrono::milliseconds(-1));
}

TEST_F(Ledgers, withoutAGraceNoRequestIsHeld)
{
    Settings none = settings();
    // A grace of zero is closed from the start, so the call for an unknown service is refused at
    // once with NO_SUCH_INSTANCE, where the fixture's ledger would have it wait.
    none.registrationGrace = std::chrono::milliseconds(0);
    Ledger ledger(none, "kavu.rr://host:1", m_log);
    EXPECT_FALSE(ledger.graceOpen());
    const auto a = ledger.make("a");
    const Admission admission =
        ledger.admit(*a, ledger.situation(*a, true, 9, false, 10, std::nullopt));
    EXPECT_EQ(static_cast<int>(admission.verdict), static_cast<int>(Verdict::Refuse));
    EXPECT_EQ(admission.code, NO_SUCH_INSTANCE);
}

} // namespace

// Both standard-command clients, loaded by name, against the test server process: every
// command, the declared refusal, undeclared failures, time-outs, kept arguments, and the
// dispatcher's answers to requests that it cannot serve.
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavu.pb.h"
#include "kavu/KavuUtil.hpp"
#include "nimbe/KavuNimbe.hpp"
#include "nimbe/NimbeException.hpp"
#include "StolpPeer.hpp"
#include "StolpTestServices.hpp"
#include "skopa/testsupport/Clients.hpp"
#include "stolp/kavu/StolpKavuImpl.hpp"

namespace
{

namespace gen = generated::kavu::stolp;
using stolp::test::Peer;
using vexa::nimbe::Uri;
using namespace std::chrono_literals;

using RrQosList = vexa::nimbe::Nimbe::RrQosList;
using skopa::testsupport::replyTime;

// Each test gets its own fixture object and with it its own middleware object, while the server
// process behind Peer::instance() is shared, so a test must leave the services usable for the next
// one.
class StolpClients : public testing::Test
{
protected:
    // Connects to the named test service and hands the client to the caller. The qos limits the
    // wait for a reply; connecting has its own limit of 5 s, so a reply time of 300 ms need not
    // cover it. EXPECT is used because a function that returns a value cannot use ASSERT: after a
    // failed connection the test goes on with the unconnected client.
    template <typename T>
    std::unique_ptr<T> client(const std::string& service, const RrQosList& qos = replyTime(5s))
    {
        auto c = m_nimbe->getClient<T>(Uri(Peer::instance().uri(service)), qos, {});
        EXPECT_EQ(c->asyncConnect().wait_for(boost::chrono::seconds(5)),
                  boost::future_status::ready);
        return c;
    }

    std::shared_ptr<stolp::LogInfo> logInfo(const std::string& level, const std::string& logger)
    {
        std::shared_ptr<stolp::LogInfo> info = m_nimbe->createDataEntity<stolp::LogInfo>();
        info->setLevel(level);
        info->setLogger(logger);
        return info;
    }

    std::shared_ptr<vexa::nimbe::KavuNimbe> m_nimbe = std::make_shared<vexa::nimbe::KavuNimbe>();
};

struct CommandCase
{
    std::string method;
    std::function<vexa::nimbe::future<std::string>(stolp::AsyncStdCmds&)> async;
    std::function<std::string(stolp::StdCmds&)> sync;
};

void PrintTo(const CommandCase& c, std::ostream* os)
{
    *os << c.method;
}

// Builds the name and both calls from one token, so that they cannot disagree:
// STOLP_QUERY_CASE(Reset) gives the text "Reset" and two lambdas that call Reset().
#define STOLP_QUERY_CASE(Method)                                                                   \
    CommandCase                                                                                    \
    {                                                                                              \
#Method, [](stolp::AsyncStdCmds & c) { return c.Method(); }, [](stolp::StdCmds &           \
                                                                        c) { return c.Method(); }  \
    }

// SetLogLevel is left out because it takes an argument, for which the two callables of CommandCase
// have no place; it has its own test.
std::vector<CommandCase> queryCommands()
{
    return {STOLP_QUERY_CASE(Stop),      STOLP_QUERY_CASE(Init),       STOLP_QUERY_CASE(Reset),
            STOLP_QUERY_CASE(Enable),    STOLP_QUERY_CASE(Disable),    STOLP_QUERY_CASE(GetState),
            STOLP_QUERY_CASE(GetStatus), STOLP_QUERY_CASE(GetVersion), STOLP_QUERY_CASE(Exit)};
}

class EveryCommand : public StolpClients, public testing::WithParamInterface<CommandCase>
{
};

TEST_P(EveryCommand, returnsItsTextThroughBothClientsAndBothServiceForms)
{
    const CommandCase& c = GetParam();
    // The reply must not depend on the form of the service or on the client: for Reset, six calls
    // (three services, two clients) must return "Reset".
    for (const char* service : {"AsyncStdCmds/echo", "StdCmds/echo", "AsyncStdCmds/later"}) {
        SCOPED_TRACE(service);
        EXPECT_EQ(c.sync(*client<stolp::StdCmdsSync>(service)), c.method);
        // The temporary client lives until the end of the full expression, so it still exists
        // while get() waits for the reply.
        EXPECT_EQ(c.async(*client<stolp::StdCmdsAsync>(service)).get(), c.method);
    }
}

INSTANTIATE_TEST_SUITE_P(Stolp, EveryCommand, testing::ValuesIn(queryCommands()),
                         [](const testing::TestParamInfo<CommandCase>& param) {
                             return param.param.method;
                         });

TEST_F(StolpClients, setLogLevelCarriesItsArgumentAndAnUnknownLevelArrivesAsTheDeclaredRefusal)
{
    for (const char* service : {"AsyncStdCmds/echo", "StdCmds/echo", "AsyncStdCmds/later"}) {
        SCOPED_TRACE(service);
        auto sync = client<stolp::StdCmdsSync>(service);
        EXPECT_EQ(sync->SetLogLevel(logInfo("DEBUG", "fenno.sm")), "DEBUG/fenno.sm");
        EXPECT_EQ(sync->SetLogLevel(logInfo("TRACE", "")), "TRACE/");
        try {
            sync->SetLogLevel(logInfo("LOUD", ""));
            FAIL() << "an unknown level must be refused";
        } catch (const braskinsif::GeneralException& e) {
            EXPECT_EQ(e.getDesc(), "Unknown log level: LOUD");
            EXPECT_EQ(e.getCode(), 0);
            // The client must rebuild the binding's own exception class, not just something with
            // the same text.
            EXPECT_NE(dynamic_cast<const braskinsif::kavu::GeneralExceptionImpl*>(&e), nullptr);
        }
        auto async = client<stolp::StdCmdsAsync>(service);
        EXPECT_THROW(async->SetLogLevel(logInfo("", "")).get(), braskinsif::GeneralException);
    }
}

// An argument of another implementation than the binding's is sent through its getters.
TEST_F(StolpClients, anArgumentOfAnotherImplementationOrNoneIsHandledBeforeSending)
{
    auto sync = client<stolp::StdCmdsSync>("AsyncStdCmds/echo");
    EXPECT_EQ(sync->SetLogLevel(std::make_shared<stolp::test::PlainLogInfo>("WARN", "skopanimbe")),
              "WARN/skopanimbe");
    try {
        sync->SetLogLevel(nullptr);
        FAIL() << "a null argument must be refused";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "SetLogLevel: null argument");
    }
    EXPECT_EQ(sync->GetState(), "GetState") << "the client still works";
}

TEST_F(StolpClients, undeclaredFailuresArriveAsUnhandledRemoteWithTheServersText)
{
    auto failing = client<stolp::StdCmdsSync>("AsyncStdCmds/other");
    try {
        failing->GetState();
        FAIL() << "no exception";
    } catch (const vexa::nimbe::UnhandledRemoteException& e) {
        EXPECT_STREQ(e.what(), "Code:7 Message:other GetState");
    }
    // A service that throws from the call itself is answered once, the same way.
    auto throwing = client<stolp::StdCmdsAsync>("AsyncStdCmds/throw");
    try {
        throwing->Exit().get();
        FAIL() << "no exception";
    } catch (const vexa::nimbe::UnhandledRemoteException& e) {
        EXPECT_STREQ(e.what(), "Code:7 Message:thrown Exit");
    }
    EXPECT_THROW(throwing->Init().get(), vexa::nimbe::UnhandledRemoteException)
        << "the next request gets its own reply";
}

TEST_F(StolpClients, aBlockingCallWithoutReplyEndsAtItsReplyTime)
{
    auto silent = client<stolp::StdCmdsSync>("AsyncStdCmds/silent", replyTime(300ms));
    // The clock starts after client() has waited for the connection, so only the call itself is
    // measured.
    const auto start = std::chrono::steady_clock::now();
    try {
        silent->GetStatus();
        FAIL() << "no exception";
    } catch (const vexa::nimbe::TimeoutException& e) {
        EXPECT_STREQ(e.what(), "timeout");
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The lower bound leaves 50 ms for differences between timers and clocks. The upper one leaves
    // room for a loaded machine and yet lies below the fixture's default of 5 s, so a client that
    // waited for that instead of its 300 ms would fail.
    EXPECT_GE(elapsed, 250ms);
    EXPECT_LT(elapsed, 3s);
}

// Reply times that mean "for ever" wait for the answer, however the clock counts them.
TEST_F(StolpClients, aBlockingCallWithAReplyTimeWithoutEndWaitsForTheAnswer)
{
    // Both limits overflow a 64-bit count of nanoseconds, which ends after about 292 years: 300
    // years are 9.46e18 ns, and the largest value is 9.22e18. A deadline computed as now plus such
    // a limit could wrap into the past and time out at once.
    for (const auto limit : {std::chrono::milliseconds::max(),
                             std::chrono::milliseconds(std::chrono::hours(24 * 365 * 300))}) {
        SCOPED_TRACE(limit.count());
        EXPECT_EQ(client<stolp::StdCmdsSync>("AsyncStdCmds/later", replyTime(limit))->GetState(),
                  "GetState");
    }
}

// Requests the clients would never send, from a raw DEALER: the dispatcher answers each once.
TEST_F(StolpClients, requestsThatCannotBeServedGetTheirErrorReply)
{
    zmq::context_t context;
    zmq::socket_t dealer(context, zmq::socket_type::dealer);
    // Unsent messages are dropped on close; otherwise destroying the context could block the test.
    dealer.set(zmq::sockopt::linger, 0);
    // A missing reply ends recv() after 5 s with an empty result instead of hanging the test.
    dealer.set(zmq::sockopt::rcvtimeo, 5000);
    dealer.connect("tcp://127.0.0.1:" + Peer::instance().port());
    // Sends one request as three frames (topic, header, payload) and returns the parsed reply. If
    // the number of frames is wrong, the failure is recorded and an unfilled reply is returned.
    const auto exchange = [&](int seq, bool typed, std::int32_t typeHash,
                              const std::string& payload) {
        vexa::nimbe::kavu::rr::KavuHeader header;
        header.set_sampleseq(seq);
        // Without typed the field stays absent, which is not the same as sending a hash of 0.
        if (typed) {
            header.set_typehash(typeHash);
        }
        dealer.send(zmq::buffer(vexa::nimbe::util::createFrame0(
                        vexa::nimbe::util::topicNameHash("/test/AsyncStdCmds/echo"))),
                    zmq::send_flags::sndmore);
        dealer.send(zmq::buffer(header.SerializeAsString()), zmq::send_flags::sndmore);
        dealer.send(zmq::buffer(payload), zmq::send_flags::none);
        std::vector<std::string> frames;
        zmq::message_t frame;
        while (dealer.recv(frame)) {
            frames.push_back(frame.to_string());
            if (!dealer.get(zmq::sockopt::rcvmore)) {
                break;
            }
        }
        gen::StdCmds_Reply reply;
        EXPECT_EQ(frames.size(), 3u);
        if (frames.size() == 3) {
            vexa::nimbe::kavu::rr::KavuHeader echoed;
            EXPECT_TRUE(echoed.ParseFromString(frames[1]));
            // A surplus reply stays queued and is read by the next exchange: if request 1 were
            // answered twice, request 2 would find sequence number 1.
            EXPECT_EQ(echoed.sampleseq(), seq) << "this request's reply, and only one";
            EXPECT_TRUE(reply.ParseFromString(frames[2]));
        }
        return reply;
    };
    gen::StdCmds_Request getState;
    getState.mutable_header();
    getState.mutable_data()->mutable_getstate();
    gen::StdCmds_Request none;
    none.mutable_header();
    none.mutable_data();
    gen::StdCmds_Request incomplete;
    incomplete.mutable_header();
    // The logger stays unset. It is a required field, so the case below uses
    // SerializePartialAsString(), which skips the check for missing fields.
    incomplete.mutable_data()->mutable_setloglevel()->mutable_info()->set_level("DEBUG");

    struct Case
    {
        const char* name;
        bool typed;
        std::int32_t typeHash;
        std::string payload;
        int code;
        std::string message;
    };
    // The first and the last case send the same valid GetState payload, so the type hash alone
    // decides between code 4 and code 0. The last one also shows that the hand-made frames are
    // well formed and that the earlier errors come from the requests.
    const std::vector<Case> cases = {
        {"another interface's type hash", true, braskinsif::Commands::typeHash(),
         getState.SerializeAsString(), 4,
         "Invalid Request: type hash 589471145 is not that of StdCmds (1292683993)"},
        {"garbage", false, 0, "\xff\xff", 4, "Invalid Request: Request parsing failed"},
        {"a log level without logger", true, stolp::StdCmds::typeHash(),
         incomplete.SerializePartialAsString(), 4, "Invalid Request: Request parsing failed"},
        {"no call", true, stolp::StdCmds::typeHash(), none.SerializeAsString(), 6, ""},
        {"its own type hash", true, stolp::StdCmds::typeHash(), getState.SerializeAsString(), 0,
         ""},
    };
    int seq = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const gen::StdCmds_Reply reply = exchange(seq++, c.typed, c.typeHash, c.payload);
        EXPECT_EQ(reply.header().code(), c.code);
        EXPECT_EQ(reply.header().exceptionmessage(), c.message);
        // An error reply must have its code in the header and no data at all.
        EXPECT_EQ(reply.has_data(), c.code == 0);
    }
}

} // namespace

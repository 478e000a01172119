// The instrument-interface clients made by the middleware from the exported factories, against
// a server process whose services the middleware registered by name, and against a raw ROUTER
// that sends crafted replies; publishers and subscribers of AltAzTopic in two processes.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zmq.hpp>

#include "BraskinsifKavuClients.hpp"
#include "Describe.hpp"
#include "nimbe/KavuNimbe.hpp"
#include "nimbe/ps/MrvSubscriber.hpp"
#include "nimbe/ps/Subscriber.hpp"
#include "skopa/testsupport/ChildProcess.hpp"

namespace
{

namespace gen = generated::kavu::braskinsif;
using namespace braskinsif;
using braskinsif::test::describe;
using braskinsif::test::text;
using skopa::testsupport::ChildProcess;
using vexa::nimbe::Uri;
using namespace std::chrono_literals;

using RrQosList = std::vector<std::shared_ptr<vexa::nimbe::rr::qos::QoS>>;

RrQosList replyTime(std::chrono::milliseconds limit)
{
    return {std::make_shared<vexa::nimbe::rr::qos::ReplyTime>(limit)};
}

std::shared_ptr<PresetArgsStruct> presetArgs()
{
    auto star = std::make_shared<kavu::GuideStarStructImpl>(0.5, -0.5, "ICRS", 0.25, -0.25, "J2000",
                                                            0.125, 1.5, 0.0625, 11.5f, "R");
    auto data = std::make_shared<kavu::PresetDataStructImpl>(
        83.625, -30.25, "FK5", 0.75, -0.125, "J2015.5", 0.375, -12.5, 0.001953125, 2.25, -3.75,
        "Crab", std::vector<std::shared_ptr<GuideStarStruct>>{star, star});
    return std::make_shared<kavu::PresetArgsStructImpl>(FORCE, data);
}

// A velocity offset of another implementation than the binding's: the client copies it
// through the interface's getters.
class ForeignVelocityOffset : public VelocityOffsetStruct
{
public:
    ForeignVelocityOffset(float ra, float dec) : m_ra(ra), m_dec(dec) {}
    float getRa() const override { return m_ra; }
    void setRa(float ra) override { m_ra = ra; }
    float getDec() const override { return m_dec; }
    void setDec(float dec) override { m_dec = dec; }
    std::unique_ptr<VelocityOffsetStruct> clone() const override
    {
        return std::make_unique<ForeignVelocityOffset>(m_ra, m_dec);
    }
    bool keyEquals(const VelocityOffsetStruct&) const override { return false; }
    std::unique_ptr<VelocityOffsetStruct> cloneKey() const override
    {
        return std::make_unique<ForeignVelocityOffset>(0.f, 0.f);
    }
    bool hasKey() const override { return false; }

private:
    float m_ra;
    float m_dec;
};

// One command: how each client form calls it, and the text the echo service answers.
struct ClientCase
{
    std::string method;
    bool lgs;
    std::function<vexa::nimbe::future<std::string>(CommandsAsync&)> cmdAsync;
    std::function<std::string(CommandsSync&)> cmdSync;
    std::function<vexa::nimbe::future<std::string>(LaserGuideStarAsync&)> lgsAsync;
    std::function<std::string(LaserGuideStarSync&)> lgsSync;
    std::string expected;
};

template <typename Call>
ClientCase cmd(const std::string& method, Call call, const std::string& args,
               const std::string& label = "")
{
    return {method + label, false, call, call, {}, {}, method + "(" + args + ")"};
}

template <typename Call>
ClientCase lgs(const std::string& method, Call call, const std::string& args)
{
    return {method, true, {}, {}, call, call, method + "(" + args + ")"};
}

std::vector<ClientCase> allCommands()
{
    auto preset = presetArgs();
    auto velocity = std::make_shared<kavu::VelocityOffsetStructImpl>(0.5f, -1.5f);
    auto sky = std::make_shared<kavu::OffsetSkyArgsStructImpl>(1.25, -2.5, FIELD_STABILIZATION_OPEN,
                                                               "gs=7");
    auto focal = std::make_shared<kavu::OffsetFocalPlaneArgsStructImpl>(
        -0.75, 3.5, FIELD_STABILIZATION_CLOSED, "fp");
    auto positions = std::make_shared<kavu::LgsPositionsStructImpl>(
        std::vector<std::shared_ptr<AxesPositionStruct>>{
            std::make_shared<kavu::AxesPositionStructImpl>(45.5f, 2.5f),
            std::make_shared<kavu::AxesPositionStructImpl>(-1.25f, 0.5f)},
        vexa::nimbe::shared_vector<const bool>::copyOf({true, false, true}), PRESET_WITH_LPC);
    // Three values in the middle of a larger array: only they are sent.
    std::shared_ptr<const float> array(new float[5]{99.f, 1.5f, -2.25f, 3.125f, 99.f},
                                       std::default_delete<const float[]>());
    vexa::nimbe::shared_vector<const float> aberration(array, 1, 3, 5);
    auto axes = std::make_shared<kavu::AxesPositionStructImpl>(12.5f, -7.25f);
    return {
        cmd(
            "Preset", [=](auto& c) { return c.Preset(preset); }, describe(*preset)),
        cmd(
            "RequestControl", [](auto& c) { return c.RequestControl(SEQUENTIAL); },
            text(SEQUENTIAL)),
        cmd(
            "ReleaseControl", [](auto& c) { return c.ReleaseControl(INSTRUMENT_CONTROL); },
            text(INSTRUMENT_CONTROL)),
        cmd(
            "GetConfig", [](auto& c) { return c.GetConfig(); }, ""),
        cmd(
            "GetFitsStart", [](auto& c) { return c.GetFitsStart(); }, ""),
        cmd(
            "GetFitsEnd", [](auto& c) { return c.GetFitsEnd(); }, ""),
        cmd(
            "GetFitsNow", [](auto& c) { return c.GetFitsNow(); }, ""),
        cmd(
            "SetObservingWavelength", [](auto& c) { return c.SetObservingWavelength(0.65f); },
            text(0.65f)),
        cmd(
            "SetVelocityOffset", [=](auto& c) { return c.SetVelocityOffset(velocity); },
            describe(*velocity)),
        cmd(
            "SetVelocityOffset",
            [](auto& c) {
                return c.SetVelocityOffset(std::make_shared<ForeignVelocityOffset>(-4.5f, 0.25f));
            },
            describe(ForeignVelocityOffset(-4.5f, 0.25f)), "Foreign"),
        cmd(
            "OffsetSetSky", [=](auto& c) { return c.OffsetSetSky(sky); }, describe(*sky)),
        cmd(
            "OffsetSetFocalPlane", [=](auto& c) { return c.OffsetSetFocalPlane(focal); },
            describe(*focal)),
        cmd(
            "InsRefSetReferenceFocus", [](auto& c) { return c.InsRefSetReferenceFocus(-0.125f); },
            text(-0.125f)),
        cmd(
            "InsRefSetReferenceAberration",
            [=](auto& c) { return c.InsRefSetReferenceAberration(aberration); },
            "[1.5;-2.25;3.125;]"),
        cmd(
            "InsRefSetReferenceAberration",
            [](auto& c) {
                return c.InsRefSetReferenceAberration(vexa::nimbe::shared_vector<const float>());
            },
            "[]", "Empty"),
        cmd(
            "RousDisable", [](auto& c) { return c.RousDisable(true); }, text(true)),
        cmd(
            "RousExecute", [](auto& c) { return c.RousExecute(false); }, text(false)),
        cmd(
            "LgsSetAsterism", [=](auto& c) { return c.LgsSetAsterism(positions); },
            describe(*positions)),
        cmd(
            "LgsSetTrackingMode", [](auto& c) { return c.LgsSetTrackingMode(SKY); }, text(SKY)),
        cmd(
            "LgsSetOpsMode", [](auto& c) { return c.LgsSetOpsMode(INSTRUMENT_2); },
            text(INSTRUMENT_2)),
        lgs(
            "EnablePositionStream", [](auto& c) { return c.EnablePositionStream(true); },
            text(true)),
        lgs(
            "SetJlmIgnore", [](auto& c) { return c.SetJlmIgnore(false); }, text(false)),
        lgs(
            "SetActiveUnit", [](auto& c) { return c.SetActiveUnit(true); }, text(true)),
        lgs(
            "JlmSetParkPos", [](auto& c) { return c.JlmSetParkPos(HOME); }, text(HOME)),
        lgs(
            "JlmSetOffsetPos", [=](auto& c) { return c.JlmSetOffsetPos(axes); }, describe(*axes)),
        lgs(
            "FsmSetOffsetPos", [=](auto& c) { return c.FsmSetOffsetPos(axes); }, describe(*axes)),
        lgs(
            "SetLaserDetuning", [](auto& c) { return c.SetLaserDetuning(true); }, text(true)),
        lgs(
            "SetFocusOffset", [](auto& c) { return c.SetFocusOffset(2.75f); }, text(2.75f)),
        lgs(
            "SetOpsState", [](auto& c) { return c.SetOpsState(PROPAGATE); }, text(PROPAGATE)),
    };
}

void PrintTo(const ClientCase& c, std::ostream* os)
{
    *os << c.method;
}

std::string caseName(const testing::TestParamInfo<ClientCase>& info)
{
    std::string name;
    for (char c : info.param.method) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            name += c;
        }
    }
    return name;
}

// The server process, shared by the suites of this file.
class Peer
{
public:
    static Peer& instance()
    {
        static Peer peer;
        return peer;
    }
    std::string uri(const std::string& service) const
    {
        return "kavu.rr://127.0.0.1:" + m_port + "/test/" + service;
    }

private:
    Peer() : m_child(skopa::testsupport::programFolder() + "/braskinsif_test_peer", {"0"})
    {
        auto ready = m_child.waitFor("READY ", 10s);
        if (!ready) {
            throw std::runtime_error("the server peer did not start");
        }
        m_port = *ready;
    }
    ChildProcess m_child;
    std::string m_port;
};

class ClientTest : public testing::Test
{
protected:
    template <typename T>
    std::unique_ptr<T> client(const std::string& service, const RrQosList& qos = {},
                              const vexa::nimbe::Nimbe::Properties& properties = {})
    {
        auto c = m_nimbe->getClient<T>(Uri(Peer::instance().uri(service)), qos, properties);
        EXPECT_EQ(c->asyncConnect().wait_for(boost::chrono::seconds(5)),
                  boost::future_status::ready);
        return c;
    }

    std::shared_ptr<vexa::nimbe::KavuNimbe> m_nimbe = std::make_shared<vexa::nimbe::KavuNimbe>();
};

class EveryCommand : public ClientTest, public testing::WithParamInterface<ClientCase>
{
};

TEST_P(EveryCommand, arrivesIntactAndReturnsItsTextThroughBothClients)
{
    const ClientCase& c = GetParam();
    if (c.lgs) {
        auto async = client<LaserGuideStarAsync>("AsyncLaserGuideStar/echo");
        EXPECT_EQ(c.lgsAsync(*async).get(), c.expected);
        auto sync = client<LaserGuideStarSync>("LaserGuideStar/echo", replyTime(5000ms));
        EXPECT_EQ(c.lgsSync(*sync), c.expected);
    } else {
        auto async = client<CommandsAsync>("AsyncCommands/echo");
        EXPECT_EQ(c.cmdAsync(*async).get(), c.expected);
        auto sync = client<CommandsSync>("Commands/echo", replyTime(5000ms));
        EXPECT_EQ(c.cmdSync(*sync), c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Clients, EveryCommand, testing::ValuesIn(allCommands()), caseName);

TEST_F(ClientTest, declaredExceptionsArriveWithTypeDescriptionAndCode)
{
    auto async = client<CommandsAsync>("AsyncCommands/declared");
    try {
        async->Preset(presetArgs()).get();
        FAIL() << "no exception";
    } catch (const GeneralException& e) {
        EXPECT_EQ(e.getDesc(), "declared Preset");
        EXPECT_EQ(e.getCode(), -7);
    }
    auto sync = client<CommandsSync>("Commands/declared", replyTime(5000ms));
    try {
        sync->GetFitsNow();
        FAIL() << "no exception";
    } catch (const GeneralException& e) {
        EXPECT_EQ(e.getDesc(), "sync declared GetFitsNow");
        EXPECT_EQ(e.getCode(), 9);
    }
    // The laser-guide-star offsets declare their own exception, which is no GeneralException.
    auto lgsClient = client<LaserGuideStarSync>("AsyncLaserGuideStar/declared", replyTime(5000ms));
    auto axes = std::make_shared<kavu::AxesPositionStructImpl>(1.f, 2.f);
    try {
        lgsClient->FsmSetOffsetPos(axes);
        FAIL() << "no exception";
    } catch (const GeneralException&) {
        FAIL() << "caught as GeneralException";
    } catch (const LgsPositionStreamEnabledException& e) {
        EXPECT_EQ(e.getDesc(), "declared FsmSetOffsetPos");
        EXPECT_EQ(e.getCode(), -7);
    }
}

TEST_F(ClientTest, undeclaredFailuresArriveAsUnhandledRemoteWithTheServersText)
{
    auto other = client<CommandsAsync>("AsyncCommands/other");
    try {
        other->RousExecute(true).get();
        FAIL() << "no exception";
    } catch (const vexa::nimbe::UnhandledRemoteException& e) {
        EXPECT_STREQ(e.what(), "Code:7 Message:other RousExecute");
    }
    auto nonstd = client<CommandsSync>("AsyncCommands/nonstd", replyTime(5000ms));
    try {
        nonstd->GetConfig();
        FAIL() << "no exception";
    } catch (const vexa::nimbe::UnhandledRemoteException& e) {
        EXPECT_STREQ(e.what(), "Code:7 Message:Unknown");
    }
}

TEST_F(ClientTest, aServiceThatIsNotThereIsAMiddlewareErrorWithItsCode)
{
    auto none = client<CommandsSync>("AsyncCommands/none", replyTime(5000ms));
    try {
        none->GetConfig();
        FAIL() << "no exception";
    } catch (const vexa::nimbe::UnhandledRemoteException&) {
        FAIL() << "caught as UnhandledRemoteException";
    } catch (const vexa::nimbe::NimbeException& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Code:3 Message:", 0), 0u) << e.what();
    }
}

TEST_F(ClientTest, theBlockingClientHonoursItsReplyTime)
{
    auto sync = client<CommandsSync>("AsyncCommands/deferred", replyTime(300ms));
    const auto start = std::chrono::steady_clock::now();
    try {
        sync->RousDisable(true);
        FAIL() << "no exception";
    } catch (const vexa::nimbe::TimeoutException& e) {
        EXPECT_STREQ(e.what(), "timeout");
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 250ms);
    EXPECT_LT(elapsed, 2000ms);
    // A reply time of 0 ends the wait at once.
    auto immediate = client<CommandsSync>("AsyncCommands/deferred", replyTime(0ms));
    EXPECT_THROW(immediate->RousDisable(false), vexa::nimbe::TimeoutException);
}

// Reply times that mean "for ever" wait for the answer, however the clock counts them.
TEST_F(ClientTest, aReplyTimeWithoutEndWaitsForTheAnswer)
{
    for (const auto limit : {std::chrono::milliseconds::max(),
                             std::chrono::milliseconds(std::chrono::hours(24 * 365 * 300))}) {
        SCOPED_TRACE(limit.count());
        auto sync = client<CommandsSync>("Commands/echo", replyTime(limit));
        EXPECT_EQ(sync->GetConfig(), "GetConfig()");
        auto lgs = client<LaserGuideStarSync>("LaserGuideStar/echo", replyTime(limit));
        EXPECT_EQ(lgs->SetActiveUnit(true), "SetActiveUnit(" + text(true) + ")");
    }
}

TEST_F(ClientTest, withoutAReplyTimeTheCallTimeoutPropertyEndsTheCall)
{
    auto sync =
        client<CommandsSync>("AsyncCommands/deferred", {}, {{"kavu.rr.callTimeoutSec", "1"}});
    EXPECT_EQ(dynamic_cast<kavu::CommandsSyncImpl&>(*sync).timeoutMs(), 2147483647);
    const auto start = std::chrono::steady_clock::now();
    try {
        sync->SetObservingWavelength(1.f);
        FAIL() << "no exception";
    } catch (const vexa::nimbe::TimeoutException& e) {
        EXPECT_STREQ(e.what(), "timeout");
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 4000ms);
}

TEST_F(ClientTest, closingEndsWaitingCallsAndRefusesNewOnes)
{
    auto sync = client<CommandsSync>("AsyncCommands/deferred");
    auto async = client<CommandsAsync>("AsyncCommands/deferred");
    auto pending = async->GetConfig();
    async->close();
    // The pending call ended before close returned.
    ASSERT_TRUE(pending.is_ready());
    try {
        pending.get();
        FAIL() << "no exception";
    } catch (const vexa::nimbe::NimbeException& e) {
        EXPECT_STREQ(e.what(), "Client disconnected");
    }
    try {
        async->GetConfig();
        FAIL() << "no exception";
    } catch (const vexa::nimbe::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "ClientAsync closed");
    }
    async->close();
    sync->close();
    EXPECT_THROW(sync->GetFitsEnd(), vexa::nimbe::IllegalStateException);
}

TEST_F(ClientTest, invalidArgumentsAreRefusedBeforeSending)
{
    auto async = client<CommandsAsync>("AsyncCommands/echo");
    EXPECT_THROW(async->Preset(nullptr), std::invalid_argument);
    EXPECT_THROW(async->RequestControl(static_cast<ControlModeEnum>(7)), std::invalid_argument);
    EXPECT_EQ(async->GetFitsStart().get(), "GetFitsStart()");
}

// A ROUTER that answers every request with the payload the test sets, echoing its frames.
class CraftedServer
{
public:
    CraftedServer() : m_socket(m_context, zmq::socket_type::router)
    {
        m_socket.set(zmq::sockopt::linger, 0);
        m_socket.bind("tcp://127.0.0.1:0");
        const std::string endpoint = m_socket.get(zmq::sockopt::last_endpoint);
        m_port = endpoint.substr(endpoint.rfind(':') + 1);
        m_thread = std::thread([this] { serve(); });
    }
    ~CraftedServer()
    {
        m_stop = true;
        m_thread.join();
    }
    void answerWith(const std::string& payload)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_payload = payload;
    }
    std::string uri() const { return "kavu.rr://127.0.0.1:" + m_port + "/crafted"; }
    /// The header frame of the last request.
    vexa::nimbe::kavu::rr::KavuHeader lastHeader()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        vexa::nimbe::kavu::rr::KavuHeader header;
        header.ParseFromString(m_lastHeader);
        return header;
    }

private:
    void serve()
    {
        while (!m_stop) {
            zmq::pollitem_t item{static_cast<void*>(m_socket), 0, ZMQ_POLLIN, 0};
            zmq::poll(&item, 1, std::chrono::milliseconds(20));
            if (!(item.revents & ZMQ_POLLIN)) {
                continue;
            }
            std::vector<zmq::message_t> frames;
            do {
                frames.emplace_back();
                (void)m_socket.recv(frames.back());
            } while (frames.back().more());
            if (frames.size() < 4) {
                continue; // a heartbeat
            }
            std::string payload;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                payload = m_payload;
                m_lastHeader = frames[2].to_string();
            }
            m_socket.send(frames[0], zmq::send_flags::sndmore);
            m_socket.send(frames[1], zmq::send_flags::sndmore);
            m_socket.send(frames[2], zmq::send_flags::sndmore);
            m_socket.send(zmq::buffer(payload));
        }
    }

    zmq::context_t m_context;
    zmq::socket_t m_socket;
    std::string m_port;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::string m_payload;
    std::string m_lastHeader;
    std::thread m_thread;
};

enum class Expect
{
    Remote,
    Middleware,
    General
};

struct CraftedCase
{
    const char* name;
    std::function<void(gen::Commands_Reply&)> fill;
    Expect expect;
    std::string text;
};

void PrintTo(const CraftedCase& c, std::ostream* os)
{
    *os << c.name;
}

class CraftedReplies : public ClientTest, public testing::WithParamInterface<CraftedCase>
{
protected:
    static CraftedServer& server()
    {
        static CraftedServer s;
        return s;
    }
};

// The reply of case \p c, as the crafted server sends it.
std::string craftedReply(const CraftedCase& c)
{
    gen::Commands_Reply reply;
    reply.mutable_header()->set_code(vexa::nimbe::kavu::rr::COMPLETED);
    c.fill(reply);
    return reply.SerializePartialAsString();
}

// \p result ends as case \p c expects.
void expectOutcome(const CraftedCase& c, vexa::nimbe::future<std::string> result)
{
    try {
        const std::string value = result.get();
        FAIL() << "returned \"" << value << "\"";
    } catch (const GeneralException& e) {
        EXPECT_EQ(c.expect, Expect::General);
        EXPECT_EQ(e.getDesc() + "/" + std::to_string(e.getCode()), c.text);
    } catch (const vexa::nimbe::UnhandledRemoteException& e) {
        EXPECT_EQ(c.expect, Expect::Remote);
        EXPECT_EQ(e.what(), c.text);
    } catch (const vexa::nimbe::NimbeException& e) {
        EXPECT_EQ(c.expect, Expect::Middleware);
        EXPECT_EQ(e.what(), c.text);
    }
}

TEST_P(CraftedReplies, becomeTheErrorTheCodeAndContentsCallFor)
{
    const CraftedCase& c = GetParam();
    server().answerWith(craftedReply(c));
    // A reply that does not parse is dropped by the middleware: the call time-out ends it.
    auto async = m_nimbe->getClient<CommandsAsync>(Uri(server().uri()), {},
                                                   {{"kavu.rr.callTimeoutSec", "1"}});
    expectOutcome(c, async->Preset(presetArgs()));
}

std::string craftedName(const testing::TestParamInfo<CraftedCase>& param)
{
    return param.param.name;
}

TEST_F(CraftedReplies, requestsCarryTheirInterfacesTypeHash)
{
    gen::Commands_Reply reply;
    reply.mutable_header()->set_code(vexa::nimbe::kavu::rr::COMPLETED);
    reply.mutable_data()->mutable_preset()->set_retval("a");
    server().answerWith(reply.SerializeAsString());
    auto commands = m_nimbe->getClient<CommandsAsync>(Uri(server().uri()));
    EXPECT_EQ(commands->Preset(presetArgs()).get(), "a");
    EXPECT_EQ(server().lastHeader().typehash(), 0x23229da9);

    gen::LaserGuideStar_Reply lgsReply;
    lgsReply.mutable_header()->set_code(vexa::nimbe::kavu::rr::COMPLETED);
    lgsReply.mutable_data()->mutable_setfocusoffset()->set_retval("b");
    server().answerWith(lgsReply.SerializeAsString());
    auto laser = m_nimbe->getClient<LaserGuideStarSync>(Uri(server().uri()), replyTime(5000ms));
    EXPECT_EQ(laser->SetFocusOffset(1.f), "b");
    EXPECT_EQ(server().lastHeader().typehash(), 0x23f0da26);
}

void code(gen::Commands_Reply& r, vexa::nimbe::kavu::rr::CompletionCode value)
{
    r.mutable_header()->set_code(value);
}

const CraftedCase CRAFTED_CASES[] = {
        CraftedCase{"unknownExceptionWithoutMessage",
                    [](auto& r) { code(r, vexa::nimbe::kavu::rr::UNKNOWN_EXCEPTION); },
                    Expect::Remote, "Code:7 Message:Unknown error message"},
        CraftedCase{"invalidArgumentWithEmptyMessage",
                    [](auto& r) {
                        code(r, vexa::nimbe::kavu::rr::INVALID_ARGUMENT);
                        r.mutable_header()->set_exceptionmessage("");
                    },
                    Expect::Middleware, "Code:4 Message:"},
        CraftedCase{"pending",
                    [](auto& r) {
                        code(r, vexa::nimbe::kavu::rr::PENDING);
                        r.mutable_header()->set_exceptionmessage("later");
                    },
                    Expect::Middleware, "Code:1 Message:later"},
        CraftedCase{"outOfResources",
                    [](auto& r) { code(r, vexa::nimbe::kavu::rr::OUT_OF_RESOURCES); },
                    Expect::Middleware, "Code:5 Message:Unknown error message"},
        CraftedCase{"completedWithoutData", [](auto&) {}, Expect::Middleware,
                    "malformed reply: no Preset result"},
        CraftedCase{"completedWithAnotherMethodsResult",
                    [](auto& r) { r.mutable_data()->mutable_getconfig()->set_retval("cfg"); },
                    Expect::Middleware, "malformed reply: no Preset result"},
        CraftedCase{"exceptionWinsOverText",
                    [](auto& r) {
                        auto* out = r.mutable_data()->mutable_preset();
                        out->set_retval("ok");
                        out->mutable_exgeneralexception()->set_desc("refused");
                        out->mutable_exgeneralexception()->set_code(12);
                    },
                    Expect::General, "refused/12"},
        CraftedCase{"declaredExceptionMissingItsCode",
                    [](auto& r) {
                        r.mutable_data()->mutable_preset()->mutable_exgeneralexception()->set_desc(
                            "half");
                    },
                    Expect::Middleware, "Reply not recognized for ASyncClient socket"}};

INSTANTIATE_TEST_SUITE_P(Clients, CraftedReplies, testing::ValuesIn(CRAFTED_CASES), craftedName);

// One client parses its replies into the messages of the replies before: after a result with
// text and data, each crafted reply still ends as it does on a client of its own, and the
// result after it has nothing of it.
TEST_F(CraftedReplies, oneClientsRepliesKeepNothingOfTheOnesBefore)
{
    auto async = m_nimbe->getClient<CommandsAsync>(Uri(server().uri()), {},
                                                   {{"kavu.rr.callTimeoutSec", "1"}});
    gen::Commands_Reply full;
    full.mutable_header()->set_code(vexa::nimbe::kavu::rr::COMPLETED);
    full.mutable_header()->set_exceptionmessage("left over");
    for (const CraftedCase& c : CRAFTED_CASES) {
        SCOPED_TRACE(c.name);
        full.mutable_data()->mutable_preset()->set_retval(std::string("before ") + c.name);
        server().answerWith(full.SerializeAsString());
        // Several, so that the message of more than one earlier reply is parsed into again.
        std::vector<vexa::nimbe::future<std::string>> before;
        for (int i = 0; i < 4; ++i) {
            before.push_back(async->Preset(presetArgs()));
        }
        for (auto& result : before) {
            EXPECT_EQ(result.get(), std::string("before ") + c.name);
        }
        server().answerWith(craftedReply(c));
        expectOutcome(c, async->Preset(presetArgs()));
    }
}

TEST_F(ClientTest, factoriesNameWhatTheyCannotFind)
{
    const Uri uri(Peer::instance().uri("AsyncCommands/echo"));
    try {
        m_nimbe->getClientUnsafe(uri, {}, {}, "braskinsif_Nothing", "braskinsif");
        FAIL() << "no exception";
    } catch (const vexa::nimbe::NimbeException& e) {
        EXPECT_NE(std::string(e.what()).find("generated_kavu_Client_braskinsif_Nothing"),
                  std::string::npos)
            << e.what();
    }
    try {
        m_nimbe->createDataEntityUnsafe("braskinsif_AltAzTopic", "absent");
        FAIL() << "no exception";
    } catch (const vexa::nimbe::NimbeException& e) {
        EXPECT_NE(std::string(e.what()).find("libnimbe-kavu-absent"), std::string::npos)
            << e.what();
    }
}

TEST_F(ClientTest, dataEntityFactoriesGiveDistinctDefaultEntities)
{
    auto first = m_nimbe->createDataEntity<AltAzTopic>();
    auto second = m_nimbe->createDataEntity<AltAzTopic>();
    ASSERT_NE(first.get(), second.get());
    EXPECT_NE(dynamic_cast<kavu::AltAzTopicImpl*>(first.get()), nullptr);
    EXPECT_EQ(first->getAlt(), 0.0);
    first->setAlt(3);
    EXPECT_EQ(second->getAlt(), 0.0);
    EXPECT_NE(dynamic_cast<kavu::PresetArgsStructImpl*>(
                  m_nimbe->createDataEntity<PresetArgsStruct>().get()),
              nullptr);
}

TEST_F(ClientTest, altAzSamplesReachQueuedAndMostRecentValueSubscribersInAnotherProcess)
{
    const std::string port = std::to_string(skopa::testsupport::freeTcpPort());
    ChildProcess publisher(skopa::testsupport::programFolder() + "/braskinsif_test_peer",
                           {"publish", port, "BRASK_ALTAZ"});
    ASSERT_TRUE(publisher.waitFor("READY", 10s));
    const Uri topic("kavu.ps://127.0.0.1:" + port + "/BRASK_ALTAZ");
    auto queued = m_nimbe->getSubscriber<AltAzTopic>(topic);
    auto latest = m_nimbe->getMrvSubscriber<AltAzTopic>(topic);

    std::vector<std::shared_ptr<AltAzTopic>> samples;
    for (int i = 0; i < 250 && samples.size() < 2; ++i) {
        auto more = queued->read(0);
        samples.insert(samples.end(), more.begin(), more.end());
        if (samples.size() < 2) {
            std::this_thread::sleep_for(20ms);
        }
    }
    ASSERT_GE(samples.size(), 2u);
    EXPECT_EQ(samples[0]->getAz(), -2.25);
    EXPECT_EQ(samples[1]->getAlt(), samples[0]->getAlt() + 1);

    std::vector<std::shared_ptr<AltAzTopic>> recent;
    for (int i = 0; i < 100 && recent.empty(); ++i) {
        recent = latest->readMostRecent(50ms);
    }
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_GE(recent[0]->getAlt(), samples[1]->getAlt());
    EXPECT_EQ(recent[0]->getAz(), -2.25);
    queued->close();
    latest->close();
}

} // namespace

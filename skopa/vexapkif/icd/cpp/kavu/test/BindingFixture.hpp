// What the binding tests of the pointing-kernel and simulator-control interfaces share: the
// test peer in its own process, clients made by the middleware from the binding loaded by name,
// hand-made requests and their decoded replies, and the check of what a failed call throws.
#ifndef SKOPA_INTERFACE_TEST_BINDINGFIXTURE_HPP
#define SKOPA_INTERFACE_TEST_BINDINGFIXTURE_HPP

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "Braskinsif.hpp"
#include "PeerServices.hpp"
#include "RawSockets.hpp"
#include "WireBytes.hpp"
#include "kavu.pb.h"
#include "nimbe/KavuNimbe.hpp"
#include "nimbe/NimbeException.hpp"
#include "skopa/testsupport/ChildProcess.hpp"

namespace skopa::interfacetest
{

using RrQosList = std::vector<std::shared_ptr<vexa::nimbe::rr::qos::QoS>>;

inline RrQosList replyTime(std::chrono::milliseconds limit)
{
    return {std::make_shared<vexa::nimbe::rr::qos::ReplyTime>(limit)};
}

/// The test peer program (next to the test program) serving on a free port, for one suite.
class PeerProcess
{
public:
    explicit PeerProcess(const std::string& program)
        : m_process(skopa::testsupport::programFolder() + "/" + program, {"0"})
    {
        const auto ready = m_process.waitFor("READY ", std::chrono::seconds(10));
        if (!ready) {
            throw std::runtime_error(program + " did not start");
        }
        m_port = std::stoi(*ready);
    }
    int port() const { return m_port; }
    std::string uri(const std::string& service) const
    {
        return "kavu.rr://127.0.0.1:" + std::to_string(m_port) + "/" + service;
    }

private:
    skopa::testsupport::ChildProcess m_process;
    int m_port = 0;
};

// The binding tests are written once over a description I of the interface under test:
//   using Async, Sync       the client forms;
//   using Reply             the reply message;
//   peer                    the test peer program;
//   asyncForm, syncForm     the service forms' names, as in the peer's service names;
//   typeHash                the interface's type hash;
//   probeName               the method of the probe call, which the failure checks make;
//   probeAsync(Async&), probeSync(Sync&)  that call;
//   probeHex                the request payload of the probe call;
//   probeEcho               what an echo service answers to it;
//   hugeSync(Sync&, bytes)  a call whose request is larger than \p bytes.

/// A fixture whose suite shares one peer process and one middleware instance for its clients.
template <typename I> class WithPeer : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_peer = std::make_unique<PeerProcess>(I::peer);
        s_nimbe = std::make_shared<vexa::nimbe::KavuNimbe>();
    }
    static void TearDownTestSuite()
    {
        s_nimbe.reset();
        s_peer.reset();
    }

    /// A client of form T (made by the binding's factory) of the peer's "test/<service>".
    template <typename T>
    static std::unique_ptr<T> client(const std::string& service,
                                     const RrQosList& qos = replyTime(std::chrono::seconds(5)))
    {
        return s_nimbe->getClient<T>(vexa::nimbe::Uri(s_peer->uri("test/" + service)), qos);
    }
    static std::string service(const char* form, const char* mode)
    {
        return std::string(form) + "/" + mode;
    }

    static inline std::unique_ptr<PeerProcess> s_peer;
    static inline std::shared_ptr<vexa::nimbe::KavuNimbe> s_nimbe;
};

/// A reply payload as a client reads it: header fields and the one member of the Return, read
/// through reflection so that one reader serves every interface's Reply.
struct DecodedReply
{
    bool parsed = false;
    int code = -1;
    std::optional<std::string> message;
    bool hasData = false;
    int member = 0; // the oneof case of the Return, 0 for none
    std::optional<std::string> retval;
    std::optional<std::pair<std::string, int>> declared; // description and code
};

template <typename Reply> DecodedReply decodeReply(const std::string& payload)
{
    DecodedReply d;
    Reply reply;
    d.parsed = reply.ParseFromString(payload);
    if (!d.parsed) {
        return d;
    }
    d.code = reply.header().code();
    if (reply.header().has_exceptionmessage()) {
        d.message = reply.header().exceptionmessage();
    }
    d.hasData = reply.has_data();
    if (!d.hasData) {
        return d;
    }
    const auto& ret = reply.data();
    const auto* reflection = ret.GetReflection();
    const auto* member =
        reflection->GetOneofFieldDescriptor(ret, ret.GetDescriptor()->oneof_decl(0));
    if (!member) {
        return d;
    }
    d.member = member->number();
    const auto& out = reflection->GetMessage(ret, member);
    const auto* outReflection = out.GetReflection();
    const auto* retval = out.GetDescriptor()->FindFieldByName("retval");
    if (outReflection->HasField(out, retval)) {
        d.retval = outReflection->GetString(out, retval);
    }
    const auto* exField = out.GetDescriptor()->FindFieldByName("exGeneralException");
    if (outReflection->HasField(out, exField)) {
        const auto& ex = outReflection->GetMessage(out, exField);
        const auto* exReflection = ex.GetReflection();
        d.declared =
            std::make_pair(exReflection->GetString(ex, ex.GetDescriptor()->FindFieldByName("desc")),
                           exReflection->GetInt32(ex, ex.GetDescriptor()->FindFieldByName("code")));
    }
    return d;
}

/// A request header as the clients write it: the request number and the interface's type hash.
inline vexa::nimbe::kavu::rr::KavuHeader requestHeader(int seq, std::optional<int> typeHash)
{
    vexa::nimbe::kavu::rr::KavuHeader header;
    header.set_sampleseq(seq);
    if (typeHash) {
        header.set_typehash(*typeHash);
    }
    return header;
}

/// How a failed call shows to its caller.
enum class Failure
{
    Remote,     // vexa::nimbe::UnhandledRemoteException, its text
    Middleware, // vexa::nimbe::NimbeException of no subclass below, its text
    Timeout,    // vexa::nimbe::TimeoutException, its text
    Declared    // braskinsif::GeneralException, "<desc>/<code>"
};

/// Runs \p call and checks that it fails as \p kind with \p text.
inline void expectFailure(const std::function<void()>& call, Failure kind, const std::string& text)
{
    try {
        call();
        ADD_FAILURE() << "no failure, expected " << text;
    } catch (const braskinsif::GeneralException& e) {
        EXPECT_EQ(kind, Failure::Declared) << e.getDesc();
        EXPECT_STREQ(e.what(), "::braskinsif::GeneralException");
        EXPECT_EQ(e.getDesc() + "/" + std::to_string(e.getCode()), text);
    } catch (const vexa::nimbe::UnhandledRemoteException& e) {
        EXPECT_EQ(kind, Failure::Remote) << e.what();
        EXPECT_EQ(std::string(e.what()), text);
    } catch (const vexa::nimbe::TimeoutException& e) {
        EXPECT_EQ(kind, Failure::Timeout) << e.what();
        EXPECT_EQ(std::string(e.what()), text);
    } catch (const vexa::nimbe::NimbeException& e) {
        EXPECT_EQ(kind, Failure::Middleware) << e.what();
        EXPECT_EQ(std::string(e.what()), text);
    }
}

/// One call of the interface: how each client makes it, and what an echo service answers.
template <typename I> struct CallCase
{
    std::string name;
    std::function<vexa::nimbe::future<std::string>(typename I::Async&)> async;
    std::function<std::string(typename I::Sync&)> sync;
    std::string echo;
};

template <typename I> void PrintTo(const CallCase<I>& c, std::ostream* out)
{
    *out << c.name;
}

template <typename I>
class EveryCall : public WithPeer<I>, public ::testing::WithParamInterface<CallCase<I>>
{
protected:
    /// The call arrives intact and its text returns through both clients, from a service that
    /// answers at once, one that answers later from another thread, and the synchronous form
    /// served through its adapter.
    void checkBothClientsAndEveryForm()
    {
        const CallCase<I>& c = this->GetParam();
        for (const std::string& service :
             {this->service(I::asyncForm, "echo"), this->service(I::asyncForm, "later"),
              this->service(I::syncForm, "echo")}) {
            SCOPED_TRACE(service);
            auto async = this->template client<typename I::Async>(service);
            EXPECT_EQ(c.async(*async).get(), c.echo);
            auto sync = this->template client<typename I::Sync>(service);
            EXPECT_EQ(c.sync(*sync), c.echo);
        }
    }
};

/// A failing service (form and mode, "AsyncForm"/"declared"), as the probe call sees it.
struct FailureCase
{
    std::string name;
    bool synchronousForm;
    const char* mode;
    Failure kind;
    std::string text; // its text for the probe call
};

inline void PrintTo(const FailureCase& c, std::ostream* out)
{
    *out << c.name;
}

template <typename I>
class ServiceFailure : public WithPeer<I>, public ::testing::WithParamInterface<FailureCase>
{
protected:
    /// Both clients fail as the case says, and the failure was the request's only reply.
    void checkBothClients()
    {
        const FailureCase& c = this->GetParam();
        const std::string service =
            this->service(c.synchronousForm ? I::syncForm : I::asyncForm, c.mode);
        auto async = this->template client<typename I::Async>(service);
        expectFailure([&] { I::probeAsync(*async).get(); }, c.kind, c.text);
        auto sync = this->template client<typename I::Sync>(service);
        expectFailure([&] { I::probeSync(*sync); }, c.kind, c.text);
        auto echo = this->template client<typename I::Sync>(this->service(I::asyncForm, "echo"));
        EXPECT_EQ(I::probeSync(*echo), I::probeEcho());
    }
};

/// The failures of a service every interface shows alike, for its probe call ("<Form>::<probe>"
/// in the text of a service without future).
template <typename I> std::vector<FailureCase> serviceFailureCases()
{
    const std::string probe = I::probeName;
    return {
        {"DeclaredException", false, "declared", Failure::Declared, "declared " + probe + "/5"},
        {"DeclaredExceptionOfSynchronousService", true, "declared", Failure::Declared,
         "sync declared " + probe + "/9"},
        {"DeclaredExceptionThrownByTheCall", false, "throwdeclared", Failure::Declared,
         "thrown declared " + probe + "/3"},
        {"RuntimeError", false, "other", Failure::Remote, "Code:7 Message:other " + probe},
        {"RuntimeErrorOfSynchronousService", true, "other", Failure::Remote,
         "Code:7 Message:sync other " + probe},
        {"NonStandardFailure", false, "nonstd", Failure::Remote, "Code:7 Message:Unknown"},
        {"NonStandardThrowOfSynchronousService", true, "int", Failure::Remote,
         "Code:7 Message:Unknown"},
        {"RuntimeErrorThrownByTheCall", false, "throw", Failure::Remote,
         "Code:7 Message:thrown " + probe},
        {"NoFuture", false, "nofuture", Failure::Remote,
         "Code:7 Message:" + std::string(I::wireName) + "::" + probe +
             ": the service returned no future"},
    };
}

/// A hand-made request to a service of the peer's asynchronous form (its mode), and its reply.
struct RawCase
{
    std::string name;
    const char* mode;
    std::optional<int> typeHash; // of the header
    std::optional<std::string> payload;
    int code;
    std::optional<std::string> message;
    int member; // of the Return, 0 for no data
    std::optional<std::string> retval;
    std::optional<std::pair<std::string, int>> declared = std::nullopt;
};

inline void PrintTo(const RawCase& c, std::ostream* out)
{
    *out << c.name;
}

template <typename I>
class RawRequest : public WithPeer<I>, public ::testing::WithParamInterface<RawCase>
{
protected:
    /// The request gets exactly the reply the case says, with the request's own topic and
    /// header frames, and no second one.
    void checkTheOneReply()
    {
        const RawCase& c = this->GetParam();
        RawRequester requester(this->s_peer->port());
        const std::string service = "test/" + this->service(I::asyncForm, c.mode);
        const auto header = requestHeader(41, c.typeHash);
        requester.send(RawRequester::requestFrames(service, header, c.payload));
        const auto reply = requester.receive();
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->frames.size(), 3u);
        EXPECT_EQ(reply->frames[1], header.SerializeAsString());
        const DecodedReply d = decodeReply<typename I::Reply>(reply->payload());
        ASSERT_TRUE(d.parsed);
        EXPECT_EQ(d.code, c.code);
        EXPECT_EQ(d.message, c.message);
        EXPECT_EQ(d.member, c.member);
        EXPECT_EQ(d.retval, c.retval);
        EXPECT_EQ(d.declared, c.declared);

        // A request without method: its reply must be the next message.
        requester.send(RawRequester::requestFrames("test/" + this->service(I::asyncForm, "echo"),
                                                   requestHeader(42, std::nullopt),
                                                   wireBytes("0A 00 12 00")));
        const auto next = requester.receive();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->header().sampleseq(), 42);
    }
};

/// The hand-made requests every interface answers alike: the probe call typed, untyped and
/// typed as another interface, and payloads that are no call of it. \p otherHash is another
/// interface's type hash.
template <typename I> std::vector<RawCase> rawRequestCases(int otherHash)
{
    const std::string probe = wireBytes(I::probeHex);
    const std::string refusedHash = "Invalid Request: type hash " + std::to_string(otherHash) +
                                    " is not that of " + I::wireName + " (" +
                                    std::to_string(I::typeHash) + ")";
    const std::string unparsable = "Invalid Request: Request parsing failed";
    const std::string probeName = I::probeName;
    return {
        {"Typed", "echo", I::typeHash, probe, 0, std::nullopt, 1, I::probeEcho()},
        {"Untyped", "echo", std::nullopt, probe, 0, std::nullopt, 1, I::probeEcho()},
        {"OtherInterfacesTypeHash", "echo", otherHash, probe, 4, refusedHash, 0, std::nullopt},
        {"UnparsablePayload", "echo", I::typeHash, std::string("\xff\xff\xff"), 4, unparsable, 0,
         std::nullopt},
        {"EmptyPayload", "echo", I::typeHash, std::string(), 4, unparsable, 0, std::nullopt},
        {"WithoutHeaderField", "echo", I::typeHash, probe.substr(2), 4, unparsable, 0,
         std::nullopt},
        {"NoMethod", "echo", I::typeHash, wireBytes("0A 00 12 00"), 6, std::nullopt, 0,
         std::nullopt},
        {"UnknownMethodNumber", "echo", I::typeHash, wireBytes("0A 00 12 03 F2 01 00"), 6,
         std::nullopt, 0, std::nullopt},
        // A service that throws from the call itself, or fails its future with the declared
        // exception, is answered once.
        {"ServiceThrows", "throw", I::typeHash, probe, 7, "thrown " + probeName, 0, std::nullopt},
        {"ServiceDeclaresFailure", "declared", I::typeHash, probe, 0, std::nullopt, 1, std::nullopt,
         std::make_pair("declared " + probeName, 5)},
    };
}

/// A reply made by hand, and how the probe call of the blocking client fails with it.
template <typename I> struct CraftedCase
{
    std::string name;
    std::function<void(typename I::Reply&)> fill;
    Failure kind;
    std::string text;
};

template <typename I> void PrintTo(const CraftedCase<I>& c, std::ostream* out)
{
    *out << c.name;
}

template <typename Reply>
Reply& withCode(Reply& reply, vexa::nimbe::kavu::rr::CompletionCode code,
                std::optional<std::string> message = std::nullopt)
{
    reply.mutable_header()->set_code(code);
    if (message) {
        reply.mutable_header()->set_exceptionmessage(*message);
    }
    return reply;
}

/// The replies of the failure table, as the dispatcher sends them, and the completed replies
/// that carry no result of the probe call.
template <typename I> std::vector<CraftedCase<I>> craftedReplyCases()
{
    namespace rr = vexa::nimbe::kavu::rr;
    using Reply = typename I::Reply;
    const std::string malformed = std::string("malformed reply: no ") + I::probeName + " result";
    return {
        {"MissingRequestFrame",
         [](Reply& r) { withCode(r, rr::INVALID_ARGUMENT, "missing request frame"); },
         Failure::Middleware, "Code:4 Message:missing request frame"},
        {"UnparsablePayload",
         [](Reply& r) {
             withCode(r, rr::INVALID_ARGUMENT, "Invalid Request: Request parsing failed");
         },
         Failure::Middleware, "Code:4 Message:Invalid Request: Request parsing failed"},
        {"NoMethod", [](Reply& r) { withCode(r, rr::UNKNOWN_OPERATION); }, Failure::Middleware,
         "Code:6 Message:Unknown error message"},
        {"RuntimeError", [](Reply& r) { withCode(r, rr::UNKNOWN_EXCEPTION, "t"); }, Failure::Remote,
         "Code:7 Message:t"},
        {"DeclaredException",
         [](Reply& r) {
             auto* ex = I::probeOut(*withCode(r, rr::COMPLETED).mutable_data())
                            ->mutable_exgeneralexception();
             ex->set_desc("d");
             ex->set_code(5);
         },
         Failure::Declared, "d/5"},
        {"AnotherMethodsResult",
         [](Reply& r) { I::otherOut(*withCode(r, rr::COMPLETED).mutable_data())->set_retval("x"); },
         Failure::Middleware, malformed},
        {"CompletedWithoutData", [](Reply& r) { withCode(r, rr::COMPLETED); }, Failure::Middleware,
         malformed},
    };
}

template <typename I>
class CraftedReply : public WithPeer<I>, public ::testing::WithParamInterface<CraftedCase<I>>
{
protected:
    /// The probe call fails as the case says; its request left with the header field present
    /// and the interface's type hash.
    void checkTheCallAndItsRequest()
    {
        static RawReplier replier;
        const CraftedCase<I>& c = this->GetParam();
        typename I::Reply reply;
        c.fill(reply);
        replier.answerWith(reply.SerializeAsString());
        auto sync = this->s_nimbe->template getClient<typename I::Sync>(
            vexa::nimbe::Uri(replier.uri("crafted")), replyTime(std::chrono::seconds(5)));
        expectFailure([&] { I::probeSync(*sync); }, c.kind, c.text);

        const RawMessage request{replier.lastRequest()};
        ASSERT_EQ(request.frames.size(), 3u);
        EXPECT_EQ(request.payload(), wireBytes(I::probeHex));
        EXPECT_EQ(request.header().typehash(), I::typeHash);
    }
};

template <typename I> class ReplyTimeLimit : public WithPeer<I>
{
protected:
    /// A blocking call with a reply time of 0 fails "timeout" at once when no reply is there;
    /// without a reply time the wait limit is the largest 32-bit value.
    void checkZeroReplyTimeTimesOutAtOnce()
    {
        auto sync = this->template client<typename I::Sync>(
            this->service(I::asyncForm, "silent"), replyTime(std::chrono::milliseconds(0)));
        EXPECT_EQ(dynamic_cast<typename I::SyncImpl&>(*sync).timeoutMs(), 0);
        const auto start = std::chrono::steady_clock::now();
        expectFailure([&] { I::probeSync(*sync); }, Failure::Timeout, "timeout");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

        auto unlimited =
            this->template client<typename I::Sync>(this->service(I::asyncForm, "echo"), {});
        EXPECT_EQ(dynamic_cast<typename I::SyncImpl&>(*unlimited).timeoutMs(), 0x7fffffff);
    }

    /// Reply times that mean "for ever" wait for the answer, however the clock counts them.
    void checkEndlessReplyTimesWaitForTheAnswer()
    {
        for (const auto limit : {std::chrono::milliseconds::max(),
                                 std::chrono::milliseconds(std::chrono::hours(24 * 365 * 300))}) {
            SCOPED_TRACE(limit.count());
            auto sync = this->template client<typename I::Sync>(this->service(I::asyncForm, "echo"),
                                                                replyTime(limit));
            EXPECT_EQ(I::probeSync(*sync), I::probeEcho());
        }
    }
};

template <typename I> class MessageSizeLimit : public WithPeer<I>
{
protected:
    /// A request larger than the server takes never reaches the service, and the server goes on
    /// serving.
    void checkOversizedRequestIsNotServed()
    {
        auto huge = this->template client<typename I::Sync>(this->service(I::asyncForm, "echo"),
                                                            replyTime(std::chrono::seconds(3)));
        EXPECT_THROW(I::hugeSync(*huge, kPeerMaxMessageBytes), vexa::nimbe::NimbeException);
        auto next = this->template client<typename I::Sync>(this->service(I::asyncForm, "echo"));
        EXPECT_EQ(I::probeSync(*next), I::probeEcho());
    }
};

} // namespace skopa::interfacetest

#endif // SKOPA_INTERFACE_TEST_BINDINGFIXTURE_HPP

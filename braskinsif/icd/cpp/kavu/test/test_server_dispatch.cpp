// A raw ZeroMQ DEALER against a KavuServer in another process whose test services were
// registered by name: every command, every error reply, and exactly one reply per request.
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BraskinsifKavuImpl.hpp"
#include "Describe.hpp"
#include "kavu.pb.h"
#include "kavu/KavuUtil.hpp"
#include "skopa/testsupport/ChildProcess.hpp"
#include "skopa/testsupport/Eventually.hpp"
#include "skopa/testsupport/Files.hpp"

namespace
{

namespace gen = generated::kavu::braskinsif;
using namespace braskinsif;
using braskinsif::test::describe;
using braskinsif::test::text;
using skopa::testsupport::ChildProcess;
using namespace std::chrono_literals;

// A request: its payload bytes, and the text an echo service answers for it.
struct Built
{
    // The serialised request message, sent unchanged as the third frame.
    std::string payload;
    // Method name and described arguments, such as "RousDisable(" + text(true) + ")". It is built
    // from the values and not from the payload, so a decoding mistake on the server shows up as a
    // different text.
    std::string echo;
};

struct CommandCase
{
    const char* interface; // "Commands" or "LaserGuideStar"
    const char* method;
    // Field number of the method within its interface's oneof. The numbering restarts at 1 for
    // LaserGuideStar, so it identifies a method only together with the interface.
    int number;
    // A function and not a finished request, so each use builds a new one and the table itself
    // holds no messages.
    std::function<Built()> build;
};

// Lets `fill` select and populate one call of the request, and composes the matching echo text
// from `args`. The callback runs before this function returns, which is why the cases may capture
// their locals by reference.
Built commands(const char* method, const std::function<void(gen::Commands_Call&)>& fill,
               const std::string& args)
{
    gen::Commands_Request request;
    // Makes the empty header present in the message. On the wire it is the pair 0A 00 that opens
    // the handwritten payloads further down.
    request.mutable_header();
    fill(*request.mutable_data());
    return {request.SerializeAsString(), std::string(method) + "(" + args + ")"};
}

// The counterpart of commands() for the other interface, whose request and call are separate
// message types.
Built lgs(const char* method, const std::function<void(gen::LaserGuideStar_Call&)>& fill,
          const std::string& args)
{
    gen::LaserGuideStar_Request request;
    request.mutable_header();
    fill(*request.mutable_data());
    return {request.SerializeAsString(), std::string(method) + "(" + args + ")"};
}

// Only the right ascension and the name vary, which is enough to tell two otherwise equal requests
// apart when one must not overwrite the other.
std::shared_ptr<kavu::PresetArgsStructImpl> presetArgs(double ra, const std::string& name)
{
    auto star = std::make_shared<kavu::GuideStarStructImpl>(0.5, -0.5, "ICRS", 0.25, -0.25, "J2000",
                                                            0.125, 1.5, 0.0625, 11.5f, "R");
    // The same star object stands in the list twice, so one shared entity has to be written out as
    // two elements.
    auto data = std::make_shared<kavu::PresetDataStructImpl>(
        ra, -30.25, "FK5", 0.75, -0.125, "J2015.5", 0.375, -12.5, 0.001953125, 2.25, -3.75, name,
        std::vector<std::shared_ptr<GuideStarStruct>>{star, star});
    return std::make_shared<kavu::PresetArgsStructImpl>(FORCE, data);
}

kavu::LgsPositionsStructImpl lgsPositions(float first)
{
    // Two positions but three flags: the lists differ in length, so a mix-up of their sizes would
    // change the described text.
    return kavu::LgsPositionsStructImpl(
        {std::make_shared<kavu::AxesPositionStructImpl>(first, 2.5f),
         std::make_shared<kavu::AxesPositionStructImpl>(-1.25f, 0.5f)},
        vexa::nimbe::shared_vector<const bool>::copyOf({true, false, true}), PRESET_WITH_LPC);
}

// Gives the protobuf message behind an entity through its pointer conversion. The result is a
// reference into that entity, so the callers copy it into the request while the entity is alive.
template <typename Entity> const typename Entity::KavuType& msg(const Entity& e)
{
    return *static_cast<typename Entity::KavuType*>(e);
}

const std::vector<CommandCase>& allCommands()
{
    // A function-local static is built on first use, so the table is complete even when the
    // suite's instantiation asks for it during static initialisation. References to its elements
    // stay valid for the rest of the program.
    static const std::vector<CommandCase> cases = {
        {"Commands", "Preset", 1,
         [] {
             // The entity serves both sides: its message goes into the payload, and describe()
             // gives the expected echo. It stays alive until commands() has used both.
             auto a = presetArgs(83.625, "Crab");
             return commands(
                 "Preset", [&](auto& c) { *c.mutable_preset()->mutable_preset_args() = msg(*a); },
                 describe(*a));
         }},
        {"Commands", "RequestControl", 2,
         [] {
             // The payload takes the enumerator of the generated messages and the expected text
             // that of the interface. The echo agrees only if the server maps one enumeration to
             // the other correctly.
             return commands(
                 "RequestControl",
                 [](auto& c) { c.mutable_requestcontrol()->set_control_mode(gen::SEQUENTIAL); },
                 text(SEQUENTIAL));
         }},
        {"Commands", "ReleaseControl", 3,
         [] {
             return commands(
                 "ReleaseControl",
                 [](auto& c) {
                     c.mutable_releasecontrol()->set_release_mode(gen::INSTRUMENT_CONTROL);
                 },
                 text(INSTRUMENT_CONTROL));
         }},
        {"Commands", "GetConfig", 4,
         [] {
             // Without arguments, selecting the oneof member is the entire call, and the expected
             // echo is "GetConfig()".
             return commands(
                 "GetConfig", [](auto& c) { c.mutable_getconfig(); }, "");
         }},
        {"Commands", "GetFitsStart", 5,
         [] {
             return commands(
                 "GetFitsStart", [](auto& c) { c.mutable_getfitsstart(); }, "");
         }},
        {"Commands", "GetFitsEnd", 6,
         [] {
             return commands(
                 "GetFitsEnd", [](auto& c) { c.mutable_getfitsend(); }, "");
         }},
        {"Commands", "GetFitsNow", 7,
         [] {
             return commands(
                 "GetFitsNow", [](auto& c) { c.mutable_getfitsnow(); }, "");
         }},
        {"Commands", "SetObservingWavelength", 8,
         [] {
             // 0.65 has no exact binary form. Both sides start from the same float constant, so no
             // tolerance is needed.
             return commands(
                 "SetObservingWavelength",
                 [](auto& c) { c.mutable_setobservingwavelength()->set_wavelength(0.65f); },
                 text(0.65f));
         }},
        {"Commands", "SetVelocityOffset", 9,
         [] {
             kavu::VelocityOffsetStructImpl v(0.5f, -1.5f);
             return commands(
                 "SetVelocityOffset",
                 [&](auto& c) { *c.mutable_setvelocityoffset()->mutable_offset() = msg(v); },
                 describe(v));
         }},
        {"Commands", "OffsetSetSky", 10,
         [] {
             // The two offsets differ in size and sign, so swapped coordinates would be noticed in
             // the text.
             kavu::OffsetSkyArgsStructImpl o(1.25, -2.5, FIELD_STABILIZATION_OPEN, "gs-A");
             return commands(
                 "OffsetSetSky",
                 [&](auto& c) { *c.mutable_offsetsetsky()->mutable_offset_args() = msg(o); },
                 describe(o));
         }},
        {"Commands", "OffsetSetFocalPlane", 11,
         [] {
             kavu::OffsetFocalPlaneArgsStructImpl o(3.5, 4.5, FIELD_STABILIZATION_OPEN, "fp");
             return commands(
                 "OffsetSetFocalPlane",
                 [&](auto& c) { *c.mutable_offsetsetfocalplane()->mutable_offset_args() = msg(o); },
                 describe(o));
         }},
        {"Commands", "InsRefSetReferenceFocus", 12,
         [] {
             return commands(
                 "InsRefSetReferenceFocus",
                 [](auto& c) { c.mutable_insrefsetreferencefocus()->set_offset(1.25f); },
                 text(1.25f));
         }},
        {"Commands", "InsRefSetReferenceAberration", 13,
         [] {
             const std::vector<float> values = {0.5f, -1.5f, 2.25f};
             return commands(
                 "InsRefSetReferenceAberration",
                 [&](auto& c) {
                     // The values are appended one at a time and must come back in this order, as
                     // describe() lists them from the same vector.
                     for (float v : values) {
                         c.mutable_insrefsetreferenceaberration()->add_aberration_offset(v);
                     }
                 },
                 describe(vexa::nimbe::shared_vector<const float>::copyOf(values)));
         }},
        {"Commands", "RousDisable", 14,
         [] {
             return commands(
                 "RousDisable", [](auto& c) { c.mutable_rousdisable()->set_new_status(true); },
                 text(true));
         }},
        {"Commands", "RousExecute", 15,
         [] {
             // False is set explicitly, so the field is present on the wire although its value
             // equals the default.
             return commands(
                 "RousExecute", [](auto& c) { c.mutable_rousexecute()->set_command(false); },
                 text(false));
         }},
        {"Commands", "LgsSetAsterism", 16,
         [] {
             auto l = lgsPositions(1.0f);
             return commands(
                 "LgsSetAsterism",
                 [&](auto& c) { *c.mutable_lgssetasterism()->mutable_new_positions() = msg(l); },
                 describe(l));
         }},
        {"Commands", "LgsSetTrackingMode", 17,
         [] {
             return commands(
                 "LgsSetTrackingMode",
                 [](auto& c) { c.mutable_lgssettrackingmode()->set_tracking_mode(gen::SKY); },
                 text(SKY));
         }},
        {"Commands", "LgsSetOpsMode", 18,
         [] {
             return commands(
                 "LgsSetOpsMode",
                 [](auto& c) {
                     c.mutable_lgssetopsmode()->set_operational_state(gen::INSTRUMENT_2);
                 },
                 text(INSTRUMENT_2));
         }},
        {"LaserGuideStar", "EnablePositionStream", 1,
         [] {
             return lgs(
                 "EnablePositionStream",
                 [](auto& c) {
                     c.mutable_enablepositionstream()->set_position_stream_enabled(true);
                 },
                 text(true));
         }},
        {"LaserGuideStar", "SetJlmIgnore", 2,
         [] {
             return lgs(
                 "SetJlmIgnore", [](auto& c) { c.mutable_setjlmignore()->set_jlm_ignore(false); },
                 text(false));
         }},
        {"LaserGuideStar", "SetActiveUnit", 3,
         [] {
             return lgs(
                 "SetActiveUnit", [](auto& c) { c.mutable_setactiveunit()->set_used(true); },
                 text(true));
         }},
        {"LaserGuideStar", "JlmSetParkPos", 4,
         [] {
             return lgs(
                 "JlmSetParkPos",
                 [](auto& c) { c.mutable_jlmsetparkpos()->set_park_pos(gen::HOME); }, text(HOME));
         }},
        {"LaserGuideStar", "JlmSetOffsetPos", 5,
         [] {
             // The same argument type serves JlmSetOffsetPos and FsmSetOffsetPos. Different values
             // and the method name in the echo keep the two apart.
             kavu::AxesPositionStructImpl p(0.75f, -0.25f);
             return lgs(
                 "JlmSetOffsetPos",
                 [&](auto& c) { *c.mutable_jlmsetoffsetpos()->mutable_offset() = msg(p); },
                 describe(p));
         }},
        {"LaserGuideStar", "FsmSetOffsetPos", 6,
         [] {
             kavu::AxesPositionStructImpl p(-3.5f, 6.25f);
             return lgs(
                 "FsmSetOffsetPos",
                 [&](auto& c) { *c.mutable_fsmsetoffsetpos()->mutable_offset() = msg(p); },
                 describe(p));
         }},
        {"LaserGuideStar", "SetLaserDetuning", 7,
         [] {
             return lgs(
                 "SetLaserDetuning", [](auto& c) { c.mutable_setlaserdetuning()->set_tuned(true); },
                 text(true));
         }},
        {"LaserGuideStar", "SetFocusOffset", 8,
         [] {
             return lgs(
                 "SetFocusOffset", [](auto& c) { c.mutable_setfocusoffset()->set_offset(-0.5f); },
                 text(-0.5f));
         }},
        {"LaserGuideStar", "SetOpsState", 9,
         [] {
             return lgs(
                 "SetOpsState",
                 [](auto& c) { c.mutable_setopsstate()->set_operational_mode(gen::PROPAGATE); },
                 text(PROPAGATE));
         }},
    };
    return cases;
}

// Names the case in test output.
void PrintTo(const CommandCase& c, std::ostream* os)
{
    *os << c.interface << "::" << c.method;
}

// Finds a case by method name alone, which works because no name occurs in both interfaces. A
// misspelt name throws and so fails the test that asked, instead of sending a wrong request.
const CommandCase& command(const std::string& method)
{
    for (const auto& c : allCommands()) {
        if (method == c.method) {
            return c;
        }
    }
    throw std::invalid_argument(method);
}

/// A reply as the client sees it.
struct Decoded
{
    // Sequence number and code start at -1, values that the tests never expect, so a reply that
    // was not received cannot pass for a completed one (code 0).
    int seq = -1;
    int code = -1;
    bool hasMessage = false;
    std::string message;
    bool hasData = false;
    // 0 means that no member is set, since protobuf field numbers start at 1.
    int member = 0;
    bool hasRetval = false;
    std::string retval;
    std::string exceptionField; // name of the exception field set, if any
    std::string exDesc;
    int exCode = 0;
};

// Reads replies of both interfaces with one body, using protobuf reflection for the parts whose
// types differ by method. It returns false only when the payload does not parse as Reply, and then
// leaves `d` untouched.
template <typename Reply> bool decodeInto(const std::string& payload, Decoded& d)
{
    Reply reply;
    if (!reply.ParseFromString(payload)) {
        return false;
    }
    d.code = reply.header().code();
    d.hasMessage = reply.header().has_exceptionmessage();
    d.message = reply.header().exceptionmessage();
    d.hasData = reply.has_data();
    // A reply with a header alone is complete: this is how refusals and undeclared errors look.
    if (!d.hasData) {
        return true;
    }
    const auto& ret = reply.data();
    const auto* reflection = ret.GetReflection();
    // Asks which member of the first oneof is set. The answer is null when the data part is
    // present but names no method.
    const auto* field =
        reflection->GetOneofFieldDescriptor(ret, ret.GetDescriptor()->oneof_decl(0));
    if (!field) {
        return true;
    }
    d.member = field->number();
    // The set member is itself a message, the method's own result, holding either the text or a
    // declared exception.
    const auto& out = reflection->GetMessage(ret, field);
    const auto* outReflection = out.GetReflection();
    // The generic code relies on one layout for all methods: field 1 is the returned text and
    // field 2 the declared exception.
    const auto* retval = out.GetDescriptor()->FindFieldByNumber(1);
    d.hasRetval = outReflection->HasField(out, retval);
    // Reading an unset string gives the empty default, so presence is recorded separately in
    // hasRetval.
    d.retval = outReflection->GetString(out, retval);
    const auto* exField = out.GetDescriptor()->FindFieldByNumber(2);
    if (outReflection->HasField(out, exField)) {
        // The field's name tells which exception was declared, for example "exGeneralException".
        d.exceptionField = exField->name();
        const auto& ex = outReflection->GetMessage(out, exField);
        // Looked up by name, because the exception messages are different types that share the
        // fields desc and code.
        d.exDesc = ex.GetReflection()->GetString(ex, ex.GetDescriptor()->FindFieldByName("desc"));
        d.exCode = ex.GetReflection()->GetInt32(ex, ex.GetDescriptor()->FindFieldByName("code"));
    }
    return true;
}

// One server process serves the entire suite, while each test gets its own DEALER socket. The
// ROUTER on the other side tells the sockets apart, so replies meant for one test cannot turn up
// in the next.
class ServerDispatch : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Created before the process, whose standard error is written into it.
        s_folder = new skopa::testsupport::TempFolder("braskinsif-dispatch");
        skopa::testsupport::ChildOptions options;
        options.stderrFile = s_folder->file("peer.log");
        s_peer = new ChildProcess(skopa::testsupport::programFolder() + "/braskinsif_test_peer",
                                  {std::to_string(skopa::testsupport::freeTcpPort())}, options);
        // The peer reports that it is serving with a line "READY " followed by the port. Waiting
        // for it means no test connects to a server that is still starting.
        auto ready = s_peer->waitFor("READY ", 10s);
        ASSERT_TRUE(ready);
        s_port = std::stoi(*ready);
    }
    static void TearDownTestSuite()
    {
        // The process goes first, since its log file lies in the folder. The pointers are cleared
        // so that nothing refers to the deleted objects.
        delete s_peer;
        s_peer = nullptr;
        delete s_folder;
        s_folder = nullptr;
    }

    /// What the peer has logged so far (its standard error).
    static std::string peerLog() { return skopa::testsupport::readFile(s_folder->file("peer.log")); }

    void SetUp() override
    {
        // A fatal failure in a set-up function ends the test before its body, so without a peer no
        // request is sent.
        ASSERT_NE(s_peer, nullptr);
        m_dealer = std::make_unique<zmq::socket_t>(m_ctx, zmq::socket_type::dealer);
        m_dealer->set(zmq::sockopt::linger, 0);
        // Five seconds without a frame end a receive, which then reports a missing reply instead
        // of blocking the suite.
        m_dealer->set(zmq::sockopt::rcvtimeo, 5000);
        m_dealer->connect("tcp://127.0.0.1:" + std::to_string(s_port));
    }

    void send(const std::string& service, int seq, const std::string& payload)
    {
        vexa::nimbe::kavu::rr::KavuHeader header;
        // The sequence number comes back in the reply's header, which is how the tests match
        // answers to requests.
        header.set_sampleseq(seq);
        // Services are addressed by the hash of their name with a leading slash, so "test/nobody"
        // is looked up as "/test/nobody".
        const std::string f0 =
            vexa::nimbe::util::createFrame0(vexa::nimbe::util::topicNameHash("/" + service));
        m_dealer->send(zmq::buffer(f0), zmq::send_flags::sndmore);
        m_dealer->send(zmq::buffer(header.SerializeAsString()), zmq::send_flags::sndmore);
        m_dealer->send(zmq::buffer(payload), zmq::send_flags::none);
    }

    /// The next reply, decoded with the reply message of \p interface.
    Decoded receive(const std::string& interface)
    {
        std::vector<std::string> frames;
        zmq::message_t frame;
        // Collects the frames of one message and stops when none is announced to follow. On a
        // timeout recv() gives an empty result, and the loop ends with what has arrived.
        while (m_dealer->recv(frame)) {
            frames.push_back(frame.to_string());
            if (!m_dealer->get(zmq::sockopt::rcvmore)) {
                break;
            }
        }
        Decoded d;
        EXPECT_EQ(frames.size(), 3u) << "no reply, or not [topic, header, payload]";
        // The untouched defaults are returned, so the caller's comparisons fail as well but
        // nothing reads frames that do not exist.
        if (frames.size() != 3) {
            return d;
        }
        vexa::nimbe::kavu::rr::KavuHeader header;
        EXPECT_TRUE(header.ParseFromString(frames[1]));
        d.seq = header.sampleseq();
        // The payload does not name its own type, so the caller's interface decides which reply
        // message is tried.
        const bool parsed = interface == "Commands"
                                ? decodeInto<gen::Commands_Reply>(frames[2], d)
                                : decodeInto<gen::LaserGuideStar_Reply>(frames[2], d);
        // Reached when the payload lacks the structure of the interface's reply. Only code and
        // message can then be filled in, and hasData stays false.
        if (!parsed) {
            // The server's own replies (no such service) are a bare reply header.
            vexa::nimbe::kavu::rr::ReplyHeader bare;
            EXPECT_TRUE(bare.ParseFromString(frames[2])) << "the payload is a reply";
            d.code = bare.code();
            d.hasMessage = bare.has_exceptionmessage();
            d.message = bare.exceptionmessage();
        }
        return d;
    }

    static int s_port;
    static ChildProcess* s_peer;
    static skopa::testsupport::TempFolder* s_folder;
    // Declared before the socket and therefore destroyed after it, which matters because ending a
    // ZeroMQ context waits for its sockets to be closed.
    zmq::context_t m_ctx;
    std::unique_ptr<zmq::socket_t> m_dealer;
};

int ServerDispatch::s_port = 0;
ChildProcess* ServerDispatch::s_peer = nullptr;
skopa::testsupport::TempFolder* ServerDispatch::s_folder = nullptr;

// Combines the shared server with a command as the parameter, so each command becomes a test of
// its own.
class EveryCommand : public ServerDispatch, public ::testing::WithParamInterface<CommandCase>
{
};

TEST_P(EveryCommand, reachesTheServiceIntactAndIsAnsweredWithItsText)
{
    const CommandCase& c = GetParam();
    const Built request = c.build();
    // The asynchronous form directly, the synchronous one through its adapter.
    int seq = 1;
    // Runs the same payload twice, for instance at "test/AsyncCommands/echo" as number 1 and at
    // "test/Commands/echo" as number 2.
    for (const std::string& form : {std::string("Async") + c.interface, std::string(c.interface)}) {
        SCOPED_TRACE(form);
        send("test/" + form + "/echo", seq, request.payload);
        const Decoded d = receive(c.interface);
        EXPECT_EQ(d.seq, seq);
        EXPECT_EQ(d.code, vexa::nimbe::kavu::rr::COMPLETED);
        EXPECT_FALSE(d.hasMessage);
        EXPECT_EQ(d.member, c.number) << "the method's own member of the Return";
        EXPECT_TRUE(d.hasRetval);
        // The echo was composed by the client before sending, so equality covers decoding on the
        // server, the call and the encoding of the reply.
        EXPECT_EQ(d.retval, request.echo);
        EXPECT_EQ(d.exceptionField, "");
        ++seq;
    }
}

INSTANTIATE_TEST_SUITE_P(Braskinsif, EveryCommand, ::testing::ValuesIn(allCommands()),
                         [](const ::testing::TestParamInfo<CommandCase>& param) {
                             // Gives names such as "Commands_Preset". The interface and the method
                             // contain only letters, and the underscore is accepted by the test
                             // framework.
                             return std::string(param.param.interface) + "_" + param.param.method;
                         });

// Builds a string from byte values, including zeros, at which a conversion from a plain C string
// would stop.
std::string bytes(std::initializer_list<unsigned> values)
{
    std::string out;
    for (unsigned v : values) {
        out.push_back(static_cast<char>(v));
    }
    return out;
}

TEST_F(ServerDispatch, undecodableRequestsGetTheirErrorReply)
{
    struct ErrorCase
    {
        const char* name;
        const char* service;
        std::string payload;
        int code;
        const char* message; // null: none
    };
    // In the enum case, 12 02 selects RequestControl and 08 05 gives mode 5. The proto2 parser
    // sets a number outside the enum aside as unknown, so the mode counts as absent. In the nested
    // case, 2A 07 0A 05 opens JlmSetOffsetPos and its offset, and 0D with four bytes is the first
    // axis, 1.0, with no second one. The last two payloads do parse: F2 01 is the tag of field 30,
    // which no call uses, so the request arrives with no call selected.
    const std::vector<ErrorCase> cases = {
        {"garbage", "test/AsyncCommands/echo", "\xff\xff\xff", 4,
         "Invalid Request: Request parsing failed"},
        {"empty payload", "test/AsyncCommands/echo", "", 4,
         "Invalid Request: Request parsing failed"},
        {"enum value outside its enum", "test/AsyncCommands/echo",
         bytes({0x0A, 0x00, 0x12, 0x04, 0x12, 0x02, 0x08, 0x05}), 4,
         "Invalid Request: Request parsing failed"},
        {"missing nested required field", "test/AsyncLaserGuideStar/echo",
         bytes({0x0A, 0x00, 0x12, 0x09, 0x2A, 0x07, 0x0A, 0x05, 0x0D, 0x00, 0x00, 0x80, 0x3F}), 4,
         "Invalid Request: Request parsing failed"},
        {"no call set", "test/AsyncCommands/echo", bytes({0x0A, 0x00, 0x12, 0x00}), 6, nullptr},
        {"unknown call number", "test/AsyncLaserGuideStar/echo",
         bytes({0x0A, 0x00, 0x12, 0x03, 0xF2, 0x01, 0x00}), 6, nullptr},
    };
    // Each case has its own number, so a late or doubled reply would be taken for the next case
    // and fail there.
    int seq = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        send(c.service, seq, c.payload);
        // The Commands reply is used even for the LaserGuideStar service, because these replies
        // carry a header and no data, and that part has the same form in both.
        const Decoded d = receive("Commands");
        EXPECT_EQ(d.seq, seq);
        EXPECT_EQ(d.code, c.code);
        // A missing message and an empty one are different results, so presence is checked before
        // the text.
        EXPECT_EQ(d.hasMessage, c.message != nullptr);
        if (c.message) {
            EXPECT_EQ(d.message, c.message);
        }
        EXPECT_FALSE(d.hasData);
        ++seq;
    }

    // The request itself is valid and only the address is wrong, so this answer depends on the
    // lookup and not on decoding.
    send("test/nobody", seq, command("GetConfig").build().payload);
    const Decoded unregistered = receive("Commands");
    EXPECT_EQ(unregistered.seq, seq);
    EXPECT_EQ(unregistered.code, vexa::nimbe::kavu::rr::NO_SUCH_INSTANCE);
}

TEST_F(ServerDispatch, everyOutcomeOfAServiceGetsExactlyOneReply)
{
    struct OutcomeCase
    {
        const char* service;
        const char* method;
        int code;
        const char* message;        // COMPLETED: null
        const char* exceptionField; // the declared exception carried, or null
        const char* exDesc;
        int exCode;
    };
    // Code 0 goes with a declared exception inside the data, whether it came through the future or
    // was thrown directly. Code 7 goes with everything undeclared: the exception's text, or
    // "Unknown" for what is not a std::exception. In the "crossed" cases the service raises the
    // exception that the other method declares. The method called has no field for it, so it is
    // reported by its type name with code 7.
    const std::vector<OutcomeCase> cases = {
        {"test/AsyncCommands/declared", "GetConfig", 0, nullptr, "exGeneralException",
         "declared GetConfig", -7},
        {"test/AsyncCommands/other", "Preset", 7, "other Preset", nullptr, nullptr, 0},
        {"test/AsyncCommands/nonstd", "GetConfig", 7, "Unknown", nullptr, nullptr, 0},
        {"test/AsyncCommands/throw", "RousDisable", 7, "thrown RousDisable", nullptr, nullptr, 0},
        {"test/AsyncCommands/throwdeclared", "GetFitsEnd", 0, nullptr, "exGeneralException",
         "thrown declared GetFitsEnd", 3},
        {"test/AsyncCommands/nofuture", "GetConfig", 7,
         "Commands::GetConfig: the service returned no future", nullptr, nullptr, 0},
        {"test/Commands/declared", "Preset", 0, nullptr, "exGeneralException",
         "sync declared Preset", 9},
        {"test/Commands/other", "GetConfig", 7, "sync other GetConfig", nullptr, nullptr, 0},
        {"test/Commands/int", "GetConfig", 7, "Unknown", nullptr, nullptr, 0},
        {"test/AsyncLaserGuideStar/declared", "JlmSetOffsetPos", 0, nullptr,
         "exLgsPositionStreamEnabledException", "declared JlmSetOffsetPos", -7},
        {"test/AsyncLaserGuideStar/declared", "SetJlmIgnore", 0, nullptr, "exGeneralException",
         "declared SetJlmIgnore", -7},
        {"test/AsyncLaserGuideStar/crossed", "JlmSetOffsetPos", 7, "::braskinsif::GeneralException",
         nullptr, nullptr, 0},
        {"test/AsyncLaserGuideStar/crossed", "SetJlmIgnore", 7,
         "::braskinsif::LgsPositionStreamEnabledException", nullptr, nullptr, 0},
        {"test/LaserGuideStar/declared", "FsmSetOffsetPos", 0, nullptr,
         "exLgsPositionStreamEnabledException", "sync declared FsmSetOffsetPos", 9},
        {"test/LaserGuideStar/crossed", "FsmSetOffsetPos", 7, "::braskinsif::GeneralException",
         nullptr, nullptr, 0},
    };
    int seq = 200;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.service) + " " + c.method);
        const CommandCase& cmd = command(c.method);
        send(c.service, seq, cmd.build().payload);
        // Replies come in request order here: the next one is this request's, so a second reply
        // to an earlier request would show up as a wrong sequence number.
        const Decoded d = receive(cmd.interface);
        EXPECT_EQ(d.seq, seq);
        EXPECT_EQ(d.code, c.code);
        if (c.code == 0) {
            EXPECT_FALSE(d.hasMessage);
            // A declared exception is still the result of one particular method and must sit in
            // that method's member.
            EXPECT_EQ(d.member, cmd.number);
            EXPECT_FALSE(d.hasRetval) << "the exception, not a text";
            EXPECT_EQ(d.exceptionField, c.exceptionField);
            EXPECT_EQ(d.exDesc, c.exDesc);
            EXPECT_EQ(d.exCode, c.exCode);
        } else {
            EXPECT_EQ(d.message, c.message);
            EXPECT_FALSE(d.hasData);
        }
        ++seq;
    }

    // A promise destroyed unanswered: the future's own broken-promise error is the answer.
    send("test/AsyncCommands/broken", seq, command("GetConfig").build().payload);
    const Decoded broken = receive("Commands");
    EXPECT_EQ(broken.seq, seq);
    EXPECT_EQ(broken.code, 7);
    // Only the word "promise" is looked for, because the full wording belongs to the futures
    // library.
    EXPECT_NE(broken.message.find("promise"), std::string::npos) << broken.message;
    ++seq;

    send("test/AsyncCommands/echo", seq, command("GetFitsStart").build().payload);
    // This last request flushes the socket: an additional reply to any earlier request would
    // arrive first, with a smaller number.
    EXPECT_EQ(receive("Commands").seq, seq) << "no reply came twice";
}

TEST_F(ServerDispatch, aLongTextAServiceThrowsIsWholeInTheReplyAndCutInTheLog)
{
    // 19 characters of prefix and 1000 of filler, 1019 bytes in all.
    const std::string thrown = "thrown RousDisable " + std::string(1000, 'x');
    send("test/AsyncCommands/throwlong", 250, command("RousDisable").build().payload);
    const Decoded d = receive("Commands");
    EXPECT_EQ(d.seq, 250);
    EXPECT_EQ(d.code, 7);
    EXPECT_EQ(d.message, thrown);

    // The log keeps the first 200 characters, here the prefix and 181 times 'x', followed by "...
    // (1019 bytes)". The reply carries the full text.
    const std::string line = "Commands::RousDisable: the service threw: " + thrown.substr(0, 200) +
                             "... (" + std::to_string(thrown.size()) + " bytes)\n";
    // The log is written by another process, and the reply's arrival does not promise that the
    // line is in the file yet. So the file is read again every 20 ms for up to 5 s.
    EXPECT_TRUE(skopa::testsupport::eventually(
        [&] { return peerLog().find(line) != std::string::npos; }, 5s, 20ms))
        << peerLog().substr(0, 2000);
    // A run of 201 'x' could come only from the uncut text, so no other log line may contain it
    // either.
    EXPECT_EQ(peerLog().find(std::string(201, 'x')), std::string::npos);
}

TEST_F(ServerDispatch, argumentsKeptByAServiceStayTheRequestsAfterTheDispatchReturned)
{
    // The deferred service keeps its arguments and answers from another thread, after later
    // requests have been decoded and freed on the server.
    const std::vector<const char*> kept = {
        "Preset",       "LgsSetAsterism",     "InsRefSetReferenceAberration", "SetVelocityOffset",
        "OffsetSetSky", "OffsetSetFocalPlane"};
    // Maps the sequence number of each unanswered request to the text it must be answered with.
    std::map<int, std::string> expected;
    int seq = 300;
    for (const char* method : kept) {
        const Built request = command(method).build();
        // Six requests, numbered 300 to 305, go out with no receive in between, because the
        // service holds back their answers.
        send("test/AsyncCommands/deferred", seq, request.payload);
        expected[seq++] = request.echo;
    }

    // Other requests of the same shapes, answered at once: the deferred ones are not answered yet.
    gen::Commands_Request other;
    // A Preset like the kept one, but with other values. If the service's arguments pointed into
    // memory that is reused, "overwritten" or -1 could appear in the kept answer.
    other.mutable_header();
    *other.mutable_data()->mutable_preset()->mutable_preset_args() =
        msg(*presetArgs(-1.0, "overwritten"));
    for (int i = 0; i < 4; ++i) {
        send("test/AsyncCommands/echo", 400 + i, other.SerializeAsString());
        // The exact number also shows that no deferred answer has come in between.
        EXPECT_EQ(receive("Commands").seq, 400 + i);
    }

    // GetFitsNow makes the deferred service let go of its answers. Its own reply comes first and
    // reports how many were held, "released 6".
    send("test/AsyncCommands/deferred", 500, command("GetFitsNow").build().payload);
    const Decoded released = receive("Commands");
    EXPECT_EQ(released.seq, 500);
    EXPECT_EQ(released.retval, "released " + std::to_string(kept.size()));
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const Decoded d = receive("Commands");
        // The answers may come in any order, so each is looked up by its number. The check must be
        // fatal, as reading the map with an unknown number would insert an empty entry.
        ASSERT_EQ(expected.count(d.seq), 1u) << "an answer to a kept request, once";
        EXPECT_EQ(d.code, 0);
        EXPECT_EQ(d.retval, expected[d.seq]);
        // Removing the entry makes a second answer to the same request fail the check above. Six
        // answers with six different known numbers leave none missing.
        expected.erase(d.seq);
    }
}

// The reply payload of the next reply, read raw; its header frame must be \p header.
std::string rawReply(zmq::socket_t& dealer, const std::string& header)
{
    // Unlike receive(), this leaves the payload undecoded, so callers can compare its bytes, field
    // order and lengths.
    std::vector<std::string> frames;
    zmq::message_t frame;
    while (dealer.recv(frame)) {
        frames.push_back(frame.to_string());
        if (!dealer.get(zmq::sockopt::rcvmore)) {
            break;
        }
    }
    EXPECT_EQ(frames.size(), 3u);
    if (frames.size() != 3) {
        return "";
    }
    // The comparison is on bytes, so fields beyond the sequence number must return as well.
    EXPECT_EQ(frames[1], header) << "the header comes back unchanged";
    return frames[2];
}

TEST_F(ServerDispatch, textDeclaredAndUnhandledRepliesAreGolden)
{
    vexa::nimbe::kavu::rr::KavuHeader header;
    // All requests of this test use number 600, so one header serves as the expected second frame
    // for each reply.
    header.set_sampleseq(600);
    const std::string getConfig = command("GetConfig").build().payload;
    // The declared exception's code -7: field 2, sfixed32.
    const std::string codeMinusSeven = bytes({0x15, 0xF9, 0xFF, 0xFF, 0xFF});

    // The lengths build up from the inside: the text has 11 bytes (0B), with its tag and length 13
    // (0D), and with the method's tag and length 15 (0F).
    send("test/AsyncCommands/echo", 600, getConfig);
    // header {code 0}, data {GetConfig (4) {retval "GetConfig()"}}
    EXPECT_EQ(rawReply(*m_dealer, header.SerializeAsString()),
              bytes({0x0A, 0x02, 0x08, 0x00, 0x12, 0x0F, 0x22, 0x0D, 0x0A, 0x0B}) + "GetConfig()");
    // The description has 18 bytes (12). With its tag and length and the 5 bytes of the code, the
    // exception has 25 (19), the method's result 27 (1B) and the data 29 (1D).
    send("test/AsyncCommands/declared", 600, getConfig);
    // header {code 0}, data {GetConfig {exGeneralException (2) {desc, code}}}
    EXPECT_EQ(rawReply(*m_dealer, header.SerializeAsString()),
              bytes({0x0A, 0x02, 0x08, 0x00, 0x12, 0x1D, 0x22, 0x1B, 0x12, 0x19, 0x0A, 0x12}) +
                  "declared GetConfig" + codeMinusSeven);
    // The header holds 2 bytes of code, then tag, length and 15 bytes of text: 19 in all (13). The
    // payload ends there, without an empty data field.
    send("test/AsyncCommands/other", 600, getConfig);
    // header {code 7, exceptionmessage}, no data
    EXPECT_EQ(rawReply(*m_dealer, header.SerializeAsString()),
              bytes({0x0A, 0x13, 0x08, 0x07, 0x12, 0x0F}) + "other GetConfig");

    // Here the description has 24 bytes (18), giving 31 (1F), 33 (21) and 35 (23) for the
    // enclosing messages. 2A is the tag of field 5, the method's number.
    send("test/AsyncLaserGuideStar/declared", 600, command("JlmSetOffsetPos").build().payload);
    // header {code 0}, data {JlmSetOffsetPos (5) {exLgsPositionStreamEnabledException (2)}}
    EXPECT_EQ(rawReply(*m_dealer, header.SerializeAsString()),
              bytes({0x0A, 0x02, 0x08, 0x00, 0x12, 0x23, 0x2A, 0x21, 0x12, 0x1F, 0x0A, 0x18}) +
                  "declared JlmSetOffsetPos" + codeMinusSeven);
}

TEST_F(ServerDispatch, aRequestTypedForAnotherInterfaceIsRefusedAndNotServed)
{
    // Sends the same valid GetConfig to the same service each time and varies only the type hash,
    // so a difference between the replies can come only from the hash. The reply parses as a
    // Commands reply even when the request is refused.
    const auto sendTyped = [&](std::int32_t typeHash) {
        vexa::nimbe::kavu::rr::KavuHeader header;
        header.set_sampleseq(700);
        header.set_typehash(typeHash);
        m_dealer->send(zmq::buffer(vexa::nimbe::util::createFrame0(
                           vexa::nimbe::util::topicNameHash("/test/AsyncCommands/echo"))),
                       zmq::send_flags::sndmore);
        m_dealer->send(zmq::buffer(header.SerializeAsString()), zmq::send_flags::sndmore);
        m_dealer->send(zmq::buffer(command("GetConfig").build().payload), zmq::send_flags::none);
        gen::Commands_Reply reply;
        EXPECT_TRUE(reply.ParseFromString(rawReply(*m_dealer, header.SerializeAsString())));
        return reply;
    };
    // The hash of the other interface is a real one, yet the service compares it with its own. The
    // message quotes both as decimal numbers, the received one first, so the test also pins the
    // hash values.
    const gen::Commands_Reply refused = sendTyped(LaserGuideStar::typeHash());
    EXPECT_EQ(refused.header().code(), vexa::nimbe::kavu::rr::INVALID_ARGUMENT);
    EXPECT_EQ(refused.header().exceptionmessage(),
              "Invalid Request: type hash 602987046 is not that of Commands (589471145)");
    // No data means that the call was not passed on, although the payload could have been decoded.
    EXPECT_FALSE(refused.has_data());

    // Its own type hash is served (and so is no type hash at all: every case above).
    const gen::Commands_Reply served = sendTyped(Commands::typeHash());
    EXPECT_EQ(served.header().code(), vexa::nimbe::kavu::rr::COMPLETED);
    EXPECT_EQ(served.data().getconfig().retval(), "GetConfig()");
}

TEST_F(ServerDispatch, aRequestWithoutPayloadIsRefusedAndAHeartbeatIsNotAnswered)
{
    const std::string f0 = vexa::nimbe::util::createFrame0(
        vexa::nimbe::util::topicNameHash("/test/AsyncCommands/echo"));
    vexa::nimbe::kavu::rr::KavuHeader header;
    header.set_sampleseq(800);
    // The header carries the right hash, so the refusal can only be due to the missing payload.
    header.set_typehash(Commands::typeHash());
    m_dealer->send(zmq::buffer(f0), zmq::send_flags::sndmore);
    // The header goes out as the last frame, which ends the message after two of its three parts.
    m_dealer->send(zmq::buffer(header.SerializeAsString()), zmq::send_flags::none);
    gen::Commands_Reply refused;
    // The refusal is itself a full reply of three frames with the header returned, so the client
    // can match it to its request.
    EXPECT_TRUE(refused.ParseFromString(rawReply(*m_dealer, header.SerializeAsString())));
    EXPECT_EQ(refused.header().code(), vexa::nimbe::kavu::rr::INVALID_ARGUMENT);
    EXPECT_EQ(refused.header().exceptionmessage(), "missing request frame");
    EXPECT_FALSE(refused.has_data());

    // A heartbeat, topic frame and empty header, gets nothing: the next reply is the next
    // request's.
    m_dealer->send(zmq::buffer(f0), zmq::send_flags::sndmore);
    // Like the refused request this has two frames, but its header is empty, and that alone makes
    // it a heartbeat.
    m_dealer->send(zmq::buffer(std::string()), zmq::send_flags::none);
    send("test/AsyncCommands/echo", 801, command("GetConfig").build().payload);
    const Decoded served = receive("Commands");
    // Any answer to the heartbeat would have arrived before this one and been read in its place.
    EXPECT_EQ(served.seq, 801);
    EXPECT_EQ(served.retval, "GetConfig()");
}

} // namespace

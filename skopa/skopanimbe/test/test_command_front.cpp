// The command front across processes: a server with the standard-command and instrument-command
// services over a small chart, and the clients of both interfaces in the test process.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BraskinsifKavuImpl.hpp"
#include "Describe.hpp"
#include "nimbe/KavuNimbe.hpp"
#include "nimbe/NimbeException.hpp"
#include "skopa/testsupport/ChildProcess.hpp"
#include "skopa/testsupport/Clients.hpp"

namespace
{

using namespace braskinsif;
using braskinsif::test::describe;
using braskinsif::test::text;
using skopa::testsupport::ChildProcess;
using namespace std::chrono_literals;

using skopa::testsupport::replyTime;

/// The front server in a child process, on a free port.
class FrontServer
{
public:
    // The port is declared before the child and so is set first, as start needs it. If READY does
    // not come within ten seconds the constructor throws, and the child object, already built, is
    // destroyed with it.
    explicit FrontServer(const std::vector<std::string>& extra = {})
        : m_port(skopa::testsupport::freeTcpPort()), m_child(start(m_port, extra))
    {
        if (!m_child.waitFor("READY", 10s)) {
            throw std::runtime_error("the front server did not start");
        }
    }

    std::string uri(const std::string& service) const
    {
        return "kavu.rr://127.0.0.1:" + std::to_string(m_port) + "/" + service;
    }

    ChildProcess& child() { return m_child; }

private:
    // Static because it runs in the initializer list, before m_child exists. The program gets the
    // port, the chart and then the extra arguments: {"nostd"} becomes the third one.
    static ChildProcess start(int port, const std::vector<std::string>& extra)
    {
        std::vector<std::string> args{std::to_string(port), SKOPA_FRONT_CHART};
        args.insert(args.end(), extra.begin(), extra.end());
        return ChildProcess(skopa::testsupport::programFolder() + "/skopanimbe_front_server", args);
    }

    int m_port;
    ChildProcess m_child;
};

class CommandFront : public ::testing::Test
{
protected:
    // Makes a client with a reply time of 5 s and waits for its connection, so that the first
    // command of a test does not also measure the connecting. A late connection is noted as a
    // failure, but the client is still returned.
    std::unique_ptr<CommandsSync> commands(FrontServer& server)
    {
        auto c = m_nimbe->getClient<CommandsSync>(vexa::nimbe::Uri(server.uri("skopa/Commands")),
                                                  replyTime(5000ms));
        // The wait takes a boost duration because the client returns a boost future.
        EXPECT_EQ(c->asyncConnect().wait_for(boost::chrono::seconds(5)),
                  boost::future_status::ready);
        return c;
    }

    // Belongs to the fixture, so it outlives the clients that a test body holds as locals.
    std::shared_ptr<vexa::nimbe::KavuNimbe> m_nimbe = std::make_shared<vexa::nimbe::KavuNimbe>();
};

// The numbers are sums of powers of two (0.001953125 is 1/512), so they are exact in binary and
// their text does not depend on rounding. Within each structure they all differ, so two swapped
// fields would show in the echo.
std::shared_ptr<PresetArgsStruct> presetArgs()
{
    auto star = std::make_shared<kavu::GuideStarStructImpl>(0.5, -0.5, "ICRS", 0.25, -0.25, "J2000",
                                                            0.125, 1.5, 0.0625, 11.5f, "R");
    auto data = std::make_shared<kavu::PresetDataStructImpl>(
        1.25, -0.5, "FK5", 0.75, -0.125, "J2015.5", 0.375, -12.5, 0.001953125, 2.25, -3.75, "Crab",
        std::vector<std::shared_ptr<GuideStarStruct>>{star});
    return std::make_shared<kavu::PresetArgsStructImpl>(PRESET, data);
}

// One command of the interface with what the server must answer. The client is passed to call, so
// the table can be built without a connection.
struct Command
{
    // Used to look the command up and as the start of the expected echo, so it must match the
    // server's spelling.
    std::string name;
    std::function<std::string(CommandsSync&)> call;
    std::string payload; // as the server's echo describes what its event carried
    // True for the commands that a reject handler answers in Off; the others end there without an
    // answer unless an action takes them.
    bool rejectedInOff;
};

// The calls capture their shared pointers by value, so the arguments live as long as the table.
// The expected payload is made from the same objects that are sent, so the two cannot drift apart.
std::vector<Command> everyCommand()
{
    auto preset = presetArgs();
    auto velocity = std::make_shared<kavu::VelocityOffsetStructImpl>(0.5f, -1.5f);
    auto sky = std::make_shared<kavu::OffsetSkyArgsStructImpl>(1.25, -2.5, FIELD_STABILIZATION_OPEN,
                                                               "gs=7");
    auto focal = std::make_shared<kavu::OffsetFocalPlaneArgsStructImpl>(
        -0.75, 3.5, FIELD_STABILIZATION_CLOSED, "fp");
    auto positions = std::make_shared<kavu::LgsPositionsStructImpl>(
        std::vector<std::shared_ptr<AxesPositionStruct>>{
            std::make_shared<kavu::AxesPositionStructImpl>(45.5f, 2.5f)},
        vexa::nimbe::shared_vector<const bool>::copyOf({true, false}), PRESET_WITH_LPC);
    const auto aberration = vexa::nimbe::shared_vector<const float>::copyOf({1.5f, -2.25f});
    return {
        {"Preset", [=](CommandsSync& c) { return c.Preset(preset); }, describe(*preset), true},
        {"RequestControl", [](CommandsSync& c) { return c.RequestControl(SEQUENTIAL); },
         text(SEQUENTIAL), true},
        {"ReleaseControl", [](CommandsSync& c) { return c.ReleaseControl(INSTRUMENT_CONTROL); },
         text(INSTRUMENT_CONTROL), true},
        {"GetConfig", [](CommandsSync& c) { return c.GetConfig(); }, "", true},
        {"GetFitsStart", [](CommandsSync& c) { return c.GetFitsStart(); }, "", true},
        {"GetFitsEnd", [](CommandsSync& c) { return c.GetFitsEnd(); }, "", true},
        {"GetFitsNow", [](CommandsSync& c) { return c.GetFitsNow(); }, "", true},
        {"SetObservingWavelength", [](CommandsSync& c) { return c.SetObservingWavelength(0.65f); },
         text(0.65f), false},
        {"SetVelocityOffset", [=](CommandsSync& c) { return c.SetVelocityOffset(velocity); },
         describe(*velocity), false},
        {"OffsetSetSky", [=](CommandsSync& c) { return c.OffsetSetSky(sky); }, describe(*sky),
         false},
        {"OffsetSetFocalPlane", [=](CommandsSync& c) { return c.OffsetSetFocalPlane(focal); },
         describe(*focal), false},
        {"InsRefSetReferenceFocus",
         [](CommandsSync& c) { return c.InsRefSetReferenceFocus(-0.125f); }, text(-0.125f), false},
        {"InsRefSetReferenceAberration",
         [=](CommandsSync& c) { return c.InsRefSetReferenceAberration(aberration); },
         describe(aberration), false},
        {"RousDisable", [](CommandsSync& c) { return c.RousDisable(false); }, text(false), false},
        {"RousExecute", [](CommandsSync& c) { return c.RousExecute(false); }, text(false), false},
        {"LgsSetAsterism", [=](CommandsSync& c) { return c.LgsSetAsterism(positions); },
         describe(*positions), false},
        {"LgsSetTrackingMode", [](CommandsSync& c) { return c.LgsSetTrackingMode(SKY); }, text(SKY),
         false},
        {"LgsSetOpsMode", [](CommandsSync& c) { return c.LgsSetOpsMode(INSTRUMENT_2); },
         text(INSTRUMENT_2), false},
    };
}

/// The text of the error a call ends with, or "no error".
template <typename Call> std::string errorOf(Call call)
{
    try {
        call();
        return "no error";
    } catch (const std::exception& e) {
        // An exception not derived from std::exception passes through and fails the test.
        return e.what();
    }
}

// The order matters: everything about Off comes before RousExecute(true), which moves the chart to
// On, where every command in the table has an action that echoes its payload.
TEST_F(CommandFront, InstrumentCommandsReachTheChartIntactAndTheActionAnswers)
{
    FrontServer server({"nostd"});
    auto client = commands(server);
    const auto all = everyCommand();

    // In Off: the seven commands with a reject handler are answered by it.
    for (const auto& c : all) {
        if (c.rejectedInOff) {
            SCOPED_TRACE(c.name);
            // The rejection arrives as an ordinary reply, so the returned text is compared and no
            // exception is expected.
            EXPECT_EQ(c.call(*client), "Request rejected in state Off");
        }
    }
    // Commands without reject handler that no action answers fail at once, whether no
    // transition took them (SetObservingWavelength) or a transition without action did
    // (RousDisable): the released request reaches the client as an error, not a time-out.
    for (const char* name : {"SetObservingWavelength", "RousDisable"}) {
        SCOPED_TRACE(name);
        const auto start = std::chrono::steady_clock::now();
        // The result is used without a check for the end, so both names must stand in the table.
        const auto it =
            std::find_if(all.begin(), all.end(), [&](const Command& c) { return c.name == name; });
        const std::string error = errorOf([&] { it->call(*client); });
        // The error text of a broken promise contains this word.
        EXPECT_NE(error.find("promise"), std::string::npos) << error;
        // Two seconds is well below the client's reply time of 5 s, so an error this early cannot
        // be the time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }

    EXPECT_EQ(client->RousExecute(true), "RousExecute(1)"); // to On
    for (const auto& c : all) {
        SCOPED_TRACE(c.name);
        // A command without arguments has an empty payload, so GetConfig must answer
        // "GetConfig()". RousExecute appears again here, this time with false.
        EXPECT_EQ(c.call(*client), c.name + "(" + c.payload + ")");
    }
}

} // namespace

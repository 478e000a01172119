// A server of the command front for the tests: the standard-command and instrument-command
// services over a small chart whose test action answers every instrument command with the
// command's name and what its event carried. Prints "READY" once it serves.
// Usage: front_server PORT CHART [nostd]
#include <fenno/actionMgr.hpp>
#include <fenno/nimbe/payload.hpp>
#include <fenno/nimbe/replier.hpp>
#include <fenno/smAdapter.hpp>

#include <boost/asio/io_context.hpp>

#include <chartix/event.hpp>

#include <iostream>
#include <memory>
#include <string>

#include "Describe.hpp"
#include "commands.hpp"
#include "commandsImpl.hpp"
#include "skeleton/actionsStd.hpp"
#include "skeleton/eventLoop.hpp"
#include "skeleton/programValues.hpp"
#include "skeleton/servingGuard.hpp"
#include "skeleton/stdCmdsImpl.hpp"

namespace quorin::skopa
{
// Skeleton code refers to this constant by name, so a program with its own main has to define it.
const ProgramValues PROGRAM{"quorin::skopa",
                            "skopanimbe",
                            "0.1.0-pre1",
                            "skopa/skopanimbe/src",
                            {"skopanimbe", "", "INFO", "", "", "", "dorsk.tirel:/vexa/"}};
}

namespace
{

using braskinsif::test::describe;
using braskinsif::test::text;

// The order of the branches matters: the float vector is a class too and would otherwise be
// dereferenced like an entity pointer. Any other class type must support the * operator; numbers
// and enumerators go to text.
template <typename T> std::string describePayload(const T& value)
{
    if constexpr (std::is_same_v<T, vexa::nimbe::shared_vector<const float>>) {
        return describe(value);
    } else if constexpr (std::is_class_v<T>) {
        return describe(*value); // a shared pointer to an argument entity
    } else {
        return text(value);
    }
}

template <typename E> std::string describeRequest(const typename E::payload_t& request)
{
    // A request of this type carries no argument. The test is made at compile time so that
    // GetRequestPayload is not instantiated for it, and the reply ends in "()".
    if constexpr (std::is_same_v<typename E::payload_t, fenno::dorsk::Request<std::string, void>>) {
        (void)request;
        return "";
    } else {
        return describePayload(request.GetRequestPayload());
    }
}

// Answers the last event if it is an E, with "<command>(<payload>)".
template <typename E> bool echo(chartix::Context* c)
{
    // Null means that the last event is of another type; returning false lets echoAny try the next
    // one.
    const auto* request = fenno::GetLastEventPayloadNothrow<E>(c);
    if (request == nullptr) {
        return false;
    }
    // Keeps what follows the first dot, so an id such as "SkopaCommands.Preset" is answered as
    // "Preset(...)". Without a dot, find gives npos, adding 1 wraps to 0, and the whole id is
    // kept.
    const std::string id = E::ID;
    request->SetReplyValue(id.substr(id.find('.') + 1) + "(" + describeRequest<E>(*request) + ")");
    return true;
}

// The fold over || stops at the first event type that matches, so one event gets at most one
// reply; if none matches, nothing is sent.
template <typename... E> void echoAny(chartix::Context* c)
{
    (void)(echo<E>(c) || ...);
}

} // namespace

// Exit codes: 2 for missing arguments, 1 for an exception, 0 after the event loop has ended
// normally.
int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << "usage: front_server PORT CHART [nostd]\n";
        return 2;
    }
    // The standard commands are left out just when the fourth argument is exactly "nostd"; another
    // word there changes nothing.
    const bool withStd = argc < 4 || std::string(argv[3]) != "nostd";
    try {
        // The replier below listens on a "kavu.rr" address, so its middleware has to be loaded
        // first.
        fenno::dorsk::LoadMiddlewares({"kavu"});
        fenno::dorsk::Replier replier(
            network::uri("kavu.rr://127.0.0.1:" + std::string(argv[1]) + "/"));
        boost::asio::io_context io;
        chartix::EventQueue queue;
        chartix::Context context;
        fenno::SMAdapter sm(io, context, queue);
        fenno::ActionMgr mgr;
        auto* standard = new quorin::skopa::ActionsStdBase(io, sm);
        mgr.AddActionGroup(standard);
        quorin::skopa::ActionsStdBase::RegisterActions(mgr, *standard);
        using namespace SkopaCommands;
        // Has to be added before the chart is loaded, because Load is given the manager's actions
        // at that moment.
        mgr.AddAction(new fenno::ActionCallback(
            "Test.Echo",
            echoAny<GetConfig, GetFitsEnd, GetFitsNow, GetFitsStart, InsRefSetReferenceAberration,
                    InsRefSetReferenceFocus, LgsSetAsterism, LgsSetOpsMode, LgsSetTrackingMode,
                    OffsetSetFocalPlane, OffsetSetSky, Preset, ReleaseControl, RequestControl,
                    RousDisable, RousExecute, SetObservingWavelength, SetVelocityOffset>));
        sm.Load(argv[2], mgr.GetActions(), mgr.GetActivities());
        // Declared after the state machine and the replier, so it is destroyed before both of the
        // objects it refers to.
        quorin::skopa::ServingGuard serving(sm, replier);
        if (withStd) {
            replier.RegisterService<stolp::AsyncStdCmds>(
                "skopa/StdCmds", std::make_shared<quorin::skopa::StdCmdsImpl>(sm));
        }
        replier.RegisterService<braskinsif::AsyncCommands>(
            "skopa/Commands", std::make_shared<quorin::skopa::CommandsImpl>(sm));
        sm.Start();
        // Printed after the services are registered and the machine is started, so a test that
        // waits for this line can send at once. The endl flushes it, which matters when the output
        // is a pipe.
        std::cout << "READY" << std::endl;
        quorin::skopa::RunEventLoop(io);
        sm.Stop();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "front_server: " << e.what() << std::endl;
        return 1;
    }
}

// The standard-command events of every program of the family: one class per command of the
// standard-commands service, and the interrupt that SIGINT and SIGTERM raise. The server adds
// its three configuration events (stdCmds.hpp beside its main); the simulators have none.
#ifndef SKOPA_SKELETON_STDCMDS_HPP
#define SKOPA_SKELETON_STDCMDS_HPP

#include <fenno/events.hpp>
#include <fenno/nimbe/event.hpp>

#include <memory>
#include <string>
#include <vector>

#include "stolp/Stolp.hpp"

namespace StdCmds
{

/// Posted by the standard actions' signal watcher; carries no request.
class CtrlC : public fenno::AnyEvent
{
public:
    static constexpr const char* ID = "StdCmds.CtrlC";
    static constexpr fenno::EventInfo::Context ctx = fenno::EventInfo::any;

    CtrlC() : fenno::AnyEvent(ID) {}
    CtrlC(const CtrlC&) = default;
    CtrlC(CtrlC&&) = default;
    CtrlC& operator=(const CtrlC&) = default;
    ~CtrlC() override = default;

    fenno::AnyEvent* Clone() const override { return new CtrlC(*this); }
};

FENNO_REQUEST_EVENT(StdCmds, Disable, void)
FENNO_REQUEST_EVENT(StdCmds, Enable, void)
FENNO_REQUEST_EVENT(StdCmds, Exit, void)
FENNO_REQUEST_EVENT(StdCmds, GetState, void)
FENNO_REQUEST_EVENT(StdCmds, GetStatus, void)
FENNO_REQUEST_EVENT(StdCmds, GetVersion, void)
FENNO_REQUEST_EVENT(StdCmds, Init, void)
FENNO_REQUEST_EVENT(StdCmds, Reset, void)
FENNO_REQUEST_EVENT(StdCmds, SetLogLevel, std::shared_ptr<stolp::LogInfo>)
FENNO_REQUEST_EVENT(StdCmds, Stop, void)

/// The family's events as this program builds it, in ascending order of their class names, each
/// with its identifier, payload type and context; built anew on every call. Each program defines
/// it beside its main, as it defines PROGRAM: the server lists 14 events, the simulators the 11
/// declared here.
std::vector<fenno::EventInfo> listEvents();

/// The 11 events declared here, in the family's order: the whole listing of a simulator.
std::vector<fenno::EventInfo> listSkeletonEvents();

} // namespace StdCmds

#endif // SKOPA_SKELETON_STDCMDS_HPP

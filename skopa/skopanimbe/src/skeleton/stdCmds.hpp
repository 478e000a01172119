// The standard-command events of every program of the family: one class per command of the
// standard-commands service, and the interrupt that SIGINT and SIGTERM raise.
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
FENNO_REQUEST_EVENT(StdCmds, GetConfig, std::string)
FENNO_REQUEST_EVENT(StdCmds, GetState, void)
FENNO_REQUEST_EVENT(StdCmds, GetStatus, void)
FENNO_REQUEST_EVENT(StdCmds, GetVersion, void)
FENNO_REQUEST_EVENT(StdCmds, Init, void)
FENNO_REQUEST_EVENT(StdCmds, LoadConfig, std::string)
FENNO_REQUEST_EVENT(StdCmds, Reset, void)
FENNO_REQUEST_EVENT(StdCmds, SetConfig, std::string)
FENNO_REQUEST_EVENT(StdCmds, SetLogLevel, std::shared_ptr<stolp::LogInfo>)
FENNO_REQUEST_EVENT(StdCmds, Stop, void)

/// The family's 14 events in ascending order of their class names, each with its identifier,
/// payload type and context; built anew on every call.
std::vector<fenno::EventInfo> listEvents();

} // namespace StdCmds

#endif // SKOPA_SKELETON_STDCMDS_HPP

// The target commands of the pointing-kernel simulator, answered on the main thread.
#ifndef SKOPA_VEXAPKSIM_ACTIONSCOMMANDS_HPP
#define SKOPA_VEXAPKSIM_ACTIONSCOMMANDS_HPP

#include "skeleton/programParts.hpp"

namespace quorin::vexapk
{

class DataContext;

/// The group "ActionsCommands": stores what the target commands carry in the data context and
/// answers them. A missing request (the last event is of another class) is logged at ERROR and
/// changes nothing. Loop thread.
class ActionsCommands : public skopa::CommandGroupBase<ActionsCommands, DataContext>
{
public:
    static constexpr const char* NAME = "ActionsCommands";
    static constexpr const char* SOURCE = "actionsCommands";

    using CommandGroupBase::CommandGroupBase;

    /// "PkCommands.SetTargetRaDec": the preset's right ascension and declination, radians as
    /// received, become the equatorial target to follow; answers "Preset received.". A
    /// FEASIBILITY preset is only a question: it is answered the same way and moves nothing.
    void Preset(chartix::Context* c);
    /// "PkCommands.SetTargetAltPos" or "PkCommands.SetTargetAzPos": the given axis of the
    /// horizontal target is replaced and the equatorial target dropped; answers "ALT received."
    /// or "AZ received.".
    void MovingTo(chartix::Context* c);
    /// "StdCmds.Stop": the current position becomes the horizontal target and the equatorial
    /// target is dropped, so the axes stop where they are; answers "OK".
    void StopMoving(chartix::Context* c);
};

} // namespace quorin::vexapk

#endif // SKOPA_VEXAPKSIM_ACTIONSCOMMANDS_HPP

// The simulator-control actions.
#ifndef SKOPA_SKOPASIM_ACTIONSSIMCMDS_HPP
#define SKOPA_SKOPASIM_ACTIONSSIMCMDS_HPP

#include "skeleton/programParts.hpp"

namespace quorin::skopasim
{

class DataContext;

/// The group "ActionsSimCmds". Both actions acknowledge with "OK" and move nothing: the
/// simulator keeps no named positions and the requested position goes nowhere. Loop thread
/// only.
class ActionsSimCmds : public skopa::CommandGroupBase<ActionsSimCmds, DataContext>
{
public:
    static constexpr const char* NAME = "ActionsSimCmds";
    static constexpr const char* SOURCE = "actionsSimCmds";

    using CommandGroupBase::CommandGroupBase;

    void MoveToNamedPos(chartix::Context* c);
    void MoveToAltAzPos(chartix::Context* c);
};

} // namespace quorin::skopasim

#endif // SKOPA_SKOPASIM_ACTIONSSIMCMDS_HPP

// The simulator's action manager.
#ifndef SKOPA_SKOPASIM_ACTIONMGR_HPP
#define SKOPA_SKOPASIM_ACTIONMGR_HPP

#include <fenno/smAdapter.hpp>

#include <boost/asio/io_context.hpp>

#include "skeleton/programParts.hpp"

namespace quorin::skopasim
{

class DataContext;

/// Registers the fourteen actions the simulator's state chart may use: the eleven standard ones,
/// "ActionsCommands.Preset", "ActionsSimCmds.MoveToNamedPos" and "ActionsSimCmds.MoveToAltAzPos".
/// No guards, no activities. Main thread, before the chart is loaded.
class ActionMgr : public skopa::ActionMgrBase<DataContext>
{
public:
    void CreateActions(boost::asio::io_context& ioContext, fenno::SMAdapter& sm, DataContext& data);
};

} // namespace quorin::skopasim

#endif // SKOPA_SKOPASIM_ACTIONMGR_HPP

// The simulator's action manager.
#ifndef SKOPA_SKOPASIM_ACTIONMGR_HPP
#define SKOPA_SKOPASIM_ACTIONMGR_HPP

#include <fenno/actionMgr.hpp>
#include <fenno/smAdapter.hpp>

#include <boost/asio/io_context.hpp>

namespace quorin::skopasim
{

class DataContext;

/// Registers the fourteen actions the simulator's state chart may use: the eleven standard ones,
/// "ActionsCommands.Preset", "ActionsSimCmds.MoveToNamedPos" and "ActionsSimCmds.MoveToAltAzPos".
/// No guards, no activities. Main thread, before the chart is loaded.
class ActionMgr : public fenno::ActionMgr
{
public:
    ActionMgr();
    ~ActionMgr() override;

    void CreateActions(boost::asio::io_context& ioContext, fenno::SMAdapter& sm, DataContext& data);
    void CreateActivities(fenno::SMAdapter& sm, DataContext& data);
};

} // namespace quorin::skopasim

#endif // SKOPA_SKOPASIM_ACTIONMGR_HPP

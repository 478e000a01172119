// The pointing-kernel simulator's action manager.
#ifndef SKOPA_VEXAPKSIM_ACTIONMGR_HPP
#define SKOPA_VEXAPKSIM_ACTIONMGR_HPP

#include <fenno/smAdapter.hpp>

#include <boost/asio/io_context.hpp>

#include "skeleton/programParts.hpp"

namespace quorin::vexapk
{

class DataContext;

/// Registers what the state chart may name: fifteen actions (the eleven standard ones,
/// "ActionsStd.LoadConfiguration", "ActionsPreset.Start", "ActionsMovingTo.Start",
/// "ActionStopMoving"), six guards and the activities "DoEstimation", "DoControl", "DoInit".
/// Its destructor stops any activity still running before anything is freed. Main thread,
/// before the chart is loaded.
class ActionMgr : public skopa::ActionMgrBase<DataContext>
{
public:
    void CreateActions(boost::asio::io_context& ioContext, fenno::SMAdapter& sm, DataContext& data);
    void CreateGuards(fenno::SMAdapter& sm, DataContext& data);
    void CreateActivities(fenno::SMAdapter& sm, DataContext& data);
};

} // namespace quorin::vexapk

#endif // SKOPA_VEXAPKSIM_ACTIONMGR_HPP

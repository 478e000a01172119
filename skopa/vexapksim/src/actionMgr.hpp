// The pointing-kernel simulator's action manager.
#ifndef SKOPA_VEXAPKSIM_ACTIONMGR_HPP
#define SKOPA_VEXAPKSIM_ACTIONMGR_HPP

#include <fenno/actionMgr.hpp>
#include <fenno/smAdapter.hpp>

#include <boost/asio/io_context.hpp>

namespace quorin::vexapk
{

class DataContext;

/// Registers what the state chart may name: fifteen actions (the eleven standard ones,
/// "ActionsStd.LoadConfiguration", "ActionsPreset.Start", "ActionsMovingTo.Start",
/// "ActionStopMoving"), six guards and the activities "DoEstimation", "DoControl", "DoInit".
/// Its destructor stops any activity still running before anything is freed. Main thread,
/// before the chart is loaded.
class ActionMgr : public fenno::ActionMgr
{
public:
    ActionMgr();
    ~ActionMgr() override;

    void CreateActions(boost::asio::io_context& ioContext, fenno::SMAdapter& sm, DataContext& data);
    void CreateGuards(fenno::SMAdapter& sm, DataContext& data);
    void CreateActivities(fenno::SMAdapter& sm, DataContext& data);
};

} // namespace quorin::vexapk

#endif // SKOPA_VEXAPKSIM_ACTIONMGR_HPP

// The server's action manager.
#ifndef SKOPA_SKOPANIMBE_ACTIONMGR_HPP
#define SKOPA_SKOPANIMBE_ACTIONMGR_HPP

#include <fenno/smAdapter.hpp>

#include <boost/asio/io_context.hpp>

#include "skeleton/programParts.hpp"

namespace quorin::skopa
{

class DataContext;

/// Registers the twelve actions the server's state chart may use: the eleven standard ones and
/// "ActionsCommands.GetConfig". No activities. Main thread, before the chart is loaded.
class ActionMgr : public ActionMgrBase<DataContext>
{
public:
    void CreateActions(boost::asio::io_context& ioContext, fenno::SMAdapter& sm, DataContext& data);
};

} // namespace quorin::skopa

#endif // SKOPA_SKOPANIMBE_ACTIONMGR_HPP

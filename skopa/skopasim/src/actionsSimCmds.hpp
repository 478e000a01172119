// The simulator-control actions.
#ifndef SKOPA_SKOPASIM_ACTIONSSIMCMDS_HPP
#define SKOPA_SKOPASIM_ACTIONSSIMCMDS_HPP

#include <fenno/actionMgr.hpp>
#include <fenno/smAdapter.hpp>

#include <boost/asio/io_context.hpp>

namespace chartix
{
class Context;
}

namespace quorin::skopasim
{

class DataContext;

/// The group "ActionsSimCmds". Both actions acknowledge with "OK" and move nothing: the
/// simulator keeps no named positions and the requested position goes nowhere. Loop thread
/// only.
class ActionsSimCmds : public fenno::ActionGroup
{
public:
    ActionsSimCmds(boost::asio::io_context& ioContext, fenno::SMAdapter& sm, DataContext& data);
    ~ActionsSimCmds() override;

    void MoveToNamedPos(chartix::Context* c);
    void MoveToAltAzPos(chartix::Context* c);

private:
    boost::asio::io_context& m_io_context;
    fenno::SMAdapter& m_sm;
    DataContext& m_data;
};

} // namespace quorin::skopasim

#endif // SKOPA_SKOPASIM_ACTIONSSIMCMDS_HPP

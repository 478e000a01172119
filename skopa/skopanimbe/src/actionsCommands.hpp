// The server's instrument-command actions.
#ifndef SKOPA_SKOPANIMBE_ACTIONSCOMMANDS_HPP
#define SKOPA_SKOPANIMBE_ACTIONSCOMMANDS_HPP

#include <fenno/actionMgr.hpp>
#include <fenno/smAdapter.hpp>

#include <boost/asio/io_context.hpp>

namespace chartix
{
class Context;
}

namespace quorin::skopa
{

class DataContext;

/// The group "ActionsCommands". Loop thread only.
class ActionsCommands : public fenno::ActionGroup
{
public:
    ActionsCommands(boost::asio::io_context& ioContext, fenno::SMAdapter& sm, DataContext& data);

    /// Answers "???": the server keeps no configuration that an instrument may ask for yet.
    void GetConfig(chartix::Context* c);

private:
    boost::asio::io_context& m_io_context;
    fenno::SMAdapter& m_sm;
    DataContext& m_data;
};

} // namespace quorin::skopa

#endif // SKOPA_SKOPANIMBE_ACTIONSCOMMANDS_HPP

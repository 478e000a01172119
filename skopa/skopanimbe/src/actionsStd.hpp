// The server's standard action group.
#ifndef SKOPA_SKOPANIMBE_ACTIONSSTD_HPP
#define SKOPA_SKOPANIMBE_ACTIONSSTD_HPP

#include "skeleton/actionsStd.hpp"

namespace quorin::skopa
{

class DataContext;

/// The skeleton's standard actions with the server's data context.
class ActionsStd : public ActionsStdBase
{
public:
    ActionsStd(boost::asio::io_context& ioContext, fenno::SMAdapter& sm, DataContext& data)
        : ActionsStdBase(ioContext, sm), m_data(data)
    {
    }

private:
    [[maybe_unused]] DataContext& m_data;
};

} // namespace quorin::skopa

#endif // SKOPA_SKOPANIMBE_ACTIONSSTD_HPP

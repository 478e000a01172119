// The pointing-kernel simulator's standard action group.
#ifndef SKOPA_VEXAPKSIM_ACTIONSSTD_HPP
#define SKOPA_VEXAPKSIM_ACTIONSSTD_HPP

#include "skeleton/actionsStd.hpp"

namespace quorin::vexapk
{

class DataContext;

/// The skeleton's standard actions, and "ActionsStd.LoadConfiguration", which only checks that
/// its event is a reset request (the reply comes from "ActionsStd.Reset"). Loop thread.
class ActionsStd : public skopa::ActionsStdBase
{
public:
    ActionsStd(boost::asio::io_context& ioContext, fenno::SMAdapter& sm, DataContext& data);

    /// Logs "Reset event has no associated request!" when the last event is no reset request;
    /// answers nothing and reads no configuration.
    void LoadConfiguration(chartix::Context* c);

private:
    [[maybe_unused]] DataContext& m_data;
};

} // namespace quorin::vexapk

#endif // SKOPA_VEXAPKSIM_ACTIONSSTD_HPP

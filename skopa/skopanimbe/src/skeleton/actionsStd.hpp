// The standard actions that every program of the family binds to its state chart.
#ifndef SKOPA_SKELETON_ACTIONSSTD_HPP
#define SKOPA_SKELETON_ACTIONSSTD_HPP

#include <fenno/actionMgr.hpp>
#include <fenno/signal.hpp>
#include <fenno/smAdapter.hpp>

#include <boost/asio/io_context.hpp>

namespace chartix
{
class Context;
}

namespace quorin::skopa
{

/// The group "ActionsStd": answers the standard commands from the loop thread and stops the
/// event loop on Exit. Its constructor installs the watcher that turns SIGINT and SIGTERM into
/// the event "StdCmds.CtrlC" and notes at once that a stop was asked for (NoteStopAsked). Each program derives its own ActionsStd from it (adding its data
/// context and any standard action of its own) and registers the eleven common actions with
/// RegisterActions. Loop thread only.
class ActionsStdBase : public fenno::ActionGroup
{
public:
    ActionsStdBase(boost::asio::io_context& ioContext, fenno::SMAdapter& sm);
    ~ActionsStdBase() override;

    /// Registers "ActionsStd.GetState" ... "ActionsStd.ExitNoReply" (eleven actions, in that
    /// order) on `mgr`, bound to `group`, which `mgr` owns.
    static void RegisterActions(fenno::ActionMgr& mgr, ActionsStdBase& group);

    void GetState(chartix::Context* c);
    void GetStatus(chartix::Context* c);
    /// Answers the program's version text.
    void GetVersion(chartix::Context* c);
    void Stop(chartix::Context* c);
    void Init(chartix::Context* c);
    void Enable(chartix::Context* c);
    void Disable(chartix::Context* c);
    void Reset(chartix::Context* c);
    /// Sets a logger's level; an unknown level fails the request with
    /// braskinsif::GeneralException "Unknown log level: <text>", code 0.
    void SetLogLevel(chartix::Context* c);
    /// Answers "OK", then stops the event loop.
    void Exit(chartix::Context* c);
    /// Stops the event loop without answering anything.
    void ExitNoReply(chartix::Context* c);

protected:
    boost::asio::io_context& m_io_context;
    fenno::SMAdapter& m_sm;

private:
    fenno::Signal m_signal;
};

} // namespace quorin::skopa

#endif // SKOPA_SKELETON_ACTIONSSTD_HPP

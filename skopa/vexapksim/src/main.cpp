// The pointing-kernel simulator: accepts equatorial and horizontal targets, drives two
// simulated axes toward them, estimates their motion for its state chart and publishes target
// and current positions, mirrored into the online database with its state.
#include <fenno/nimbe/replier.hpp>
#include <fenno/smAdapter.hpp>

#include <log4cplus/loggingmacros.h>

#include <memory>
#include <string>

#include "actionMgr.hpp"
#include "commandsImpl.hpp"
#include "dataContext.hpp"
#include "skeleton/application.hpp"
#include "tirelInterface.hpp"
#include "vexapk.hpp"

namespace
{

struct Vexapksim
{
    using TirelInterface = quorin::vexapk::TirelInterface;
    using DataContext = quorin::vexapk::DataContext;
    using ActionMgr = quorin::vexapk::ActionMgr;

    /// The two publishers and their mirror points exist before the data context can publish.
    static void Prepare(TirelInterface& tirel) { tirel.Init(); }

    static void ConfigureStateMachine(fenno::SMAdapter& sm) { sm.SetStatusRepresentation(false); }

    static void CreateActions(ActionMgr& mgr, boost::asio::io_context& ioContext,
                              fenno::SMAdapter& sm, DataContext& data)
    {
        mgr.CreateActions(ioContext, sm, data);
        mgr.CreateGuards(sm, data);
        mgr.CreateActivities(sm, data);
        LOG4CPLUS_DEBUG(quorin::vexapk::GetLogger(),
                        "Created and registered SM actions and activities.");
    }

    /// Every new state goes to "mon/state" as it is, without a time of its own.
    static fenno::SMAdapter::StatusPublisher StatusPublisher(DataContext& data)
    {
        return
            [&data](const std::string& state) { data.GetTirelInterface().SetControlState(state); };
    }

    static void RegisterServices(fenno::dorsk::Replier& replier, fenno::SMAdapter& sm)
    {
        Register<stolp::AsyncStdCmds>(replier, "vexapksim/StdCmds",
                                      std::make_shared<quorin::vexapk::StdCmdsImpl>(sm));
        Register<vexapkif::AsyncPointingKernelCommands>(
            replier, "vexapksim/Commands", std::make_shared<quorin::vexapk::CommandsImpl>(sm));
    }

    template <typename T>
    static void Register(fenno::dorsk::Replier& replier, const std::string& name,
                         std::shared_ptr<T> service)
    {
        replier.RegisterService<T>(name, std::move(service));
        LOG4CPLUS_DEBUG(quorin::vexapk::GetLogger(),
                        "Application quorin::vexapk registered service '" << name << "'.");
    }
};

} // namespace

int main(int argc, char** argv)
{
    return quorin::skopa::RunApplication<Vexapksim>(argc, argv);
}

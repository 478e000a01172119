// The telescope-interface simulator: serves the instrument interface for instruments under
// integration, forwards their presets to the pointing-kernel simulator and serves the
// simulator-control commands; keeps its state and configuration in the online database.
#include <fenno/nimbe/replier.hpp>
#include <fenno/smAdapter.hpp>

#include <log4cplus/loggingmacros.h>

#include <memory>
#include <string>

#include "actionMgr.hpp"
#include "commandsImpl.hpp"
#include "dataContext.hpp"
#include "simCmdsImpl.hpp"
#include "skeleton/application.hpp"
#include "skopasim.hpp"
#include "tirelInterface.hpp"

namespace
{

using namespace quorin::skopasim;

template <typename T>
void Register(fenno::dorsk::Replier& replier, const std::string& name, std::shared_ptr<T> service)
{
    replier.RegisterService<T>(name, std::move(service));
    LOG4CPLUS_DEBUG(GetLogger(), "Application " << quorin::skopa::PROGRAM.applicationName
                                                << " registered service '" << name << "'.");
}

struct Skopasim
{
    using TirelInterface = quorin::skopasim::TirelInterface;
    using DataContext = quorin::skopasim::DataContext;
    using ActionMgr = quorin::skopasim::ActionMgr;

    static void Prepare(TirelInterface& /*tirel*/) {}

    static void ConfigureStateMachine(fenno::SMAdapter& /*sm*/) {}

    static void CreateActions(ActionMgr& mgr, boost::asio::io_context& ioContext,
                              fenno::SMAdapter& sm, DataContext& data)
    {
        mgr.CreateActions(ioContext, sm, data);
        mgr.CreateActivities(sm, data);
    }

    /// Every new state goes to "mon/state", written at once on the loop thread.
    static fenno::SMAdapter::StatusPublisher StatusPublisher(DataContext& data)
    {
        return
            [&data](const std::string& state) { data.GetTirelInterface().SetControlState(state); };
    }

    static void RegisterServices(fenno::dorsk::Replier& replier, fenno::SMAdapter& sm)
    {
        Register<stolp::AsyncStdCmds>(replier, "skopasim/StdCmds",
                                      std::make_shared<StdCmdsImpl>(sm));
        Register<braskinsif::AsyncCommands>(replier, "skopasim/Commands",
                                            std::make_shared<CommandsImpl>(sm));
        Register<skopasimif::AsyncSimCmds>(replier, "skopasim/SimCmds",
                                           std::make_shared<SimCmdsImpl>(sm));
    }
};

} // namespace

int main(int argc, char** argv)
{
    return quorin::skopa::RunApplication<Skopasim>(argc, argv);
}

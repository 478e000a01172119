// The pointing-kernel simulator: accepts equatorial and horizontal targets, drives two
// simulated axes toward them, estimates their motion for its state chart and publishes target
// and current positions, mirrored into the online database with its state.
#include <fenno/nimbe/replier.hpp>
#include <fenno/smAdapter.hpp>

#include <log4cplus/loggingmacros.h>

#include <memory>
#include <string>
#include <vector>

#include "actionMgr.hpp"
#include "commandsImpl.hpp"
#include "dataContext.hpp"
#include "skeleton/application.hpp"
#include "tirelInterface.hpp"
#include "vexapk.hpp"

namespace
{

// Every new state goes to "mon/state" as it is, without a time of its own, as
// ApplicationDefaults writes it.
struct Vexapksim
    : quorin::skopa::ApplicationDefaults<quorin::vexapk::TirelInterface,
                                         quorin::vexapk::DataContext, quorin::vexapk::ActionMgr>
{
    /// The two publishers and their mirror points exist before the data context can publish.
    static void Prepare(TirelInterface& tirel) { tirel.Init(); }

    /// The text points' and the mirror points' (lists of double).
    static std::vector<std::string> MetadataInstances()
    {
        return {vexa::tirel::DorskTirelGlobal::MDI_STRING,
                vexa::tirel::DorskTirelGlobal::MDI_VECTOR_DOUBLE};
    }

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

    static void RegisterServices(fenno::dorsk::Replier& replier, fenno::SMAdapter& sm)
    {
        using quorin::skopa::RegisterLoggedService;
        RegisterLoggedService<stolp::AsyncStdCmds>(
            replier, "vexapksim/StdCmds", std::make_shared<quorin::vexapk::StdCmdsImpl>(sm));
        RegisterLoggedService<vexapkif::AsyncPointingKernelCommands>(
            replier, "vexapksim/Commands", std::make_shared<quorin::vexapk::CommandsImpl>(sm));
    }
};

} // namespace

int main(int argc, char** argv)
{
    return quorin::skopa::RunApplication<Vexapksim>(argc, argv);
}

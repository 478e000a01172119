// The telescope-interface simulator: serves the instrument interface for instruments under
// integration, forwards their presets to the pointing-kernel simulator and serves the
// simulator-control commands; keeps its state and configuration in the online database.
#include <fenno/nimbe/replier.hpp>
#include <fenno/smAdapter.hpp>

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

// Every new state goes to "mon/state" as ApplicationDefaults writes it.
struct Skopasim : quorin::skopa::ApplicationDefaults<TirelInterface, DataContext, ActionMgr>
{
    static void RegisterServices(fenno::dorsk::Replier& replier, fenno::SMAdapter& sm)
    {
        using quorin::skopa::RegisterLoggedService;
        RegisterLoggedService<stolp::AsyncStdCmds>(replier, "skopasim/StdCmds",
                                                   std::make_shared<StdCmdsImpl>(sm));
        RegisterLoggedService<braskinsif::AsyncCommands>(replier, "skopasim/Commands",
                                                         std::make_shared<CommandsImpl>(sm));
        RegisterLoggedService<skopasimif::AsyncSimCmds>(replier, "skopasim/SimCmds",
                                                        std::make_shared<SimCmdsImpl>(sm));
    }
};

} // namespace

int main(int argc, char** argv)
{
    return quorin::skopa::RunApplication<Skopasim>(argc, argv);
}

// The telescope-interface server: serves the standard commands and the instrument interface
// and keeps its state and configuration in the online database.
#include <fenno/nimbe/replier.hpp>
#include <fenno/smAdapter.hpp>

#include <memory>
#include <string>

#include "actionMgr.hpp"
#include "commandsImpl.hpp"
#include "dataContext.hpp"
#include "skeleton/application.hpp"
#include "skeleton/stdCmdsImpl.hpp"
#include "tirelInterface.hpp"

namespace
{

struct Skopanimbe
    : quorin::skopa::ApplicationDefaults<quorin::skopa::TirelInterface, quorin::skopa::DataContext,
                                         quorin::skopa::ActionMgr>
{
    /// Every new state goes to "ctr/status" with the time of the change; the write is buffered
    /// and asynchronous, so the loop never waits for the database.
    static fenno::SMAdapter::StatusPublisher StatusPublisher(DataContext& data)
    {
        return quorin::skopa::MakeStatusPublisher(data);
    }

    static void RegisterServices(fenno::dorsk::Replier& replier, fenno::SMAdapter& sm)
    {
        replier.RegisterService<stolp::AsyncStdCmds>(
            "skopa/StdCmds", std::make_shared<quorin::skopa::StdCmdsImpl>(sm));
        replier.RegisterService<braskinsif::AsyncCommands>(
            "skopa/Commands", std::make_shared<quorin::skopa::CommandsImpl>(sm));
    }
};

} // namespace

int main(int argc, char** argv)
{
    return quorin::skopa::RunApplication<Skopanimbe>(argc, argv);
}

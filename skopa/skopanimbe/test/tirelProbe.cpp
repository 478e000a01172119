// A process that starts the server's online-database side on the store of DORSK_TIREL_DB, as
// the server does, writes a control state and a current position, and stops again.
//
//   skopanimbe_tirel_probe PREFIX STATE ALT AZ
//
// Its program logger writes DEBUG lines to standard output; the last line is "probe done".
#include "dataContext.hpp"
#include "skeleton/config.hpp"
#include "tirelInterface.hpp"

#include <dorsk/DorskTirelUtil.hpp>
#include <fenno/dorsk/tirelAdapter.hpp>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::cerr << "usage: skopanimbe_tirel_probe PREFIX STATE ALT AZ\n";
        return 2;
    }
    try {
        // The configuration's default log file goes beside the store, not into the caller's
        // folder.
        if (const char* db = std::getenv("DORSK_TIREL_DB")) {
            std::filesystem::current_path(std::filesystem::path(db).parent_path());
        }
        quorin::skopa::Config config;
        quorin::skopa::GetLogger().setLogLevel(log4cplus::DEBUG_LOG_LEVEL);
        fenno::dorsk::TirelAdapter adapter;
        adapter.Connect();
        quorin::skopa::TirelInterface tirel(argv[1], adapter);
        quorin::skopa::DataContext context(config, tirel);
        quorin::skopa::MakeStatusPublisher(context)(argv[2]);
        tirel
            .WriteCurrentAltAz(std::stod(argv[3]), std::stod(argv[4]),
                               vexa::tirel::DorskTirelUtil::Now())
            .get();
    } catch (const std::exception& e) {
        std::cout << "probe failed: " << e.what() << std::endl;
        return 1;
    }
    std::cout << "probe done" << std::endl;
    return 0;
}

// A server process for the simulator-control binding tests: test services registered by name, as
// the telescope-interface simulator registers its own, so that the middleware loads the binding.
//   skopasimif_test_peer <port>
// Services "test/AsyncSimCmds/<mode>" and "test/SimCmds/<mode>" (modes: PeerServices.hpp).
#include "SkopasimifServices.hpp"

int main(int argc, char** argv)
{
    using namespace skopa::interfacetest;
    return servePeer(argc, argv, [](vexa::nimbe::rr::Server& server) {
        for (const auto& mode : asyncModes()) {
            server.registerService<skopasimif::AsyncSimCmds>(
                "test/AsyncSimCmds/" + mode, std::make_shared<TestAsyncSimCmds>(modeOf(mode)));
        }
        for (const auto& mode : syncModes()) {
            // The synchronous form has no registration template: it is registered by its names.
            server.registerServiceUnsafe("test/SimCmds/" + mode,
                                         std::make_shared<TestSimCmds>(modeOf(mode)), "skopasimif",
                                         "skopasimif_SimCmds");
        }
    });
}

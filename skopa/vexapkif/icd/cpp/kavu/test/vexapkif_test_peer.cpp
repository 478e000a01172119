// A server process for the pointing-kernel binding tests: test services registered by name, as
// the simulator registers its own, so that the middleware loads the binding for them.
//   vexapkif_test_peer <port>
// Services "test/AsyncPointingKernelCommands/<mode>" and "test/PointingKernelCommands/<mode>"
// (modes: PeerServices.hpp).
#include "VexapkifServices.hpp"

int main(int argc, char** argv)
{
    using namespace skopa::interfacetest;
    return servePeer(argc, argv, [](vexa::nimbe::rr::Server& server) {
        for (const auto& mode : asyncModes()) {
            server.registerService<vexapkif::AsyncPointingKernelCommands>(
                "test/AsyncPointingKernelCommands/" + mode,
                std::make_shared<TestAsyncPointingKernelCommands>(modeOf(mode)));
        }
        for (const auto& mode : syncModes()) {
            // The synchronous form has no registration template: it is registered by its names.
            server.registerServiceUnsafe("test/PointingKernelCommands/" + mode,
                                         std::make_shared<TestPointingKernelCommands>(modeOf(mode)),
                                         "vexapkif", "vexapkif_PointingKernelCommands");
        }
    });
}

// A server process for the simulator-control binding tests: test services registered by name, as
// the telescope-interface simulator registers its own, so that the middleware loads the binding.
//   skopasimif_test_peer <port>
// Services "test/AsyncSimCmds/<mode>" and "test/SimCmds/<mode>" (modes: PeerServices.hpp).
#include <memory>
#include <string>

#include "PeerServices.hpp"
#include "Skopasimif.hpp"

namespace
{

using namespace skopa::interfacetest;

class TestAsyncSimCmds : public skopasimif::AsyncSimCmds, public Responder
{
public:
    using Responder::Responder;
    vexa::nimbe::future<std::string> MoveToNamedPos(const std::string& position_name) override
    {
        return respond("MoveToNamedPos", position_name);
    }
    vexa::nimbe::future<std::string>
    MoveToAltAzPos(const std::shared_ptr<braskinsif::AxesPositionStruct>& axes_position) override
    {
        if (mode() != Mode::Later) {
            return respond("MoveToAltAzPos", describe(*axes_position));
        }
        // The argument is valid only during the call: a service that answers later keeps a
        // clone.
        std::shared_ptr<const braskinsif::AxesPositionStruct> kept = axes_position->clone();
        return respondWith("MoveToAltAzPos",
                           [kept] { return echoOf("MoveToAltAzPos", describe(*kept)); });
    }
};

class TestSimCmds : public skopasimif::SimCmds, public SyncResponder
{
public:
    using SyncResponder::SyncResponder;
    std::string MoveToNamedPos(const std::string& position_name) override
    {
        return answer("MoveToNamedPos", position_name);
    }
    std::string
    MoveToAltAzPos(const std::shared_ptr<braskinsif::AxesPositionStruct>& axes_position) override
    {
        return answer("MoveToAltAzPos", describe(*axes_position));
    }
};

} // namespace

int main(int argc, char** argv)
{
    return servePeer(argc, argv, [](vexa::nimbe::rr::Server& server) {
        for (const auto& mode : asyncModes()) {
            server.registerService("test/AsyncSimCmds/" + mode,
                                   std::make_shared<TestAsyncSimCmds>(modeOf(mode)));
        }
        for (const auto& mode : syncModes()) {
            // The synchronous form has no registration template: it is registered by its names.
            server.registerServiceUnsafe("test/SimCmds/" + mode,
                                         std::make_shared<TestSimCmds>(modeOf(mode)), "skopasimif",
                                         "skopasimif_SimCmds");
        }
    });
}

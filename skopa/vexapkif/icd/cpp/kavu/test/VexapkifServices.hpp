// The test services of the pointing-kernel interface, in both service forms: each answers with
// what it received, as its mode says (PeerServices.hpp). Served by the test peer, and in the
// test process by the in-process checks.
#ifndef SKOPA_INTERFACE_TEST_VEXAPKIFSERVICES_HPP
#define SKOPA_INTERFACE_TEST_VEXAPKIFSERVICES_HPP

#include <memory>
#include <string>

#include "PeerServices.hpp"
#include "Vexapkif.hpp"

namespace skopa::interfacetest
{

class TestAsyncPointingKernelCommands : public vexapkif::AsyncPointingKernelCommands,
                                        public Responder
{
public:
    using Responder::Responder;
    vexa::nimbe::future<std::string> SetTargetAltPos(double altRad) override
    {
        return respond("SetTargetAltPos", exact(altRad));
    }
    vexa::nimbe::future<std::string> SetTargetAzPos(double azRad) override
    {
        return respond("SetTargetAzPos", exact(azRad));
    }
    vexa::nimbe::future<std::string>
    SetTargetRaDec(const std::shared_ptr<braskinsif::PresetArgsStruct>& presetArgs) override
    {
        if (mode() != Mode::Later) {
            return respond("SetTargetRaDec", describe(*presetArgs));
        }
        // The argument is valid only during the call: a service that answers later keeps a
        // clone.
        std::shared_ptr<const braskinsif::PresetArgsStruct> kept = presetArgs->clone();
        return respondWith("SetTargetRaDec",
                           [kept] { return echoOf("SetTargetRaDec", describe(*kept)); });
    }
};

class TestPointingKernelCommands : public vexapkif::PointingKernelCommands, public SyncResponder
{
public:
    using SyncResponder::SyncResponder;
    std::string SetTargetAltPos(double altRad) override
    {
        return answer("SetTargetAltPos", exact(altRad));
    }
    std::string SetTargetAzPos(double azRad) override
    {
        return answer("SetTargetAzPos", exact(azRad));
    }
    std::string
    SetTargetRaDec(const std::shared_ptr<braskinsif::PresetArgsStruct>& presetArgs) override
    {
        return answer("SetTargetRaDec", describe(*presetArgs));
    }
};

} // namespace skopa::interfacetest

#endif // SKOPA_INTERFACE_TEST_VEXAPKIFSERVICES_HPP

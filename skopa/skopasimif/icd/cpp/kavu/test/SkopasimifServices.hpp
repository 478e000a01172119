// The test services of the simulator-control interface, in both service forms: each answers
// with what it received, as its mode says (PeerServices.hpp). Served by the test peer, and in the
// test process by the in-process checks.
#ifndef SKOPA_INTERFACE_TEST_SKOPASIMIFSERVICES_HPP
#define SKOPA_INTERFACE_TEST_SKOPASIMIFSERVICES_HPP

#include <memory>
#include <string>

#include "PeerServices.hpp"
#include "Skopasimif.hpp"

namespace skopa::interfacetest
{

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

} // namespace skopa::interfacetest

#endif // SKOPA_INTERFACE_TEST_SKOPASIMIFSERVICES_HPP

// The kavu binding of the simulator-control interface: its envelope on the wire, its two
// methods, the server dispatcher and the asynchronous and blocking clients, all on the shared
// binding templates (nimbe/binding). The axes position and the declared exception are the
// instrument interface's messages and binding classes.
#ifndef SKOPASIMIF_KAVU_IMPL_HPP
#define SKOPASIMIF_KAVU_IMPL_HPP

#include <memory>
#include <string>

#include "BraskinsifKavuImpl.hpp"
#include "Skopasimif.hpp"
#include "Skopasimif.pb.h"
#include "nimbe/binding/Client.hpp"
#include "nimbe/binding/Dispatcher.hpp"
#include "nimbe/binding/Method.hpp"

namespace skopasimif::kavu
{

struct SimCmdsWire : vexa::nimbe::binding::Wire<generated::kavu::skopasimif::SimCmds_Request,
                                                generated::kavu::skopasimif::SimCmds_Reply, SimCmds>
{
    static constexpr const char* name = "SimCmds";
    static constexpr const char* loggerName = "nimbeKavuSkopasimif";
};

namespace simCmds
{
NIMBE_BINDING_METHOD(SimCmdsWire, MoveToNamedPos, movetonamedpos,
                     braskinsif::kavu::DeclaresGeneralException)
NIMBE_BINDING_METHOD(SimCmdsWire, MoveToAltAzPos, movetoaltazpos,
                     braskinsif::kavu::DeclaresGeneralException)
} // namespace simCmds

/// The server dispatcher of a registered AsyncSimCmds service. MoveToNamedPos gets a copy of
/// the name; the axes position handed to MoveToAltAzPos views the received request.
class AsyncSimCmdsImpl
    : public vexa::nimbe::binding::Dispatcher<AsyncSimCmdsImpl, SimCmdsWire, AsyncSimCmds>
{
public:
    using Dispatcher::Dispatcher;

private:
    friend Dispatcher;
    bool dispatch(vexa::nimbe::binding::Incoming<SimCmdsWire>& request);
};

/// The asynchronous client, instantiated for SimCmdsAsync. \throws std::invalid_argument for a
/// null axes_position (nothing is sent).
template <typename Intf>
class SimCmdsAsyncImpl : public vexa::nimbe::binding::AsyncClient<Intf, SimCmdsWire>
{
public:
    using vexa::nimbe::binding::AsyncClient<Intf, SimCmdsWire>::AsyncClient;

    vexa::nimbe::future<std::string> MoveToNamedPos(const std::string& position_name) override
    {
        return this->template call<simCmds::MoveToNamedPos>(
            [&](auto& in) { in.set_position_name(position_name); });
    }
    vexa::nimbe::future<std::string>
    MoveToAltAzPos(const std::shared_ptr<braskinsif::AxesPositionStruct>& axes_position) override
    {
        return this->template call<simCmds::MoveToAltAzPos>([&](auto& in) {
            vexa::nimbe::binding::copyEntity<braskinsif::kavu::AxesPositionStructImpl>(
                axes_position, "MoveToAltAzPos", in.mutable_axes_position());
        });
    }
};

/// The blocking client: each call waits at most the reply time of its QoS list.
class SimCmdsSyncImpl
    : public vexa::nimbe::binding::SyncClient<SimCmdsSync, SimCmdsAsyncImpl<SimCmdsAsync>>
{
public:
    using SyncClient::SyncClient;

    NIMBE_BINDING_SYNC_CALL(MoveToNamedPos, const std::string&)
    NIMBE_BINDING_SYNC_CALL(MoveToAltAzPos, const std::shared_ptr<braskinsif::AxesPositionStruct>&)
};

} // namespace skopasimif::kavu

#endif // SKOPASIMIF_KAVU_IMPL_HPP

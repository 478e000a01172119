// The kavu binding of the pointing-kernel interface: its envelope on the wire, its three
// methods, the server dispatcher and the asynchronous and blocking clients, all on the shared
// binding templates (nimbe/binding). The preset arguments and the declared exception are the
// instrument interface's messages and binding classes.
#ifndef VEXAPKIF_KAVU_IMPL_HPP
#define VEXAPKIF_KAVU_IMPL_HPP

#include <memory>
#include <string>

#include "BraskinsifKavuImpl.hpp"
#include "Vexapkif.hpp"
#include "Vexapkif.pb.h"
#include "nimbe/binding/Client.hpp"
#include "nimbe/binding/Dispatcher.hpp"
#include "nimbe/binding/Method.hpp"

namespace vexapkif::kavu
{

struct PointingKernelCommandsWire
    : vexa::nimbe::binding::Wire<generated::kavu::vexapkif::PointingKernelCommands_Request,
                                 generated::kavu::vexapkif::PointingKernelCommands_Reply,
                                 PointingKernelCommands>
{
    static constexpr const char* name = "PointingKernelCommands";
    static constexpr const char* loggerName = "nimbeKavuVexapkif";
};

namespace pointingKernelCommands
{
NIMBE_BINDING_METHOD(PointingKernelCommandsWire, SetTargetAltPos, settargetaltpos,
                     braskinsif::kavu::DeclaresGeneralException)
NIMBE_BINDING_METHOD(PointingKernelCommandsWire, SetTargetAzPos, settargetazpos,
                     braskinsif::kavu::DeclaresGeneralException)
NIMBE_BINDING_METHOD(PointingKernelCommandsWire, SetTargetRaDec, settargetradec,
                     braskinsif::kavu::DeclaresGeneralException)
} // namespace pointingKernelCommands

/// The server dispatcher of a registered AsyncPointingKernelCommands service. The preset
/// arguments handed to SetTargetRaDec view the received request without a copy.
class AsyncPointingKernelCommandsImpl
    : public vexa::nimbe::binding::Dispatcher<
          AsyncPointingKernelCommandsImpl, PointingKernelCommandsWire, AsyncPointingKernelCommands>
{
public:
    using Dispatcher::Dispatcher;

private:
    friend Dispatcher;
    bool dispatch(vexa::nimbe::binding::Incoming<PointingKernelCommandsWire>& request);
};

/// The asynchronous client, instantiated for PointingKernelCommandsAsync. \throws
/// std::invalid_argument for a null presetArgs (nothing is sent).
template <typename Intf>
class PointingKernelCommandsAsyncImpl
    : public vexa::nimbe::binding::AsyncClient<Intf, PointingKernelCommandsWire>
{
public:
    using vexa::nimbe::binding::AsyncClient<Intf, PointingKernelCommandsWire>::AsyncClient;

    vexa::nimbe::future<std::string> SetTargetAltPos(double altRad) override
    {
        return this->template call<pointingKernelCommands::SetTargetAltPos>(
            [&](auto& in) { in.set_altrad(altRad); });
    }
    vexa::nimbe::future<std::string> SetTargetAzPos(double azRad) override
    {
        return this->template call<pointingKernelCommands::SetTargetAzPos>(
            [&](auto& in) { in.set_azrad(azRad); });
    }
    vexa::nimbe::future<std::string>
    SetTargetRaDec(const std::shared_ptr<braskinsif::PresetArgsStruct>& presetArgs) override
    {
        return this->template call<pointingKernelCommands::SetTargetRaDec>([&](auto& in) {
            vexa::nimbe::binding::copyEntity<braskinsif::kavu::PresetArgsStructImpl>(
                presetArgs, "SetTargetRaDec", in.mutable_presetargs());
        });
    }
};

/// The blocking client: each call waits at most the reply time of its QoS list.
class PointingKernelCommandsSyncImpl
    : public vexa::nimbe::binding::SyncClient<
          PointingKernelCommandsSync, PointingKernelCommandsAsyncImpl<PointingKernelCommandsAsync>>
{
public:
    using SyncClient::SyncClient;

    NIMBE_BINDING_SYNC_CALL(SetTargetAltPos, double)
    NIMBE_BINDING_SYNC_CALL(SetTargetAzPos, double)
    NIMBE_BINDING_SYNC_CALL(SetTargetRaDec, const std::shared_ptr<braskinsif::PresetArgsStruct>&)
};

} // namespace vexapkif::kavu

#endif // VEXAPKIF_KAVU_IMPL_HPP

// The kavu clients of the standard commands: the asynchronous client and the blocking client
// that waits on it with a reply-time limit (vexa::nimbe::binding::AsyncClient, SyncClient).
#ifndef STOLP_KAVU_STOLPKAVUCLIENTS_HPP
#define STOLP_KAVU_STOLPKAVUCLIENTS_HPP

#include <memory>
#include <string>

#include "nimbe/binding/Client.hpp"
#include "stolp/kavu/StolpKavuImpl.hpp"

namespace stolp::kavu
{

/// The asynchronous client. Every command returns at once the future of its text, completed on
/// the client's executor thread with the text, braskinsif::GeneralException (as
/// braskinsif::kavu::GeneralExceptionImpl) or a middleware error. SetLogLevel \throws
/// std::invalid_argument for a null argument (nothing is sent). Any thread but the executor's.
template <typename Intf>
class StdCmdsAsyncImpl : public vexa::nimbe::binding::AsyncClient<Intf, StdCmdsWire>
{
public:
    using vexa::nimbe::binding::AsyncClient<Intf, StdCmdsWire>::AsyncClient;
    ~StdCmdsAsyncImpl() override = default;

    NIMBE_BINDING_ASYNC_QUERY(stdCmds, Stop)
    NIMBE_BINDING_ASYNC_QUERY(stdCmds, Init)
    NIMBE_BINDING_ASYNC_QUERY(stdCmds, Reset)
    NIMBE_BINDING_ASYNC_QUERY(stdCmds, Enable)
    NIMBE_BINDING_ASYNC_QUERY(stdCmds, Disable)
    NIMBE_BINDING_ASYNC_QUERY(stdCmds, GetState)
    NIMBE_BINDING_ASYNC_QUERY(stdCmds, GetStatus)
    NIMBE_BINDING_ASYNC_QUERY(stdCmds, GetVersion)
    NIMBE_BINDING_ASYNC_QUERY(stdCmds, Exit)
    vexa::nimbe::future<std::string> SetLogLevel(const std::shared_ptr<LogInfo>& info) override
    {
        return this->template call<stdCmds::SetLogLevel>([&](auto& in) {
            vexa::nimbe::binding::copyEntity<LogInfoImpl>(info, "SetLogLevel", in.mutable_info());
        });
    }
};

/// The blocking client: each command waits on the caller's thread for at most the reply time
/// of the QoS list, then throws TimeoutException "timeout"; otherwise it returns the text or
/// throws what the asynchronous client's future holds.
class StdCmdsSyncImpl
    : public vexa::nimbe::binding::SyncClient<StdCmdsSync, StdCmdsAsyncImpl<StdCmdsAsync>>
{
public:
    using SyncClient::SyncClient;
    ~StdCmdsSyncImpl() override = default;

    NIMBE_BINDING_SYNC_QUERY(Stop)
    NIMBE_BINDING_SYNC_QUERY(Init)
    NIMBE_BINDING_SYNC_QUERY(Reset)
    NIMBE_BINDING_SYNC_QUERY(Enable)
    NIMBE_BINDING_SYNC_QUERY(Disable)
    NIMBE_BINDING_SYNC_QUERY(GetState)
    NIMBE_BINDING_SYNC_QUERY(GetStatus)
    NIMBE_BINDING_SYNC_QUERY(GetVersion)
    NIMBE_BINDING_SYNC_QUERY(Exit)
    NIMBE_BINDING_SYNC_CALL(SetLogLevel, const std::shared_ptr<LogInfo>&)
};

} // namespace stolp::kavu

#endif // STOLP_KAVU_STOLPKAVUCLIENTS_HPP

// The simulator-control command interface, independent of any middleware: the synchronous and
// asynchronous service forms, the blocking and asynchronous client forms, and the adapter that
// serves a synchronous implementation through the asynchronous form. Its one structured argument
// is the instrument interface's axes position.
#ifndef SKOPASIMIF_HPP
#define SKOPASIMIF_HPP

#include <memory>
#include <string>

#include "Braskinsif.hpp"
#include "nimbe/Future.hpp"
#include "nimbe/NimbeTypeTraits.hpp"
#include "nimbe/rr/ClientRrEntity.hpp"
#include "nimbe/rr/RrEntity.hpp"

namespace skopasimif
{

// axes_position must not be null. The arguments a server hands to a service are valid only until
// the service method returns: a service that keeps them copies the name and keeps a clone() of
// the position.

/// The synchronous service form: each command runs to its end on the calling thread and returns
/// its reply text, or throws braskinsif::GeneralException to refuse with a description and a
/// code.
class SimCmds : public virtual vexa::nimbe::rr::RrEntity
{
public:
    ~SimCmds() override = default;

    virtual std::string MoveToNamedPos(const std::string& position_name) = 0;
    virtual std::string
    MoveToAltAzPos(const std::shared_ptr<braskinsif::AxesPositionStruct>& axes_position) = 0;

    /// The type hash that requests of this interface carry in their header (0x9a0298ad).
    static int typeHash() { return -1711105875; }
};

/// The asynchronous service form, the one the server dispatches to: each command returns at once
/// (it runs on the server's poller thread and must not block) and delivers its reply text, or
/// braskinsif::GeneralException, through the future.
class AsyncSimCmds : public virtual vexa::nimbe::rr::RrEntity
{
public:
    ~AsyncSimCmds() override = default;

    virtual vexa::nimbe::future<std::string> MoveToNamedPos(const std::string& position_name) = 0;
    virtual vexa::nimbe::future<std::string>
    MoveToAltAzPos(const std::shared_ptr<braskinsif::AxesPositionStruct>& axes_position) = 0;

    /// The type hash that requests of this interface carry in their header (0x9a0298ad).
    static int typeHash() { return SimCmds::typeHash(); }
};

/// The blocking client: each command waits for its reply on the calling thread.
class SimCmdsSync : public virtual SimCmds, public virtual vexa::nimbe::rr::ClientRrEntity
{
public:
    ~SimCmdsSync() override = default;
};

/// The asynchronous client: each command returns the future of its reply.
class SimCmdsAsync : public virtual AsyncSimCmds, public virtual vexa::nimbe::rr::ClientRrEntity
{
public:
    ~SimCmdsAsync() override = default;
};

/// Serves a synchronous implementation through the asynchronous form: each command calls the
/// implementation on the calling thread (the server's poller thread, which it blocks for as long
/// as the implementation runs) and returns a future that is already complete, with the text, a
/// braskinsif::GeneralException of the caught description and code, or the caught
/// std::exception.
class AsyncSimCmdsImplWrapper : public virtual AsyncSimCmds
{
public:
    /// \param entity the implementation; shared with whoever registered it.
    explicit AsyncSimCmdsImplWrapper(const std::shared_ptr<SimCmds>& entity) : m_entity(entity) {}
    ~AsyncSimCmdsImplWrapper() override = default;

    vexa::nimbe::future<std::string> MoveToNamedPos(const std::string& position_name) override
    {
        return braskinsif::detail::completedCall<braskinsif::GeneralException>(
            [&] { return m_entity->MoveToNamedPos(position_name); });
    }
    vexa::nimbe::future<std::string>
    MoveToAltAzPos(const std::shared_ptr<braskinsif::AxesPositionStruct>& axes_position) override
    {
        return braskinsif::detail::completedCall<braskinsif::GeneralException>(
            [&] { return m_entity->MoveToAltAzPos(axes_position); });
    }

private:
    std::shared_ptr<SimCmds> m_entity;
};

} // namespace skopasimif

// Registered names ("skopasimif_<Type>", library "skopasimif"), defined in the type library
// libnimbe-icd-skopasimif.
NIMBE_DECLARE_TYPE_TRAITS(skopasimif, AsyncSimCmds, false)
NIMBE_DECLARE_TYPE_TRAITS(skopasimif, SimCmdsAsync, true)
NIMBE_DECLARE_TYPE_TRAITS(skopasimif, SimCmdsSync, true)
NIMBE_DECLARE_TYPE_TRAITS(skopasimif, SimCmds, true)

#endif // SKOPASIMIF_HPP

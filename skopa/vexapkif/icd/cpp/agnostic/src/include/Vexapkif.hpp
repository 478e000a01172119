// The pointing-kernel command interface, independent of any middleware: the synchronous and
// asynchronous service forms, the blocking and asynchronous client forms, and the adapter that
// serves a synchronous implementation through the asynchronous form. Its one structured argument
// is the instrument interface's preset arguments.
#ifndef VEXAPKIF_HPP
#define VEXAPKIF_HPP

#include <memory>
#include <string>

#include "Braskinsif.hpp"
#include "nimbe/Future.hpp"
#include "nimbe/NimbeTypeTraits.hpp"
#include "nimbe/rr/ClientRrEntity.hpp"
#include "nimbe/rr/RrEntity.hpp"

namespace vexapkif
{

// Angles are radians. presetArgs must not be null. The presetArgs a server hands to a service is
// a view of the received request, valid only until the service method returns: a service that
// keeps it keeps its clone().

/// The synchronous service form: each command runs to its end on the calling thread and returns
/// its reply text, or throws braskinsif::GeneralException to refuse with a description and a
/// code.
class PointingKernelCommands : public virtual vexa::nimbe::rr::RrEntity
{
public:
    ~PointingKernelCommands() override = default;

    virtual std::string SetTargetAltPos(double altRad) = 0;
    virtual std::string SetTargetAzPos(double azRad) = 0;
    virtual std::string
    SetTargetRaDec(const std::shared_ptr<braskinsif::PresetArgsStruct>& presetArgs) = 0;

    /// The type hash that requests of this interface carry in their header (0xf4cbed92).
    static int typeHash() { return -187961966; }
};

/// The asynchronous service form, the one the server dispatches to: each command returns at once
/// (it runs on the server's poller thread and must not block) and delivers its reply text, or
/// braskinsif::GeneralException, through the future.
class AsyncPointingKernelCommands : public virtual vexa::nimbe::rr::RrEntity
{
public:
    ~AsyncPointingKernelCommands() override = default;

    virtual vexa::nimbe::future<std::string> SetTargetAltPos(double altRad) = 0;
    virtual vexa::nimbe::future<std::string> SetTargetAzPos(double azRad) = 0;
    virtual vexa::nimbe::future<std::string>
    SetTargetRaDec(const std::shared_ptr<braskinsif::PresetArgsStruct>& presetArgs) = 0;

    /// The type hash that requests of this interface carry in their header (0xf4cbed92).
    static int typeHash() { return PointingKernelCommands::typeHash(); }
};

/// The blocking client: each command waits for its reply on the calling thread.
class PointingKernelCommandsSync : public virtual PointingKernelCommands,
                                   public virtual vexa::nimbe::rr::ClientRrEntity
{
public:
    ~PointingKernelCommandsSync() override = default;
};

/// The asynchronous client: each command returns the future of its reply.
class PointingKernelCommandsAsync : public virtual AsyncPointingKernelCommands,
                                    public virtual vexa::nimbe::rr::ClientRrEntity
{
public:
    ~PointingKernelCommandsAsync() override = default;
};

/// Serves a synchronous implementation through the asynchronous form: each command calls the
/// implementation on the calling thread (the server's poller thread, which it blocks for as long
/// as the implementation runs) and returns a future that is already complete, with the text, a
/// braskinsif::GeneralException of the caught description and code, or the caught
/// std::exception.
class AsyncPointingKernelCommandsImplWrapper : public virtual AsyncPointingKernelCommands
{
public:
    /// \param entity the implementation; shared with whoever registered it.
    explicit AsyncPointingKernelCommandsImplWrapper(
        const std::shared_ptr<PointingKernelCommands>& entity)
        : m_entity(entity)
    {
    }
    ~AsyncPointingKernelCommandsImplWrapper() override = default;

    vexa::nimbe::future<std::string> SetTargetAltPos(double altRad) override
    {
        return braskinsif::detail::completedCall<braskinsif::GeneralException>(
            [&] { return m_entity->SetTargetAltPos(altRad); });
    }
    vexa::nimbe::future<std::string> SetTargetAzPos(double azRad) override
    {
        return braskinsif::detail::completedCall<braskinsif::GeneralException>(
            [&] { return m_entity->SetTargetAzPos(azRad); });
    }
    vexa::nimbe::future<std::string>
    SetTargetRaDec(const std::shared_ptr<braskinsif::PresetArgsStruct>& presetArgs) override
    {
        return braskinsif::detail::completedCall<braskinsif::GeneralException>(
            [&] { return m_entity->SetTargetRaDec(presetArgs); });
    }

private:
    std::shared_ptr<PointingKernelCommands> m_entity;
};

} // namespace vexapkif

// Registered names ("vexapkif_<Type>", library "vexapkif"), defined in libnimbe-icd-vexapkif.
NIMBE_DECLARE_TYPE_TRAITS(vexapkif, AsyncPointingKernelCommands, false)
NIMBE_DECLARE_TYPE_TRAITS(vexapkif, PointingKernelCommandsAsync, true)
NIMBE_DECLARE_TYPE_TRAITS(vexapkif, PointingKernelCommandsSync, true)
NIMBE_DECLARE_TYPE_TRAITS(vexapkif, PointingKernelCommands, true)

#endif // VEXAPKIF_HPP

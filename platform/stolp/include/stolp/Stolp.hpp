// The standard commands every program of the system serves, independent of any middleware: the
// log-level argument, the command interface in its four forms, and the adapter that serves a
// synchronous implementation through the asynchronous form. The declared exception of every
// command is the instrument interface's GeneralException.
#ifndef STOLP_STOLP_HPP
#define STOLP_STOLP_HPP

#include <memory>
#include <string>

#include "Braskinsif.hpp"
#include "nimbe/Future.hpp"
#include "nimbe/NimbeTypeTraits.hpp"
#include "nimbe/ps/DataEntity.hpp"
#include "nimbe/rr/ClientRrEntity.hpp"
#include "nimbe/rr/RrEntity.hpp"

namespace stolp
{

/// The argument of SetLogLevel: a level name ("DEBUG", "INFO", ...) and the logger it applies
/// to; an empty logger means the program's own. Abstract, without data of its own: the binding
/// keeps the fields in its message. Copy with clone(). Not synchronised.
class LogInfo : public vexa::nimbe::ps::DataEntity<LogInfo>
{
public:
    LogInfo() = default;
    LogInfo(const LogInfo&) = default;
    ~LogInfo() override = default;
    LogInfo& operator=(const LogInfo&);

    virtual std::string getLevel() const = 0;
    virtual void setLevel(const std::string& level) = 0;
    virtual std::string getLogger() const = 0;
    virtual void setLogger(const std::string& logger) = 0;
};

/// The synchronous service form: each command runs to its end on the calling thread and returns
/// its reply text, or throws braskinsif::GeneralException to refuse with a description and a
/// code.
class StdCmds : public virtual vexa::nimbe::rr::RrEntity
{
public:
    ~StdCmds() override = default;

    virtual std::string Stop() = 0;
    virtual std::string Init() = 0;
    virtual std::string Reset() = 0;
    virtual std::string Enable() = 0;
    virtual std::string Disable() = 0;
    virtual std::string GetState() = 0;
    virtual std::string GetStatus() = 0;
    virtual std::string GetVersion() = 0;
    virtual std::string Exit() = 0;
    virtual std::string SetLogLevel(const std::shared_ptr<LogInfo>& info) = 0;

    /// The type hash that requests of this interface carry in their header (FNV-1a of
    /// "stolp::StdCmds").
    static int typeHash() { return 1292683993; }
};

/// The asynchronous service form, the one the server dispatches to: each command returns at once
/// (it runs on the server's poller thread and must not block) and delivers its reply text, or
/// braskinsif::GeneralException, through the future.
class AsyncStdCmds : public virtual vexa::nimbe::rr::RrEntity
{
public:
    ~AsyncStdCmds() override = default;

    virtual vexa::nimbe::future<std::string> Stop() = 0;
    virtual vexa::nimbe::future<std::string> Init() = 0;
    virtual vexa::nimbe::future<std::string> Reset() = 0;
    virtual vexa::nimbe::future<std::string> Enable() = 0;
    virtual vexa::nimbe::future<std::string> Disable() = 0;
    virtual vexa::nimbe::future<std::string> GetState() = 0;
    virtual vexa::nimbe::future<std::string> GetStatus() = 0;
    virtual vexa::nimbe::future<std::string> GetVersion() = 0;
    virtual vexa::nimbe::future<std::string> Exit() = 0;
    virtual vexa::nimbe::future<std::string> SetLogLevel(const std::shared_ptr<LogInfo>& info) = 0;

    /// The type hash that requests of this interface carry in their header.
    static int typeHash() { return StdCmds::typeHash(); }
};

/// The blocking client: each command waits for its reply on the calling thread.
class StdCmdsSync : public virtual StdCmds, public virtual vexa::nimbe::rr::ClientRrEntity
{
public:
    ~StdCmdsSync() override = default;
};

/// The asynchronous client: each command returns the future of its reply.
class StdCmdsAsync : public virtual AsyncStdCmds, public virtual vexa::nimbe::rr::ClientRrEntity
{
public:
    ~StdCmdsAsync() override = default;
};

/// Serves a synchronous StdCmds implementation through the asynchronous form: each command calls
/// the implementation on the calling thread (the server's poller thread, which it blocks for as
/// long as the implementation runs) and returns a future that is already complete.
class AsyncStdCmdsImplWrapper : public virtual AsyncStdCmds
{
public:
    /// \param entity the implementation; shared with whoever registered it.
    explicit AsyncStdCmdsImplWrapper(const std::shared_ptr<StdCmds>& entity) : m_entity(entity) {}
    ~AsyncStdCmdsImplWrapper() override = default;

    vexa::nimbe::future<std::string> Stop() override { return call(&StdCmds::Stop); }
    vexa::nimbe::future<std::string> Init() override { return call(&StdCmds::Init); }
    vexa::nimbe::future<std::string> Reset() override { return call(&StdCmds::Reset); }
    vexa::nimbe::future<std::string> Enable() override { return call(&StdCmds::Enable); }
    vexa::nimbe::future<std::string> Disable() override { return call(&StdCmds::Disable); }
    vexa::nimbe::future<std::string> GetState() override { return call(&StdCmds::GetState); }
    vexa::nimbe::future<std::string> GetStatus() override { return call(&StdCmds::GetStatus); }
    vexa::nimbe::future<std::string> GetVersion() override { return call(&StdCmds::GetVersion); }
    vexa::nimbe::future<std::string> Exit() override { return call(&StdCmds::Exit); }
    vexa::nimbe::future<std::string> SetLogLevel(const std::shared_ptr<LogInfo>& info) override
    {
        return braskinsif::detail::completedCall<braskinsif::GeneralException>(
            [&] { return m_entity->SetLogLevel(info); });
    }

private:
    vexa::nimbe::future<std::string> call(std::string (StdCmds::*command)())
    {
        return braskinsif::detail::completedCall<braskinsif::GeneralException>(
            [&] { return ((*m_entity).*command)(); });
    }

    std::shared_ptr<StdCmds> m_entity;
};

} // namespace stolp

// Registered names of the standard-command types ("stolp_<Type>", library "stolp"), defined in
// libnimbe-icd-stolp.
#define STOLP_DECLARE_TRAITS(Type, IsSynchronousService)                                           \
    template <>                                                                                    \
    const char* const vexa::nimbe::NimbeTypeTraits<stolp::Type, IsSynchronousService>::name;       \
    template <>                                                                                    \
    const char* const                                                                              \
        vexa::nimbe::NimbeTypeTraits<stolp::Type, IsSynchronousService>::libraryName;

STOLP_DECLARE_TRAITS(AsyncStdCmds, false)
STOLP_DECLARE_TRAITS(StdCmds, true)
STOLP_DECLARE_TRAITS(StdCmdsAsync, true)
STOLP_DECLARE_TRAITS(StdCmdsSync, true)
STOLP_DECLARE_TRAITS(LogInfo, true)

#undef STOLP_DECLARE_TRAITS

#endif // STOLP_STOLP_HPP

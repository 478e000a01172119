// The kavu binding of the standard commands: the log-level argument over its protobuf message,
// the interface's wire and methods, and the server dispatcher of stolp::AsyncStdCmds. Built on
// the binding templates (nimbe/binding) and the instrument binding, whose GeneralException is
// the declared exception of every standard command.
#ifndef STOLP_KAVU_STOLPKAVUIMPL_HPP
#define STOLP_KAVU_STOLPKAVUIMPL_HPP

#include <memory>
#include <string>

#include "BraskinsifKavuImpl.hpp"
#include "Stolp.pb.h"
#include "nimbe/binding/Dispatcher.hpp"
#include "nimbe/binding/Method.hpp"
#include "stolp/Stolp.hpp"

namespace stolp::kavu
{

/// The log-level argument over its message, which it owns or co-owns: the default, the
/// value and the copy constructors make an owning entity; the shared-message constructor
/// co-owns a message (the server hands SetLogLevel's argument this way, as a view of the
/// request that the service may keep). Both fields are always set (a default entity has an
/// empty level and logger), so an entity always makes a complete request. Not synchronised.
class LogInfoImpl : public virtual LogInfo
{
public:
    using KavuType = generated::kavu::stolp::LogInfo;

    LogInfoImpl();
    LogInfoImpl(const std::string& level, const std::string& logger);
    /// Holds a copy of \p message (unset fields read as empty texts).
    explicit LogInfoImpl(const KavuType& message);
    /// Co-owns \p message. \throws std::invalid_argument when it is null.
    explicit LogInfoImpl(std::shared_ptr<KavuType> message);
    LogInfoImpl(const LogInfoImpl& other);
    /// Copies both fields; each entity keeps its own message.
    LogInfoImpl& operator=(const LogInfoImpl& other);
    ~LogInfoImpl() override;

    std::unique_ptr<LogInfo> clone() const override;
    /// Always false: the type has no key.
    bool keyEquals(const LogInfo& other) const override;
    std::unique_ptr<LogInfo> cloneKey() const override;
    bool hasKey() const override;

    std::string getLevel() const override;
    void setLevel(const std::string& level) override;
    std::string getLogger() const override;
    void setLogger(const std::string& logger) override;

    /// Makes both fields equal to \p src's, whatever class implements it.
    void copy(const LogInfo& src);
    /// The entity's message; not owned by the caller.
    operator KavuType*() const;

private:
    std::shared_ptr<KavuType> m_kavuObj;
};

/// The standard commands on the wire.
struct StdCmdsWire : vexa::nimbe::binding::Wire<generated::kavu::stolp::StdCmds_Request,
                                                generated::kavu::stolp::StdCmds_Reply, StdCmds>
{
    static constexpr const char* name = "StdCmds";
    static constexpr const char* loggerName = "nimbeKavuStolp";
};

/// The ten methods, numbered in the interface's order.
namespace stdCmds
{
using braskinsif::kavu::DeclaresGeneralException;
NIMBE_BINDING_METHOD(StdCmdsWire, Stop, stop, DeclaresGeneralException)
NIMBE_BINDING_METHOD(StdCmdsWire, Init, init, DeclaresGeneralException)
NIMBE_BINDING_METHOD(StdCmdsWire, Reset, reset, DeclaresGeneralException)
NIMBE_BINDING_METHOD(StdCmdsWire, Enable, enable, DeclaresGeneralException)
NIMBE_BINDING_METHOD(StdCmdsWire, Disable, disable, DeclaresGeneralException)
NIMBE_BINDING_METHOD(StdCmdsWire, GetState, getstate, DeclaresGeneralException)
NIMBE_BINDING_METHOD(StdCmdsWire, GetStatus, getstatus, DeclaresGeneralException)
NIMBE_BINDING_METHOD(StdCmdsWire, GetVersion, getversion, DeclaresGeneralException)
NIMBE_BINDING_METHOD(StdCmdsWire, Exit, exit, DeclaresGeneralException)
NIMBE_BINDING_METHOD(StdCmdsWire, SetLogLevel, setloglevel, DeclaresGeneralException)
} // namespace stdCmds

/// The server dispatcher of stolp::AsyncStdCmds (replies: vexa::nimbe::binding::Dispatcher).
/// SetLogLevel's argument co-owns the request, so a service may keep it.
class AsyncStdCmdsImpl
    : public vexa::nimbe::binding::Dispatcher<AsyncStdCmdsImpl, StdCmdsWire, AsyncStdCmds>
{
public:
    using Dispatcher::Dispatcher;

private:
    friend Dispatcher;
    bool dispatch(vexa::nimbe::binding::Incoming<StdCmdsWire>& request);
};

} // namespace stolp::kavu

#endif // STOLP_KAVU_STOLPKAVUIMPL_HPP

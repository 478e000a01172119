// The standard-commands service of every program of the family.
#ifndef SKOPA_SKELETON_STDCMDSIMPL_HPP
#define SKOPA_SKELETON_STDCMDSIMPL_HPP

#include <fenno/smAdapter.hpp>

#include <memory>
#include <string>

#include "stolp/Stolp.hpp"

namespace quorin::skopa
{

/// Serves stolp::AsyncStdCmds by posting the StdCmds event of each command to the state
/// machine and returning the future that an action or the reject handler completes. Stop,
/// Init, Enable and Disable are answered "Request rejected in state <name>" in a state that
/// does not take them; Exit notes at once that a stop was asked for (NoteStopAsked). Holds only
/// the adapter, which must outlive every call (start-up closes the request/reply server first).
/// Called one at a time, on the program's one server thread; no lock.
class StdCmdsImpl : public virtual stolp::AsyncStdCmds
{
public:
    explicit StdCmdsImpl(fenno::SMAdapter& sm);
    ~StdCmdsImpl() override;

    vexa::nimbe::future<std::string> Stop() override;
    vexa::nimbe::future<std::string> Init() override;
    vexa::nimbe::future<std::string> Reset() override;
    vexa::nimbe::future<std::string> Enable() override;
    vexa::nimbe::future<std::string> Disable() override;
    vexa::nimbe::future<std::string> GetState() override;
    vexa::nimbe::future<std::string> GetStatus() override;
    vexa::nimbe::future<std::string> GetVersion() override;
    vexa::nimbe::future<std::string> Exit() override;
    /// Keeps a clone of `info`: the caller's object may change or go once this returns.
    vexa::nimbe::future<std::string>
    SetLogLevel(const std::shared_ptr<stolp::LogInfo>& info) override;

private:
    fenno::SMAdapter& m_sm;
};

} // namespace quorin::skopa

#endif // SKOPA_SKELETON_STDCMDSIMPL_HPP

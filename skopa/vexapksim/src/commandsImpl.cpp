/*
 * Each command takes the same path: its arguments are checked for finite numbers, a refusal goes
 * back to the caller at once, and otherwise an event is posted to the state machine whose future
 * becomes the reply. No target is stored here.
 */
#include "commandsImpl.hpp"

#include <utility>

#include "pkCommands.hpp"
#include "skeleton/commandPost.hpp"
#include "skeleton/finiteArguments.hpp"
#include "vexapk.hpp"

namespace quorin::vexapk
{

using skopa::PostCommand;
using skopa::PostStruct;
using skopa::RefuseNonFinite;
using skopa::Reject;

CommandsImpl::CommandsImpl(fenno::SMAdapter& sm) : m_sm(sm)
{
    SKOPA_TRACE_ENTRY();
}

CommandsImpl::~CommandsImpl()
{
    SKOPA_TRACE_ENTRY();
}

vexa::nimbe::future<std::string> CommandsImpl::SetTargetAltPos(double alt)
{
    SKOPA_TRACE_ENTRY();
    if (auto refused = RefuseNonFinite("SetTargetAltPos", {{"alt", alt}})) {
        return std::move(*refused);
    }
    // Leaving azimuth empty marks it as not commanded, which differs from commanding 0.0:
    // DataContext::MergeTargetAltAz fills an empty axis from the stored target.
    return PostCommand<PkCommands::SetTargetAltPos>(
        m_sm, Reject::Default, AltAzOptional{astrel::Radians(alt), std::nullopt});
}

vexa::nimbe::future<std::string> CommandsImpl::SetTargetAzPos(double az)
{
    SKOPA_TRACE_ENTRY();
    if (auto refused = RefuseNonFinite("SetTargetAzPos", {{"az", az}})) {
        return std::move(*refused);
    }
    return PostCommand<PkCommands::SetTargetAzPos>(
        m_sm, Reject::Default, AltAzOptional{std::nullopt, astrel::Radians(az)});
}

vexa::nimbe::future<std::string>
CommandsImpl::SetTargetRaDec(const std::shared_ptr<braskinsif::PresetArgsStruct>& preset_args)
{
    SKOPA_TRACE_ENTRY();
    // This check must come before the post, because once posted the event can no longer be refused
    // here.
    if (auto refused = skopa::RefuseNonFiniteTarget("SetTargetRaDec", preset_args)) {
        return std::move(*refused);
    }
    return PostStruct<PkCommands::SetTargetRaDec>(m_sm, Reject::Default, preset_args,
                                                  "SetTargetRaDec");
}

} // namespace quorin::vexapk

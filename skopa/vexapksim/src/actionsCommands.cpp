/*
 * Turns command requests into targets in the data context and sets the reply. Each action fetches
 * the request from the event being processed, changes the targets and then answers; the axes
 * themselves are moved later by the DoControl thread, so a reply means that the command was
 * accepted, not that the motion is finished. An equatorial and a horizontal target compete, and
 * each command leaves the data context with the one that DoControl should follow.
 */
#include "actionsCommands.hpp"

#include <fenno/nimbe/payload.hpp>

#include <log4cplus/loggingmacros.h>

#include <string>

#include "dataContext.hpp"
#include "pkCommands.hpp"
#include "skeleton/answer.hpp"
#include "skeleton/stdCmds.hpp"
#include "vexapk.hpp"

namespace quorin::vexapk
{

using astrel::Radians;

void ActionsCommands::Preset(chartix::Context* c)
{
    SKOPA_TRACE_ENTRY();
    const auto* request = skopa::RequestOf<PkCommands::SetTargetRaDec>(c, "Preset");
    if (request == nullptr) {
        return;
    }
    const auto& args = request->GetRequestPayload();
    const auto target_data = args->getPreset_data();
    // The caller gets an exception as its answer, and the targets stay as they were.
    if (!target_data) {
        // Only an implementation other than the binding's can lack it.
        request->SetException(braskinsif::GeneralException("Preset without target data", 0));
        return;
    }
    const astrel::EquatorialPosition target(Radians(target_data->getRa()),
                                            Radians(target_data->getDec()));
    if (args->getCommand() == braskinsif::FEASIBILITY) {
        // A feasibility preset asks whether the target could be reached; the axes stay.
        LOG4CPLUS_DEBUG(GetLogger(), "Received feasibility check of a preset to "
                                         << target << ", nothing moves");
    } else {
        LOG4CPLUS_DEBUG(GetLogger(), "Received Preset to " << target);
        m_data.PresetTargetRaDec(target);
    }
    // Both branches end here, so the caller cannot tell from the reply whether the axes will move.
    request->SetReplyValue("Preset received.");
}

void ActionsCommands::MovingTo(chartix::Context* c)
{
    SKOPA_TRACE_ENTRY();
    // Both single-axis commands carry the same request type.
    const auto* request = fenno::GetLastEventPayloadNothrow<PkCommands::SetTargetAltPos>(c);
    // A null first lookup is no error yet, because the event may be the azimuth command; only when
    // both fail is the request missing.
    if (request == nullptr) {
        request = fenno::GetLastEventPayloadNothrow<PkCommands::SetTargetAzPos>(c);
    }
    if (request == nullptr) {
        LOG4CPLUS_ERROR(GetLogger(),
                        "SetTargetAltPos/SetTargetAzPos event has no associated request!");
        return;
    }
    const AltAzOptional target = request->GetRequestPayload();
    // The equatorial target has to go: a control cycle that finds one follows its converted
    // position and ignores the horizontal target.
    m_data.SetTargetRaDecValidity(false);
    const astrel::HorizonPositionYent merged = m_data.MergeTargetAltAz(target);
    // DoControl clears this flag when it ends, so each move sets it again; without it DoEstimation
    // would give no estimate.
    m_data.SetTargetAltAzValidity(true);
    std::string axes;
    if (target.alt) {
        axes = "ALT";
    }
    if (target.az) {
        // An altitude alone gives "ALT", an azimuth alone "AZ", and both together "ALT/AZ".
        axes += axes.empty() ? "AZ" : "/AZ";
    }
    LOG4CPLUS_DEBUG(GetLogger(), "Received Move (" << axes << ") to " << merged);
    request->SetReplyValue(axes + " received.");
}

void ActionsCommands::StopMoving(chartix::Context* c)
{
    SKOPA_TRACE_ENTRY();
    const auto* request = skopa::RequestOf<StdCmds::Stop>(c, "Stop");
    if (request == nullptr) {
        return;
    }
    // DoControl keeps cycling after a stop; it finds its target where the axes already are and has
    // no distance left to step.
    m_data.StopAtCurrentAltAz();
    LOG4CPLUS_DEBUG(GetLogger(), "Received StopMoving");
    request->SetReplyValue("OK");
}

} // namespace quorin::vexapk

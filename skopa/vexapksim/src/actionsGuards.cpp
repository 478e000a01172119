/*
 * Answers the state chart's questions about the estimated motion and about the preset in hand. The
 * motion guards read the estimate that the DoEstimation thread stored last, not a value carried by
 * the event, so they see a newer estimate if one has arrived since the event was posted. The
 * Unexpected guards also compare it with the active states, which tells a change of motion from a
 * repeated report. No guard changes the data context.
 */
#include "actionsGuards.hpp"

#include <chartix/state.hpp>

#include <fenno/nimbe/payload.hpp>

#include <log4cplus/loggingmacros.h>

#include "dataContext.hpp"
#include "pkCommands.hpp"
#include "vexapk.hpp"

namespace quorin::vexapk
{

namespace
{

// Passes the result through unchanged, so that a guard can log and return in one expression. The
// callers hand in __func__, which is the bare method name and so equals the id under which the
// guard is registered.
bool Evaluated(const char* guard, bool result)
{
    if (result) {
        LOG4CPLUS_DEBUG(GetLogger(), "SM evaluate " << guard << ": " << result);
    }
    return result;
}

} // namespace

// Both references are kept for the life of the group, so the adapter and the data context must
// outlive it.
ActionsGuards::ActionsGuards(fenno::SMAdapter& sm, DataContext& data)
    : fenno::ActionGroup("ActionsGuards"), m_sm(sm), m_data(data)
{
    SKOPA_TRACE_ENTRY();
}

ActionsGuards::~ActionsGuards() = default;

bool ActionsGuards::EstimatedStateIsTracking(chartix::Context* /*c*/)
{
    SKOPA_TRACE_ENTRY();
    return Evaluated(__func__, m_data.GetEstimatedState() == DataContext::TRACKING);
}

bool ActionsGuards::EstimatedStateIsPresettingRaDec(chartix::Context* /*c*/)
{
    SKOPA_TRACE_ENTRY();
    return Evaluated(__func__, m_data.GetEstimatedState() == DataContext::PRESETTING);
}

bool ActionsGuards::EstimatedStateIsStandStill(chartix::Context* /*c*/)
{
    SKOPA_TRACE_ENTRY();
    return Evaluated(__func__, m_data.GetEstimatedState() == DataContext::STANDING_STILL);
}

bool ActionsGuards::EstimatedStateIsTrackingUnexpected(chartix::Context* /*c*/)
{
    SKOPA_TRACE_ENTRY();
    // DoEstimation posts an event every cycle, even when the estimate is the same; without this
    // test the guard would stay true after the chart had entered the state.
    const bool inState = IsAlreadyInState("On::Operational::Tracking");
    return Evaluated(__func__, m_data.GetEstimatedState() == DataContext::TRACKING && !inState);
}

bool ActionsGuards::EstimatedStateIsMovingUnexpected(chartix::Context* /*c*/)
{
    SKOPA_TRACE_ENTRY();
    const bool inState = IsAlreadyInState("On::Operational::MovingTo");
    return Evaluated(__func__, m_data.GetEstimatedState() == DataContext::MOVING && !inState);
}

bool ActionsGuards::EstimatedStateIsStandStillUnexpected(chartix::Context* /*c*/)
{
    SKOPA_TRACE_ENTRY();
    const bool inState = IsAlreadyInState("On::Operational::Idle");
    return Evaluated(__func__,
                     m_data.GetEstimatedState() == DataContext::STANDING_STILL && !inState);
}

bool ActionsGuards::PresetIsFeasibilityCheck(chartix::Context* c)
{
    SKOPA_TRACE_ENTRY();
    const auto* request = fenno::GetLastEventPayloadNothrow<PkCommands::SetTargetRaDec>(c);
    // A missing request or an empty payload ends as false, with no error logged here.
    const auto args = request != nullptr ? request->GetRequestPayload() : nullptr;
    return Evaluated(__func__, args && args->getCommand() == braskinsif::FEASIBILITY);
}

bool ActionsGuards::IsAlreadyInState(const std::string& leaf_state_name) const
{
    SKOPA_TRACE_ENTRY();
    for (const chartix::State* state : m_sm.GetActiveStates()) {
        // The whole id must match, so "Idle" does not match "On::Operational::Idle". If the chart
        // renames a state, this test finds nothing and the Unexpected guard is true whenever the
        // estimate fits.
        if (state->isAtomic() && state->getId() == leaf_state_name) {
            return true;
        }
    }
    return false;
}

} // namespace quorin::vexapk

/*
 * Keeps the targets and the simulated position consistent between the threads that command,
 * control and estimate. Writers change the state under the data mutex, release it, and then
 * publish through the TirelInterface under a lock per topic. Two flags tell the estimation whether
 * a commanded move is still pending. A generation counter lets a control cycle, which reads its
 * input, computes without the lock and then hands back its results, find out that a command has
 * overtaken it.
 */
#include "dataContext.hpp"

#include <log4cplus/loggingmacros.h>

#include "tirelInterface.hpp"

namespace quorin::vexapk
{

using astrel::EquatorialPosition;
using astrel::HorizonPositionYent;
using Lock = std::lock_guard<std::recursive_mutex>;

namespace
{

bool KeepsMoveFlags(DataContext::EstimatedState state)
{
    // While presetting or tracking the control thread follows the equatorial target; the
    // horizontal targets it derives, like a commanded one, are taken up by the move under way.
    return state == DataContext::PRESETTING || state == DataContext::TRACKING;
}

} // namespace

DataContext::DataContext(Config& config, TirelInterface& tirel_interface)
    : DataContextBase(config, tirel_interface)
{
    SKOPA_TRACE_ENTRY();
    UpdateDb();
}

DataContext::~DataContext()
{
    SKOPA_TRACE_ENTRY();
}

astrel::PositionOnEarth DataContext::GetSitePosition() const
{
    // Longitude comes first, then latitude, both in radians: 1.2250752 * 57.29578 gives 70.1916
    // degrees and -0.4291644 * 57.29578 gives -24.5893 degrees.
    return astrel::PositionOnEarth(astrel::Radians(1.2250752253745527),
                                   astrel::Radians(-0.42916442029356683), 3050.0);
}

EquatorialPosition DataContext::GetTargetRaDec() const
{
    SKOPA_TRACE_ENTRY();
    Lock lock(mutex);
    return ra_dec_target;
}

bool DataContext::GetTargetRaDecValidity() const
{
    SKOPA_TRACE_ENTRY();
    Lock lock(mutex);
    return ra_dec_target_is_valid;
}

void DataContext::SetTargetRaDecValidity(bool is_valid)
{
    SKOPA_TRACE_ENTRY();
    Lock lock(mutex);
    ra_dec_target_is_valid = is_valid;
    // Changing the validity counts as a command: a control cycle that read generation 7 finds 8 in
    // CompleteControlCycle and drops its results.
    ++m_command_generation;
}

HorizonPositionYent DataContext::GetTargetAltAz() const
{
    SKOPA_TRACE_ENTRY();
    Lock lock(mutex);
    return alt_az_target;
}

bool DataContext::GetTargetAltAzValidity() const
{
    SKOPA_TRACE_ENTRY();
    Lock lock(mutex);
    return alt_az_target_is_valid;
}

void DataContext::SetTargetAltAzValidity(bool is_valid)
{
    SKOPA_TRACE_ENTRY();
    Lock lock(mutex);
    alt_az_target_is_valid = is_valid;
}

HorizonPositionYent DataContext::GetCurrentAltAz() const
{
    SKOPA_TRACE_ENTRY();
    Lock lock(mutex);
    return alt_az_current;
}

DataContext::EstimatedState DataContext::GetEstimatedState() const
{
    SKOPA_TRACE_ENTRY();
    Lock lock(mutex);
    return estimated_state;
}

void DataContext::SetEstimatedState(EstimatedState state)
{
    SKOPA_TRACE_ENTRY();
    Lock lock(mutex);
    estimated_state = state;
}

void DataContext::SetTargetRaDec(const EquatorialPosition& target)
{
    SKOPA_TRACE_ENTRY();
    Lock lock(mutex);
    StoreTargetRaDec(target);
}

void DataContext::PresetTargetRaDec(const EquatorialPosition& target)
{
    SKOPA_TRACE_ENTRY();
    Lock lock(mutex);
    StoreTargetRaDec(target);
    ra_dec_target_is_valid = true;
}

// Two flags are needed because a step may be stored before the estimation looks. The first stays
// set until a current position is stored, the second stays false until the estimation has asked
// once, so even a move executed at once is reported one time.
void DataContext::StoreTargetRaDec(const EquatorialPosition& target)
{
    ra_dec_target = target;
    m_is_move_commanded_but_not_yet_executed = true;
    m_is_move_commanded_acknowledged = false;
    ++m_command_generation;
}

// Does not touch the generation, because CompleteControlCycle also stores derived targets this
// way; callers that carry out a command increment it themselves under the same lock.
void DataContext::StoreTargetAltAz(const HorizonPositionYent& target)
{
    LOG4CPLUS_TRACE(GetLogger(), "SetTargetAltAz(" << target << ") called...");
    alt_az_target = target;
    alt_az_target_is_valid = true;
    if (!KeepsMoveFlags(estimated_state)) {
        m_is_move_commanded_but_not_yet_executed = true;
        m_is_move_commanded_acknowledged = false;
    }
}

void DataContext::StoreCurrentAltAz(const HorizonPositionYent& current)
{
    LOG4CPLUS_TRACE(GetLogger(), "SetCurrentAltAz(" << current << ") called...");
    alt_az_current = current;
    // The acknowledged flag is left alone, so a command the estimation has not seen yet is still
    // reported.
    m_is_move_commanded_but_not_yet_executed = false;
}

void DataContext::SetTargetAltAz(const HorizonPositionYent& target)
{
    {
        Lock lock(mutex);
        StoreTargetAltAz(target);
        ++m_command_generation;
    }
    // Must stay outside the block above. Publishing takes the topic lock and then the data lock;
    // calling it with the data lock held would reverse that order and could deadlock with another
    // publishing thread.
    PublishTarget();
}

void DataContext::StopAtCurrentAltAz()
{
    SKOPA_TRACE_ENTRY();
    {
        Lock lock(mutex);
        ra_dec_target_is_valid = false;
        StoreTargetAltAz(alt_az_current);
        // A control cycle begun before the stop now fails its generation check, so its late step
        // cannot move the axes away from the position just made the target.
        ++m_command_generation;
    }
    PublishTarget();
}

void DataContext::SetCurrentAltAz(const HorizonPositionYent& current)
{
    {
        Lock lock(mutex);
        StoreCurrentAltAz(current);
    }
    PublishCurrent();
}

HorizonPositionYent DataContext::MergeTargetAltAz(const AltAzOptional& target)
{
    SKOPA_TRACE_ENTRY();
    HorizonPositionYent merged = [&] {
        Lock lock(mutex);
        // With (0.5, 1.0) stored and only an altitude of 0.7 given, the result is (0.7, 1.0).
        // Reading and storing share one hold of the lock, so no other store can slip in between
        // and be lost.
        const HorizonPositionYent result(target.alt.value_or(alt_az_target.GetAlt()),
                                         target.az.value_or(alt_az_target.GetAz()));
        StoreTargetAltAz(result);
        ++m_command_generation;
        return result;
    }();
    // After the release: a publication may wait for the middleware and the database, and the
    // activities must not wait for it.
    PublishTarget();
    return merged;
}

bool DataContext::IsMoveCommandedButNotYetExecuted()
{
    SKOPA_TRACE_ENTRY();
    Lock lock(mutex);
    // After a command the flags are (true, false): the calls return true until a step is stored,
    // then false. If the step comes before the first call they are (false, false), and exactly one
    // call returns true.
    if (m_is_move_commanded_but_not_yet_executed || !m_is_move_commanded_acknowledged) {
        m_is_move_commanded_acknowledged = true;
        return true;
    }
    return false;
}

DataContext::EstimationInput DataContext::GetEstimationInput()
{
    SKOPA_TRACE_ENTRY();
    Lock lock(mutex);
    // The nested call locks the mutex again on the same thread, which works only because the mutex
    // is recursive.
    return EstimationInput{
        alt_az_target,  alt_az_target_is_valid,
        ra_dec_target,  ra_dec_target_is_valid,
        alt_az_current, alt_az_target_is_valid && IsMoveCommandedButNotYetExecuted()};
}

DataContext::ControlInput DataContext::GetControlInput() const
{
    SKOPA_TRACE_ENTRY();
    Lock lock(mutex);
    // The generation is copied under the same lock as the targets, so finding it unchanged later
    // proves that no command counted by it came in between.
    ControlInput input{std::nullopt, std::nullopt, m_command_generation};
    if (ra_dec_target_is_valid) {
        input.ra_dec_target = ra_dec_target;
    }
    if (alt_az_target_is_valid) {
        input.alt_az_target = alt_az_target;
    }
    return input;
}

bool DataContext::CompleteControlCycle(const ControlInput& input,
                                       const std::optional<HorizonPositionYent>& converted,
                                       const std::optional<HorizonPositionYent>& current)
{
    SKOPA_TRACE_ENTRY();
    {
        // The comparison and both stores need this single hold; a command arriving between them
        // would otherwise be overwritten.
        Lock lock(mutex);
        // A command acknowledged while the control thread computed (a move, a stop, a new
        // preset) stands: the cycle belonged to targets that are no longer followed.
        if (input.generation != m_command_generation) {
            return false;
        }
        // The target goes first because storing it may set the not-yet-executed flag, which
        // storing the position then clears. In the reverse order the flag would stay set after an
        // executed step.
        if (converted) {
            StoreTargetAltAz(*converted);
        }
        if (current) {
            StoreCurrentAltAz(*current);
        }
    }
    // The current position every cycle, also when no step was made, so that the topic carries
    // a sample each cycle.
    if (converted) {
        PublishTargetAndCurrent();
    } else {
        PublishCurrent();
    }
    return true;
}

bool DataContext::FillTarget()
{
    // The value stored last, not the one this caller stored: a later store may already have
    // been published by another thread, and the topic must not end on an older value.
    const HorizonPositionYent target = GetTargetAltAz();
    auto& sample = m_tirel_interface.target_alt_az;
    // The sample pointer is empty until the interface's Init has created it; the false returned
    // then makes PublishTarget skip the publication.
    if (sample) {
        sample->setAlt(target.GetAlt().Get());
        sample->setAz(target.GetAz().Get());
    }
    return static_cast<bool>(sample);
}

bool DataContext::FillCurrent()
{
    const HorizonPositionYent current = GetCurrentAltAz();
    auto& sample = m_tirel_interface.current_alt_az;
    if (sample) {
        sample->setAlt(current.GetAlt().Get());
        sample->setAz(current.GetAz().Get());
    }
    return static_cast<bool>(sample);
}

void DataContext::PublishTarget()
{
    // Held from filling to the end of publishing, so another thread cannot alter the shared sample
    // while it is being sent.
    std::lock_guard<std::mutex> topic(m_target_publication);
    if (FillTarget()) {
        m_tirel_interface.PublishTargets();
    }
}

void DataContext::PublishCurrent()
{
    // A lock separate from the target's, so a slow PublishTarget does not hold up the current
    // position.
    std::lock_guard<std::mutex> topic(m_current_publication);
    if (FillCurrent()) {
        m_tirel_interface.PublishCurrentPositions();
    }
}

void DataContext::PublishTargetAndCurrent()
{
    // Always the target's lock first: the only place that holds both.
    std::lock_guard<std::mutex> targetTopic(m_target_publication);
    std::lock_guard<std::mutex> currentTopic(m_current_publication);
    // Both results can be ignored, since the interface tests each publisher and sample itself
    // before using it.
    FillTarget();
    FillCurrent();
    m_tirel_interface.PublishTargetsAndCurrentPositions();
}

} // namespace quorin::vexapk

// The shared state of the pointing-kernel simulator: targets, the simulated axes' position, the
// commanded-move flags, the estimated motion state and the observing site.
#ifndef SKOPA_VEXAPKSIM_DATACONTEXT_HPP
#define SKOPA_VEXAPKSIM_DATACONTEXT_HPP

#include <cstdint>
#include <mutex>
#include <optional>

#include "quorin/astrel/posastro"
#include "skeleton/programParts.hpp"
#include "vexapk.hpp"

namespace quorin::vexapk
{

class TirelInterface;

/// A single-axis or two-axis horizontal target in radians; an absent axis keeps the stored
/// target's value of that axis.
struct AltAzOptional
{
    std::optional<astrel::Radians> alt;
    std::optional<astrel::Radians> az;
};

/// Shared by the actions and guards (main thread) and the control and estimation activities
/// (their own threads). Every accessor is atomic by itself under one recursive mutex, held only
/// for the accessor's body; nothing is ever published while it is held. Publications of one
/// topic are serialised by a lock of their own and always carry the value stored last, so the
/// topics and their mirror points never end on a stale value and no sample is changed while it
/// is being published.
class DataContext : public skopa::DataContextBase<TirelInterface>
{
public:
    /// The motion state that the estimation activity derives.
    enum EstimatedState : std::int32_t
    {
        UNDEFINED = 0,
        STANDING_STILL = 1,
        PRESETTING = 2,
        TRACKING = 3,
        MOVING = 4
    };

    /// What the estimation activity reads in one cycle, taken under one hold of the lock so that
    /// target and position belong together.
    struct EstimationInput
    {
        astrel::HorizonPositionYent alt_az_target;
        bool alt_az_target_is_valid;
        astrel::EquatorialPosition ra_dec_target;
        bool ra_dec_target_is_valid;
        astrel::HorizonPositionYent alt_az_current;
        /// IsMoveCommandedButNotYetExecuted, evaluated (and acknowledged) only when the
        /// horizontal target is valid; false otherwise.
        bool move_commanded;
    };

    /// What the control activity reads at the start of one cycle.
    struct ControlInput
    {
        std::optional<astrel::EquatorialPosition> ra_dec_target;  ///< set when valid
        std::optional<astrel::HorizonPositionYent> alt_az_target; ///< set when valid
        std::uint64_t generation; ///< changes with every commanded target or validity
    };

    /// Mirrors the configuration into the online database (UpdateDb). \p config and
    /// \p tirel_interface must outlive the data context.
    DataContext(Config& config, TirelInterface& tirel_interface);
    ~DataContext() override;

    /// The fixed observing site: 70.19164 degrees west (longitude positive to the west),
    /// 24.58931 degrees south, 3050 m.
    astrel::PositionOnEarth GetSitePosition() const;

    astrel::EquatorialPosition GetTargetRaDec() const;
    bool GetTargetRaDecValidity() const;
    void SetTargetRaDecValidity(bool is_valid);
    astrel::HorizonPositionYent GetTargetAltAz() const;
    bool GetTargetAltAzValidity() const;
    void SetTargetAltAzValidity(bool is_valid);
    astrel::HorizonPositionYent GetCurrentAltAz() const;
    EstimatedState GetEstimatedState() const;
    void SetEstimatedState(EstimatedState state);

    /// Stores the equatorial target and marks a commanded move; the validity is set apart.
    void SetTargetRaDec(const astrel::EquatorialPosition& target);

    /// SetTargetRaDec and SetTargetRaDecValidity(true) in one hold of the lock, so that no
    /// estimation or control cycle sees the new target without its validity.
    void PresetTargetRaDec(const astrel::EquatorialPosition& target);

    /// Stores the horizontal target, marks it valid and, unless the estimate is PRESETTING or
    /// TRACKING, marks a commanded move; then publishes the target.
    void SetTargetAltAz(const astrel::HorizonPositionYent& target);

    /// Stops where the axes are: invalidates the equatorial target and makes the current
    /// position the horizontal target, as SetTargetAltAz does, in one hold of the lock, so that
    /// a control step stored meanwhile cannot leave the target behind the axes; then publishes
    /// the target.
    void StopAtCurrentAltAz();

    /// Stores the current position and clears the not-yet-executed flag; then publishes it.
    void SetCurrentAltAz(const astrel::HorizonPositionYent& current);

    /// The stored horizontal target with the axes that \p target holds replaced, stored as by
    /// SetTargetAltAz (in one hold of the lock) and published once after the lock is released.
    astrel::HorizonPositionYent MergeTargetAltAz(const AltAzOptional& target);

    /// True when a move was commanded and no step executed since, or when the latest command
    /// has not been seen yet (which this call then acknowledges). Estimation thread.
    bool IsMoveCommandedButNotYetExecuted();

    /// Publishes the stored current position again, for subscribers that joined since; changes
    /// nothing.
    void RepublishCurrentAltAz() { PublishCurrent(); }

    /// The estimation activity's consistent view of one cycle.
    EstimationInput GetEstimationInput();

    /// The control activity's view at the start of one cycle.
    ControlInput GetControlInput() const;

    /// Ends one control cycle in one hold of the lock: stores \p converted (the horizontal
    /// target derived from the equatorial target of \p input, stored as by SetTargetAltAz) and
    /// \p current, each when given; then publishes the
    /// target (when converted) and the current position (the one stored now, or the one stored
    /// before), the target first and both before either is mirrored, so that the current
    /// position is stamped without waiting for a database write. Stores and publishes nothing
    /// and returns false when a command changed a target or a validity since \p input was read.
    bool CompleteControlCycle(const ControlInput& input,
                              const std::optional<astrel::HorizonPositionYent>& converted,
                              const std::optional<astrel::HorizonPositionYent>& current);

private:
    // All three expect the lock held. The equatorial target marks a commanded move; a
    // horizontal target does too unless the estimate is PRESETTING or TRACKING.
    void StoreTargetRaDec(const astrel::EquatorialPosition& target);
    void StoreTargetAltAz(const astrel::HorizonPositionYent& target);
    void StoreCurrentAltAz(const astrel::HorizonPositionYent& current);
    // Fill the topic's sample with the value stored last and publish it (both: both samples,
    // then both mirrors). Never with the data lock held.
    void PublishTarget();
    void PublishCurrent();
    void PublishTargetAndCurrent();
    // Fill a sample with the value stored last; false before the publishing interface's Init.
    // With that topic's publication lock held.
    bool FillTarget();
    bool FillCurrent();

    astrel::EquatorialPosition ra_dec_target{astrel::Radians(0.0), astrel::Radians(0.0)};
    bool ra_dec_target_is_valid = false;
    astrel::HorizonPositionYent alt_az_target{astrel::Radians(0.0), astrel::Radians(0.0)};
    bool alt_az_target_is_valid = false;
    astrel::HorizonPositionYent alt_az_current{astrel::Radians(0.0), astrel::Radians(0.0)};
    bool m_is_move_commanded_but_not_yet_executed = false;
    bool m_is_move_commanded_acknowledged = true;
    EstimatedState estimated_state = UNDEFINED;
    // Bumped by every command that changes a target or a validity, so that the control thread
    // never overwrites a command given while it converted.
    std::uint64_t m_command_generation = 0;
    mutable std::recursive_mutex mutex;
    // One per topic, taken around filling its sample and publishing it.
    std::mutex m_target_publication;
    std::mutex m_current_publication;
};

} // namespace quorin::vexapk

#endif // SKOPA_VEXAPKSIM_DATACONTEXT_HPP

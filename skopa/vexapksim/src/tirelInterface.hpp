// The pointing-kernel simulator's outward face for positions and state: two topics with their
// online-database mirrors, the state point and the configuration mirror.
#ifndef SKOPA_VEXAPKSIM_TIRELINTERFACE_HPP
#define SKOPA_VEXAPKSIM_TIRELINTERFACE_HPP

#include <chrono>
#include <memory>
#include <string>

#include "Braskinsif.hpp"
#include "quorin/tirelmux/newestValueWriter.hpp"
#include "quorin/tirelmux/observablePublisher.hpp"
#include "vexapk.hpp"

namespace fenno::dorsk
{
class TirelAdapter;
}

namespace quorin::vexapk
{

/// "dorsk.tirel:///vexa/skopa/brask/target_observed_altaz" (list of two doubles).
std::string TargetMirrorUri();
/// "dorsk.tirel:///vexa/skopa/brask/current_observed_altaz" (list of two doubles).
std::string CurrentMirrorUri();

/// Publishes the target and current positions as braskinsif::AltAzTopic samples (radians,
/// azimuth from south through east) and mirrors each published sample as [alt, az] into its
/// online-database point; writes the state chart's state to "<prefix>mon/state" and the seven
/// configuration keys under the prefix.
///
/// The mirror points and the state are written by a writer thread of their own
/// (tirelmux::NewestValueWriter): a publication or a state change hands its value over and goes
/// on, so that a locked or slow online database holds up neither the control and estimation
/// cycles nor the main thread, which serves the commands. A value the store has not taken before
/// the next one of its point comes is replaced by it; the newest value of each point is written
/// once the store takes writes again. Failures are logged once at WARN, the recovery at INFO.
///
/// Threading: no lock of its own. Each topic has one sample; whoever fills a sample and
/// publishes it must keep other threads off that topic meanwhile (the data context holds one
/// lock per topic for that). SetConfig runs on the main thread at start-up, before the first
/// state; from then on the adapter is used by the writer thread only.
class TirelInterface
{
public:
    using Publisher = tirelmux::ObservablePublisher<::braskinsif::AltAzTopic>;

    /// Keeps \p prefix ("dorsk.tirel:/vexa/vexapksim/") and the adapter, which must outlive
    /// this object. Nothing is published before Init.
    TirelInterface(const std::string& prefix, fenno::dorsk::TirelAdapter& tirel);
    virtual ~TirelInterface();
    TirelInterface(const TirelInterface&) = delete;
    TirelInterface& operator=(const TirelInterface&) = delete;

    /// Creates both publishers on the fixed topics of the instrument interface
    /// (::braskinsif::SkopaBraskTargetObservedAltazPubSub and
    /// ::braskinsif::SkopaBraskCurrentObservedAltazPubSub) with their samples, and attaches the
    /// two fixed mirror points.
    /// \throws fenno::Exception naming the topic or the mirror point that could not be made or
    ///         attached (a missing mirror point among them); the fields set before stay set.
    void Init();
    /// As Init, on other topics and mirror points (tests use free ports and private points).
    void Init(const std::string& targetTopic, const std::string& targetMirror,
              const std::string& currentTopic, const std::string& currentMirror);

    /// Publishes target_alt_az (time-out 1000 ms), then hands it to the writer of its mirror
    /// point; failures are logged, never thrown. Does nothing before Init.
    void PublishTargets();
    /// The same for current_alt_az.
    void PublishCurrentPositions();
    /// Publishes target_alt_az and then current_alt_az, and only then mirrors them in the same
    /// order: the current position goes out (and is stamped) before the target's mirror value is
    /// handed over. Failures as in PublishTargets.
    void PublishTargetsAndCurrentPositions();

    /// Writes the seven configuration keys as texts under the prefix, in key order. When the
    /// store is locked, busy or away the failing key and the ones after it go to the writer
    /// thread, which reports that once and writes them when the store takes writes again.
    /// \throws fenno::Exception from the adapter for a failure that no wait ends (a damaged
    ///         file, unreadable metadata); the keys after it are not written.
    void SetConfig(const Config& config);

    /// Hands \p state over to be written to "<prefix>mon/state"; a state the store does not take
    /// is written once it does, unless a newer one replaced it. Failures are logged, never
    /// thrown.
    void SetControlState(const std::string& state);

    /// Waits at most \p timeout until every mirror value and state handed over so far is
    /// written. \returns whether that happened.
    bool Flush(std::chrono::milliseconds timeout);

    /// As the program stops: the mirror values and states handed over are written while the
    /// store takes them; the first that it does not take ends the writing and drops the rest
    /// (one WARN). Waits at most \p bound. \returns false when a write is still under way then.
    bool EndWrites(std::chrono::milliseconds bound) { return m_writer.Finish(bound); }

    /// The data-point prefix.
    const std::string& GetPrefix() const { return m_prefix; }

    /// The sample of the target topic; empty before Init.
    std::shared_ptr<::braskinsif::AltAzTopic> target_alt_az;
    /// The sample of the current-position topic; empty before Init.
    std::shared_ptr<::braskinsif::AltAzTopic> current_alt_az;

    /// The publishers (empty before Init), for observers added before the first publication.
    Publisher* GetTargetPublisher() { return target_alt_az_publisher.get(); }
    Publisher* GetCurrentPublisher() { return current_alt_az_publisher.get(); }

private:
    std::shared_ptr<Publisher> target_alt_az_publisher;
    std::shared_ptr<Publisher> current_alt_az_publisher;
    std::string m_prefix;
    fenno::dorsk::TirelAdapter& m_tirel;
    // Writes the mirror points and the state. Declared last, so that it goes first and writes
    // what still waits while the points and the adapter are there.
    tirelmux::NewestValueWriter m_writer;
};

} // namespace quorin::vexapk

#endif // SKOPA_VEXAPKSIM_TIRELINTERFACE_HPP

#include "tirelInterface.hpp"

#include <charconv>
#include <chrono>
#include <exception>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <fenno/dorsk/tirelAdapter.hpp>
#include <fenno/dorsk/tirelAdapterSet.hpp>
#include <fenno/exception.hpp>

#include <dorsk/DorskTirelFactory.hpp>
#include <dorsk/DorskTirelUtil.hpp>
#include <network/uri.hpp>

#include "braskTirel.hpp"
#include "skeleton/configMirror.hpp"
#include "skeleton/stopAsked.hpp"
#include "nimbe/DorskFactory.hpp"
#include "tirel/DorskTirel.hpp"

namespace quorin::vexapk
{

std::string TargetMirrorUri()
{
    return std::string("dorsk.tirel://") + braskinsif::tirel::PREFIX +
           braskinsif::tirel::BRASK_TARGET_OBSERVED_ALTAZ;
}

std::string CurrentMirrorUri()
{
    return std::string("dorsk.tirel://") + braskinsif::tirel::PREFIX +
           braskinsif::tirel::BRASK_CURRENT_OBSERVED_ALTAZ;
}

namespace
{

constexpr std::chrono::milliseconds PUBLISH_TIMEOUT{1000};

// The shortest text that reads back as `value` ("0.5", "1e+30"), for a line that names a value.
std::string Shortest(double value)
{
    char text[32];
    const auto end = std::to_chars(std::begin(text), std::end(text), value).ptr;
    return std::string(text, end);
}

// Runs one step of Init; its failure becomes a framework exception that names what could not
// be done, with the cause nested, so that start-up ends with one line saying which point or
// topic is missing.
template <typename F> auto Step(const std::string& what, F&& run) -> decltype(run())
{
    try {
        return run();
    } catch (const std::exception& e) {
        std::throw_with_nested(fenno::Exception(what + ": " + e.what()));
    }
}

// One topic: its publisher, its sample and the observer that hands each published sample to
// the writer of its mirror point, stamped when it was published.
void MakeTopic(vexa::nimbe::DorskFactory& factory, const vexa::nimbe::Nimbe::PsQosList& qos,
               vexa::tirel::DorskTirel& db, tirelmux::NewestValueWriter& writer,
               const std::string& topic, const std::string& mirror,
               std::shared_ptr<TirelInterface::Publisher>& publisher,
               std::shared_ptr<::braskinsif::AltAzTopic>& sample)
{
    publisher = Step("Creating the publisher of " + topic, [&] {
        return std::make_shared<TirelInterface::Publisher>(
            factory.getPublisher<::braskinsif::AltAzTopic>(network::uri(topic), qos, {}));
    });
    sample = Step("Creating a sample of " + topic, [&] { return publisher->createDataEntity(); });
    skopa::ContinueStart(); // each step on the store may wait on a slow one
    auto point = Step("Attaching the mirror point " + mirror +
                          " (a list of double that must exist before start)",
                      [&] { return db.GetDataPoint<std::vector<double>>(network::uri(mirror)); });
    skopa::ContinueStart();
    // Read once here and kept by the point: its writes then need nothing of the configuration
    // service, and a store that goes away fails them plainly, as a lost store.
    Step("Reading the metadata of the mirror point " + mirror,
         [&] { return point->GetMetadata(); });
    publisher->AddObserver([point, &writer, mirror](const ::braskinsif::AltAzTopic& published) {
        const double alt = published.getAlt();
        const double az = published.getAz();
        writer.Submit(
            mirror,
            [point, value = std::vector<double>{alt, az},
             stamp = vexa::tirel::DorskTirelUtil::Now()] {
                point->WriteValue(value, stamp, vexa::tirel::DorskTirelDpQuality::OK, false,
                                  nullptr, nullptr);
            },
            "[" + Shortest(alt) + ", " + Shortest(az) + "]");
    });
}

} // namespace

TirelInterface::TirelInterface(const std::string& prefix, fenno::dorsk::TirelAdapter& tirel)
    : m_prefix(prefix), m_tirel(tirel), m_writer(GetLogger())
{
    SKOPA_TRACE_ENTRY();
}

TirelInterface::~TirelInterface()
{
    SKOPA_TRACE_ENTRY();
}

void TirelInterface::Init()
{
    SKOPA_TRACE_ENTRY();
    Init(::braskinsif::SkopaBraskTargetObservedAltazPubSub::addressUri, TargetMirrorUri(),
         ::braskinsif::SkopaBraskCurrentObservedAltazPubSub::addressUri, CurrentMirrorUri());
}

void TirelInterface::Init(const std::string& targetTopic, const std::string& targetMirror,
                          const std::string& currentTopic, const std::string& currentMirror)
{
    SKOPA_TRACE_ENTRY();
    auto& factory =
        Step("Loading the middleware for kavu.ps://", []() -> vexa::nimbe::DorskFactory& {
            return vexa::nimbe::loadNimbeForUri("kavu.ps://", {});
        });
    const vexa::nimbe::Nimbe::PsQosList qos = vexa::nimbe::ps::qos::QoS::DEFAULT;
    auto db = Step("Connecting to the online database",
                   [] { return vexa::tirel::DorskTirelFactory::GetInstance(); });
    MakeTopic(factory, qos, *db, m_writer, targetTopic, targetMirror, target_alt_az_publisher,
              target_alt_az);
    skopa::ContinueStart();
    MakeTopic(factory, qos, *db, m_writer, currentTopic, currentMirror, current_alt_az_publisher,
              current_alt_az);
}

void TirelInterface::PublishTargets()
{
    SKOPA_TRACE_ENTRY();
    if (target_alt_az_publisher && target_alt_az) {
        target_alt_az_publisher->Publish(*target_alt_az, PUBLISH_TIMEOUT);
    }
}

void TirelInterface::PublishCurrentPositions()
{
    SKOPA_TRACE_ENTRY();
    if (current_alt_az_publisher && current_alt_az) {
        current_alt_az_publisher->Publish(*current_alt_az, PUBLISH_TIMEOUT);
    }
}

void TirelInterface::PublishTargetsAndCurrentPositions()
{
    SKOPA_TRACE_ENTRY();
    const bool target = target_alt_az_publisher && target_alt_az;
    const bool current = current_alt_az_publisher && current_alt_az;
    if (target) {
        target_alt_az_publisher->PublishToMiddleware(*target_alt_az, PUBLISH_TIMEOUT);
    }
    if (current) {
        current_alt_az_publisher->PublishToMiddleware(*current_alt_az, PUBLISH_TIMEOUT);
    }
    if (target) {
        target_alt_az_publisher->NotifyObservers(*target_alt_az);
    }
    if (current) {
        current_alt_az_publisher->NotifyObservers(*current_alt_az);
    }
}

void TirelInterface::SetConfig(const Config& config)
{
    SKOPA_TRACE_ENTRY();
    // Under a lock or while the store is away the rest goes to the writer, which reports it
    // once and writes it when the store takes writes again; a failure that no wait ends leaves
    // and ends the start.
    skopa::WriteConfigValues(m_tirel, m_prefix, config, m_writer);
}

void TirelInterface::SetControlState(const std::string& state)
{
    SKOPA_TRACE_ENTRY();
    skopa::SubmitText(m_writer, m_tirel, m_prefix + KEY_MON_STATE, state);
}

bool TirelInterface::Flush(std::chrono::milliseconds timeout)
{
    return m_writer.Flush(timeout);
}

} // namespace quorin::vexapk

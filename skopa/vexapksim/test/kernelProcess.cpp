/*
 * Runs the simulator as a child process and watches it from outside through its command services,
 * its position topics and the online database. A Kernel writes a configuration with its own port,
 * starts the program and makes a new client for each request. The recorders collect samples or
 * texts on other threads into a vector under a mutex, and tests poll copies of it. A recorder has
 * to exist before the values it should see are sent, whereas StoredText and StoredList read what
 * the store holds now.
 */
#include "kernelProcess.hpp"

#include <algorithm>
#include <stdexcept>

#include <boost/variant/get.hpp>

#include <dorsk/DorskTirelFactory.hpp>
#include <dorsk/DorskTirelSerializationUtil.hpp>
#include <dorsk/DorskTirelUtil.hpp>
#include <network/uri.hpp>
#include <tirel/DorskTirel.hpp>

#include "BraskinsifKavuImpl.hpp"
#include "nimbe/DorskFactory.hpp"
#include "skopa/testsupport/Clients.hpp"
#include "nimbe/ps/DataEventFilter.hpp"

namespace vexapktest
{

using skopa::testsupport::ChildOptions;
using skopa::testsupport::ChildProcess;
using skopa::testsupport::connectedClient;
using skopa::testsupport::programFolder;

// A run that yields no exit code gives -1, so a caller comparing with 0 sees it as a failure too.
int Prepare()
{
    const auto result = skopa::testsupport::runProgram(
        "/bin/bash", {VEXAPK_PREPARE, programFolder() + "/.."}, ChildOptions{}, 20s);
    return result.exitCode.value_or(-1);
}

Kernel::Kernel(const std::vector<std::string>& args, bool waitReady)
    : m_folder("vexapksim-test"), m_port(skopa::testsupport::freeTcpPort()),
      m_nimbe(std::make_shared<vexa::nimbe::KavuNimbe>())
{
    // The port drawn in the initialiser list goes into this file and into Uri, so the server and
    // the clients meet on the same one.
    const std::string config = m_folder.write(
        "config.yaml", "app:\n  cfg:\n    req:\n      endpoint: \"kavu.rr://127.0.0.1:" +
                           std::to_string(m_port) + "/\"\n");
    std::vector<std::string> all{"-c", config};
    all.insert(all.end(), args.begin(), args.end());
    ChildOptions options;
    options.env = {"SKOPA_RESOURCE_PATH=" VEXAPK_RESOURCES, "DORSK_CONFIG_PATH="};
    options.cwd = m_folder.path();
    options.stdoutFile = "out.txt";
    // Both streams end in out.txt, which Output reads and which the exception below quotes when
    // the start fails.
    options.stderrToStdout = true;
    m_child = std::make_unique<ChildProcess>(programFolder() + "/vexapksim", all, options);
    // Each attempt makes a client of its own and asks for the state. With waitReady false the
    // constructor returns at once, and the program may not be serving yet.
    if (waitReady && !skopa::testsupport::answersWithin(
                         *m_child, [&] { StdCmds()->GetState(); }, 10s)) {
        throw std::runtime_error("vexapksim did not serve:\n" + Output());
    }
}

Kernel::~Kernel() = default;

// With port 40001, the service "Commands" gives an address ending in ":40001/vexapksim/Commands".
std::string Kernel::Uri(const std::string& service) const
{
    return "kavu.rr://127.0.0.1:" + std::to_string(m_port) + "/vexapksim/" + service;
}

std::unique_ptr<stolp::StdCmdsSync> Kernel::StdCmds()
{
    return connectedClient<stolp::StdCmdsSync>(*m_nimbe, Uri("StdCmds"), 5s);
}

std::unique_ptr<vexapkif::PointingKernelCommandsSync> Kernel::Commands()
{
    return connectedClient<vexapkif::PointingKernelCommandsSync>(*m_nimbe, Uri("Commands"), 5s);
}

std::string Kernel::Output() const
{
    return skopa::testsupport::readFile(m_folder.file("out.txt"));
}

// Returns with the reply, not with the end of the process; Wait tells when that has come.
std::string Kernel::Exit()
{
    return StdCmds()->Exit();
}

std::optional<int> Kernel::Wait(std::chrono::milliseconds timeout)
{
    return m_child->exitCode(timeout);
}

PositionRecorder::PositionRecorder(const std::string& topic)
{
    auto& factory = vexa::nimbe::loadNimbeForUri("kavu.ps://");
    m_subscriber = factory.getSubscriber<braskinsif::AltAzTopic>(vexa::nimbe::Uri(topic));
    m_reader = std::thread([this] {
        while (!m_stop) {
            // A new vector for each read, so that no event of an earlier round is stored twice.
            std::vector<std::shared_ptr<vexa::nimbe::ps::DataEvent<braskinsif::AltAzTopic>>> events;
            m_subscriber->readDataEvents(vexa::nimbe::ps::DataEventFilter<braskinsif::AltAzTopic>(),
                                         events, 100, 20ms);
            // Locked only after the read, so that Samples and Last never wait for the topic.
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const auto& e : events) {
                m_samples.push_back(
                    {e->getSourceTimestamp(), e->getData()->getAlt(), e->getData()->getAz()});
            }
        }
    });
}

PositionRecorder::~PositionRecorder()
{
    // The flag must be set before the join: the reader looks at it only between two reads and
    // would otherwise never end.
    m_stop = true;
    m_reader.join();
}

std::vector<Sample> PositionRecorder::Samples() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_samples;
}

std::optional<Sample> PositionRecorder::Last() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_samples.empty()) {
        return std::nullopt;
    }
    return m_samples.back();
}

bool PositionRecorder::Joined(std::chrono::milliseconds timeout) const
{
    return eventually([&] { return Last().has_value(); }, timeout);
}

// The callback uses the mutex and the values, so the subscription is the last member: it is made
// after them and destroyed before them.
StateRecorder::StateRecorder(const std::string& uri)
    : m_subscription(vexa::tirel::DorskTirelUtil::Subscribe(
          vexa::tirel::DorskTirelUtil::MakeTirelUri(network::uri(uri)).string(),
          [this](const std::string& message) {
              // On the library's thread: a message that does not decode is recorded as such.
              std::string value = "<undecodable>";
              try {
                  auto m = vexa::tirel::DorskTirelSerializationUtil::DeserializePublishMessage(
                      message.data(), message.size());
                  // boost::get throws when the value is not a text, so a value of another type is
                  // recorded as "<undecodable>" as well.
                  value = boost::get<std::string>(m.deserialized_value);
              } catch (const std::exception&) {
              }
              std::lock_guard<std::mutex> lock(m_mutex);
              m_values.push_back(value);
          }))
{
}

// Defined here because the header only declares the subscription type, and unique_ptr needs the
// whole type to delete it.
StateRecorder::~StateRecorder() = default;

std::vector<std::string> StateRecorder::Values() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_values;
}

// Searches everything recorded so far, so a value counts even if it came before this call or was
// replaced since.
bool StateRecorder::Reaches(const std::string& value, std::chrono::milliseconds timeout) const
{
    return eventually(
        [&] {
            const auto values = Values();
            return std::find(values.begin(), values.end(), value) != values.end();
        },
        timeout);
}

std::optional<std::string> StoredText(const std::string& uri)
{
    try {
        return vexa::tirel::DorskTirelFactory::GetInstance()
            ->GetDataPoint<std::string>(network::uri(uri))
            ->ReadValue(false)
            ->GetValue();
    } catch (const std::exception&) {
        // Any failure of the read ends here, not only a missing point; StoredList lets its
        // exceptions through.
        return std::nullopt;
    }
}

std::vector<double> StoredList(const std::string& uri)
{
    return vexa::tirel::DorskTirelFactory::GetInstance()
        ->GetDataPoint<std::vector<double>>(network::uri(uri))
        ->ReadValue(false)
        ->GetValue();
}

std::shared_ptr<braskinsif::PresetArgsStruct> PresetTo(double ra, double dec, int command)
{
    auto data = std::make_shared<braskinsif::kavu::PresetDataStructImpl>(
        ra, dec, "ICRS", 0.0, 0.0, "J2000", 0.0, 0.0, 0.0, 0.0, 0.0, "target",
        std::vector<std::shared_ptr<braskinsif::GuideStarStruct>>{});
    // The number is cast without a check that the enumeration has such a command.
    return std::make_shared<braskinsif::kavu::PresetArgsStructImpl>(
        static_cast<braskinsif::PresetCommandEnum>(command), data);
}

} // namespace vexapktest

#include "kernelProcess.hpp"

#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/variant/get.hpp>

#include <dorsk/DorskTirelFactory.hpp>
#include <dorsk/DorskTirelSerializationUtil.hpp>
#include <dorsk/DorskTirelUtil.hpp>
#include <network/uri.hpp>
#include <tirel/DorskTirel.hpp>

#include "BraskinsifKavuImpl.hpp"
#include "nimbe/DorskFactory.hpp"
#include "nimbe/Qos.hpp"
#include "nimbe/ps/DataEventFilter.hpp"

namespace vexapktest
{

using skopa::testsupport::ChildOptions;
using skopa::testsupport::ChildProcess;
using skopa::testsupport::programFolder;

namespace
{

std::string TempFolder()
{
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vexapksim-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return pattern;
}

template <typename T>
std::unique_ptr<T> Connected(vexa::nimbe::KavuNimbe& nimbe, const std::string& uri)
{
    auto client = nimbe.getClient<T>(vexa::nimbe::Uri(uri),
                                     {std::make_shared<vexa::nimbe::rr::qos::ReplyTime>(5000ms)});
    if (client->asyncConnect().wait_for(boost::chrono::seconds(5)) != boost::future_status::ready) {
        throw std::runtime_error("no connection to " + uri);
    }
    return client;
}

} // namespace

int Prepare()
{
    const auto result = skopa::testsupport::runProgram(
        "/bin/bash", {VEXAPK_PREPARE, programFolder() + "/.."}, ChildOptions{}, 20s);
    return result.exitCode.value_or(-1);
}

Kernel::Kernel(const std::vector<std::string>& args, bool waitReady)
    : m_folder(TempFolder()), m_port(skopa::testsupport::freeTcpPort()),
      m_nimbe(std::make_shared<vexa::nimbe::KavuNimbe>())
{
    const std::string config = m_folder + "/config.yaml";
    std::ofstream(config) << "app:\n  cfg:\n    req:\n      endpoint: \"kavu.rr://127.0.0.1:"
                          << m_port << "/\"\n";
    // exec: the child process is the program itself, so that signals reach it.
    std::vector<std::string> all{"-c", "exec \"$0\" \"$@\" >out.txt 2>&1",
                                 programFolder() + "/vexapksim", "-c", config};
    all.insert(all.end(), args.begin(), args.end());
    m_child = std::make_unique<ChildProcess>(
        "/bin/sh", all,
        ChildOptions{
            {"SKOPA_RESOURCE_PATH=" VEXAPK_RESOURCES, "DORSK_CONFIG_PATH="}, m_folder, false});
    if (waitReady && !Eventually([&] {
            try {
                StdCmds()->GetState();
                return true;
            } catch (const std::exception&) {
                return false;
            }
        })) {
        throw std::runtime_error("vexapksim did not serve:\n" + Output());
    }
}

Kernel::~Kernel()
{
    m_child.reset();
    std::error_code ec;
    std::filesystem::remove_all(m_folder, ec);
}

std::string Kernel::Uri(const std::string& service) const
{
    return "kavu.rr://127.0.0.1:" + std::to_string(m_port) + "/vexapksim/" + service;
}

std::unique_ptr<stolp::StdCmdsSync> Kernel::StdCmds()
{
    return Connected<stolp::StdCmdsSync>(*m_nimbe, Uri("StdCmds"));
}

std::unique_ptr<vexapkif::PointingKernelCommandsSync> Kernel::Commands()
{
    return Connected<vexapkif::PointingKernelCommandsSync>(*m_nimbe, Uri("Commands"));
}

std::string Kernel::Output() const
{
    std::ifstream in(m_folder + "/out.txt");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Kernel::Exit()
{
    return StdCmds()->Exit();
}

std::optional<int> Kernel::Wait(std::chrono::milliseconds timeout)
{
    const auto status = m_child->wait(timeout);
    if (!status || !WIFEXITED(*status)) {
        return std::nullopt;
    }
    return WEXITSTATUS(*status);
}

PositionRecorder::PositionRecorder(int port)
{
    auto& factory = vexa::nimbe::loadNimbeForUri("kavu.ps://");
    const std::string name =
        port == 12781 ? "SKOPA_BRASK_TRG_OBS_ALTAZ" : "SKOPA_BRASK_CUR_OBS_ALTAZ";
    m_subscriber = factory.getSubscriber<braskinsif::AltAzTopic>(
        vexa::nimbe::Uri("kavu.ps://127.0.0.1:" + std::to_string(port) + "/" + name));
    m_reader = std::thread([this] {
        while (!m_stop) {
            std::vector<std::shared_ptr<vexa::nimbe::ps::DataEvent<braskinsif::AltAzTopic>>> events;
            m_subscriber->readDataEvents(vexa::nimbe::ps::DataEventFilter<braskinsif::AltAzTopic>(),
                                         events, 100, 20ms);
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
    return Eventually([&] { return Last().has_value(); }, timeout);
}

StateRecorder::StateRecorder(const std::string& uri)
    : m_subscription(vexa::tirel::DorskTirelUtil::Subscribe(
          vexa::tirel::DorskTirelUtil::MakeTirelUri(network::uri(uri)).string(),
          [this](const std::string& message) {
              // On the library's thread: a message that does not decode is recorded as such.
              std::string value = "<undecodable>";
              try {
                  auto m = vexa::tirel::DorskTirelSerializationUtil::DeserializePublishMessage(
                      message.data(), message.size());
                  value = boost::get<std::string>(m.deserialized_value);
              } catch (const std::exception&) {
              }
              std::lock_guard<std::mutex> lock(m_mutex);
              m_values.push_back(value);
          }))
{
}

StateRecorder::~StateRecorder() = default;

std::vector<std::string> StateRecorder::Values() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_values;
}

bool StateRecorder::Reaches(const std::string& value, std::chrono::milliseconds timeout) const
{
    return Eventually(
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
    return std::make_shared<braskinsif::kavu::PresetArgsStructImpl>(
        static_cast<braskinsif::PresetCommandEnum>(command), data);
}

} // namespace vexapktest

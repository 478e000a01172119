// Test support: vexapksim itself in a child process, on the store of the test process (a private
// SQLite file), in a folder of its own, with the shipped chart and log properties; its clients,
// and recorders of its topics and of its state point.
#ifndef SKOPA_VEXAPKSIM_TEST_KERNELPROCESS_HPP
#define SKOPA_VEXAPKSIM_TEST_KERNELPROCESS_HPP

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Braskinsif.hpp"
#include "Vexapkif.hpp"
#include "nimbe/KavuNimbe.hpp"
#include "nimbe/ps/Subscriber.hpp"
#include "skopa/testsupport/ChildProcess.hpp"
#include "skopa/testsupport/Eventually.hpp"
#include "skopa/testsupport/Files.hpp"
#include "stolp/Stolp.hpp"

namespace vexa::tirel
{
class DorskTirelSubscription;
}

namespace vexapktest
{

using namespace std::chrono_literals;

using skopa::testsupport::eventually;

/// Runs the preparation script on the test process's store: the two mirror points.
/// \returns the script's exit code.
int Prepare();

/// vexapksim in a child process. The configuration file of the run names a free loopback port
/// for the request endpoint; \p args follow it on the command line.
class Kernel
{
public:
    explicit Kernel(const std::vector<std::string>& args = {}, bool waitReady = true);
    ~Kernel();
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;

    std::string Uri(const std::string& service) const;
    std::unique_ptr<stolp::StdCmdsSync> StdCmds();
    std::unique_ptr<vexapkif::PointingKernelCommandsSync> Commands();

    /// Everything the program wrote (standard output and error).
    std::string Output() const;
    /// Sends Exit; its reply.
    std::string Exit();
    /// The exit code once the program ended (at most \p timeout); nothing for a hang or a
    /// signal.
    std::optional<int> Wait(std::chrono::milliseconds timeout = 10s);
    void Signal(int signal) { m_child->kill(signal); }

private:
    skopa::testsupport::TempFolder m_folder;
    int m_port;
    std::shared_ptr<vexa::nimbe::KavuNimbe> m_nimbe;
    std::unique_ptr<skopa::testsupport::ChildProcess> m_child;
};

/// One sample of a position topic: the header's time (seconds) and the position (radians).
struct Sample
{
    double time;
    double alt;
    double az;
};

/// Records every sample of a position topic from its creation on.
class PositionRecorder
{
public:
    /// Subscribes to \p topic as an instrument does: with the address of the instrument
    /// interface's topic definition.
    explicit PositionRecorder(const std::string& topic);
    ~PositionRecorder();
    std::vector<Sample> Samples() const;
    std::optional<Sample> Last() const;
    /// Waits until a sample has come (subscriptions join a moment after they are made).
    bool Joined(std::chrono::milliseconds timeout = 10s) const;

private:
    std::unique_ptr<vexa::nimbe::ps::Subscriber<braskinsif::AltAzTopic>> m_subscriber;
    mutable std::mutex m_mutex;
    std::vector<Sample> m_samples;
    std::atomic<bool> m_stop{false};
    std::thread m_reader;
};

/// Records every value written to a text point of the store.
class StateRecorder
{
public:
    explicit StateRecorder(const std::string& uri);
    ~StateRecorder();
    std::vector<std::string> Values() const;
    /// Whether \p value was written (waiting at most \p timeout for it).
    bool Reaches(const std::string& value, std::chrono::milliseconds timeout = 10s) const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_values;
    std::unique_ptr<vexa::tirel::DorskTirelSubscription> m_subscription;
};

/// The stored value of a text point, or nothing when the point does not exist.
std::optional<std::string> StoredText(const std::string& uri);
/// The stored value of a list-of-double point.
std::vector<double> StoredList(const std::string& uri);

/// The preset arguments of an equatorial target (radians).
std::shared_ptr<braskinsif::PresetArgsStruct> PresetTo(double ra, double dec,
                                                       int command = braskinsif::PRESET);

} // namespace vexapktest

#endif // SKOPA_VEXAPKSIM_TEST_KERNELPROCESS_HPP

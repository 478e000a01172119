// Test support: the simulator and its peers in child processes, each run in a folder of its own
// with a private online database, and the clients an instrument uses.
#ifndef SKOPA_SKOPASIM_TEST_SIMULATORFIXTURE_HPP
#define SKOPA_SKOPASIM_TEST_SIMULATORFIXTURE_HPP

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "Braskinsif.hpp"
#include "Skopasimif.hpp"
#include "nimbe/KavuNimbe.hpp"
#include "skopa/testsupport/ChildProcess.hpp"
#include "skopa/testsupport/Eventually.hpp"
#include "skopa/testsupport/Files.hpp"
#include "stolp/Stolp.hpp"

namespace skopasimtest
{

using namespace std::chrono_literals;

/// The port where the simulator forwards presets; a test that sends one holds its lock.
inline constexpr int KERNEL_PORT = 12083;

using skopa::testsupport::TempFolder;

/// Waits (bounded) until \p condition holds; returns whether it did.
template <typename C> bool Eventually(C condition, std::chrono::milliseconds timeout = 10s)
{
    return skopa::testsupport::eventually(condition, timeout);
}

/// The text value of the data point \p uri in the store \p db, read with the command-line
/// tool; nothing when the point does not exist.
std::optional<std::string> ReadPoint(const std::string& db, const std::string& uri);

/// What a simulator run is started with.
struct RunOptions
{
    /// Command-line arguments after the configuration file.
    std::vector<std::string> args;
    /// The request endpoint written into the run's configuration file; empty: a free port.
    std::string endpoint;
    /// Whether to wait until the standard commands are served.
    bool waitReady = true;
    /// "NAME=value" entries added to the program's environment.
    std::vector<std::string> env;
    /// The online-database file (DORSK_TIREL_DB); empty: one in the run's own folder.
    std::string db;
};

/// How a child process is started on the online-database store \p db (in the folder \p cwd).
skopa::testsupport::ChildOptions OnStore(const std::string& db, const std::string& cwd = "");

/// A program in a child process, in its folder, on the store \p db, with the chart and log
/// properties of \p resources (SKOPA_RESOURCE_PATH) and the environment entries \p env, its
/// standard output and standard error in the files out.txt and err.txt there.
class Program
{
public:
    Program(const std::string& folder, const std::string& program,
            const std::vector<std::string>& args, const std::string& resources,
            const std::string& db, const std::vector<std::string>& env = {});
    skopa::testsupport::ChildProcess& child() { return m_child; }
    std::string Out() const;
    std::string Err() const;

private:
    std::string m_folder;
    skopa::testsupport::ChildProcess m_child;
};

/// The simulator in a child process: configuration file naming its endpoint, the shipped chart
/// and log properties (SKOPA_RESOURCE_PATH), its own database file (DORSK_TIREL_DB) and folder.
class Simulator
{
public:
    explicit Simulator(const RunOptions& options = RunOptions{});
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    /// The URI of the simulator's service \p service ("Commands", "SimCmds", "StdCmds").
    std::string Uri(const std::string& service) const;

    /// Clients of the three services; each call waits at most \p replyTime.
    std::unique_ptr<braskinsif::CommandsSync> Commands(std::chrono::milliseconds replyTime = 30s);
    std::unique_ptr<skopasimif::SimCmdsSync> SimCmds();
    std::unique_ptr<stolp::StdCmdsSync> StdCmds(std::chrono::milliseconds replyTime = 5s);

    /// The value of the point \p key under "dorsk.tirel:/vexa/<procname>/".
    std::optional<std::string> Point(const std::string& key,
                                     const std::string& procname = "skopasim") const;

    /// Sends Exit, expects "OK" and waits for the end; the exit code (nothing after another
    /// answer, a hang or a signal).
    std::optional<int> Exit();
    /// Waits at most \p timeout for the end; the exit code (nothing for a hang or a signal).
    std::optional<int> Wait(std::chrono::milliseconds timeout = 15s);

    std::string Out() const { return m_program->Out(); }
    std::string Err() const { return m_program->Err(); }
    skopa::testsupport::ChildProcess& child() { return m_program->child(); }
    const std::string& Db() const { return m_db; }

private:
    TempFolder m_folder;
    int m_port;
    std::string m_db;
    std::shared_ptr<vexa::nimbe::KavuNimbe> m_nimbe;
    std::unique_ptr<Program> m_program;
};

/// The stand-in pointing kernel on the forward port, answering as \p mode says (accept, reject,
/// fail, silent); ready once constructed.
class StandInKernel
{
public:
    explicit StandInKernel(const std::string& mode = "accept");
    /// The next preset it received ("<command> <ra> <dec> <object name>"), or nothing.
    std::optional<std::string> NextPreset(std::chrono::milliseconds timeout = 10s);
    skopa::testsupport::ChildProcess& child() { return m_child; }

private:
    skopa::testsupport::ChildProcess m_child;
};

/// The pointing-kernel simulator vexapksim in a child process, from its shipped configuration
/// (serving on the forward port), on the store \p db, where it first creates its two mirror
/// points unless an earlier run made them, with the environment entries \p env; ready once
/// constructed.
class PointingKernel
{
public:
    static constexpr const char* TARGET_MIRROR =
        "dorsk.tirel:///vexa/skopa/brask/target_observed_altaz";
    static constexpr const char* CURRENT_MIRROR =
        "dorsk.tirel:///vexa/skopa/brask/current_observed_altaz";

    explicit PointingKernel(const std::string& db, const std::vector<std::string>& env = {});
    ~PointingKernel();
    PointingKernel(const PointingKernel&) = delete;
    PointingKernel& operator=(const PointingKernel&) = delete;

    /// The value of the point \p key under "dorsk.tirel:/vexa/vexapksim/".
    std::optional<std::string> Point(const std::string& key) const;
    /// [alt, az] of a mirror point.
    std::optional<std::pair<double, double>> Mirrored(const std::string& uri) const;
    /// A client of its standard commands; each call waits at most \p replyTime.
    std::unique_ptr<stolp::StdCmdsSync> StdCmds(std::chrono::milliseconds replyTime = 5s);
    /// Sends Exit and waits for the end; the exit code (nothing after another answer, a hang or
    /// a signal).
    std::optional<int> Exit();
    /// What it logged (its standard output) and wrote on standard error.
    std::string Out() const { return m_program->Out(); }
    std::string Err() const { return m_program->Err(); }
    skopa::testsupport::ChildProcess& child() { return m_program->child(); }

private:
    TempFolder m_folder;
    std::string m_db;
    std::shared_ptr<vexa::nimbe::KavuNimbe> m_nimbe;
    std::unique_ptr<Program> m_program;
};

/// One received position sample: when it came (steady clock) and its value, radians.
struct Position
{
    std::chrono::steady_clock::time_point at;
    double alt;
    double az;
};

/// Records every sample published on one of vexapksim's position topics, stamped on arrival.
class PositionRecorder
{
public:
    /// \p port 12781 (target) or 12782 (current).
    explicit PositionRecorder(int port);
    ~PositionRecorder();
    PositionRecorder(const PositionRecorder&) = delete;
    PositionRecorder& operator=(const PositionRecorder&) = delete;

    /// Every sample so far, in order.
    std::vector<Position> Samples() const;
    /// The latest sample, if any.
    std::optional<Position> Last() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

/// Preset arguments of one target with one guide star.
std::shared_ptr<braskinsif::PresetArgsStruct>
PresetArgs(braskinsif::PresetCommandEnum command = braskinsif::PRESET, double ra = 1.25,
           double dec = -0.5, const std::string& name = "Crab");

/// The lines of \p log at \p level ("ERROR"), each from ", <level>, " to its end.
inline std::vector<std::string> Lines(const std::string& log, const std::string& level)
{
    std::vector<std::string> out;
    const std::string mark = ", " + level + ", ";
    for (std::size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
        out.push_back(log.substr(at, log.find('\n', at) - at));
    }
    return out;
}

/// The error text a call ends with ("no error" when it returns): the description and code of a
/// braskinsif::GeneralException as "<description> (code <n>)", else what().
template <typename Call> std::string ErrorOf(Call call)
{
    try {
        call();
        return "no error";
    } catch (const braskinsif::GeneralException& e) {
        return e.getDesc() + " (code " + std::to_string(e.getCode()) + ")";
    } catch (const std::exception& e) {
        return e.what();
    }
}

} // namespace skopasimtest

#endif // SKOPA_SKOPASIM_TEST_SIMULATORFIXTURE_HPP

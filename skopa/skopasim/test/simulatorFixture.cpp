/*
 * Starts the programs under test in child processes and lets a test drive and watch them through
 * request clients, data points read from the store, captured output and recorded position samples.
 * Simulator and PointingKernel work alike: the constructor settles the store path, starts a
 * Program on it and, unless told not to wait, throws with the child's standard error when the
 * standard commands do not answer. Exit then asks for the end and collects the exit code. Two
 * programs share data points only when they are given the same store path.
 */
#include "simulatorFixture.hpp"

#include <mutex>
#include <stdexcept>

#include "BraskinsifKavuImpl.hpp"
#include "skopa/testsupport/Clients.hpp"
#include "nimbe/ps/DataEventFilter.hpp"
#include "nimbe/ps/Subscriber.hpp"
#include "nimbe/ps/Subscription.hpp"

namespace skopasimtest
{

namespace
{

using skopa::testsupport::ChildOptions;
using skopa::testsupport::ChildProcess;
using skopa::testsupport::connectedClient;
using skopa::testsupport::programFolder;

// Whether the standard commands of a program just started answer within 10 s.
template <typename Program> bool Serves(Program& program)
{
    // A call that returns is enough, whatever state it reports. Both StdCmds() and child() use
    // members of the program object, so a constructor may call this only after it has set m_nimbe
    // and m_program.
    return skopa::testsupport::answersWithin(
        program.child(), [&] { program.StdCmds()->GetState(); }, 10s);
}

} // namespace

std::optional<std::string> ReadPoint(const std::string& db, const std::string& uri)
{
    // The tool runs as a process of its own on the same store settings as the programs, so it sees
    // what they have written to the file and needs no running program.
    const auto result = skopa::testsupport::runProgram(programFolder() + "/dorsktirel",
                                                       {"get", uri}, OnStore(db), 10s);
    // Any other exit code counts as "no value", so callers see a failed read of whatever cause as
    // an absent point.
    if (result.exitCode != 0) {
        return std::nullopt;
    }
    return skopa::testsupport::outputField(result.out, "value");
}

ChildOptions OnStore(const std::string& db, const std::string& cwd)
{
    ChildOptions options;
    options.env = {"DORSK_TIREL_DB=" + db, "DORSK_TIREL_REDIS="};
    options.cwd = cwd;
    return options;
}

// The child starts in the initializer list, so its options are built by a lambda that is called on
// the spot.
Program::Program(const std::string& folder, const std::string& program,
                 const std::vector<std::string>& args, const std::string& resources,
                 const std::string& db, const std::vector<std::string>& env)
    : m_folder(folder), m_child(program, args, [&] {
          ChildOptions options = OnStore(db, folder);
          options.env.push_back("SKOPA_RESOURCE_PATH=" + resources);
          options.env.push_back("DORSK_CONFIG_PATH=");
          options.env.insert(options.env.end(), env.begin(), env.end());
          // Relative names, placed in the child's working folder; Out() and Err() build the same
          // two names from m_folder, so they must change together.
          options.stdoutFile = "out.txt";
          options.stderrFile = "err.txt";
          return options;
      }())
{
}

// Reads the file anew on each call: while the child still runs, the text is what has reached the
// file so far.
std::string Program::Out() const
{
    return skopa::testsupport::readFile(m_folder + "/out.txt");
}

std::string Program::Err() const
{
    return skopa::testsupport::readFile(m_folder + "/err.txt");
}

// Members are initialized in the order of the class, so m_folder must stay declared before m_db,
// which may name a file in it. m_program is declared last and therefore destroyed first, before
// the folder it runs in.
Simulator::Simulator(const RunOptions& options)
    : m_folder("skopasim-test"), m_port(skopa::testsupport::freeTcpPort()),
      m_db(options.db.empty() ? m_folder.file("tirel.db") : options.db), m_nimbe(std::make_shared<vexa::nimbe::KavuNimbe>())
{
    // Uri() names m_port even when options.endpoint is set. A run with an endpoint that does not
    // lead to that port needs waitReady = false, or the wait below fails and the constructor
    // throws.
    const std::string endpoint = options.endpoint.empty()
                                     ? "kavu.rr://127.0.0.1:" + std::to_string(m_port) + "/"
                                     : options.endpoint;
    const std::string config = m_folder.write(
        "config.yaml", "app:\n  cfg:\n    req:\n      endpoint: \"" + endpoint + "\"\n");
    std::vector<std::string> args{"-c", config};
    args.insert(args.end(), options.args.begin(), options.args.end());
    m_program = std::make_unique<Program>(m_folder.path(), programFolder() + "/skopasim", args,
                                          SKOPASIM_RESOURCE_DIR, m_db, options.env);
    if (options.waitReady && !Serves(*this)) {
        throw std::runtime_error("the simulator did not serve: " + Err());
    }
}

Simulator::~Simulator() = default;

std::string Simulator::Uri(const std::string& service) const
{
    return "kavu.rr://127.0.0.1:" + std::to_string(m_port) + "/skopasim/" + service;
}

std::unique_ptr<braskinsif::CommandsSync> Simulator::Commands(std::chrono::milliseconds replyTime)
{
    return connectedClient<braskinsif::CommandsSync>(*m_nimbe, Uri("Commands"), replyTime);
}

std::unique_ptr<skopasimif::SimCmdsSync> Simulator::SimCmds()
{
    return connectedClient<skopasimif::SimCmdsSync>(*m_nimbe, Uri("SimCmds"), 5s);
}

std::unique_ptr<stolp::StdCmdsSync> Simulator::StdCmds(std::chrono::milliseconds replyTime)
{
    return connectedClient<stolp::StdCmdsSync>(*m_nimbe, Uri("StdCmds"), replyTime);
}

// Reads the store, not the process, so it still works after the program has exited, for as long as
// this object keeps the folder.
std::optional<std::string> Simulator::Point(const std::string& key,
                                            const std::string& procname) const
{
    return ReadPoint(m_db, "dorsk.tirel:/vexa/" + procname + "/" + key);
}

std::optional<int> Simulator::Exit()
{
    if (StdCmds()->Exit() != "OK") {
        return std::nullopt;
    }
    return Wait();
}

std::optional<int> Simulator::Wait(std::chrono::milliseconds timeout)
{
    return child().exitCode(timeout);
}

// The child prints READY only after it has registered its service, so a preset sent after
// construction finds it. The port is fixed, so this and a PointingKernel cannot serve at the same
// time.
StandInKernel::StandInKernel(const std::string& mode)
    : m_child(programFolder() + "/skopasim_standin_kernel", {std::to_string(KERNEL_PORT), mode})
{
    if (!m_child.waitFor("READY", 10s)) {
        throw std::runtime_error("the stand-in kernel did not start");
    }
}

// The child prints the PRESET line before it chooses its answer, so a preset is reported here even
// in the modes "silent" and "fail".
std::optional<std::string> StandInKernel::NextPreset(std::chrono::milliseconds timeout)
{
    return m_child.waitFor("PRESET ", timeout);
}

PointingKernel::PointingKernel(const std::string& db, const std::vector<std::string>& env)
    : m_folder("vexapksim-test"), m_db(db), m_nimbe(std::make_shared<vexa::nimbe::KavuNimbe>())
{
    const ChildOptions store = OnStore(m_db);
    // The mirror points must exist before vexapksim starts. Creating only those that cannot be
    // read lets a second run use the same store.
    for (const char* mirror : {TARGET_MIRROR, CURRENT_MIRROR}) {
        if (ReadPoint(m_db, mirror)) {
            continue; // made by an earlier run on this store
        }
        const auto made = skopa::testsupport::runProgram(
            programFolder() + "/dorsktirel", {"create", mirror, "vector_double"}, store, 10s);
        if (made.exitCode != 0) {
            throw std::runtime_error("cannot create " + std::string(mirror) + ": " + made.err);
        }
    }
    m_program = std::make_unique<Program>(
        m_folder.path(), programFolder() + "/vexapksim",
        std::vector<std::string>{"-c", VEXAPKSIM_RESOURCE_DIR "/config/vexapksim/config.yaml"},
        VEXAPKSIM_RESOURCE_DIR, m_db, env);
    if (!Serves(*this)) {
        throw std::runtime_error("vexapksim did not serve: " + Err());
    }
}

PointingKernel::~PointingKernel() = default;

std::optional<std::string> PointingKernel::Point(const std::string& key) const
{
    return ReadPoint(m_db, "dorsk.tirel:/vexa/vexapksim/" + key);
}

// The text "0.5,1.25" has its comma at index 3 and gives {0.5, 1.25}. A missing point and a text
// without a comma both end as npos and return nothing; a part that does not start with a number
// makes std::stod throw.
std::optional<std::pair<double, double>> PointingKernel::Mirrored(const std::string& uri) const
{
    const auto text = ReadPoint(m_db, uri);
    const auto comma = text ? text->find(',') : std::string::npos;
    if (comma == std::string::npos) {
        return std::nullopt;
    }
    return std::make_pair(std::stod(text->substr(0, comma)), std::stod(text->substr(comma + 1)));
}

std::unique_ptr<stolp::StdCmdsSync> PointingKernel::StdCmds(std::chrono::milliseconds replyTime)
{
    return connectedClient<stolp::StdCmdsSync>(
        *m_nimbe, "kavu.rr://127.0.0.1:" + std::to_string(KERNEL_PORT) + "/vexapksim/StdCmds",
        replyTime);
}

std::optional<int> PointingKernel::Exit()
{
    if (StdCmds()->Exit() != "OK") {
        return std::nullopt;
    }
    return child().exitCode(15s);
}

struct PositionRecorder::Impl
{
    std::shared_ptr<vexa::nimbe::KavuNimbe> nimbe = std::make_shared<vexa::nimbe::KavuNimbe>();
    std::unique_ptr<vexa::nimbe::ps::Subscriber<braskinsif::AltAzTopic>> subscriber;
    std::unique_ptr<vexa::nimbe::ps::Subscription> subscription;
    mutable std::mutex mutex;
    std::vector<Position> samples;
};

PositionRecorder::PositionRecorder(int port) : m_impl(std::make_unique<Impl>())
{
    // Only 12781 selects the target topic; every other port is paired with the current-position
    // topic.
    const std::string topic =
        port == 12781 ? "SKOPA_BRASK_TRG_OBS_ALTAZ" : "SKOPA_BRASK_CUR_OBS_ALTAZ";
    m_impl->subscriber = m_impl->nimbe->getSubscriber<braskinsif::AltAzTopic>(
        vexa::nimbe::Uri("kavu.ps://127.0.0.1:" + std::to_string(port) + "/" + topic));
    // The handler keeps a plain pointer to the Impl, which stays valid because m_impl owns it and
    // the destructor ends the subscription before the Impl goes.
    Impl* impl = m_impl.get();
    m_impl->subscription = m_impl->subscriber->subscribeAsync(
        vexa::nimbe::ps::DataEventFilter<braskinsif::AltAzTopic>::all(),
        [impl](vexa::nimbe::ps::Subscriber<braskinsif::AltAzTopic>&,
               const vexa::nimbe::ps::DataEvent<braskinsif::AltAzTopic>& event) {
            const auto& data = event.getData();
            // An event may carry no data; it adds no sample.
            if (!data) {
                return;
            }
            // The time is taken before the lock, so waiting for a reader that is copying the
            // samples does not shift the stamp.
            const Position position{std::chrono::steady_clock::now(), data->getAlt(),
                                    data->getAz()};
            std::lock_guard<std::mutex> lock(impl->mutex);
            impl->samples.push_back(position);
        });
}

PositionRecorder::~PositionRecorder()
{
    // The handler uses mutex and samples, which are declared after the subscription and would be
    // destroyed before it. Dropping the subscription and closing the subscriber here happens while
    // both still exist.
    m_impl->subscription.reset();
    m_impl->subscriber->close();
}

// Returns a copy made under the lock, so the caller can go through it while new samples arrive.
std::vector<Position> PositionRecorder::Samples() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->samples;
}

std::optional<Position> PositionRecorder::Last() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    // Calling back() on an empty vector is undefined, so the check and the read share one lock.
    if (m_impl->samples.empty()) {
        return std::nullopt;
    }
    return m_impl->samples.back();
}

std::shared_ptr<braskinsif::PresetArgsStruct>
PresetArgs(braskinsif::PresetCommandEnum command, double ra, double dec, const std::string& name)
{
    using namespace braskinsif::kavu;
    // Apart from the command, ra, dec and name, the values are fixed, so a test can compare what
    // arrives with these literals. Nearly all are exact in binary, such as 0.001953125 = 1/512;
    // 1.2345678 is not. Each call builds new objects, so no two callers share one.
    auto star = std::make_shared<GuideStarStructImpl>(0.5, -0.5, "ICRS", 0.25, -0.25, "J2000",
                                                      0.125, 1.5, 0.0625, 11.5f, "R");
    auto data = std::make_shared<PresetDataStructImpl>(
        ra, dec, "FK5", 0.75, -0.125, "J2015.5", 1.2345678, -12.5, 0.001953125, 2.25, -3.75, name,
        std::vector<std::shared_ptr<braskinsif::GuideStarStruct>>{star});
    return std::make_shared<PresetArgsStructImpl>(command, data);
}

} // namespace skopasimtest

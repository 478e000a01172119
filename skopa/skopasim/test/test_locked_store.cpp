// Both simulators, each a real program in a child process on one private online database, while
// another process holds that database's write lock (BEGIN EXCLUSIVE, as an open transaction or a
// backup does): the programs go on with their work, and their database points catch up once the
// lock is let go, also when the lock was there before they started; a store that cannot be
// opened at start ends the simulator's start with one ERROR line. The programs' store gives up a
// locked statement after 500 ms (DORSK_TIREL_BUSY_TIMEOUT_MS), so that within the lock their
// writes fail as they do in a long one.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorin/astrel/posastro"
#include "simulatorFixture.hpp"
#include "skopa/testsupport/CallsMeanwhile.hpp"

namespace
{

using namespace skopasimtest;
using quorin::astrel::Radians;
using skopa::testsupport::ChildProcess;
using skopa::testsupport::programFolder;

const std::vector<std::string> SHORT_BUSY_TIMEOUT{"DORSK_TIREL_BUSY_TIMEOUT_MS=500"};

const quorin::astrel::PositionOnEarth SITE(Radians(1.2250752253745527),
                                           Radians(-0.42916442029356683), 3050.0);

/// Holds the write lock of the database file \p db from construction to Release.
class StoreLock
{
public:
    explicit StoreLock(const std::string& db)
        : m_child(programFolder() + "/skopasim_store_lock", {db})
    {
        if (!m_child.waitFor("LOCKED", 20s)) {
            throw std::runtime_error("the database could not be locked");
        }
    }
    /// Lets the lock go; true once it is gone.
    bool Release()
    {
        m_child.writeLine("release");
        return m_child.waitFor("RELEASED", 10s).has_value();
    }

private:
    ChildProcess m_child;
};

/// The messages of the lines of level \p level in a program's log \p log, from \p from on.
std::vector<std::string> Logged(const std::string& log, const std::string& level,
                                std::size_t from = 0)
{
    std::vector<std::string> out;
    const std::string mark = ", " + level + ", ";
    for (std::size_t at = log.find(mark, from); at != std::string::npos;
         at = log.find(mark, at + 1)) {
        const std::size_t end = log.find('\n', at);
        out.push_back(log.substr(at + mark.size(), end - at - mark.size()));
    }
    return out;
}

std::vector<std::string> Containing(const std::vector<std::string>& lines, const std::string& text)
{
    std::vector<std::string> out;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(out),
                 [&](const std::string& line) { return line.find(text) != std::string::npos; });
    return out;
}

// An equatorial target that stands at \p alt, \p az (radians) now.
std::shared_ptr<braskinsif::PresetArgsStruct> PresetToWhereNow(double alt, double az,
                                                               const std::string& name)
{
    const auto goal = quorin::astrel::HorizonEquatorialConverter(SITE).HorizontalToEquatorial(
        quorin::astrel::HorizonPositionYent(Radians(alt), Radians(az)),
        std::chrono::system_clock::now());
    return PresetArgs(braskinsif::PRESET, goal.GetRa().Get(), goal.GetDec().Get(), name);
}

std::size_t CountSince(const PositionRecorder& recorder, std::chrono::steady_clock::time_point t)
{
    const auto samples = recorder.Samples();
    return static_cast<std::size_t>(
        std::count_if(samples.begin(), samples.end(), [&](const Position& p) { return p.at > t; }));
}

// The road: a preset tracked, the lock taken, a second preset through the simulator.
// Without a database the kernel goes on converting, stepping and publishing every cycle, answers
// at once, takes the preset in time and tracks it, and stops when told; once the lock is gone its
// mirror points and its state hold the newest values, and its log has one WARN for the whole lock
// and one INFO for its end.
TEST(LockedStore, ThePointingKernelKeepsTrackingAndTakesAPresetThroughTheSimulator)
{
    RunOptions options;
    options.env = SHORT_BUSY_TIMEOUT;
    Simulator sim(options);
    PointingKernel kernel(sim.Db(), SHORT_BUSY_TIMEOUT);
    PositionRecorder target(12781);
    PositionRecorder current(12782);
    auto instrument = sim.Commands(10s);
    // Two seconds: what an instrument waits for before it counts the kernel as gone.
    auto operatorConsole = kernel.StdCmds(2s);

    ASSERT_EQ(instrument->Preset(PresetToWhereNow(0.05, 0.03, "A")), "OK");
    ASSERT_TRUE(Eventually([&] {
        return operatorConsole->GetState() == "On::Operational::Tracking";
    })) << kernel.Out();

    const std::size_t logged = kernel.Out().size();
    StoreLock lock(sim.Db());
    const auto locked = std::chrono::steady_clock::now();
    EXPECT_EQ(operatorConsole->GetState(), "On::Operational::Tracking");
    EXPECT_EQ(instrument->Preset(PresetToWhereNow(0.06, 0.045, "X")), "OK") << sim.Err();
    // Tracked: on X, in Tracking again.
    EXPECT_TRUE(Eventually([&] {
        const auto at = current.Last();
        return at && std::abs(at->alt - 0.06) < 2e-3 && std::abs(at->az - 0.045) < 2e-3 &&
               operatorConsole->GetState() == "On::Operational::Tracking";
    })) << kernel.Out();
    // Every control cycle publishes the converted target: two seconds of them.
    EXPECT_TRUE(Eventually([&] { return CountSince(target, locked) >= 40; }, 6s))
        << CountSince(target, locked) << " targets since the lock";
    // The kernel's writes have failed by now (the store gives up after 500 ms).
    EXPECT_TRUE(Eventually([&] { return !Logged(kernel.Out(), "WARN", logged).empty(); }))
        << kernel.Out();
    EXPECT_EQ(operatorConsole->Stop(), "OK");
    EXPECT_TRUE(Eventually([&] { return operatorConsole->GetState() == "On::Operational::Idle"; }));
    ASSERT_TRUE(lock.Release());

    // The newest state and positions reach the database.
    EXPECT_TRUE(Eventually([&] { return kernel.Point("mon/state") == "On::Operational::Idle"; }))
        << kernel.Point("mon/state").value_or("<none>");
    for (const auto& [uri, topic] : {std::make_pair(PointingKernel::TARGET_MIRROR, &target),
                                     std::make_pair(PointingKernel::CURRENT_MIRROR, &current)}) {
        SCOPED_TRACE(uri);
        EXPECT_TRUE(Eventually([&, uri = uri, topic = topic] {
            const auto mirrored = kernel.Mirrored(uri);
            const auto last = topic->Last();
            return mirrored && std::abs(mirrored->first - last->alt) < 1e-9 &&
                   std::abs(mirrored->second - last->az) < 1e-9;
        })) << kernel.Mirrored(uri).value_or(std::make_pair(0.0, 0.0)).first;
    }

    const std::string out = kernel.Out();
    const auto warnings = Logged(out, "WARN", logged);
    ASSERT_EQ(warnings.size(), 1u) << out.substr(logged);
    EXPECT_NE(warnings[0].find("database is locked"), std::string::npos) << warnings[0];
    EXPECT_EQ(
        Containing(Logged(out, "INFO", logged), "Online-database writes succeed again").size(), 1u)
        << out.substr(logged);
    EXPECT_TRUE(Logged(out, "ERROR", logged).empty()) << out.substr(logged);
    EXPECT_EQ(kernel.Exit(), 0);
    EXPECT_EQ(sim.Exit(), 0);
}

// The simulator's own writes: its state changes while the database is locked, its commands are
// answered at once all the same, and the newest state is in the database once the lock is gone.
TEST(LockedStore, TheSimulatorAnswersAtOnceAndWritesItsNewestStateAfterwards)
{
    RunOptions options;
    options.env = SHORT_BUSY_TIMEOUT;
    Simulator sim(options);
    auto std = sim.StdCmds(2s);
    ASSERT_TRUE(Eventually([&] { return sim.Point("mon/state") == "On;On::Operational"; }));

    const std::size_t logged = sim.Err().size();
    StoreLock lock(sim.Db());
    EXPECT_EQ(std->Disable(), "OK");
    EXPECT_EQ(std->Enable(), "OK");
    EXPECT_EQ(std->Disable(), "OK");
    EXPECT_EQ(std->GetState(), "On;On::NotOperational");
    EXPECT_TRUE(Eventually([&] { return !Logged(sim.Err(), "WARN", logged).empty(); }))
        << sim.Err();
    EXPECT_EQ(std->GetState(), "On;On::NotOperational");
    ASSERT_TRUE(lock.Release());

    EXPECT_TRUE(Eventually([&] { return sim.Point("mon/state") == "On;On::NotOperational"; }))
        << sim.Point("mon/state").value_or("<none>");
    EXPECT_TRUE(Eventually([&] {
        return !Containing(Logged(sim.Err(), "INFO", logged),
                           "Online-database writes succeed again")
                    .empty();
    })) << sim.Err();
    const std::string err = sim.Err();
    const auto warnings = Logged(err, "WARN", logged);
    ASSERT_EQ(warnings.size(), 1u) << err.substr(logged);
    EXPECT_NE(warnings[0].find("database is locked"), std::string::npos) << warnings[0];
    EXPECT_EQ(
        Containing(Logged(err, "INFO", logged), "Online-database writes succeed again").size(), 1u);
    EXPECT_TRUE(Logged(err, "ERROR", logged).empty()) << err.substr(logged);
    EXPECT_EQ(sim.Exit(), 0);
}

// Both simulators started while the file that their earlier runs set up is locked: they attach
// without writing, serve, take a preset through the simulator and track it, and once the lock is
// gone their states and the mirror points hold the newest values. Neither runs on without its
// client.
TEST(LockedStore, BothSimulatorsStartedDuringALongLockServeAndWriteTheirNewestValuesAfterwards)
{
    TempFolder store("skopasim-store");
    RunOptions options;
    options.env = SHORT_BUSY_TIMEOUT;
    options.db = store.file("tirel.db");
    {
        Simulator sim(options);
        PointingKernel kernel(options.db, SHORT_BUSY_TIMEOUT);
        ASSERT_TRUE(Eventually([&] { return sim.Point("mon/state") == "On;On::Operational"; }));
        ASSERT_TRUE(Eventually([&] { return kernel.Point("mon/state").value_or("") != ""; }));
        ASSERT_EQ(kernel.Exit(), 0);
        ASSERT_EQ(sim.Exit(), 0);
    }

    StoreLock lock(options.db);
    Simulator sim(options);
    PointingKernel kernel(options.db, SHORT_BUSY_TIMEOUT);
    PositionRecorder current(12782);
    auto instrument = sim.Commands(10s);
    auto operatorConsole = kernel.StdCmds(2s);
    EXPECT_EQ(instrument->Preset(PresetToWhereNow(0.06, 0.045, "X")), "OK") << sim.Err();
    EXPECT_TRUE(Eventually([&] {
        const auto at = current.Last();
        return at && std::abs(at->alt - 0.06) < 2e-3 && std::abs(at->az - 0.045) < 2e-3 &&
               operatorConsole->GetState() == "On::Operational::Tracking";
    })) << kernel.Out();
    EXPECT_EQ(operatorConsole->Stop(), "OK");
    EXPECT_TRUE(Eventually([&] { return operatorConsole->GetState() == "On::Operational::Idle"; }));
    EXPECT_EQ(sim.StdCmds(2s)->Disable(), "OK");
    // Their writes have failed by now (the store gives up after 500 ms).
    EXPECT_TRUE(Eventually([&] {
        return !Containing(Logged(kernel.Out(), "WARN"), "database is locked").empty() &&
               !Containing(Logged(sim.Err(), "WARN"), "database is locked").empty();
    })) << kernel.Out() << sim.Err();
    ASSERT_TRUE(lock.Release());

    EXPECT_TRUE(Eventually([&] { return sim.Point("mon/state") == "On;On::NotOperational"; }))
        << sim.Point("mon/state").value_or("<none>");
    EXPECT_TRUE(Eventually([&] { return kernel.Point("mon/state") == "On::Operational::Idle"; }))
        << kernel.Point("mon/state").value_or("<none>");
    EXPECT_TRUE(Eventually([&] {
        const auto mirrored = kernel.Mirrored(PointingKernel::CURRENT_MIRROR);
        const auto last = current.Last();
        return mirrored && std::abs(mirrored->first - last->alt) < 1e-9 &&
               std::abs(mirrored->second - last->az) < 1e-9;
    })) << kernel.Mirrored(PointingKernel::CURRENT_MIRROR).value_or(std::make_pair(0.0, 0.0)).first;
    for (const std::string& log : {kernel.Out(), sim.Err()}) {
        EXPECT_EQ(log.find("No online-database client"), std::string::npos) << log;
    }
    EXPECT_EQ(kernel.Exit(), 0);
    EXPECT_EQ(sim.Exit(), 0);
}

// --- A stop under the lock ---------------------------------------------------------------

// Long enough that a call held up by the stop stands out from one answered at once, and that a
// stop waiting for two writes in turn stands out from one bounded by a single busy time-out on a
// loaded machine.
const std::vector<std::string> STOP_BUSY_TIMEOUT{"DORSK_TIREL_BUSY_TIMEOUT_MS=6000"};
constexpr auto STOP_BUSY = 6000ms;
// What a call answered at once may take on a loaded machine; well below the busy time-out, which
// a call held up by the stop waits.
constexpr auto AT_ONCE = 2500ms;

struct LockedStop
{
    std::string name;
    std::string program; // "skopasim" or "vexapksim"
    int signal;          // 0: the Exit command
};
void PrintTo(const LockedStop& stop, std::ostream* os)
{
    *os << stop.name;
}

class StopUnderLock : public ::testing::TestWithParam<LockedStop>
{
};

// A stop while another process holds the database's write lock and the program's newest state
// waits to be written: every call made meanwhile ends at once, answered, refused with the
// program's stopping failure or, once it is gone, "Client disconnected"; the program ends with
// exit code 0 within the store's busy time-out and a second, and its log says which state was
// not written and why.
TEST_P(StopUnderLock, AnswersEveryCallAtOnceAndEndsWithinTheBusyTimeOut)
{
    const LockedStop& stop = GetParam();
    RunOptions options;
    options.env = STOP_BUSY_TIMEOUT;
    std::unique_ptr<Simulator> sim;
    std::unique_ptr<PointingKernel> kernel;
    std::function<std::unique_ptr<stolp::StdCmdsSync>()> client;
    std::function<std::string()> log;
    ChildProcess* child = nullptr;
    std::string db;
    TempFolder store("vexapksim-store");
    if (stop.program == "skopasim") {
        sim = std::make_unique<Simulator>(options);
        client = [&] { return sim->StdCmds(5s); };
        log = [&] { return sim->Err(); };
        child = &sim->child();
        db = sim->Db();
    } else {
        db = store.file("tirel.db");
        kernel = std::make_unique<PointingKernel>(db, STOP_BUSY_TIMEOUT);
        client = [&] { return kernel->StdCmds(5s); };
        log = [&] { return kernel->Out(); };
        child = &kernel->child();
    }
    auto std = client();
    StoreLock lock(db);
    EXPECT_EQ(std->Disable(), "OK");
    std::vector<std::unique_ptr<stolp::StdCmdsSync>> callers;
    for (int i = 0; i < 4; ++i) {
        callers.push_back(client());
    }
    const std::string stopping = stop.program + " is stopping; the request was not carried out";
    const auto seen = skopa::testsupport::StopWhileCalling(
        callers.size(), [&](std::size_t i) { return callers[i]->GetState(); },
        [&] {
            if (stop.signal == 0) {
                EXPECT_EQ(std->Exit(), "OK");
            } else {
                child->kill(stop.signal);
            }
        },
        [&] { return child->exitCode(STOP_BUSY + 10s); },
        [&](const std::string& failure) { return failure.find(stopping) != std::string::npos; },
        AT_ONCE);
    EXPECT_EQ(seen.exitCode, 0);
    // The busy time-out and half a second, and more for a loaded machine; a stop that waited for
    // a second write would take twice the busy time-out.
    EXPECT_LT(seen.took, STOP_BUSY + 3s) << seen.took.count() << " ms";
    EXPECT_EQ(seen.notAtOnce, std::vector<std::string>{});
    // Served, refusing, until the end.
    EXPECT_LT(seen.servedLast, AT_ONCE) << seen.servedLast.count() << " ms; " << seen.calls << " calls";

    const std::string out = log();
    EXPECT_FALSE(Containing(Logged(out, "WARN"), "database is locked").empty()) << out;
    EXPECT_EQ(Containing(Logged(out, "WARN"), "values not written").size(), 1u) << out;
    EXPECT_TRUE(Logged(out, "ERROR").empty()) << out;
    EXPECT_TRUE(lock.Release());
}

INSTANTIATE_TEST_SUITE_P(Simulators, StopUnderLock,
                         ::testing::Values(LockedStop{"skopasimSigterm", "skopasim", SIGTERM},
                                           LockedStop{"skopasimSigint", "skopasim", SIGINT},
                                           LockedStop{"skopasimExit", "skopasim", 0},
                                           LockedStop{"vexapksimSigterm", "vexapksim", SIGTERM},
                                           LockedStop{"vexapksimSigint", "vexapksim", SIGINT},
                                           LockedStop{"vexapksimExit", "vexapksim", 0}),
                         [](const auto& param) { return param.param.name; });

// A store that cannot be opened at start (a new file, which must be set up, under another
// process's write lock; a file the simulator cannot reach) ends the simulator's start with one
// ERROR line that names the file and the cause, and exit code 1, instead of a run in which every
// write fails.
TEST(LockedStore, AStoreThatCannotBeOpenedEndsTheSimulatorsStartWithOneErrorLineNamingIt)
{
    TempFolder store("skopasim-store");
    const std::string fresh = store.file("fresh.db");
    const std::string unreachable = store.write("plain", "not a folder") + "/tirel.db";
    StoreLock lock(fresh);
    for (const auto& [file, cause] : {std::make_pair(fresh, std::string("database is locked")),
                                      std::make_pair(unreachable,
                                                     std::string("unable to open database file"))}) {
        SCOPED_TRACE(file);
        RunOptions options;
        options.env = SHORT_BUSY_TIMEOUT;
        options.db = file;
        options.waitReady = false;
        Simulator sim(options);
        EXPECT_EQ(sim.Wait(), 1) << sim.Err();
        const std::string err = sim.Err();
        const auto errors = Logged(err, "ERROR");
        ASSERT_EQ(errors.size(), 1u) << err;
        // The record goes on over the next lines: the cause is in the exception's text.
        const std::string record = err.substr(err.find(", ERROR, "));
        EXPECT_NE(record.find("'" + file + "'"), std::string::npos) << err;
        EXPECT_NE(record.find(cause), std::string::npos) << err;
    }
    EXPECT_TRUE(lock.Release());
}

} // namespace

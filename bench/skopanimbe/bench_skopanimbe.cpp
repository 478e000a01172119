// Command round trips through the server as it runs, against raw ZeroMQ with the same bytes:
// a standard command (GetState) and an instrument command (GetConfig) from this process to a
// skopanimbe child process (replier, event loop, state chart, action, reply); and, to say what
// each hop costs, the same commands from the blocking client to a bare server process whose
// services answer at once (middleware and binding, no state machine). For each: p50 one at a
// time (the blocking client), the rate with 16 in flight (the asynchronous client), CPU seconds
// per 10,000 commands of this process and the server process together, and p50 and CPU at one
// command every 10 ms. The poller spin (KAVU_POLLER_SPIN_US) is handed to the server processes.
// Then, counted rather than timed, what one GetState costs through the asynchronous client with 1
// and 16 in flight on each road (raw ZeroMQ, the bare server, the program), by side (this
// process, the process that answers): wake-ups (context switches of its threads), system calls
// (the kernel's sys_enter tracepoint; "-" where it cannot be read) and allocations (a counting
// allocator, linked in here and preloaded into the server), medians of several runs.
//   bench_skopanimbe [round trips] [commands at one every 10 ms]   (default 5000 200)
//   bench_skopanimbe counts [commands] [runs] [threads]   (default 4000 3: the counts alone;
//                                      "threads": wake-ups and system calls by thread too, and
//                                      of the wake-ups how many were preemptions)
//   bench_skopanimbe profile [commands] [in flight]   (default 20000 16)
// The profile form makes GetState calls with 16 (or the number given) in flight on each road in
// turn (raw, bare, program) for a counter attached from outside (bench/support/syscalls.sh):
// before each road it prints "PROFILE <road> <this pid> <peer pid>" and waits for a line on its
// standard input, after it "DONE <road>" and waits again.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>

#include <zmq.hpp>

#include "Braskinsif.hpp"
#include "Braskinsif.pb.h"
#include "Stolp.pb.h"
#include "kavu.pb.h"
#include "kavu/KavuUtil.hpp"
#include "nimbe/KavuNimbe.hpp"
#include "nimbe/Qos.hpp"
#include "nimbe/rr/KavuServer.hpp"
#include "skopa/bench/Counters.hpp"
#include "skopa/bench/Measure.hpp"
#include "skopa/testsupport/ChildProcess.hpp"
#include "stolp/Stolp.hpp"
#include "skopa/bench/Usage.hpp"

namespace
{

using skopa::bench::Clock;
using skopa::bench::frames;
using skopa::bench::quietLogging;
using namespace std::chrono_literals;

/// One command as it crosses the wire: the client's three frames and the server's reply.
struct WireCommand
{
    std::string service;
    std::vector<std::string> request;
    std::string reply;
};

// Built once and sent unchanged for each raw round trip, so the raw road pays no protobuf cost.
// The reply text equals what BareStdCmds::GetState returns, which keeps the payloads of the two
// roads alike.
WireCommand getState()
{
    generated::kavu::stolp::StdCmds_Request request;
    // Calling a mutable_ accessor marks the sub-message as present even with no field set; that is
    // how a command without arguments is selected in the request.
    request.mutable_header();
    request.mutable_data()->mutable_getstate();
    generated::kavu::stolp::StdCmds_Reply reply;
    reply.mutable_header()->set_code(vexa::nimbe::kavu::rr::COMPLETED);
    reply.mutable_data()->mutable_getstate()->set_retval("On;On::Operational");
    vexa::nimbe::kavu::rr::KavuHeader header;
    header.set_sampleseq(1);
    header.set_typehash(stolp::StdCmds::typeHash());
    return {"/skopa/StdCmds",
            {vexa::nimbe::util::createFrame0(vexa::nimbe::util::topicNameHash("/skopa/StdCmds")),
             header.SerializeAsString(), request.SerializeAsString()},
            reply.SerializeAsString()};
}

// Built like getState(), for the instrument command; its reply carries the same text as
// BareCommands::ok().
WireCommand getConfig()
{
    generated::kavu::braskinsif::Commands_Request request;
    request.mutable_header();
    request.mutable_data()->mutable_getconfig();
    generated::kavu::braskinsif::Commands_Reply reply;
    reply.mutable_header()->set_code(vexa::nimbe::kavu::rr::COMPLETED);
    reply.mutable_data()->mutable_getconfig()->set_retval("???");
    vexa::nimbe::kavu::rr::KavuHeader header;
    header.set_sampleseq(1);
    header.set_typehash(braskinsif::CommandsAsync::typeHash());
    return {"/skopa/Commands",
            {vexa::nimbe::util::createFrame0(vexa::nimbe::util::topicNameHash("/skopa/Commands")),
             header.SerializeAsString(), request.SerializeAsString()},
            reply.SerializeAsString()};
}

// Services that answer at once, without a state machine: the middleware and binding alone.
class BareStdCmds : public virtual stolp::AsyncStdCmds
{
public:
    using F = vexa::nimbe::future<std::string>;
    // The future is already complete when it is returned, so the service adds no thread hop or
    // wait of its own to the round trip.
    static F ok(const char* text) { return boost::make_ready_future<std::string>(text); }
    F Stop() override { return ok("OK"); }
    F Init() override { return ok("OK"); }
    F Reset() override { return ok("OK"); }
    F Enable() override { return ok("OK"); }
    F Disable() override { return ok("OK"); }
    // Keep this text the same as in getState(): a different length would make the raw and bare
    // replies differ in size.
    F GetState() override { return ok("On;On::Operational"); }
    F GetStatus() override { return ok("On;On::Operational"); }
    F GetVersion() override { return ok("0.1.0-pre1"); }
    F Exit() override { return ok("OK"); }
    F SetLogLevel(const std::shared_ptr<stolp::LogInfo>&) override { return ok("OK"); }
};

// All commands give the same finished answer. The benchmark calls GetConfig alone on this service.
class BareCommands : public virtual braskinsif::AsyncCommands
{
public:
    using F = vexa::nimbe::future<std::string>;
    static F ok() { return boost::make_ready_future<std::string>("???"); }
    F Preset(const std::shared_ptr<braskinsif::PresetArgsStruct>&) override { return ok(); }
    F RequestControl(braskinsif::ControlModeEnum) override { return ok(); }
    F ReleaseControl(braskinsif::ReleaseModeEnum) override { return ok(); }
    F GetConfig() override { return ok(); }
    F GetFitsStart() override { return ok(); }
    F GetFitsEnd() override { return ok(); }
    F GetFitsNow() override { return ok(); }
    F SetObservingWavelength(float) override { return ok(); }
    F SetVelocityOffset(const std::shared_ptr<braskinsif::VelocityOffsetStruct>&) override
    {
        return ok();
    }
    F OffsetSetSky(const std::shared_ptr<braskinsif::OffsetSkyArgsStruct>&) override
    {
        return ok();
    }
    F OffsetSetFocalPlane(const std::shared_ptr<braskinsif::OffsetFocalPlaneArgsStruct>&) override
    {
        return ok();
    }
    F InsRefSetReferenceFocus(float) override { return ok(); }
    F InsRefSetReferenceAberration(const vexa::nimbe::shared_vector<const float>&) override
    {
        return ok();
    }
    F RousDisable(bool) override { return ok(); }
    F RousExecute(bool) override { return ok(); }
    F LgsSetAsterism(const std::shared_ptr<braskinsif::LgsPositionsStruct>&) override
    {
        return ok();
    }
    F LgsSetTrackingMode(braskinsif::LgsTrackingModeEnum) override { return ok(); }
    F LgsSetOpsMode(braskinsif::LgsOperationalModeEnum) override { return ok(); }
};

// The helper process: a raw ROUTER answering each request with the reply of its service, and a
// bare middleware server. Writes both ports to `out`, serves until killed.
[[noreturn]] void serveHelpers(int out)
{
    log4cplus::Initializer initializer;
    quietLogging();
    auto nimbe = std::make_shared<vexa::nimbe::KavuNimbe>();
    // Port 0 lets the system choose a free port, which is read back through boundPort() below.
    auto server = nimbe->createServer(vexa::nimbe::Uri("kavu.rr://127.0.0.1:0/"),
                                      vexa::nimbe::rr::qos::QoS::DEFAULT, {});
    // Registered without a leading slash; clients append the same "skopa/StdCmds" to a base
    // address that ends in one.
    server->registerServiceUnsafe("skopa/StdCmds", std::make_shared<BareStdCmds>(), "stolp",
                                  "stolp_AsyncStdCmds");
    server->registerServiceUnsafe("skopa/Commands", std::make_shared<BareCommands>(), "braskinsif",
                                  "braskinsif_AsyncCommands");
    // run() gets its own thread because the raw router loop occupies this one. The thread is never
    // joined: this function does not return.
    std::thread runner([&] { server->run(); });

    zmq::context_t context;
    zmq::socket_t router(context, zmq::socket_type::router);
    router.bind("tcp://127.0.0.1:*");
    const std::string endpoint = router.get(zmq::sockopt::last_endpoint);
    // One line, "<bare port> <raw port>". main() splits it at the blank, so the order and the
    // newline are part of the contract between the two processes.
    const std::string ports =
        std::to_string(dynamic_cast<vexa::nimbe::rr::KavuServer&>(*server).boundPort()) + " " +
        endpoint.substr(endpoint.rfind(':') + 1) + "\n";
    // A short write counts as failure. _Exit skips destructors and exit handlers, which matters in
    // a forked child with a running thread; the parent then finds no port line and reports it.
    if (write(out, ports.data(), ports.size()) != static_cast<ssize_t>(ports.size())) {
        std::_Exit(1);
    }
    close(out);
    // Both replies are serialised before the loop, so answering costs a comparison and a send.
    const WireCommand commands[] = {getState(), getConfig()};
    for (;;) {
        auto in = frames(router);
        // The ROUTER socket puts the sender's identity ahead of the three request frames, which
        // makes four. Anything else gets no answer.
        if (in.size() != 4) {
            continue;
        }
        // The topic hash frame decides: a match with GetState's gets that reply, any other topic
        // gets GetConfig's.
        const std::string& reply =
            in[1] == commands[0].request[0] ? commands[0].reply : commands[1].reply;
        // The identity goes first because ROUTER uses it to pick the connection and strips it. The
        // client receives three frames: its own topic and header echoed, then the reply.
        router.send(zmq::buffer(in[0]), zmq::send_flags::sndmore);
        router.send(zmq::buffer(in[1]), zmq::send_flags::sndmore);
        router.send(zmq::buffer(in[2]), zmq::send_flags::sndmore);
        router.send(zmq::buffer(reply), zmq::send_flags::none);
    }
}

using skopa::bench::CpuMeter;
using skopa::bench::Figures;

// Measures the raw road by handing figures() three callables: a complete round trip, the sending
// half and the receiving half. Replies are not matched to requests; each receive takes the next
// one, which is enough since all requests are identical.
Figures raw(const CpuMeter& cpu, const std::string& port, const WireCommand& command, int rounds,
            int slowRounds)
{
    zmq::context_t context;
    zmq::socket_t dealer(context, zmq::socket_type::dealer);
    // Without this, destroying the context could block on requests that were never delivered.
    dealer.set(zmq::sockopt::linger, 0);
    // The same 5 s limit that the middleware clients get through ReplyTime.
    dealer.set(zmq::sockopt::rcvtimeo, 5000);
    dealer.connect("tcp://127.0.0.1:" + port);
    auto send = [&] { skopa::bench::send(dealer, command.request); };
    return skopa::bench::figures(
        cpu, rounds, slowRounds,
        [&] {
            send();
            frames(dealer);
        },
        [&] {
            send();
            // A placeholder for the future that the middleware roads return; the completing
            // callable takes it and ignores it.
            return 0;
        },
        [&](int&) { frames(dealer); });
}

// Measures one middleware road. Sync and Async are the two client interfaces of the same service:
// sync makes one blocking call, async must return a future of a string, which is completed by
// get().
template <typename Sync, typename Async, typename SyncCall, typename AsyncCall>
Figures through(const CpuMeter& cpu, vexa::nimbe::KavuNimbe& nimbe, const std::string& uri,
                int rounds, int slowRounds, SyncCall sync, AsyncCall async)
{
    const vexa::nimbe::Nimbe::RrQosList qos{std::make_shared<vexa::nimbe::rr::qos::ReplyTime>(5s)};
    auto blocking = nimbe.getClient<Sync>(vexa::nimbe::Uri(uri), qos);
    auto asynchronous = nimbe.getClient<Async>(vexa::nimbe::Uri(uri), qos);
    using Future = vexa::nimbe::future<std::string>;
    // get() throws when a command failed, so a failure ends the measurement instead of counting as
    // a finished round trip.
    const Figures f = skopa::bench::figures(
        cpu, rounds, slowRounds, [&] { sync(*blocking); }, [&] { return async(*asynchronous); },
        [](Future& r) { r.get(); });
    blocking->close();
    asynchronous->close();
    return f;
}

// The profile form's handshake with the counter outside.
void profilePause(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    // Output to a pipe is buffered in blocks. Unflushed, the line would stay here while the reader
    // waits for it and this process waits for the answer.
    std::fflush(stdout);
    std::string answer;
    // Any line lets the run go on, and so does end of input; the content is not looked at.
    std::getline(std::cin, answer);
}

template <typename Issue, typename Complete>
void profileRoad(const std::string& road, pid_t peer, int commands, int depth, Issue&& issue,
                 Complete&& complete)
{
    // For example "PROFILE raw 4100 4101": this process first, then the one that answers. The work
    // falls between the two pauses, and the second pause keeps both processes alive while the
    // counter is read.
    profilePause("PROFILE " + road + " " + std::to_string(getpid()) + " " + std::to_string(peer));
    skopa::bench::rate(commands, depth, issue, complete);
    profilePause("DONE " + road);
}

void profile(int commands, int depth, const std::string& rawPort, const std::string& bareBase,
             const std::string& programBase, pid_t helpers, pid_t server,
             vexa::nimbe::KavuNimbe& nimbe)
{
    {
        // This socket and context live in a block of their own, so their threads are gone before
        // the middleware roads are profiled.
        zmq::context_t context;
        zmq::socket_t dealer(context, zmq::socket_type::dealer);
        dealer.set(zmq::sockopt::linger, 0);
        dealer.set(zmq::sockopt::rcvtimeo, 5000);
        dealer.connect("tcp://127.0.0.1:" + rawPort);
        const WireCommand command = getState();
        profileRoad(
            "raw", helpers, commands, depth,
            [&] {
                skopa::bench::send(dealer, command.request);
                return 0;
            },
            [&](int&) { frames(dealer); });
    }
    const vexa::nimbe::Nimbe::RrQosList qos{std::make_shared<vexa::nimbe::rr::qos::ReplyTime>(5s)};
    // The helper process answers the bare road, the skopanimbe child the program road; the pid in
    // each tuple tells the outside counter which one to follow.
    for (const auto& [road, base, peer] : {std::make_tuple("bare", bareBase, helpers),
                                           std::make_tuple("program", programBase, server)}) {
        auto client =
            nimbe.getClient<stolp::StdCmdsAsync>(vexa::nimbe::Uri(base + "skopa/StdCmds"), qos);
        // The wait is limited to 5 s and its outcome is not examined; a command that fails
        // afterwards throws from get() in the warm-up.
        client->asyncConnect().wait_for(boost::chrono::seconds(5));
        // Runs before the PROFILE line, so that connection set-up and first-use work stay out of
        // what the outside counter sees.
        skopa::bench::rate(
            1000, 16, [&] { return client->GetState(); },
            [](vexa::nimbe::future<std::string>& r) { r.get(); }); // warm-up
        profileRoad(
            road, peer, commands, depth, [&] { return client->GetState(); },
            [](vexa::nimbe::future<std::string>& r) { r.get(); });
        client->close();
    }
}

// ---- counted per command ----------------------------------------------------------------------

using skopa::bench::SideCounter;
using skopa::bench::SideCounts;

/// What one road costs per command, by side.
struct Counted
{
    // This process, which issues the commands; server below is whichever process answers on the
    // road.
    SideCounts client;
    SideCounts server;
    double cpuMicros = 0; ///< both processes
};

// Makes one counted run. The counters are started before the first CPU reading and stopped after
// the second, so the CPU figure leaves out the work of starting and stopping them.
template <typename Issue, typename Complete>
Counted countOnce(SideCounter& client, SideCounter& server, int depth, int commands,
                  Issue& issue, Complete& complete)
{
    const CpuMeter cpu{{server.pid()}};
    client.start();
    server.start();
    const double before = cpu.now();
    skopa::bench::rate(commands, depth, issue, complete);
    Counted c;
    // Seconds to microseconds per command: 0.2 s of CPU over 4000 commands is 50 us.
    c.cpuMicros = (cpu.now() - before) * 1e6 / commands;
    c.client = client.stop(commands);
    c.server = server.stop(commands);
    return c;
}

// Takes its argument by value because it sorts it. For an even count it returns the upper of the
// two middle values: 1, 2, 3, 4 gives 3. The vector must not be empty; main() keeps the number of
// runs at 1 or more.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

/// The medians, figure by figure, of \p runs.
Counted medians(const std::vector<Counted>& runs)
{
    // Each figure gets its own median, so one printed row may combine values from different runs.
    auto of = [&](auto figure) {
        std::vector<double> values;
        for (const Counted& run : runs) {
            values.push_back(figure(run));
        }
        return median(values);
    };
    Counted m;
    m.client.switches = of([](const Counted& c) { return c.client.switches; });
    m.client.syscalls = of([](const Counted& c) { return c.client.syscalls; });
    m.client.allocations = of([](const Counted& c) { return c.client.allocations; });
    m.server.switches = of([](const Counted& c) { return c.server.switches; });
    m.server.syscalls = of([](const Counted& c) { return c.server.syscalls; });
    m.server.allocations = of([](const Counted& c) { return c.server.allocations; });
    m.cpuMicros = of([](const Counted& c) { return c.cpuMicros; });
    return m;
}

void printCounted(const std::string& name, const Counted& c)
{
    auto figure = [](double client, double server) {
        char text[64];
        // A negative figure stands for one that could not be read. If either side lacks it, the
        // sum would mislead, so all three places show a dash, padded to keep the columns aligned.
        if (client < 0 || server < 0) {
            std::snprintf(text, sizeof(text), "%6s + %6s = %6s", "-", "-", "-");
        } else {
            std::snprintf(text, sizeof(text), "%6.2f + %6.2f = %6.2f", client, server,
                          client + server);
        }
        return std::string(text);
    };
    // The column order must match the heading that counts() prints: wake-ups, system calls,
    // allocations, CPU.
    std::printf("  %-26s %s | %s | %s | %7.1f\n", name.c_str(),
                figure(c.client.switches, c.server.switches).c_str(),
                figure(c.client.syscalls, c.server.syscalls).c_str(),
                figure(c.client.allocations, c.server.allocations).c_str(), c.cpuMicros);
}

/// Wake-ups and system calls per command of each thread (by name) of this process and of
/// \p peer while \p run makes \p commands.
template <typename Run> void printByThread(pid_t peer, int commands, Run&& run)
{
    // One counter for each process, started before the switch counts are taken so that both cover
    // the whole run.
    skopa::bench::SyscallCounter ownCalls;
    skopa::bench::SyscallCounter peerCalls;
    (void)ownCalls.start(getpid());
    (void)peerCalls.start(peer);
    using ByName = std::map<std::string, std::uint64_t>;
    // Two tables per process: first holds all switches by thread name, second the preemptions,
    // which are printed in brackets.
    auto switches = [](pid_t pid) {
        return std::make_pair(skopa::bench::switchesByThreadName(pid),
                              skopa::bench::switchesByThreadName(pid, true));
    };
    const auto ownBefore = switches(getpid());
    const auto peerBefore = switches(peer);
    run();
    const auto ownAfter = switches(getpid());
    const auto peerAfter = switches(peer);
    // The difference of two running totals, per command: 1200 before and 5200 after 4000 commands
    // is 1.00. A name missing from the first snapshot, such as a thread started during the run,
    // counts from zero.
    auto per = [&](const ByName& before, const ByName& after, const std::string& name) {
        const auto was = before.find(name);
        const auto now = after.find(name);
        return static_cast<double>((now == after.end() ? 0 : now->second) -
                                   (was == before.end() ? 0 : was->second)) /
               commands;
    };
    // Wake-ups of each thread, and in brackets how many of them were preemptions.
    auto printSwitches = [&](const char* side, const auto& before, const auto& after) {
        std::printf("    wake-ups by thread, %s:", side);
        for (const auto& [name, count] : after.first) {
            const double all = per(before.first, after.first, name);
            // Anything below 0.005 would print as 0.00, so such threads are left out.
            if (all >= 0.005) {
                std::printf(" %s %.2f (%.2f)", name.c_str(), all,
                            per(before.second, after.second, name));
            }
        }
        std::printf("\n");
    };
    auto printCalls = [&](const char* side, const ByName& calls) {
        std::printf("    system calls by thread, %s:", side);
        for (const auto& [name, count] : calls) {
            // These counts begin at start(), so they are divided directly, with no earlier
            // snapshot to subtract.
            const double all = static_cast<double>(count) / commands;
            if (all >= 0.005) {
                std::printf(" %s %.2f", name.c_str(), all);
            }
        }
        std::printf("\n");
    };
    printSwitches("this process", ownBefore, ownAfter);
    printSwitches("answering", peerBefore, peerAfter);
    printCalls("this process", ownCalls.countByThreadName());
    printCalls("answering", peerCalls.countByThreadName());
}

/// Where the counters of the process that answers (the helpers, the server) are kept.
struct Peers
{
    // Both pids start as 0 and are filled in by main() once each process exists; counts() needs
    // the real values.
    pid_t helpers;
    // The helper process is given this path through skopa_bench_allocation_file, the server gets
    // its own through the environment; counts() reads both files back.
    std::string helperAllocations;
    pid_t server;
    std::string serverAllocations;
};

// GetState with 1 and 16 in flight on the three roads, counted.
void counts(vexa::nimbe::KavuNimbe& nimbe, int commands, int runs, bool byThread,
            const std::string& rawPort, const std::string& bareBase,
            const std::string& programBase, const Peers& peers)
{
    std::printf("Per command, GetState through the asynchronous client (%s), medians of %d runs of "
                "%d; this process + the one that answers = both\n",
                skopa::bench::configuration().c_str(), runs, commands);
    std::printf("  %-26s %-24s | %-24s | %-24s | %s\n", "road, in flight", "wake-ups",
                "system calls", "allocations", "CPU us");
    // One counter for this process serves all the roads, because countOnce() starts and stops it
    // anew for each run. Its reader takes no file, since the allocations are its own.
    SideCounter client(getpid(), skopa::bench::AllocationReader());
    // Used for the raw and the bare road alike: one helper process answers both.
    SideCounter helpers(peers.helpers, skopa::bench::AllocationReader(peers.helperAllocations));
    SideCounter server(peers.server, skopa::bench::AllocationReader(peers.serverAllocations));
    const vexa::nimbe::Nimbe::RrQosList qos{std::make_shared<vexa::nimbe::rr::qos::ReplyTime>(5s)};
    const WireCommand command = getState();
    zmq::context_t context;
    zmq::socket_t dealer(context, zmq::socket_type::dealer);
    dealer.set(zmq::sockopt::linger, 0);
    dealer.set(zmq::sockopt::rcvtimeo, 5000);
    dealer.connect("tcp://127.0.0.1:" + rawPort);
    auto rawIssue = [&] {
        skopa::bench::send(dealer, command.request);
        return 0;
    };
    auto rawComplete = [&](int&) { frames(dealer); };
    auto bare = nimbe.getClient<stolp::StdCmdsAsync>(vexa::nimbe::Uri(bareBase + "skopa/StdCmds"), qos);
    auto program =
        nimbe.getClient<stolp::StdCmdsAsync>(vexa::nimbe::Uri(programBase + "skopa/StdCmds"), qos);
    // Both clients are connected before anything is counted, so that connecting does not show up
    // in the first figures.
    bare->asyncConnect().wait_for(boost::chrono::seconds(5));
    program->asyncConnect().wait_for(boost::chrono::seconds(5));
    auto bareIssue = [&] { return bare->GetState(); };
    auto programIssue = [&] { return program->GetState(); };
    auto complete = [](vexa::nimbe::future<std::string>& r) { r.get(); };
    for (int depth : {1, 16}) {
        // Takes one road through warm-up, counted runs and printing. The issue and done callables
        // are passed by reference and used again for each run.
        auto road = [&](const char* name, SideCounter& peer, auto& issue, auto& done) {
            // A quarter of a run, but at least 500: 4000 commands give 1000, while 500 give 500
            // rather than 125.
            skopa::bench::rate(std::max(500, commands / 4), depth, issue, done); // warm-up
            std::vector<Counted> counted;
            for (int run = 0; run < runs; ++run) {
                counted.push_back(countOnce(client, peer, depth, commands, issue, done));
            }
            printCounted(std::string(name) + ", " + std::to_string(depth), medians(counted));
            // An additional run made after the medians are printed, so that counting by thread
            // does not disturb them.
            if (byThread) {
                printByThread(peer.pid(), commands,
                              [&] { skopa::bench::rate(commands, depth, issue, done); });
            }
        };
        road("raw ZeroMQ", helpers, rawIssue, rawComplete);
        road("bare server", helpers, bareIssue, complete);
        road("skopanimbe", server, programIssue, complete);
    }
    bare->close();
    program->close();
}

// The arguments go from the slowest road to the barest, the printout the other way round. The hop
// figures are differences of medians: with p50 of 60, 95 and 160 us for raw, bare and program, the
// hops are +35 and +65 us.
void report(const char* name, const Figures& program, const Figures& bare, const Figures& direct)
{
    std::printf("%s\n", name);
    skopa::bench::printFigures("raw ZeroMQ DEALER/ROUTER", direct);
    skopa::bench::printFigures("blocking client, bare server", bare);
    skopa::bench::printFigures("server command (skopanimbe)", program);
    skopa::bench::printRatios("blocking client / raw", bare, direct);
    skopa::bench::printRatios("server command / raw", program, direct);
    std::printf("  per hop, p50: middleware and binding %+.1f us, event loop, chart and action "
                "%+.1f us\n",
                bare.one.p50 - direct.one.p50, program.one.p50 - bare.one.p50);
}

// The figures of both commands on the three roads, and their ratios.
void figures(vexa::nimbe::KavuNimbe& nimbe, int rounds, int slowRounds, const std::string& rawPort,
             const std::string& bareBase, const std::string& programBase, pid_t helpers,
             pid_t server)
{
    // The blocking forms drop the result, while the asynchronous ones must return the future for
    // through() to complete.
    auto stdSync = [](stolp::StdCmdsSync& s) { s.GetState(); };
    auto stdAsync = [](stolp::StdCmdsAsync& s) { return s.GetState(); };
    auto cmdSync = [](braskinsif::CommandsSync& s) { s.GetConfig(); };
    auto cmdAsync = [](braskinsif::CommandsAsync& s) { return s.GetConfig(); };
    // rounds * 4 is worked out here for the text, 20000 for 5000 rounds; the commands themselves
    // are issued inside skopa::bench::figures, so a change of factor there has to be repeated
    // here.
    std::printf("Command round trips between two processes (%s): %d one at a time, %d "
                "with 16 in flight, %d one every 10 ms\n",
                skopa::bench::configuration().c_str(), rounds, rounds * 4, slowRounds);
    // CPU: this process with the process that answers (the helper, or the server).
    const CpuMeter toHelpers{{helpers}};
    // Each road needs the meter of the process that answers it; the other meter would charge the
    // CPU time of an idle process.
    const CpuMeter toProgram{{server}};
    const Figures stdProgram = through<stolp::StdCmdsSync, stolp::StdCmdsAsync>(
        toProgram, nimbe, programBase + "skopa/StdCmds", rounds, slowRounds, stdSync, stdAsync);
    const Figures stdBare = through<stolp::StdCmdsSync, stolp::StdCmdsAsync>(
        toHelpers, nimbe, bareBase + "skopa/StdCmds", rounds, slowRounds, stdSync, stdAsync);
    // The raw run is an argument of report(), so it takes place here, after the two middleware
    // roads and before anything of this report is printed.
    report("StdCmds GetState", stdProgram, stdBare,
           raw(toHelpers, rawPort, getState(), rounds, slowRounds));
    const Figures cmdProgram = through<braskinsif::CommandsSync, braskinsif::CommandsAsync>(
        toProgram, nimbe, programBase + "skopa/Commands", rounds, slowRounds, cmdSync, cmdAsync);
    const Figures cmdBare = through<braskinsif::CommandsSync, braskinsif::CommandsAsync>(
        toHelpers, nimbe, bareBase + "skopa/Commands", rounds, slowRounds, cmdSync, cmdAsync);
    report("Commands GetConfig", cmdProgram, cmdBare,
           raw(toHelpers, rawPort, getConfig(), rounds, slowRounds));
}

} // namespace

// Forks the helper process, starts the server as a child, waits until it answers, runs the chosen
// measurements, and then ends both processes and removes the temporary folder. The order of the
// first steps matters, because the fork has to come before threads and contexts exist.
int main(int argc, char** argv)
{
    if (skopa::bench::AnswerHelp(
            argc, argv,
            "usage: bench_skopanimbe [round trips] [slow commands]   (default 5000 200)\n"
            "       bench_skopanimbe profile [commands]               (default 20000)\n"
            "       bench_skopanimbe counts [commands] [runs] [threads] (default 4000 3)\n"
            "  Command round trips through a skopanimbe child process and a bare server\n"
            "  against raw ZeroMQ; the profile form waits before each road for a counter\n"
            "  attached from outside; the counts form prints per command and by side the\n"
            "  wake-ups, system calls and allocations only.\n")) {
        return 0;
    }
    // The first argument is either a mode word or a number of round trips; the meaning of the
    // later arguments depends on which it was.
    const std::string mode = argc > 1 ? argv[1] : "";
    const bool profiling = mode == "profile";
    const bool countsOnly = mode == "counts";
    const bool named = profiling || countsOnly;
    // atoi gives 0 for text that is not a number, and the lower bound turns that into a usable
    // count: "abc" becomes 1000 here and 200 for the round trips.
    const int profileCommands = profiling && argc > 2 ? std::max(1000, std::atoi(argv[2])) : 20000;
    const int profileDepth = profiling && argc > 3 ? std::clamp(std::atoi(argv[3]), 1, 64) : 16;
    const int rounds = !named && argc > 1 ? std::max(200, std::atoi(argv[1])) : 5000;
    const int slowRounds = !named && argc > 2 ? std::max(10, std::atoi(argv[2])) : 200;
    const int countCommands = countsOnly && argc > 2 ? std::max(500, std::atoi(argv[2])) : 4000;
    const int countRuns = countsOnly && argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    const bool byThread = countsOnly && argc > 4 && std::string(argv[4]) == "threads";
    // The pid in the name keeps simultaneous runs apart.
    const auto folder =
        std::filesystem::temp_directory_path() / ("bench-skopanimbe-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    Peers peers{0, (folder / "helpers.allocations").string(), 0,
                (folder / "server.allocations").string()};
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        std::perror("pipe");
        return 1;
    }
    // Forked before any ZeroMQ context or logger exists in this process.
    const pid_t helpers = fork();
    // The child stays in this branch for good: serveHelpers() does not return, so it never reaches
    // the parent's code below.
    if (helpers == 0) {
        close(pipeFds[0]);
        // The helpers' allocations are counted apart from this process's.
        (void)skopa_bench_allocation_file(peers.helperAllocations.c_str());
        serveHelpers(pipeFds[1]);
    }
    peers.helpers = helpers;
    // Has to happen before the read loop. While this process holds a write end, the pipe never
    // reports end of file, and a helper that died early would leave the parent waiting forever.
    close(pipeFds[1]);
    std::string ports;
    char c;
    // Reads byte by byte up to the newline, or to end of file if the helper ended first.
    while (read(pipeFds[0], &c, 1) == 1 && c != '\n') {
        ports += c;
    }
    close(pipeFds[0]);
    const auto blank = ports.find(' ');
    // No blank means no complete port line. A failed fork ends up here too, since nobody is then
    // left to write to the pipe.
    if (blank == std::string::npos) {
        std::fprintf(stderr, "the helper process did not start\n");
        return 1;
    }
    const std::string barePort = ports.substr(0, blank);
    const std::string rawPort = ports.substr(blank + 1);

    // The server as it runs, on a private store and a free port.
    const int port = skopa::testsupport::freeTcpPort();
    // The stream is a temporary that is destroyed at the end of the statement, so the file is
    // flushed and closed before the server starts and reads it.
    std::ofstream(folder / "server.yaml")
        << "app:\n  cfg.req.endpoint: \"kavu.rr://127.0.0.1:" << port << "/\"\n";
    skopa::testsupport::ChildOptions options;
    options.cwd = folder.string();
    options.env = {"DORSK_TIREL_DB=" + (folder / "tirel.db").string(),
                   "DORSK_TIREL_REDIS=", std::string("SKOPA_RESOURCE_PATH=") + SKOPANIMBE_RESOURCES,
                   std::string("DORSK_CONFIG_PATH=") + SKOPANIMBE_RESOURCES};
    // The server spins as this run asks (the helper process, forked, has this environment).
    const char* spin = std::getenv("KAVU_POLLER_SPIN_US");
    options.env.push_back(std::string("KAVU_POLLER_SPIN_US=") + (spin ? spin : ""));
    // Its allocations counted by the counting allocator, preloaded.
    const char* preloaded = std::getenv("LD_PRELOAD");
    // Preloaded libraries are searched in the order listed, so the counting allocator goes ahead
    // of anything the environment already preloads.
    options.env.push_back(std::string("LD_PRELOAD=") + SKOPA_BENCH_ALLOCATOR +
                          (preloaded && *preloaded ? std::string(":") + preloaded : std::string()));
    // Must name the same file that counts() opens for the server side.
    options.env.push_back(std::string(skopa::bench::ALLOCATION_FILE_ENVIRONMENT) + "=" +
                          peers.serverAllocations);
    skopa::testsupport::ChildProcess server(skopa::testsupport::programFolder() + "/skopanimbe",
                                            {"-c", (folder / "server.yaml").string(), "-l", "WARN"},
                                            options);
    peers.server = server.pid();
    int status = 0;
    {
        // Declared first in this block and so destroyed last, after the middleware objects that
        // may still log. The whole block ends before the child processes are waited for.
        log4cplus::Initializer initializer;
        quietLogging();
        try {
            auto nimbe = std::make_shared<vexa::nimbe::KavuNimbe>();
            const std::string programBase = "kavu.rr://127.0.0.1:" + std::to_string(port) + "/";
            const std::string bareBase = "kavu.rr://127.0.0.1:" + barePort + "/";
            {
                // Ready when it answers; then Init and Enable, so that GetConfig is taken.
                auto std = nimbe->getClient<stolp::StdCmdsSync>(
                    vexa::nimbe::Uri(programBase + "skopa/StdCmds"),
                    {std::make_shared<vexa::nimbe::rr::qos::ReplyTime>(500ms)});
                // Each attempt may take up to the 500 ms reply time, so an unresponsive server
                // gets roughly 40 attempts in 20 s.
                const auto deadline = Clock::now() + 20s;
                for (bool ready = false; !ready;) {
                    try {
                        // The variable named std does not hide the namespace: a name in front of
                        // :: is looked up among namespaces and types, so std::exception below
                        // still works.
                        std->GetState();
                        ready = true;
                    } catch (const std::exception&) {
                        if (Clock::now() > deadline) {
                            // Past the deadline the last error goes on to the outer handler, which
                            // reports it and sets the exit status.
                            throw;
                        }
                    }
                }
                std->Init();
                std->Enable();
            }
            if (profiling) {
                profile(profileCommands, profileDepth, rawPort, bareBase, programBase, helpers, server.pid(),
                        *nimbe);
            } else {
                // Without a mode word both parts run: the timed figures first, then the counts
                // with their default sizes.
                if (!countsOnly) {
                    figures(*nimbe, rounds, slowRounds, rawPort, bareBase, programBase, helpers,
                            server.pid());
                }
                counts(*nimbe, countCommands, countRuns, byThread, rawPort, bareBase,
                       programBase, peers);
            }
            // A new client with a 5 s reply time, because the 500 ms one above was meant for quick
            // attempts while the server was starting.
            auto std = nimbe->getClient<stolp::StdCmdsSync>(
                vexa::nimbe::Uri(programBase + "skopa/StdCmds"),
                {std::make_shared<vexa::nimbe::rr::qos::ReplyTime>(5s)});
            std->Exit();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "benchmark failed: %s\n", e.what());
            // Recorded rather than returned, so that the clean-up below also runs after a failure.
            status = 1;
        }
    }
    // Allows up to 10 s for the server to end after Exit, ahead of removing the folder that holds
    // its store and configuration.
    server.wait(10s);
    // The helper process serves in an endless loop and has no command to stop it, so it is killed;
    // waitpid then collects it so that no zombie stays behind.
    kill(helpers, SIGKILL);
    waitpid(helpers, nullptr, 0);
    std::error_code ignored;
    // The error_code form does not throw, so a folder that cannot be removed leaves the
    // benchmark's exit status unchanged.
    std::filesystem::remove_all(folder, ignored);
    return status;
}

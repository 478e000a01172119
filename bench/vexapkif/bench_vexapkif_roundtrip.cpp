// Round-trip latency of a blocking SetTargetRaDec call from a client process to a server process
// (the telescope-interface simulator forwarding a preset to the pointing-kernel simulator): the
// client made by the middleware from the binding's factory against a KavuServer serving the
// binding's dispatch, and a raw DEALER against a raw ROUTER answering the same bytes, the two
// calls taking turns. The server process is this program started again with "--serve"; one
// request in flight at a time, loopback TCP.
//   bench_vexapkif_roundtrip [round trips]   (default 20000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <numeric>
#include <utility>
#include <string>
#include <vector>

#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>

#include "RawSockets.hpp"
#include "VexapkifKavuImpl.hpp"
#include "nimbe/KavuNimbe.hpp"
#include "skopa/testsupport/ChildProcess.hpp"
#include "skopa/bench/Usage.hpp"

namespace
{

namespace gen = generated::kavu::vexapkif;
using skopa::interfacetest::RawReplier;
using skopa::interfacetest::RawRequester;

constexpr const char* kService = "bench/Commands";
constexpr const char* kAnswer = "Preset received.";

/// The preset a telescope-interface simulator forwards: a target with two guide stars.
std::shared_ptr<braskinsif::kavu::PresetArgsStructImpl> presetArgs()
{
    using namespace braskinsif::kavu;
    auto star = std::make_shared<GuideStarStructImpl>(0.5, -0.5, "ICRS", 0.25, -0.25, "J2000",
                                                      0.125, 1.5, 0.0625, 11.5f, "R");
    auto data = std::make_shared<PresetDataStructImpl>(
        1.4596, 0.3842, "ICRS", 0.0, 0.0, "J2000", 0.0, 0.0, 0.0, 0.0, 0.0, "Crab",
        std::vector<std::shared_ptr<braskinsif::GuideStarStruct>>{star, star});
    return std::make_shared<PresetArgsStructImpl>(braskinsif::PRESET, data);
}

// The payloads of one call, as the binding's client and dispatcher write them.
std::string requestPayload()
{
    gen::PointingKernelCommands_Request request;
    request.mutable_header();
    *request.mutable_data()->mutable_settargetradec()->mutable_presetargs() =
        *static_cast<generated::kavu::braskinsif::PresetArgsStruct*>(*presetArgs());
    return request.SerializeAsString();
}

std::string replyPayload()
{
    gen::PointingKernelCommands_Reply reply;
    reply.mutable_header()->set_code(vexa::nimbe::kavu::rr::COMPLETED);
    reply.mutable_data()->mutable_settargetradec()->set_retval(kAnswer);
    return reply.SerializeAsString();
}

/// The pointing-kernel service of the simulator, answering at once.
class AnsweringService : public vexapkif::AsyncPointingKernelCommands
{
public:
    vexa::nimbe::future<std::string> SetTargetAltPos(double) override { return answer(); }
    vexa::nimbe::future<std::string> SetTargetAzPos(double) override { return answer(); }
    vexa::nimbe::future<std::string>
    SetTargetRaDec(const std::shared_ptr<braskinsif::PresetArgsStruct>&) override
    {
        return answer();
    }

private:
    static vexa::nimbe::future<std::string> answer()
    {
        return boost::make_ready_future(std::string(kAnswer));
    }
};

void configureLogging()
{
    log4cplus::BasicConfigurator logConfig(log4cplus::Logger::getDefaultHierarchy(), true);
    logConfig.configure();
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::WARN_LOG_LEVEL);
}

// The server process: the binding's dispatch and a raw ROUTER; prints both ports and serves
// until its standard input closes.
int serve()
{
    auto nimbe = std::make_shared<vexa::nimbe::KavuNimbe>();
    auto server = nimbe->createServer(vexa::nimbe::Uri("kavu.rr://127.0.0.1:0/"),
                                      vexa::nimbe::rr::qos::QoS::DEFAULT, {});
    server->registerService<vexapkif::AsyncPointingKernelCommands>(
        kService, std::make_shared<AnsweringService>());
    std::thread runner([&] { server->run(); });
    RawReplier raw(replyPayload());
    std::cout << "READY " << dynamic_cast<vexa::nimbe::rr::KavuServer&>(*server).boundPort() << " "
              << raw.port() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server->close();
    runner.join();
    return 0;
}

struct Figures
{
    double p50;
    double p99;
    double mean;
};

/// Times \p rounds calls of each of \p first and \p second, in microseconds, alternating them
/// so that both see the same load of the machine, after a tenth as many (at least 100)
/// unmeasured ones.
template <typename First, typename Second>
std::pair<Figures, Figures> measure(int rounds, First first, Second second)
{
    const int warmup = std::max(100, rounds / 10);
    for (int i = 0; i < warmup; ++i) {
        first();
        second();
    }
    std::vector<double> firstMicros(static_cast<std::size_t>(rounds));
    std::vector<double> secondMicros(firstMicros.size());
    const auto time = [](auto& call) {
        const auto start = std::chrono::steady_clock::now();
        call();
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count();
    };
    for (std::size_t i = 0; i < firstMicros.size(); ++i) {
        firstMicros[i] = time(first);
        secondMicros[i] = time(second);
    }
    const auto figures = [](std::vector<double>& micros) {
        std::sort(micros.begin(), micros.end());
        return Figures{micros[micros.size() / 2], micros[micros.size() * 99 / 100],
                       std::accumulate(micros.begin(), micros.end(), 0.0) / micros.size()};
    };
    return {figures(firstMicros), figures(secondMicros)};
}

int run(int rounds, int bindingPort, int rawPort)
{
    auto nimbe = std::make_shared<vexa::nimbe::KavuNimbe>();
    auto client = nimbe->getClient<vexapkif::PointingKernelCommandsSync>(
        vexa::nimbe::Uri("kavu.rr://127.0.0.1:" + std::to_string(bindingPort) + "/" + kService),
        {std::make_shared<vexa::nimbe::rr::qos::ReplyTime>(std::chrono::seconds(5))});
    const std::shared_ptr<braskinsif::PresetArgsStruct> args = presetArgs();

    // The same three frames the client sends, and the same reply bytes back.
    vexa::nimbe::kavu::rr::KavuHeader header;
    header.set_sampleseq(1);
    header.set_typehash(vexapkif::PointingKernelCommands::typeHash());
    const auto request = RawRequester::requestFrames(kService, header, requestPayload());
    RawRequester dealer(rawPort);

    const auto [binding, raw] = measure(
        rounds,
        [&] {
            if (client->SetTargetRaDec(args) != kAnswer) {
                throw std::runtime_error("unexpected reply");
            }
        },
        [&] {
            dealer.send(request);
            const auto reply = dealer.receive();
            if (!reply || reply->frames.size() != 3) {
                throw std::runtime_error("no raw reply");
            }
        });
    client->close();

    std::printf("Blocking SetTargetRaDec round trip between two processes, %d round trips, "
                "request %zu bytes, reply %zu bytes\n",
                rounds, request[2].size(), replyPayload().size());
    std::printf("  binding client -> server:  p50 %8.1f us  p99 %8.1f us  mean %8.1f us\n",
                binding.p50, binding.p99, binding.mean);
    std::printf("  raw ZeroMQ DEALER/ROUTER:  p50 %8.1f us  p99 %8.1f us  mean %8.1f us\n", raw.p50,
                raw.p99, raw.mean);
    std::printf("  ratio binding/raw: p50 %.2f  p99 %.2f  mean %.2f (aim: p50 <= 2.5)\n",
                binding.p50 / raw.p50, binding.p99 / raw.p99, binding.mean / raw.mean);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (skopa::bench::AnswerHelp(
            argc, argv,
            "usage: bench_vexapkif_roundtrip [round trips]   (default 20000, at least 100)\n"
            "  Round-trip latency of a blocking SetTargetRaDec call to a server process,\n"
            "  through the binding and through raw ZeroMQ.\n")) {
        return 0;
    }
    log4cplus::Initializer initializer;
    configureLogging();
    try {
        if (argc > 1 && std::string(argv[1]) == "--serve") {
            return serve();
        }
        const int rounds = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
        skopa::testsupport::ChildProcess server(
            skopa::testsupport::programFolder() + "/bench_vexapkif_roundtrip", {"--serve"});
        const auto ready = server.waitFor("READY ", std::chrono::seconds(10));
        if (!ready) {
            std::fprintf(stderr, "the server process did not start\n");
            return 1;
        }
        const auto blank = ready->find(' ');
        return run(rounds, std::stoi(ready->substr(0, blank)), std::stoi(ready->substr(blank + 1)));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
}

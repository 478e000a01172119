// Round-trip latency of a Preset request: through a KavuServer, the binding's dispatch and its
// reply continuation, and through a bare ROUTER that answers the same bytes. One process, one
// run, loopback TCP, one request in flight at a time.
//   bench_braskinsif_preset [round trips]   (default 20000)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>

#include "BraskinsifKavuImpl.hpp"
#include "ScriptedServices.hpp"
#include "kavu.pb.h"
#include "kavu/KavuUtil.hpp"
#include "nimbe/KavuNimbe.hpp"
#include "nimbe/rr/KavuServer.hpp"
#include "skopa/bench/Usage.hpp"

namespace
{

namespace gen = generated::kavu::braskinsif;
using Clock = std::chrono::steady_clock;

// Sends one prepared Preset request over and over, first to the binding's server and then to a
// plain ROUTER, and compares the latencies in microseconds. The same client routine times both,
// each time with a fresh context and DEALER, so the difference lies on the answering side. The two
// servers run one after the other on threads of this process, and the first is closed and joined
// before the second starts. Request and reply bytes are built ahead of the timed loops.
struct Figures
{
    double p50;
    double p99;
    double mean;
};

// Collects one multipart message. The result is empty when the receive timeout passes, and callers
// detect that by checking the frame count.
std::vector<std::string> frames(zmq::socket_t& socket)
{
    std::vector<std::string> out;
    zmq::message_t frame;
    do {
        if (!socket.recv(frame)) {
            break;
        }
        out.push_back(frame.to_string());
    } while (socket.get(zmq::sockopt::rcvmore));
    return out;
}

Figures measure(const std::string& endpoint, const std::vector<std::string>& request, int rounds)
{
    // Declared before the socket so that it is destroyed after it; ending a context waits until
    // its sockets are closed.
    zmq::context_t context;
    zmq::socket_t dealer(context, zmq::socket_type::dealer);
    dealer.set(zmq::sockopt::linger, 0);
    dealer.set(zmq::sockopt::rcvtimeo, 5000);
    dealer.connect(endpoint);
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(rounds));
    // A tenth of the rounds, but at least 100, runs first without being recorded: 20000 rounds
    // give 2000 warm-up passes and 22000 in total.
    const int warmup = std::max(100, rounds / 10);
    for (int i = 0; i < warmup + rounds; ++i) {
        const auto start = Clock::now();
        for (std::size_t f = 0; f < request.size(); ++f) {
            dealer.send(zmq::buffer(request[f]),
                        f + 1 < request.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
        }
        // The server side uses up the identity frame, so a full answer has three frames here. A
        // timeout gives none and ends the whole program.
        if (frames(dealer).size() != 3) {
            std::fprintf(stderr, "no reply from %s\n", endpoint.c_str());
            std::exit(1);
        }
        // Skipping the warm-up leaves exactly as many samples as rounds, which the reserve above
        // relies on.
        if (i >= warmup) {
            micros.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    }
    std::sort(micros.begin(), micros.end());
    double sum = 0;
    for (double m : micros) {
        sum += m;
    }
    // Indexes into the sorted samples: 20000 rounds pick elements 10000 and 19800, and 100 rounds
    // pick 50 and 99, the last one. An empty list would break this, but main never asks for fewer
    // than 100 rounds.
    return {micros[micros.size() / 2], micros[micros.size() * 99 / 100], sum / micros.size()};
}

std::string presetRequest()
{
    auto star = std::make_shared<braskinsif::kavu::GuideStarStructImpl>(
        0.5, -0.5, "ICRS", 0.25, -0.25, "J2000", 0.125, 1.5, 0.0625, 11.5f, "R");
    // The star is listed twice, so the request holds two equal guide stars.
    braskinsif::kavu::PresetDataStructImpl data(83.63, 22.01, "ICRS", 0.0, 0.0, "J2000", 0.0, 0.0,
                                                0.0, 0.0, 0.0, "Crab", {star, star});
    braskinsif::kavu::PresetArgsStructImpl args(
        braskinsif::PRESET, std::make_shared<braskinsif::kavu::PresetDataStructImpl>(data));
    gen::Commands_Request request;
    // Creates the header without setting a field, which is enough for protobuf to serialize it as
    // present.
    request.mutable_header();
    *request.mutable_data()->mutable_preset()->mutable_preset_args() =
        *static_cast<gen::PresetArgsStruct*>(args);
    return request.SerializeAsString();
}

std::string presetReply()
{
    gen::Commands_Reply reply;
    reply.mutable_header()->set_code(vexa::nimbe::kavu::rr::COMPLETED);
    reply.mutable_data()->mutable_preset()->set_retval("OK");
    return reply.SerializeAsString();
}

} // namespace

int main(int argc, char** argv)
{
    if (skopa::bench::AnswerHelp(
            argc, argv,
            "usage: bench_braskinsif_preset [round trips]   (default 20000, at least 100)\n"
            "  Round-trip latency of a Preset request through a KavuServer and the binding's\n"
            "  dispatch, and through a bare ROUTER answering the same bytes.\n")) {
        return 0;
    }
    log4cplus::Initializer initializer;
    log4cplus::BasicConfigurator logConfig(log4cplus::Logger::getDefaultHierarchy(), true);
    logConfig.configure();
    // Set before the server is created, so that messages below WARN cost no output time during the
    // measurement.
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::WARN_LOG_LEVEL);
    const int rounds = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;

    vexa::nimbe::kavu::rr::KavuHeader header;
    header.set_sampleseq(1);
    // Topic hash, header and body, in that order. The body is element 2, the only frame counted in
    // the printed request size.
    const std::vector<std::string> request = {
        vexa::nimbe::util::createFrame0(vexa::nimbe::util::topicNameHash("/bench/Commands")),
        header.SerializeAsString(), presetRequest()};

    // Through the binding: registered by name, answered at once, so the reply continuation runs
    // inside the dispatch on the poller thread.
    auto nimbe = std::make_shared<vexa::nimbe::KavuNimbe>();
    auto server = nimbe->createServer(vexa::nimbe::Uri("kavu.rr://127.0.0.1:0/"),
                                      vexa::nimbe::rr::qos::QoS::DEFAULT, {});
    auto service = std::make_shared<braskinsif::test::ScriptedAsyncCommands>();
    server->registerServiceUnsafe("bench/Commands", service, "braskinsif",
                                  "braskinsif_AsyncCommands");
    // run() occupies this thread while main acts as the client.
    std::thread runner([&] { server->run(); });
    const int port = dynamic_cast<vexa::nimbe::rr::KavuServer&>(*server).boundPort();
    const Figures binding = measure("tcp://127.0.0.1:" + std::to_string(port), request, rounds);
    // Close has to come before the join, which waits for run() to end.
    server->close();
    runner.join();

    // Raw ZeroMQ: a ROUTER thread that answers every request with the binding's reply bytes.
    zmq::context_t context;
    zmq::socket_t router(context, zmq::socket_type::router);
    router.set(zmq::sockopt::linger, 0);
    // Without this timeout the echo thread would stay blocked in recv after the last request and
    // never look at the done flag again.
    router.set(zmq::sockopt::rcvtimeo, 200);
    router.bind("tcp://127.0.0.1:*");
    const std::string endpoint = router.get(zmq::sockopt::last_endpoint);
    const std::string reply = presetReply();
    std::atomic<bool> done{false};
    // The socket was set up on the main thread but is used only by this one until the join;
    // starting the thread gives the ordering ZeroMQ needs for such a handover.
    std::thread echo([&] {
        while (!done) {
            auto in = frames(router);
            // Also taken when the receive timed out with no frames, which leads back to the check
            // of the flag.
            if (in.size() != 4) {
                continue;
            }
            router.send(zmq::buffer(in[0]), zmq::send_flags::sndmore);
            router.send(zmq::buffer(in[1]), zmq::send_flags::sndmore);
            router.send(zmq::buffer(in[2]), zmq::send_flags::sndmore);
            router.send(zmq::buffer(reply), zmq::send_flags::none);
        }
    });
    const Figures raw = measure(endpoint, request, rounds);
    // The echo thread notices this within about 200 ms. It must be joined before the router, reply
    // and flag it refers to go out of scope.
    done = true;
    echo.join();

    std::printf("Preset round trip, %d round trips, request %zu bytes, reply %zu bytes\n", rounds,
                request[2].size(), reply.size());
    std::printf("  binding (dispatch + continuation): p50 %8.1f us  p99 %8.1f us  mean %8.1f us\n",
                binding.p50, binding.p99, binding.mean);
    std::printf("  raw ZeroMQ DEALER/ROUTER:          p50 %8.1f us  p99 %8.1f us  mean %8.1f us\n",
                raw.p50, raw.p99, raw.mean);
    std::printf("  ratio binding/raw: p50 %.2f  p99 %.2f  mean %.2f (aim: p50 <= 2.5)\n",
                binding.p50 / raw.p50, binding.p99 / raw.p99, binding.mean / raw.mean);
    return 0;
}

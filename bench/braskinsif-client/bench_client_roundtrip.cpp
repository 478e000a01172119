// Round-trip latency of a blocking Preset call from a client process to a server process: the
// client made by the middleware from the binding's factory against a KavuServer serving the
// binding's dispatch, and a raw DEALER against a raw ROUTER answering the same bytes. The server
// process is forked at start; one request in flight at a time, loopback TCP.
//   bench_braskinsif_client [round trips]   (default 20000)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>

#include "BraskinsifKavuClients.hpp"
#include "ScriptedServices.hpp"
#include "skopa/bench/Measure.hpp"
#include "kavu.pb.h"
#include "kavu/KavuUtil.hpp"
#include "nimbe/KavuNimbe.hpp"
#include "nimbe/rr/KavuServer.hpp"
#include "skopa/bench/Usage.hpp"

namespace
{

namespace gen = generated::kavu::braskinsif;
using skopa::bench::frames;
using skopa::bench::Latency;
using skopa::bench::measure;

// Times the same Preset exchange twice from the parent process, first through the binding's client
// and then through a bare DEALER, while a forked child serves both. The child picks its ports at
// run time and reports them as one text line over a pipe, so the parent can connect only after
// reading that line. Both request paths take their payload from one builder, which keeps the two
// timings comparable. The child's serving loop has no end, so the parent has to kill and reap it
// before returning.
std::shared_ptr<braskinsif::PresetArgsStruct> presetArgs()
{
    auto star = std::make_shared<braskinsif::kavu::GuideStarStructImpl>(
        0.5, -0.5, "ICRS", 0.25, -0.25, "J2000", 0.125, 1.5, 0.0625, 11.5f, "R");
    // Both list entries point to the one star object, so the request carries two equal guide
    // stars.
    auto data = std::make_shared<braskinsif::kavu::PresetDataStructImpl>(
        83.63, 22.01, "ICRS", 0.0, 0.0, "J2000", 0.0, 0.0, 0.0, 0.0, 0.0, "Crab",
        std::vector<std::shared_ptr<braskinsif::GuideStarStruct>>{star, star});
    return std::make_shared<braskinsif::kavu::PresetArgsStructImpl>(braskinsif::PRESET, data);
}

// The bytes the client sends for one Preset: request, then the reply the server answers.
std::string presetRequest()
{
    gen::Commands_Request request;
    // Calling the mutable accessor marks the empty header as present, so it is serialized although
    // no field is set. The assignment after it copies the message out of a temporary argument
    // object, which lives until that statement ends.
    request.mutable_header();
    *request.mutable_data()->mutable_preset()->mutable_preset_args() =
        *static_cast<gen::PresetArgsStruct*>(
            dynamic_cast<braskinsif::kavu::PresetArgsStructImpl&>(*presetArgs()));
    return request.SerializeAsString();
}

// Needed in both processes: the child sends these bytes from its raw ROUTER, and the parent
// rebuilds them to print the reply size.
std::string presetReply()
{
    gen::Commands_Reply reply;
    reply.mutable_header()->set_code(vexa::nimbe::kavu::rr::COMPLETED);
    reply.mutable_data()->mutable_preset()->set_retval("OK");
    return reply.SerializeAsString();
}

// The server process: the binding's dispatch and a raw ROUTER; writes both ports to \p out and
// serves until it is killed.
[[noreturn]] void serve(int out)
{
    log4cplus::Initializer initializer;
    skopa::bench::quietLogging();
    auto nimbe = std::make_shared<vexa::nimbe::KavuNimbe>();
    // Port 0 lets the system choose a free port; boundPort() supplies the real number for the line
    // sent to the parent.
    auto server = nimbe->createServer(vexa::nimbe::Uri("kavu.rr://127.0.0.1:0/"),
                                      vexa::nimbe::rr::qos::QoS::DEFAULT, {});
    auto service = std::make_shared<braskinsif::test::ScriptedAsyncCommands>();
    // The name has to match the path in the client's URI, /bench/Commands.
    server->registerServiceUnsafe("bench/Commands", service, "braskinsif",
                                  "braskinsif_AsyncCommands");
    // The server gets its own thread because this one goes on to the raw ROUTER loop. It is not
    // joined, since serve() does not return.
    std::thread runner([&] { server->run(); });

    zmq::context_t context;
    zmq::socket_t router(context, zmq::socket_type::router);
    router.set(zmq::sockopt::linger, 0);
    router.bind("tcp://127.0.0.1:*");
    const std::string endpoint = router.get(zmq::sockopt::last_endpoint);
    const std::string ports =
        std::to_string(dynamic_cast<vexa::nimbe::rr::KavuServer&>(*server).boundPort()) + " " +
        endpoint.substr(endpoint.rfind(':') + 1) + "\n";
    // Written only after the ROUTER is bound, so the parent never learns of a raw port that is not
    // yet open. _Exit leaves at once, without exit handlers, while the runner thread is still
    // active.
    if (write(out, ports.data(), ports.size()) != static_cast<ssize_t>(ports.size())) {
        std::_Exit(1);
    }
    close(out);
    const std::string reply = presetReply();
    for (;;) {
        auto in = frames(router);
        // A ROUTER puts the sender's identity in front of the three frames the DEALER sent, which
        // makes four. Messages of another size get no answer.
        if (in.size() != 4) {
            continue;
        }
        // The identity must go out first, as the ROUTER uses it to choose the peer and strips it.
        // The DEALER therefore receives three frames: the two echoed ones and the reply body.
        router.send(zmq::buffer(in[0]), zmq::send_flags::sndmore);
        router.send(zmq::buffer(in[1]), zmq::send_flags::sndmore);
        router.send(zmq::buffer(in[2]), zmq::send_flags::sndmore);
        router.send(zmq::buffer(reply), zmq::send_flags::none);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (skopa::bench::AnswerHelp(
            argc, argv,
            "usage: bench_braskinsif_client [round trips]   (default 20000, at least 100)\n"
            "  Round-trip latency of a blocking Preset call to a server process, through the\n"
            "  binding and through raw ZeroMQ.\n")) {
        return 0;
    }
    // Text that is not a number becomes 0 in atoi and is then raised to 100, as is a small count
    // such as 50.
    const int rounds = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        std::perror("pipe");
        return 1;
    }
    // Forked before any ZeroMQ context or logger exists in this process.
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return 1;
    }
    if (child == 0) {
        close(pipeFds[0]);
        // serve() does not return, so the child cannot run on into the parent's code below.
        serve(pipeFds[1]);
    }
    // The parent must drop its own write end, or the read loop would never see end of file if the
    // child died before writing.
    close(pipeFds[1]);
    std::string ports;
    char c;
    while (read(pipeFds[0], &c, 1) == 1 && c != '\n') {
        ports += c;
    }
    close(pipeFds[0]);
    const auto blank = ports.find(' ');
    // A complete line looks like "41001 40123", binding port first. No blank means that the pipe
    // closed before both ports arrived.
    if (blank == std::string::npos) {
        std::fprintf(stderr, "the server process did not start\n");
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return 1;
    }
    const std::string bindingPort = ports.substr(0, blank);
    const std::string rawPort = ports.substr(blank + 1);

    // The catch block sets this instead of returning, so a failed run still reaches the kill and
    // waitpid at the end.
    int status = 0;
    {
        log4cplus::Initializer initializer;
        skopa::bench::quietLogging();
        Latency binding{};
        Latency raw{};
        try {
            auto nimbe = std::make_shared<vexa::nimbe::KavuNimbe>();
            auto client = nimbe->getClient<braskinsif::CommandsSync>(
                vexa::nimbe::Uri("kavu.rr://127.0.0.1:" + bindingPort + "/bench/Commands"),
                {std::make_shared<vexa::nimbe::rr::qos::ReplyTime>(std::chrono::seconds(5))});
            // Built once outside the timed lambda, so the cost of creating the arguments stays out
            // of the figures.
            const auto args = presetArgs();
            binding = measure(rounds, [&] {
                if (client->Preset(args) != "OK") {
                    throw std::runtime_error("unexpected reply");
                }
            });
            client->close();

            // The same three frames the client sends, and the same reply bytes back.
            vexa::nimbe::kavu::rr::KavuHeader header;
            header.set_sampleseq(1);
            header.set_typehash(braskinsif::CommandsAsync::typeHash());
            const std::vector<std::string> request = {
                vexa::nimbe::util::createFrame0(
                    vexa::nimbe::util::topicNameHash("/bench/Commands")),
                header.SerializeAsString(), presetRequest()};
            zmq::context_t context;
            zmq::socket_t dealer(context, zmq::socket_type::dealer);
            dealer.set(zmq::sockopt::linger, 0);
            // In milliseconds, the same five seconds that the binding's client gets through
            // ReplyTime.
            dealer.set(zmq::sockopt::rcvtimeo, 5000);
            dealer.connect("tcp://127.0.0.1:" + rawPort);
            raw = measure(rounds, [&] {
                skopa::bench::send(dealer, request);
                if (frames(dealer).size() != 3) {
                    throw std::runtime_error("no raw reply");
                }
            });
            // Sizes cover the body frame only; the topic hash frame and the header frame are not
            // counted.
            std::printf("Blocking Preset round trip between two processes, %d round trips, "
                        "request %zu bytes, reply %zu bytes\n",
                        rounds, request[2].size(), presetReply().size());
            std::printf("  binding client -> server:  p50 %8.1f us  p99 %8.1f us  mean %8.1f us\n",
                        binding.p50, binding.p99, binding.mean);
            std::printf("  raw ZeroMQ DEALER/ROUTER:  p50 %8.1f us  p99 %8.1f us  mean %8.1f us\n",
                        raw.p50, raw.p99, raw.mean);
            // With a median of 90 us for the binding and 40 us for raw ZeroMQ, the p50 ratio is
            // 2.25, inside the aim.
            std::printf("  ratio binding/raw: p50 %.2f  p99 %.2f  mean %.2f (aim: p50 <= 2.5)\n",
                        binding.p50 / raw.p50, binding.p99 / raw.p99, binding.mean / raw.mean);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "benchmark failed: %s\n", e.what());
            status = 1;
        }
    }
    // waitpid follows the kill so that the child does not stay behind as a zombie.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return status;
}

// A peer process for the middleware tests.
//   kavu_test_peer server <port> <service>... [--max-message N] [--set KEY=VALUE]...
//       [--warnings] : a request/reply server (KEY=VALUE: a property of it; --warnings: its
//       warnings on standard error) whose services answer "<service>|<payload>"; a payload
//       - "throw" makes the service throw;
//       - one that starts with "hold" is held, unanswered, until a payload "release" comes,
//         which answers every held request ("<service>|hold", oldest first) and then itself
//         ("<service>|released <n>");
//       - "unsendable": its reply cannot be sent (the socket it goes to takes no message), and
//         then, as the bindings' dispatchers do, an error reply "<service>|reply failed" is;
//       - "unanswerable": no reply can be sent, and the service tells the server so.
//       Prints "READY <port>"; a line "count" on its standard input prints "COUNT <n>", the
//       requests its services have been handed so far; "quit" ends it.
//   kavu_test_peer publisher <port> <topic>... : publishes one numbered sample on every topic
//       every 5 ms. Prints "READY".
//   kavu_test_peer client <port> <service> : sends 100 requests to the service one at a time
//       through a sender, each after the reply to the one before, then prints "IDLE" and does
//       nothing more.
// Both run until their standard input closes.
#include <array>
#include <atomic>
#include <iostream>

#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <string>
#include <thread>
#include <vector>

#include "TestEntity.hpp"
#include "kavu.pb.h"
#include "kavu/KavuUtil.hpp"
#include "nimbe/KavuNimbe.hpp"
#include "nimbe/rr/KavuServer.hpp"

namespace {

using namespace vexa::nimbe;

// Requests its services have been handed.
std::atomic<long> g_requests{0};

class EchoService : public rr::KavuRrEntity
{
public:
    EchoService(rr::KavuServer& server, std::string name)
        : m_server(server), m_name(std::move(name)), m_refusing(m_context, zmq::socket_type::pull)
    {
    }

    void processRequest(zmq::socket_t& socket, const std::string& id, const std::string& f0,
                        const std::string& f1, const kavu::rr::KavuHeader&) override
    {
        ++g_requests;
        std::string payload;
        if (util::getSocketHasRcvMore(socket)) {
            payload = util::readFrame(socket);
            // As the bindings' dispatchers do: the payload counts against its client's bounds.
            m_server.chargeRequest(payload.size());
        }
        if (payload == "throw") {
            throw std::runtime_error("service failed on purpose");
        }
        if (payload.compare(0, 4, "hold") == 0) {
            m_held.push_back({id, f0, f1});
            return;
        }
        if (payload == "release") {
            const std::size_t released = m_held.size();
            for (const auto& held : m_held) {
                m_server.sendReply(socket, held[0], held[1], held[2], m_name + "|hold");
            }
            m_held.clear();
            m_server.sendReply(socket, id, f0, f1, m_name + "|released " + std::to_string(released));
            return;
        }
        if (payload == "unsendable" || payload == "unanswerable") {
            try {
                m_server.sendReply(m_refusing, id, f0, f1, m_name + "|" + payload);
            } catch (const zmq::error_t&) {
                try {
                    m_server.sendReply(payload == "unsendable" ? socket : m_refusing, id, f0, f1,
                                       m_name + "|reply failed");
                } catch (const zmq::error_t&) {
                    m_server.abandonRequest(id, f1);
                }
            }
            return;
        }
        m_server.sendReply(socket, id, f0, f1, m_name + "|" + payload);
    }

private:
    rr::KavuServer& m_server;
    std::string m_name;
    // The frames of each held request, oldest first. Poller thread.
    std::vector<std::array<std::string, 3>> m_held;
    // A socket on which every send fails.
    zmq::context_t m_context;
    zmq::socket_t m_refusing;
};

void waitForStdinClose()
{
    std::string line;
    while (std::getline(std::cin, line)) {
    }
}

int runServer(int port, const std::vector<std::string>& services, const Nimbe::Properties& props)
{
    auto nimbe = std::make_shared<KavuNimbe>(props);
    auto server = nimbe->createServer(Uri("kavu.rr://127.0.0.1:" + std::to_string(port) + "/"),
                                      rr::qos::QoS::DEFAULT, props);
    auto& kavuServer = dynamic_cast<rr::KavuServer&>(*server);
    for (const auto& name : services) {
        kavuServer.registerService(name, std::make_shared<EchoService>(kavuServer, name));
    }
    std::thread runner([&] { server->run(); });
    std::cout << "READY " << kavuServer.boundPort() << std::endl;
    std::string line;
    while (std::getline(std::cin, line) && line != "quit") {
        if (line == "count") {
            std::cout << "COUNT " << g_requests.load() << std::endl;
        }
    }
    server->close();
    runner.join();
    return 0;
}

int runPublisher(int port, const std::vector<std::string>& topics)
{
    auto nimbe = std::make_shared<KavuNimbe>();
    auto entity = std::make_shared<kavutest::TestEntity>();
    auto dealer = nimbe->createDealer();
    const std::string identity = util::getSocketIdentity(*dealer);
    auto handler = entity->handler();
    nimbe->registerPublisher("tcp://127.0.0.1:" + std::to_string(port), identity, handler, {});
    if (!entity->waitFor(KavuNimbeEvent::REGISTERED)) {
        std::cout << "FAILED" << std::endl;
        return 1;
    }
    std::cout << "READY" << std::endl;
    std::atomic<bool> done{false};
    std::thread stdinWatch([&] {
        waitForStdinClose();
        done = true;
    });
    int seq = 0;
    while (!done) {
        for (const auto& topic : topics) {
            kavu::rr::KavuHeader header;
            header.set_sampleseq(seq);
            header.set_topicid(static_cast<int>(util::topicNameHash("/" + topic)));
            kavutest::sendAll(*dealer, {util::createFrame0(util::topicNameHash("/" + topic)),
                                        header.SerializeAsString(), topic + ":" + std::to_string(seq)});
        }
        ++seq;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stdinWatch.join();
    dealer->close();
    return 0;
}

int runClient(int port, const std::string& service)
{
    auto nimbe = std::make_shared<KavuNimbe>();
    auto entity = std::make_shared<kavutest::TestEntity>();
    auto sender = nimbe->createSender();
    auto handler = entity->handler();
    nimbe->registerClient(sender->identity(),
                          Uri("kavu.rr://127.0.0.1:" + std::to_string(port) + "/" + service),
                          handler, {});
    if (!entity->waitFor(KavuNimbeEvent::CONNECTED)) {
        std::cout << "FAILED not connected" << std::endl;
        return 1;
    }
    const std::string f0 = util::createFrame0(util::topicNameHash("/" + service));
    for (int seq = 0; seq < 100; ++seq) {
        kavu::rr::KavuHeader header;
        header.set_sampleseq(seq);
        zmq::message_t frames[3] = {zmq::message_t(f0), zmq::message_t(header.SerializeAsString()),
                                    zmq::message_t(std::string("ping"))};
        std::vector<std::string> reply;
        if (!sender->send(frames, 3) || !entity->nextMessage(reply)) {
            std::cout << "FAILED no reply to request " << seq << std::endl;
            return 1;
        }
    }
    std::cout << "IDLE" << std::endl;
    waitForStdinClose();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr
            << "usage: kavu_test_peer server|publisher|client <port> <name>... [--max-message N]"
               " [--set KEY=VALUE]... [--warnings]\n";
        return 2;
    }
    log4cplus::Initializer initializer;
    log4cplus::BasicConfigurator logConfig(log4cplus::Logger::getDefaultHierarchy(), true);
    logConfig.configure();
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::ERROR_LOG_LEVEL);
    const std::string mode = argv[1];
    const int port = std::stoi(argv[2]);
    std::vector<std::string> names;
    Nimbe::Properties props;
    for (int i = 3; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--max-message" && i + 1 < argc) {
            props["kavu.maxMessageSize"] = argv[++i];
        } else if (arg == "--warnings") {
            log4cplus::Logger::getInstance("nimbeKavuServer").setLogLevel(log4cplus::WARN_LOG_LEVEL);
        } else if (arg == "--set" && i + 1 < argc) {
            const std::string setting = argv[++i];
            const auto equals = setting.find('=');
            props[setting.substr(0, equals)] =
                equals == std::string::npos ? std::string() : setting.substr(equals + 1);
        } else {
            names.push_back(arg);
        }
    }
    try {
        if (mode == "server") {
            return runServer(port, names, props);
        }
        if (mode == "publisher") {
            return runPublisher(port, names);
        }
        if (mode == "client" && names.size() == 1) {
            return runClient(port, names.front());
        }
    } catch (const std::exception& e) {
        std::cout << "FAILED " << e.what() << std::endl;
        return 1;
    }
    return 2;
}

// A server of the test interface in a process of its own, for the client tests.
//   rr_test_server <port> <service> [report]
// Answers each request with retval "<text>#<request id>". A request whose call has batch N is
// held until N such requests have come, then all are answered newest first; a silent request
// is never answered; a request of text "deadline" is answered with the time left that its
// header carries, the time left until the server's deadline for it as it is served and that
// deadline on the server's monotonic clock (microseconds, separated by blanks), or "none". With
// "report" it prints "GOT <text>" for every request it receives. Prints "READY <port>" and runs
// until its standard input closes or reads "quit"; the replies already given still go out.
#include <iostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>

#include "kavu.pb.h"
#include "kavu/KavuUtil.hpp"
#include "kavu/ServerClock.hpp"
#include "nimbe/KavuNimbe.hpp"
#include "nimbe/rr/KavuServer.hpp"
#include "rr_test.pb.h"

namespace {

using namespace vexa::nimbe;

class TestService : public rr::KavuRrEntity
{
public:
    TestService(rr::KavuServer& server, bool report) : m_server(server), m_report(report) {}

    // Poller thread of the server.
    void processRequest(zmq::socket_t& socket, const std::string& id, const std::string& f0,
                        const std::string& f1, const kavu::rr::KavuHeader& header) override
    {
        rrtest::TestRequest request;
        if (!util::getSocketHasRcvMore(socket) ||
            !request.ParseFromString(util::readFrame(socket))) {
            throw std::runtime_error("unreadable request");
        }
        const auto& call = request.call();
        if (m_report) {
            std::cout << "GOT " << call.text() << std::endl;
        }
        if (call.silent()) {
            return;
        }
        rrtest::TestReply reply;
        reply.mutable_header()->set_code(kavu::rr::COMPLETED);
        if (call.text() == "deadline") {
            // The time left as the request left its client, and what of it is left now by the
            // server's own clock (its deadline, as it decided it on reading the request).
            reply.mutable_data()->set_retval(
                header.has_remaining() && header.has_serverdeadline()
                    ? std::to_string(header.remaining()) + " " +
                          std::to_string(header.serverdeadline() - rr::detail::ServerClock::now()) +
                          " " + std::to_string(header.serverdeadline())
                    : "none");
        } else {
            reply.mutable_data()->set_retval(call.text() + "#" +
                                             std::to_string(header.sampleseq()));
        }
        if (call.batch() <= 1) {
            m_server.sendReply(socket, id, f0, f1, reply.SerializeAsString());
            return;
        }
        m_held.emplace_back(id, f0, f1, reply.SerializeAsString());
        if (static_cast<int>(m_held.size()) >= call.batch()) {
            for (auto it = m_held.rbegin(); it != m_held.rend(); ++it) {
                m_server.sendReply(socket, std::get<0>(*it), std::get<1>(*it), std::get<2>(*it),
                                   std::get<3>(*it));
            }
            m_held.clear();
        }
    }

private:
    rr::KavuServer& m_server;
    const bool m_report;
    std::vector<std::tuple<std::string, std::string, std::string, std::string>> m_held;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << "usage: rr_test_server <port> <service>\n";
        return 2;
    }
    log4cplus::Initializer initializer;
    log4cplus::BasicConfigurator logConfig(log4cplus::Logger::getDefaultHierarchy(), true);
    logConfig.configure();
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::ERROR_LOG_LEVEL);
    try {
        auto nimbe = std::make_shared<KavuNimbe>();
        auto server = nimbe->createServer(Uri("kavu.rr://127.0.0.1:" + std::string(argv[1]) + "/"),
                                          rr::qos::QoS::DEFAULT, {});
        auto& kavuServer = dynamic_cast<rr::KavuServer&>(*server);
        const bool report = argc > 3 && std::string(argv[3]) == "report";
        kavuServer.registerService(argv[2], std::make_shared<TestService>(kavuServer, report));
        // Before any request is served: a test that waits for READY must not miss a "GOT" line
        // of a client that connects at once.
        std::cout << "READY " << kavuServer.boundPort() << std::endl;
        std::thread runner([&] { server->run(); });
        std::string line;
        while (std::getline(std::cin, line) && line != "quit") {
        }
        server->close();
        runner.join();
    } catch (const std::exception& e) {
        std::cout << "FAILED " << e.what() << std::endl;
        return 1;
    }
    return 0;
}

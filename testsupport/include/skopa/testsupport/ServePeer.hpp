// Test support: the main of a test peer, a server process that serves the test services of a
// binding until its standard input closes. Header only: the peers that include it link the
// middleware.
#ifndef SKOPA_TESTSUPPORT_SERVEPEER_HPP
#define SKOPA_TESTSUPPORT_SERVEPEER_HPP

#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>

#include "nimbe/KavuNimbe.hpp"
#include "nimbe/rr/KavuServer.hpp"

namespace skopa::testsupport
{

/// The log of a test peer while it lives: to the console, from ERROR on (a logger of its own
/// may be set lower after).
class PeerLog
{
public:
    PeerLog()
    {
        log4cplus::BasicConfigurator config(log4cplus::Logger::getDefaultHierarchy(), true);
        config.configure();
        log4cplus::Logger::getRoot().setLogLevel(log4cplus::ERROR_LOG_LEVEL);
    }

private:
    log4cplus::Initializer m_initializer;
};

/// What a test peer serves and how.
struct PeerSetup
{
    /// Registers the peer's services on the server, before it serves.
    std::function<void(vexa::nimbe::rr::Server&)> registerAll;
    /// Once the server is closed: ends what the services left running (threads that answer
    /// later).
    std::function<void()> afterClose = {};
    /// The server's properties ("kavu.maxMessageSize"); "kavu.rr.registrationGraceMs" is 0
    /// unless they give it.
    vexa::nimbe::Nimbe::Properties properties = {};
};

/// The main of a test peer `<program> <port>`: with its log (PeerLog), serves what
/// `setup.registerAll` registers on 127.0.0.1:<port> (0: a free one), prints "READY <port>" once
/// it serves and serves until standard input closes; then closes the server and runs
/// `setup.afterClose`. \returns the exit code: 0, 1 after "FAILED <what>" on standard output
/// when the server cannot be made or a registration fails, 2 after the usage on standard error
/// without a port.
inline int ServePeer(int argc, char** argv, const PeerSetup& setup)
{
    if (argc < 2) {
        std::cerr << "usage: " << argv[0] << " <port>\n";
        return 2;
    }
    PeerLog log;
    try {
        auto nimbe = std::make_shared<vexa::nimbe::KavuNimbe>();
        // Its services are registered before it serves: a request for any other is answered
        // at once, with no grace for services to come (unless the setup asks for one).
        auto properties = setup.properties;
        properties.emplace("kavu.rr.registrationGraceMs", "0");
        auto server = nimbe->createServer(
            vexa::nimbe::Uri("kavu.rr://127.0.0.1:" + std::string(argv[1]) + "/"),
            vexa::nimbe::rr::qos::QoS::DEFAULT, properties);
        setup.registerAll(*server);
        std::thread runner([&] { server->run(); });
        std::cout << "READY " << dynamic_cast<vexa::nimbe::rr::KavuServer&>(*server).boundPort()
                  << std::endl;
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        server->close();
        runner.join();
        if (setup.afterClose) {
            setup.afterClose();
        }
    } catch (const std::exception& e) {
        std::cout << "FAILED " << e.what() << std::endl;
        return 1;
    }
    return 0;
}

} // namespace skopa::testsupport

#endif // SKOPA_TESTSUPPORT_SERVEPEER_HPP

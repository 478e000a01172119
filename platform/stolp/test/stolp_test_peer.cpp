// A server process for the standard-command tests: a KavuServer whose test services are
// registered by name, as a program registers its own; the middleware loads the binding.
//   stolp_test_peer <port> : prints "READY <port>", serves until standard input closes.
// Services, each answering every command with its name:
//   test/AsyncStdCmds/echo    "<Method>"; SetLogLevel: "<level>/<logger>", or, for a level
//                             other than ERROR WARN INFO DEBUG TRACE, the declared exception
//                             "Unknown log level: <level>" with code 0
//   test/AsyncStdCmds/other   a future failed with std::runtime_error "other <Method>"
//   test/AsyncStdCmds/throw   throws std::runtime_error "thrown <Method>" from the call itself
//   test/AsyncStdCmds/silent  never answers (the promises are kept until the process ends)
//   test/AsyncStdCmds/later   answers as echo from another thread once the call has returned,
//                             reading SetLogLevel's argument only then
//   test/StdCmds/echo         the synchronous form of echo, served through the adapter
#include <functional>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>

#include "StolpTestServices.hpp"
#include "nimbe/KavuNimbe.hpp"
#include "nimbe/rr/KavuServer.hpp"
#include "stolp/Stolp.hpp"

namespace
{

enum class Mode
{
    Echo,
    Other,
    Throw,
    Silent,
    Later
};

std::string echo(const std::string& method, const std::shared_ptr<stolp::LogInfo>& info)
{
    return info ? stolp::test::answerSetLogLevel(*info) : method;
}

std::mutex g_keptMutex;
std::vector<vexa::nimbe::promise<std::string>> g_kept;
std::vector<std::thread> g_answerers;

class TestAsyncStdCmds : public stolp::AsyncStdCmds
{
public:
    explicit TestAsyncStdCmds(Mode mode) : m_mode(mode) {}

    vexa::nimbe::future<std::string> Stop() override { return respond("Stop"); }
    vexa::nimbe::future<std::string> Init() override { return respond("Init"); }
    vexa::nimbe::future<std::string> Reset() override { return respond("Reset"); }
    vexa::nimbe::future<std::string> Enable() override { return respond("Enable"); }
    vexa::nimbe::future<std::string> Disable() override { return respond("Disable"); }
    vexa::nimbe::future<std::string> GetState() override { return respond("GetState"); }
    vexa::nimbe::future<std::string> GetStatus() override { return respond("GetStatus"); }
    vexa::nimbe::future<std::string> GetVersion() override { return respond("GetVersion"); }
    vexa::nimbe::future<std::string> Exit() override { return respond("Exit"); }
    vexa::nimbe::future<std::string>
    SetLogLevel(const std::shared_ptr<stolp::LogInfo>& info) override
    {
        return respond("SetLogLevel", info);
    }

private:
    vexa::nimbe::future<std::string> respond(const std::string& method,
                                             std::shared_ptr<stolp::LogInfo> info = nullptr)
    {
        vexa::nimbe::promise<std::string> promise;
        auto future = promise.get_future();
        switch (m_mode) {
        case Mode::Echo:
            return braskinsif::detail::completedCall<braskinsif::GeneralException>(
                [&] { return echo(method, info); });
        case Mode::Other:
            promise.set_exception(std::runtime_error("other " + method));
            break;
        case Mode::Throw:
            throw std::runtime_error("thrown " + method);
        case Mode::Silent: {
            std::lock_guard<std::mutex> lock(g_keptMutex);
            g_kept.push_back(std::move(promise));
            break;
        }
        case Mode::Later: {
            // Keeps the argument, not a copy: it must still be the request's after the
            // dispatch has returned and the server has gone on.
            std::lock_guard<std::mutex> lock(g_keptMutex);
            g_answerers.emplace_back([method, info, promise = std::move(promise)]() mutable {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                try {
                    promise.set_value(echo(method, info));
                } catch (...) {
                    promise.set_exception(boost::current_exception());
                }
            });
            break;
        }
        }
        return future;
    }

    Mode m_mode;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: stolp_test_peer <port>\n";
        return 2;
    }
    log4cplus::Initializer initializer;
    log4cplus::BasicConfigurator logConfig(log4cplus::Logger::getDefaultHierarchy(), true);
    logConfig.configure();
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::ERROR_LOG_LEVEL);
    try {
        auto nimbe = std::make_shared<vexa::nimbe::KavuNimbe>();
        // Its services are registered before it serves: a request for any other is answered
        // at once, with no grace for services to come.
        auto server = nimbe->createServer(
            vexa::nimbe::Uri("kavu.rr://127.0.0.1:" + std::string(argv[1]) + "/"),
            vexa::nimbe::rr::qos::QoS::DEFAULT, {{"kavu.rr.registrationGraceMs", "0"}});
        const std::vector<std::pair<const char*, Mode>> modes = {{"echo", Mode::Echo},
                                                                 {"other", Mode::Other},
                                                                 {"throw", Mode::Throw},
                                                                 {"silent", Mode::Silent},
                                                                 {"later", Mode::Later}};
        for (const auto& [name, mode] : modes) {
            server->registerService<stolp::AsyncStdCmds>(std::string("test/AsyncStdCmds/") + name,
                                                         std::make_shared<TestAsyncStdCmds>(mode));
        }
        server->registerServiceUnsafe("test/StdCmds/echo",
                                      std::make_shared<stolp::test::NamingStdCmds>(), "stolp",
                                      "stolp_StdCmds");
        std::thread runner([&] { server->run(); });
        std::cout << "READY " << dynamic_cast<vexa::nimbe::rr::KavuServer&>(*server).boundPort()
                  << std::endl;
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        server->close();
        runner.join();
        std::lock_guard<std::mutex> lock(g_keptMutex);
        for (auto& t : g_answerers) {
            t.join();
        }
    } catch (const std::exception& e) {
        std::cout << "FAILED " << e.what() << std::endl;
        return 1;
    }
    return 0;
}

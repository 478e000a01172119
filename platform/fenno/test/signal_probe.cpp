// A program that runs a state machine with the signal watcher installed, for the cross-process
// signal test: prints "ready" once it watches SIGINT and SIGTERM, then, when the watcher's event
// reaches the chart, prints on which thread the action ran and ends the loop. With "linger" after
// the chart it goes on once the watcher is gone, as a program that stops does: prints "removed"
// and ends (exit code 0) at the next line of its standard input, or when it closes.
#include <fenno/fenno.hpp>

#include <boost/asio/io_context.hpp>

#include <log4cplus/configurator.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

namespace
{

class CtrlC : public fenno::AnyEvent
{
public:
    static constexpr const char* ID = "StdCmds.CtrlC";
    CtrlC() : AnyEvent(ID) {}
    CtrlC(const CtrlC&) = default;
    fenno::AnyEvent* Clone() const override { return new CtrlC(*this); }
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3 || (argc == 3 && std::string(argv[2]) != "linger")) {
        std::fprintf(stderr, "usage: %s CHART [linger]\n", argv[0]);
        return 2;
    }
    const bool linger = argc == 3;
    log4cplus::BasicConfigurator logging;
    logging.configure();
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::WARN_LOG_LEVEL);
    try {
        boost::asio::io_context loop;
        chartix::EventQueue queue;
        chartix::Context context;
        fenno::SMAdapter sm(loop, &context, queue);
        fenno::ActionMgr mgr;
        const auto loopThread = std::this_thread::get_id();
        mgr.AddAction(new fenno::ActionCallback("Probe.CtrlC", [&](chartix::Context* c) {
            auto* e = dynamic_cast<const fenno::SMEvent*>(c->getLastEvent());
            std::printf("%s on the %s thread\n", e != nullptr ? e->GetEv().GetId() : "?",
                        std::this_thread::get_id() == loopThread ? "loop" : "wrong");
            std::fflush(stdout);
            loop.stop();
        }));
        {
            fenno::Signal watcher(loop, sm, std::make_unique<CtrlC>());
            watcher.Add(SIGINT);
            watcher.Add(SIGTERM);
            watcher.Install();
            sm.Load(argv[1], mgr.GetActions(), mgr.GetActivities());
            sm.Start();
            std::printf("ready\n");
            std::fflush(stdout);
            loop.run();
            std::printf("state %s\n", sm.GetStatus().c_str());
            std::fflush(stdout);
            sm.Stop();
        }
        if (linger) {
            std::printf("removed\n");
            std::fflush(stdout);
            std::string line;
            std::getline(std::cin, line);
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "signal probe: %s\n", e.what());
        return 1;
    }
}

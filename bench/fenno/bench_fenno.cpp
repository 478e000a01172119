// Events per second from SMAdapter::PostEvent through a transition that runs one action, against
// a bare boost::asio::post of the same closure. One producer thread posts, the main thread runs
// the loop, as in the programs (middleware thread -> event loop).
#include <fenno/fenno.hpp>

#include <boost/asio/io_context.hpp>
#include <log4cplus/configurator.h>
#include <log4cplus/logger.h>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include "skopa/bench/Usage.hpp"

namespace
{

// Both producer loops and the stop test in Closure use this number. They have to agree: with fewer
// posts than the closure waits for, loop.stop() is not reached and the work guard keeps loop.run()
// from returning.
constexpr int kEvents = 1000000;
constexpr int kRounds = 5;

// The ID is the same text as the event attribute in both charts written by main. If one changes
// without the other, no transition takes the event, the action does not run and the count never
// reaches its end.
class StepEvent : public fenno::AnyEvent
{
public:
    static constexpr const char* ID = "BenchCmds.Step";
    StepEvent() : AnyEvent(ID) {}
    StepEvent(const StepEvent&) = default;
    fenno::AnyEvent* Clone() const override { return new StepEvent(*this); }
};

// The work both variants run per event.
struct Closure
{
    // References, because asio keeps a copy of the closure for every post: all the copies must
    // raise the one counter of the run. A plain int is enough, as it is only raised inside
    // loop.run(), on one thread.
    boost::asio::io_context& loop;
    int& count;
    void operator()() const
    {
        // The work guard keeps the loop alive even when its queue is empty, so the last event has
        // to end the run explicitly.
        if (++count == kEvents) {
            loop.stop();
        }
    }
};

double bare()
{
    boost::asio::io_context loop;
    int count = 0;
    Closure closure{loop, count};
    // Without the guard, loop.run() could find nothing to do before the producer has made its
    // first post, and return at once.
    auto work = boost::asio::make_work_guard(loop);
    const auto t0 = std::chrono::steady_clock::now();
    std::thread producer([&] {
        for (int i = 0; i < kEvents; ++i) {
            boost::asio::post(loop, closure);
        }
    });
    loop.run();
    const auto t1 = std::chrono::steady_clock::now();
    // Joined after t1 is taken, so the wait is not timed. The millionth closure has run by then,
    // so no post is left to make.
    producer.join();
    return kEvents / std::chrono::duration<double>(t1 - t0).count();
}

// Same timing and stop condition as bare(), but each event goes through the state machine, whose
// action runs the closure. The loop, context and queue are declared before the adapter, so they
// are destroyed after it.
double machine(const std::string& chart)
{
    boost::asio::io_context loop;
    chartix::Context context;
    chartix::EventQueue queue;
    fenno::SMAdapter sm(loop, &context, queue);
    fenno::ActionMgr mgr;
    int count = 0;
    Closure closure{loop, count};
    // The name is the text of the script element in the charts. The lambda holds the closure by
    // reference, so the closure must live until the loop has ended.
    mgr.AddAction(new fenno::ActionCallback("Bench.Step", [&](chartix::Context*) { closure(); }));
    sm.Load(chart, mgr.GetActions(), mgr.GetActivities());
    sm.Start();
    auto work = boost::asio::make_work_guard(loop);
    const auto t0 = std::chrono::steady_clock::now();
    std::thread producer([&] {
        for (int i = 0; i < kEvents; ++i) {
            // A new event is allocated for every post, so that allocation is part of the rate
            // measured here and has no counterpart in bare().
            sm.PostEvent(std::make_shared<StepEvent>());
        }
    });
    loop.run();
    const auto t1 = std::chrono::steady_clock::now();
    producer.join();
    // Only after the join, so that no PostEvent call can overlap with the stop.
    sm.Stop();
    return kEvents / std::chrono::duration<double>(t1 - t0).count();
}

std::string writeChart(const char* name, const char* body)
{
    const std::string path = std::string("/tmp/") + name;
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // chart is complete on disk before Load opens it.
    std::ofstream(path) << "<scxml xmlns=\"http://www.w3.org/2005/07/scxml\" version=\"1.0\">"
                        << body << "</scxml>\n";
    return path;
}

} // namespace

int main(int argc, char** argv)
{
    if (skopa::bench::AnswerHelp(
            argc, argv,
            "usage: bench_fenno\n"
            "  Events per second through SMAdapter::PostEvent and a transition with one\n"
            "  action, against a bare boost::asio::post. No arguments.\n")) {
        return 0;
    }
    log4cplus::BasicConfigurator logging;
    logging.configure();
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::WARN_LOG_LEVEL);
    // The transition has no target, so the machine stays in S and each event costs a transition
    // and its action, with no state left or entered.
    const std::string internal = writeChart(
        "bench_fenno_internal.scxml",
        "<state id=\"S\"><transition event=\"BenchCmds.Step\"><script>Bench.Step</script>"
        "</transition></state>");
    // Event 1 leads from A to B, event 2 back to A, and so on. Both transitions run the action, so
    // the count still rises by one per event.
    const std::string toggle = writeChart(
        "bench_fenno_toggle.scxml",
        "<state id=\"A\"><transition event=\"BenchCmds.Step\" target=\"B\"><script>Bench.Step"
        "</script></transition></state><state id=\"B\"><transition event=\"BenchCmds.Step\" "
        "target=\"A\"><script>Bench.Step</script></transition></state>");

    // The variants alternate round by round, so that a burst of load on the machine hits all of
    // them; the medians are compared.
    std::vector<double> b, i, t;
    for (int r = 0; r < kRounds; ++r) {
        b.push_back(bare());
        i.push_back(machine(internal));
        t.push_back(machine(toggle));
    }
    // Takes a copy, so sorting leaves the rounds in their order. With 5 rounds the index is 5 / 2
    // = 2, the third smallest.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    auto range = [](const std::vector<double>& v) {
        return std::make_pair(*std::min_element(v.begin(), v.end()),
                              *std::max_element(v.begin(), v.end()));
    };
    const double mb = median(b), mi = median(i), mt = median(t);
    std::printf("events: %d per run, %d rounds, one producer thread -> loop thread; medians\n",
                kEvents, kRounds);
    std::printf("bare boost::asio::post of the closure       : %10.0f events/s  (%.0f..%.0f)\n", mb,
                range(b).first, range(b).second);
    std::printf("PostEvent, targetless transition + action   : %10.0f events/s  (%.0f..%.0f)"
                "  ratio %.2f\n",
                mi, range(i).first, range(i).second, mi / mb);
    std::printf("PostEvent, state-changing transition+action : %10.0f events/s  (%.0f..%.0f)"
                "  ratio %.2f\n",
                mt, range(t).first, range(t).second, mt / mb);
    return 0;
}

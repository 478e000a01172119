// A peer process for the middleware tests.
//   kavu_test_peer server <port> <service>... [--calls <service>]... [--max-message N]
//       [--set KEY=VALUE]... [--warnings] [--files SOFT:HARD] [--register-after MS] : a
//       request/reply server (KEY=VALUE: a property of it; --warnings: its warnings on standard
//       error; --files: the process's limits of open files before the server is made;
//       --register-after: its services are registered MS milliseconds after it serves, and
//       then it prints "REGISTERED", as a program that binds first and sets up after). Its
//       services answer
//       "<service>|<payload>"; a payload
//       - "throw" makes the service throw;
//       - "reply <n>" is answered with n bytes;
//       - one that starts with "hold" is held, unanswered, until a payload "release" comes,
//         which answers every held request ("<service>|hold", oldest first) and then itself
//         ("<service>|released <n>");
//       - "unsendable": its reply cannot be sent (the socket it goes to takes no message), and
//         then, as the bindings' dispatchers do, an error reply "<service>|reply failed" is;
//       - "unanswerable": no reply can be sent, and the service tells the server so;
//       - "sleep <ms>": answered after ms milliseconds, which the server's thread spends in it;
//       - "later <ms> <n>": answered with n bytes after ms milliseconds, without holding the
//         server's thread (a timer completes it through the server's executor);
//       - "busy <ms> <busy>": answered after ms milliseconds by a completion that keeps the
//         server's thread busy milliseconds (it sleeps there), as one that makes a large reply;
//       - "stamp": answered with the time it reached the service, in microseconds of the
//         system's monotonic clock (CLOCK_MONOTONIC, the same for every process of the host).
//       A --calls service speaks the test interface of the client tests (rr_test.proto): the
//       call's text "reply <n>" is answered with n bytes, "wait <ms>" with "waited" after ms
//       milliseconds, "work <ms>" is answered once one worker thread, which takes the work of
//       the service's calls one after the other, has spent ms milliseconds on it, with the
//       number of calls whose work it had still to do when it was handed the call (a text
//       "work <ms> #<i>" is recorded as call i, with the time the service was handed it);
//       "hold <n>" is held until a call "release" answers each held one with n
//       bytes (the replies made first, then sent one right after the other) and then itself
//       with "released <count>"; "held" is answered with the number held;
//       any other text with itself. Its padding is not looked at.
//       Prints "READY <port>"; a line "count" on its standard input prints "COUNT <n>", the
//       requests its services have been handed so far; "holding" prints "HOLDING <bytes>
//       <requests>", what the server holds (KavuServer::holding); "handed" prints "HANDED" and
//       for each recorded work call " <i>@<t>", t the process's steady clock in microseconds as
//       it was handed; "clock" prints "CLOCK <the process's wall clock in microseconds since
//       the epoch>"; "quit" ends it.
//   kavu_test_peer publisher <port> <topic>... : publishes one numbered sample on every topic
//       every 5 ms. Prints "READY".
//   kavu_test_peer client <port> <service> : sends 100 requests to the service one at a time
//       through a sender, each after the reply to the one before, then prints "IDLE" and does
//       nothing more.
//   kavu_test_peer clients <port> <service> <count> [--files SOFT:HARD] : <count> clients of
//       the service on one middleware; once all are connected, or after 10 s, prints
//       "CONNECTED <connected clients> FILES <the process's soft limit of open files>".
//   kavu_test_peer calls <port> <service> <count> <text> [--set KEY=VALUE]... [--timeout MS]
//       [--reply-time SECONDS] : a client of the test interface (KEY=VALUE: a property of its
//       middleware) whose calls wait at most MS milliseconds, or SECONDS (default 20 s), for
//       their reply makes <count> calls of <text> at once and
//       prints "SENT"; once every call has ended, "ENDED <replies> <failures> <the first
//       failure's text>", then, after one further call "reply 1", "AGAIN <its result>".
//   kavu_test_peer dealers <port> <service> <count> <requests> <payload> : <count> raw
//       DEALER connections (no heartbeats, small buffers, reading nothing) each send <requests>
//       requests of <payload> to the service, then it prints "SENT".
// --host ADDRESS: the address servers bind and clients connect to (127.0.0.1 by default).
// They run until their standard input closes.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>

#include "TestClient.hpp"
#include "TestEntity.hpp"
#include "kavu.pb.h"
#include "kavu/KavuUtil.hpp"
#include "nimbe/KavuNimbe.hpp"
#include "nimbe/Qos.hpp"
#include "nimbe/rr/KavuServer.hpp"
#include "rr_test.pb.h"

namespace {

using namespace vexa::nimbe;

// Requests its services have been handed.
std::atomic<long> g_requests{0};

// Microseconds of CLOCK_MONOTONIC now: comparable between the processes of one host.
std::string monotonicStamp()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::to_string(static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000);
}

/// Runs closures on the server's loop once their time has come: one timer thread for any
/// number of them, each handed to the server's executor when due.
class Later
{
public:
    explicit Later(rr::KavuServer& server) : m_server(server) {}
    ~Later()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

    /// Runs \p task on the server's loop after \p delay. Server loop only.
    void after(std::chrono::milliseconds delay, std::function<void()> task)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_thread.joinable()) {
            m_thread = std::thread([this, executor = m_server.sharedExecutor()] { run(*executor); });
        }
        m_due.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
        m_changed.notify_all();
    }

private:
    void run(rr::detail::pollable_thread_pool& executor)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stopping) {
            if (m_due.empty()) {
                m_changed.wait(lock);
                continue;
            }
            const auto first = m_due.begin()->first;
            if (std::chrono::steady_clock::now() < first) {
                m_changed.wait_until(lock, first);
                continue;
            }
            auto task = std::move(m_due.begin()->second);
            m_due.erase(m_due.begin());
            lock.unlock();
            executor.submit(std::move(task));
            lock.lock();
        }
    }

    rr::KavuServer& m_server;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> m_due;
    bool m_stopping = false;
    std::thread m_thread;
};
// Standard output, written by the main thread and the one that registers late.
std::mutex g_outMutex;
void say(const std::string& line)
{
    std::lock_guard<std::mutex> lock(g_outMutex);
    std::cout << line << std::endl;
}

// The process's steady clock in microseconds.
long long steadyMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class EchoService : public rr::KavuRrEntity
{
public:
    EchoService(rr::KavuServer& server, std::string name)
        : m_server(server), m_name(std::move(name)), m_refusing(m_context, zmq::socket_type::pull),
          m_later(server)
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
        if (payload.compare(0, 6, "reply ") == 0) {
            m_server.sendReply(socket, id, f0, f1, std::string(std::stoul(payload.substr(6)), 'r'));
            return;
        }
        if (payload.compare(0, 6, "sleep ") == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(payload.substr(6))));
        }
        if (payload == "stamp") {
            m_server.sendReply(socket, id, f0, f1, monotonicStamp());
            return;
        }
        if (payload.compare(0, 6, "later ") == 0) {
            std::istringstream words(payload.substr(6));
            long ms = 0;
            std::size_t bytes = 0;
            words >> ms >> bytes;
            m_later.after(std::chrono::milliseconds(ms), [this, socket = &socket, id, f0, f1, bytes] {
                try {
                    m_server.sendReply(*socket, id, f0, f1, std::string(bytes, 'r'));
                } catch (const zmq::error_t&) {
                    m_server.abandonRequest(id, f1);
                }
            });
            return;
        }
        if (payload.compare(0, 5, "busy ") == 0) {
            std::istringstream words(payload.substr(5));
            long ms = 0;
            long busy = 0;
            words >> ms >> busy;
            m_later.after(std::chrono::milliseconds(ms), [this, socket = &socket, id, f0, f1, busy] {
                std::this_thread::sleep_for(std::chrono::milliseconds(busy));
                try {
                    m_server.sendReply(*socket, id, f0, f1, m_name + "|busy");
                } catch (const zmq::error_t&) {
                    m_server.abandonRequest(id, f1);
                }
            });
            return;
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
    Later m_later;
};

/// A service of the client tests' interface (see the top of this file).
class CallService : public rr::KavuRrEntity
{
public:
    explicit CallService(rr::KavuServer& server) : m_server(server), m_later(server) {}

    ~CallService() override
    {
        for (auto& timer : m_timers) {
            timer.join();
        }
        {
            std::lock_guard<std::mutex> lock(m_workMutex);
            m_stopping = true;
        }
        m_workToDo.notify_all();
        if (m_worker.joinable()) {
            m_worker.join();
        }
    }

    // Poller thread of the server.
    void processRequest(zmq::socket_t& socket, const std::string& id, const std::string& f0,
                        const std::string& f1, const kavu::rr::KavuHeader&) override
    {
        ++g_requests;
        rrtest::TestRequest request;
        if (!util::getSocketHasRcvMore(socket)) {
            throw std::runtime_error("no payload");
        }
        const std::string payload = util::readFrame(socket);
        m_server.chargeRequest(payload.size());
        if (!request.ParseFromString(payload)) {
            throw std::runtime_error("unreadable request");
        }
        const std::string& text = request.call().text();
        if (text.compare(0, 6, "reply ") == 0) {
            reply(socket, {id, f0, f1}, std::string(std::stoul(text.substr(6)), 'r'));
        } else if (text == "stamp") {
            reply(socket, {id, f0, f1}, monotonicStamp());
        } else if (text.compare(0, 6, "later ") == 0) {
            std::istringstream words(text.substr(6));
            long ms = 0;
            std::size_t bytes = 0;
            words >> ms >> bytes;
            m_later.after(std::chrono::milliseconds(ms),
                          [this, socket = &socket, frames = Frames{id, f0, f1}, bytes] {
                              reply(*socket, frames, std::string(bytes, 'r'));
                          });
        } else if (text.compare(0, 5, "wait ") == 0) {
            const auto delay = std::chrono::milliseconds(std::stol(text.substr(5)));
            // Answered on the poller thread, through the server's executor, as a service that
            // completes its future later is. Held, the executor outlives the server; once the
            // server has closed it drops what comes.
            auto executor = m_server.sharedExecutor();
            m_timers.emplace_back(
                [this, delay, executor, frames = Frames{id, f0, f1}, socket = &socket] {
                    std::this_thread::sleep_for(delay);
                    executor->submit([this, frames, socket] { reply(*socket, frames, "waited"); });
                });
        } else if (text.compare(0, 5, "work ") == 0) {
            std::lock_guard<std::mutex> lock(m_workMutex);
            if (const auto mark = text.find('#'); mark != std::string::npos) {
                m_handed += " " + text.substr(mark + 1) + "@" + std::to_string(steadyMicros());
            }
            if (!m_worker.joinable()) {
                auto executor = m_server.sharedExecutor();
                m_worker = std::thread(
                    [this, executor, socket = &socket] { work(*executor, *socket); });
            }
            const std::size_t ahead = m_work.size() + (m_working ? 1 : 0);
            m_work.push_back(
                {Frames{id, f0, f1}, std::chrono::milliseconds(std::stol(text.substr(5))), ahead});
            m_workToDo.notify_all();
        } else if (text.compare(0, 5, "hold ") == 0) {
            m_held.emplace_back(Frames{id, f0, f1}, std::stoul(text.substr(5)));
        } else if (text == "release") {
            // Made first, then sent one right after the other.
            std::vector<std::string> replies;
            for (const auto& held : m_held) {
                replies.push_back(serialized(std::string(held.second, 'h')));
            }
            for (std::size_t i = 0; i < replies.size(); ++i) {
                const Frames& frames = m_held[i].first;
                m_server.sendReply(socket, frames[0], frames[1], frames[2], replies[i]);
            }
            const std::size_t released = m_held.size();
            m_held.clear();
            reply(socket, {id, f0, f1}, "released " + std::to_string(released));
        } else if (text == "held") {
            reply(socket, {id, f0, f1}, std::to_string(m_held.size()));
        } else {
            reply(socket, {id, f0, f1}, text);
        }
    }

    /// The recorded work calls, " <i>@<t>" each. Any thread.
    std::string handed()
    {
        std::lock_guard<std::mutex> lock(m_workMutex);
        return m_handed;
    }

private:
    using Frames = std::array<std::string, 3>;
    struct Work
    {
        Frames frames;
        std::chrono::milliseconds time;
        std::size_t ahead; // calls whose work was still to do when it came
    };

    // The worker thread: the calls' work, one after the other.
    void work(rr::detail::pollable_thread_pool& executor, zmq::socket_t& socket)
    {
        std::unique_lock<std::mutex> lock(m_workMutex);
        for (;;) {
            m_workToDo.wait(lock, [this] { return m_stopping || !m_work.empty(); });
            if (m_stopping) {
                return;
            }
            Work next = std::move(m_work.front());
            m_work.pop_front();
            m_working = true;
            lock.unlock();
            std::this_thread::sleep_for(next.time);
            executor.submit([this, next, socket = &socket] {
                reply(*socket, next.frames, std::to_string(next.ahead));
            });
            lock.lock();
            m_working = false;
        }
    }

    static std::string serialized(std::string retval)
    {
        rrtest::TestReply reply;
        reply.mutable_header()->set_code(kavu::rr::COMPLETED);
        reply.mutable_data()->set_retval(std::move(retval));
        return reply.SerializeAsString();
    }

    void reply(zmq::socket_t& socket, const Frames& frames, std::string retval)
    {
        m_server.sendReply(socket, frames[0], frames[1], frames[2], serialized(std::move(retval)));
    }

    rr::KavuServer& m_server;
    // Poller thread.
    std::vector<std::pair<Frames, std::size_t>> m_held;
    std::vector<std::thread> m_timers;
    std::mutex m_workMutex;
    std::condition_variable m_workToDo;
    std::deque<Work> m_work;
    bool m_working = false;
    bool m_stopping = false;
    std::thread m_worker;
    Later m_later;
    std::string m_handed;
};

// The address servers bind and clients connect to ("--host"; 127.0.0.1 by default).
std::string g_host = "127.0.0.1";

void waitForStdinClose()
{
    std::string line;
    while (std::getline(std::cin, line)) {
    }
}

int runServer(int port, const std::vector<std::string>& services,
              const std::vector<std::string>& callServices, const Nimbe::Properties& props,
              long registerAfterMs)
{
    auto nimbe = std::make_shared<KavuNimbe>(props);
    auto server = nimbe->createServer(Uri("kavu.rr://" + g_host + ":" + std::to_string(port) + "/"),
                                      rr::qos::QoS::DEFAULT, props);
    auto& kavuServer = dynamic_cast<rr::KavuServer&>(*server);
    std::vector<std::shared_ptr<CallService>> calls;
    auto registerAll = [&] {
        for (const auto& name : services) {
            kavuServer.registerService(name, std::make_shared<EchoService>(kavuServer, name));
        }
        for (const auto& name : callServices) {
            calls.push_back(std::make_shared<CallService>(kavuServer));
            kavuServer.registerService(name, calls.back());
        }
    };
    std::mutex callsMutex;
    std::thread registrar;
    if (registerAfterMs < 0) {
        registerAll();
    }
    std::thread runner([&] { server->run(); });
    say("READY " + std::to_string(kavuServer.boundPort()));
    if (registerAfterMs >= 0) {
        registrar = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(registerAfterMs));
            {
                std::lock_guard<std::mutex> lock(callsMutex);
                registerAll();
            }
            say("REGISTERED");
        });
    }
    std::string line;
    while (std::getline(std::cin, line) && line != "quit") {
        if (line == "count") {
            say("COUNT " + std::to_string(g_requests.load()));
        } else if (line == "holding") {
            const auto holding = kavuServer.holding();
            say("HOLDING " + std::to_string(holding.bytes) + " " +
                std::to_string(holding.inService));
        } else if (line == "handed") {
            std::string handed = "HANDED";
            std::lock_guard<std::mutex> lock(callsMutex);
            for (const auto& service : calls) {
                handed += service->handed();
            }
            say(handed);
        } else if (line == "clock") {
            say("CLOCK " + std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count()));
        }
    }
    if (registrar.joinable()) {
        registrar.join();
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
                          Uri("kavu.rr://" + g_host + ":" + std::to_string(port) + "/" + service),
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

int runClients(int port, const std::string& service, int count)
{
    auto nimbe = std::make_shared<KavuNimbe>();
    const Uri uri("kavu.rr://" + g_host + ":" + std::to_string(port) + "/" + service);
    std::vector<std::unique_ptr<KavuSender>> senders;
    std::vector<std::shared_ptr<kavutest::TestEntity>> entities;
    for (int i = 0; i < count; ++i) {
        senders.push_back(nimbe->createSender());
        entities.push_back(std::make_shared<kavutest::TestEntity>());
        auto handler = entities.back()->handler();
        nimbe->registerClient(senders.back()->identity(), uri, handler, {});
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int connected = 0;
    for (auto& entity : entities) {
        const auto left = std::max(std::chrono::steady_clock::duration::zero(),
                                   deadline - std::chrono::steady_clock::now());
        connected += entity->waitFor(KavuNimbeEvent::CONNECTED, 1,
                                     std::chrono::duration_cast<std::chrono::milliseconds>(left));
    }
    rlimit files{};
    (void)::getrlimit(RLIMIT_NOFILE, &files);
    std::cout << "CONNECTED " << connected << " FILES " << files.rlim_cur << std::endl;
    waitForStdinClose();
    return 0;
}

int runCalls(int port, const std::string& service, int count, const std::string& text,
             const Nimbe::Properties& props, long timeoutMs)
{
    auto nimbe = std::make_shared<KavuNimbe>(props);
    const std::vector<std::shared_ptr<rr::qos::QoS>> qos{
        std::make_shared<rr::qos::ReplyTime>(std::chrono::milliseconds(timeoutMs))};
    rrtest::TestClient client(
        Uri("kavu.rr://" + g_host + ":" + std::to_string(port) + "/" + service), qos, {}, nimbe);
    if (client.asyncConnect().wait_for(boost::chrono::seconds(5)) != boost::future_status::ready) {
        std::cout << "FAILED not connected" << std::endl;
        return 1;
    }
    std::vector<future<std::string>> calls;
    for (int i = 0; i < count; ++i) {
        calls.push_back(client.call(text));
    }
    std::cout << "SENT" << std::endl;
    int replies = 0;
    int failures = 0;
    std::string firstFailure = "-";
    for (auto& call : calls) {
        try {
            call.get();
            ++replies;
        } catch (const std::exception& e) {
            if (failures++ == 0) {
                firstFailure = e.what();
            }
        }
    }
    std::cout << "ENDED " << replies << " " << failures << " " << firstFailure << std::endl;
    // Once connected again, should its connection have been lost.
    std::string again;
    try {
        if (client.asyncConnect().wait_for(boost::chrono::seconds(5)) !=
            boost::future_status::ready) {
            throw std::runtime_error("not connected again");
        }
        again = client.call("reply 1").get();
    } catch (const std::exception& e) {
        again = e.what();
    }
    std::cout << "AGAIN " << again << std::endl;
    waitForStdinClose();
    client.close();
    return 0;
}

int runDealers(int port, const std::string& service, int count, int requests,
               const std::string& payload)
{
    zmq::context_t context;
    std::vector<zmq::socket_t> dealers;
    const std::string f0 = util::createFrame0(util::topicNameHash("/" + service));
    for (int i = 0; i < count; ++i) {
        dealers.emplace_back(context, zmq::socket_type::dealer);
        zmq::socket_t& dealer = dealers.back();
        dealer.set(zmq::sockopt::linger, 0);
        dealer.set(zmq::sockopt::rcvhwm, 1);
        dealer.set(zmq::sockopt::rcvbuf, 65536);
        dealer.connect("tcp://" + g_host + ":" + std::to_string(port));
        for (int seq = 1; seq <= requests; ++seq) {
            kavu::rr::KavuHeader header;
            header.set_sampleseq(seq);
            dealer.send(zmq::buffer(f0), zmq::send_flags::sndmore);
            dealer.send(zmq::buffer(header.SerializeAsString()), zmq::send_flags::sndmore);
            dealer.send(zmq::buffer(payload), zmq::send_flags::none);
        }
    }
    std::cout << "SENT" << std::endl;
    waitForStdinClose();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << "usage: kavu_test_peer server|publisher|client|clients|calls <port> <name>..."
                     " [--calls NAME]... [--max-message N] [--set KEY=VALUE]... [--warnings]\n";
        return 2;
    }
    log4cplus::Initializer initializer;
    log4cplus::BasicConfigurator logConfig(log4cplus::Logger::getDefaultHierarchy(), true);
    logConfig.configure();
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::ERROR_LOG_LEVEL);
    const std::string mode = argv[1];
    const int port = std::stoi(argv[2]);
    std::vector<std::string> names;
    std::vector<std::string> callServices;
    Nimbe::Properties props;
    long registerAfterMs = -1;
    long timeoutMs = 20000;
    for (int i = 3; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--register-after" && i + 1 < argc) {
            registerAfterMs = std::stol(argv[++i]);
        } else if (arg == "--timeout" && i + 1 < argc) {
            timeoutMs = std::stol(argv[++i]);
        } else if (arg == "--max-message" && i + 1 < argc) {
            props["kavu.maxMessageSize"] = argv[++i];
        } else if (arg == "--host" && i + 1 < argc) {
            g_host = argv[++i];
        } else if (arg == "--reply-time" && i + 1 < argc) {
            timeoutMs = 1000 * std::stol(argv[++i]);
        } else if (arg == "--calls" && i + 1 < argc) {
            callServices.emplace_back(argv[++i]);
        } else if (arg == "--warnings") {
            log4cplus::Logger::getInstance("nimbeKavuServer").setLogLevel(log4cplus::WARN_LOG_LEVEL);
        } else if (arg == "--files" && i + 1 < argc) {
            const std::string limits = argv[++i];
            rlimit limit{};
            limit.rlim_cur = std::stoul(limits.substr(0, limits.find(':')));
            limit.rlim_max = std::stoul(limits.substr(limits.find(':') + 1));
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
                std::cout << "FAILED setrlimit" << std::endl;
                return 1;
            }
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
            return runServer(port, names, callServices, props, registerAfterMs);
        }
        if (mode == "publisher") {
            return runPublisher(port, names);
        }
        if (mode == "client" && names.size() == 1) {
            return runClient(port, names.front());
        }
        if (mode == "clients" && names.size() == 2) {
            return runClients(port, names[0], std::stoi(names[1]));
        }
        if (mode == "calls" && names.size() == 3) {
            return runCalls(port, names[0], std::stoi(names[1]), names[2], props, timeoutMs);
        }
        if (mode == "dealers" && names.size() == 4) {
            return runDealers(port, names[0], std::stoi(names[1]), std::stoi(names[2]), names[3]);
        }
    } catch (const std::exception& e) {
        std::cout << "FAILED " << e.what() << std::endl;
        return 1;
    }
    return 2;
}

// The middleware object across real processes on 127.0.0.1.
#include <dirent.h>
#include <signal.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestEntity.hpp"
#include "kavu.pb.h"
#include "kavu/KavuUtil.hpp"
#include "kavu/ServerExecutor.hpp"
#include "nimbe/Future.hpp"
#include "nimbe/KavuNimbe.hpp"
#include "nimbe/rr/KavuServer.hpp"
#include "nimbe/rr/ReplyRound.hpp"
#include "nimbe/util/DeferralRound.hpp"
#include "skopa/testsupport/ChildProcess.hpp"
#include "skopa/testsupport/Eventually.hpp"
#include "skopa/testsupport/LogCapture.hpp"

namespace {

using namespace vexa::nimbe;
using kavutest::TestEntity;
using skopa::testsupport::ChildProcess;
using namespace std::chrono_literals;

std::string peerPath()
{
    return skopa::testsupport::programFolder() + "/kavu_test_peer";
}

std::unique_ptr<ChildProcess> startServer(int port, std::vector<std::string> args = {"svc/A", "svc/B"})
{
    args.insert(args.begin(), {"server", std::to_string(port)});
    auto child = std::make_unique<ChildProcess>(peerPath(), args);
    auto ready = child->waitFor("READY ", 10s);
    EXPECT_TRUE(ready.has_value()) << "server peer did not start";
    return child;
}

std::string requestHeader(int seq)
{
    kavu::rr::KavuHeader header;
    header.set_sampleseq(seq);
    return header.SerializeAsString();
}

int countThreads()
{
    int n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (auto* e = readdir(dir)) {
            n += (e->d_name[0] != '.');
        }
        closedir(dir);
    }
    return n;
}

struct ClientFixture
{
    explicit ClientFixture(int port, const std::string& path = "/svc/A",
                           Nimbe::Properties props = {})
        : nimbe(std::make_shared<KavuNimbe>(props)), entity(std::make_shared<TestEntity>())
    {
        dealer = nimbe->createDealer();
        identity = util::getSocketIdentity(*dealer);
        auto handler = entity->handler();
        nimbe->registerClient(identity, Uri("kavu.rr://127.0.0.1:" + std::to_string(port) + path),
                              handler, {});
    }
    std::shared_ptr<KavuNimbe> nimbe;
    std::shared_ptr<TestEntity> entity;
    std::unique_ptr<zmq::socket_t> dealer;
    std::string identity;
};

// A millisecond setting beyond what ZeroMQ or an int takes counts as its bound, with a WARN
// that names it: the client connects all the same, where its socket could not be made before.
TEST(ClientConnection, connectsWithMillisecondSettingsBeyondTheirBounds)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"kavu.zmtpHeartbeatMs", "2184534"},
        {"kavu.zmtpHeartbeatMs", "9223372036854775807"},
        {"kavu.connectTimeoutMs", "4294967297"},
        {"kavu.reconnectIntervalMs", "99999999999"},
        {"kavu.heartbeatIntervalMs", "99999999999"},
    };
    const int port = skopa::testsupport::freeTcpPort();
    auto server = startServer(port);
    for (const auto& [key, value] : cases) {
        SCOPED_TRACE(key + "=" + value);
        skopa::testsupport::LogCapture log("nimbeKavu", log4cplus::WARN_LOG_LEVEL);
        ClientFixture client(port, "/svc/A", {{key, value}});
        EXPECT_TRUE(client.entity->waitFor(KavuNimbeEvent::CONNECTED, 1, 5s));
        const auto warnings = log.at("WARN", "KavuNimbe: " + key + "=" + value);
        EXPECT_EQ(warnings.size(), 1u);
    }
}

TEST(ClientConnection, followsTheServerProcessThroughKillAndRestart)
{
    const int port = skopa::testsupport::freeTcpPort();
    ClientFixture client(port);
    ASSERT_TRUE(client.entity->waitFor(KavuNimbeEvent::REGISTERED, 1, 5s));
    EXPECT_TRUE(client.entity->socket());
    EXPECT_EQ(client.entity->count(KavuNimbeEvent::CONNECTED), 0);

    auto server = startServer(port);
    EXPECT_TRUE(client.entity->waitFor(KavuNimbeEvent::CONNECTED, 1, 5s));

    server->kill(SIGKILL);
    server->wait(5s);
    EXPECT_TRUE(client.entity->waitFor(KavuNimbeEvent::DISCONNECTED, 1, 5s));

    auto again = startServer(port);
    EXPECT_TRUE(client.entity->waitFor(KavuNimbeEvent::CONNECTED, 2, 5s));
    EXPECT_TRUE(client.entity->waitFor(KavuNimbeEvent::HEARTBEAT_REQUEST, 1, 3s));
}

// A connection whose sockets cannot be made anew at once after its server went (those of the
// old one are not free yet) waits as a client without a server does, and connects once they
// are: the middleware's own socket, the entity's DEALER and the three of one connection.
TEST(ClientConnection, waitsWhenItsSocketsCannotBeMadeAgainAfterADisconnection)
{
    const int port = skopa::testsupport::freeTcpPort();
    auto server = startServer(port);
    ClientFixture client(port, "/svc/A",
                         {{"kavu.maxSockets", "5"}, {"kavu.reconnectIntervalMs", "20"}});
    ASSERT_TRUE(client.entity->waitFor(KavuNimbeEvent::CONNECTED, 1, 5s));
    for (int round = 2; round <= 4; ++round) {
        server->kill(SIGKILL);
        server->wait(5s);
        ASSERT_TRUE(client.entity->waitFor(KavuNimbeEvent::DISCONNECTED, round - 1, 5s));
        server = startServer(port);
        ASSERT_TRUE(client.entity->waitFor(KavuNimbeEvent::CONNECTED, round, 10s));
    }
}

// A process started with a soft limit of open files below its hard one: its middleware raises
// the soft limit before it counts the sockets it may have, so its clients have the sockets and
// connections that the hard limit allows, not only the few of the soft one.
TEST(ClientConnection, aMiddlewareHasTheSocketsOfTheRaisedFileLimit)
{
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    const rlim_t hard = std::min<rlim_t>(own.rlim_max, 4096);
    if (hard < 1024) {
        GTEST_SKIP() << "a hard limit of " << own.rlim_max << " files leaves no room above 64";
    }
    const int port = skopa::testsupport::freeTcpPort();
    auto server = startServer(port);
    // 64 files would give sockets for about ten connections; each of the 40 takes four files.
    ChildProcess clients(peerPath(), {"clients", std::to_string(port), "svc/A", "40", "--files",
                                      "64:" + std::to_string(hard)});
    EXPECT_EQ(clients.waitFor("CONNECTED ", 20s), "40 FILES " + std::to_string(hard));
}

TEST(ClientRequests, reachTheRightServiceAndRepliesEchoTheFrames)
{
    const int port = skopa::testsupport::freeTcpPort();
    auto server = startServer(port);
    ClientFixture clientA(port, "/svc/A");
    ClientFixture clientB(port, "/svc/B");
    ASSERT_TRUE(clientA.entity->waitFor(KavuNimbeEvent::CONNECTED));
    ASSERT_TRUE(clientB.entity->waitFor(KavuNimbeEvent::CONNECTED));

    for (int seq = 0; seq < 3; ++seq) {
        for (auto* c : {&clientA, &clientB}) {
            const std::string f0 = util::createFrame0(util::topicNameHash(c == &clientA ? "/svc/A" : "/svc/B"));
            kavutest::sendAll(*c->dealer, {f0, requestHeader(seq), "hello" + std::to_string(seq)});
            std::vector<std::string> reply;
            ASSERT_TRUE(c->entity->nextMessage(reply));
            ASSERT_EQ(reply.size(), 3u);
            EXPECT_EQ(reply[0], f0);
            EXPECT_EQ(reply[1], requestHeader(seq));
            EXPECT_EQ(reply[2], std::string(c == &clientA ? "svc/A" : "svc/B") + "|hello" +
                                    std::to_string(seq));
        }
    }
    EXPECT_GE(clientA.entity->count(KavuNimbeEvent::POLLER_READABLE), 3);
}

TEST(PublishSubscribe, subscriberInAnotherProcessGetsItsTopicOnly)
{
    const int port = skopa::testsupport::freeTcpPort();
    ChildProcess publisher(peerPath(), {"publisher", std::to_string(port), "topicA", "topicB"});
    ASSERT_TRUE(publisher.waitFor("READY", 10s));

    auto nimbe = std::make_shared<KavuNimbe>();
    auto entity = std::make_shared<TestEntity>();
    auto handler = entity->handler();
    const std::string f0 = util::createFrame0(util::topicNameHash("/topicA"));
    nimbe->registerSubscriber(Uri("kavu.ps://127.0.0.1:" + std::to_string(port) + "/topicA"), f0, handler);
    ASSERT_TRUE(entity->waitFor(KavuNimbeEvent::REGISTERED));
    for (int i = 0; i < 20; ++i) {
        std::vector<std::string> sample;
        ASSERT_TRUE(entity->nextMessage(sample, 5s));
        ASSERT_EQ(sample.size(), 3u);
        EXPECT_EQ(sample[0], f0);
        EXPECT_EQ(sample[2].rfind("topicA:", 0), 0u) << sample[2];
    }
    std::shared_ptr<zmq::socket_t> socket = entity->socket();
    nimbe->unregisterSubscriber(socket, handler);
    EXPECT_TRUE(entity->waitFor(KavuNimbeEvent::UNREGISTERED));
}

TEST(Publisher, framesFromTheDealerReachARawSubscriber)
{
    const int port = skopa::testsupport::freeTcpPort();
    auto nimbe = std::make_shared<KavuNimbe>();
    auto entity = std::make_shared<TestEntity>();
    auto dealer = nimbe->createDealer();
    auto handler = entity->handler();
    nimbe->registerPublisher("tcp://127.0.0.1:" + std::to_string(port), util::getSocketIdentity(*dealer),
                             handler, {});
    ASSERT_TRUE(entity->waitFor(KavuNimbeEvent::REGISTERED));

    zmq::context_t ctx;
    zmq::socket_t sub(ctx, zmq::socket_type::sub);
    sub.set(zmq::sockopt::linger, 0);
    sub.set(zmq::sockopt::subscribe, "");
    sub.set(zmq::sockopt::rcvtimeo, 100);
    sub.connect("tcp://127.0.0.1:" + std::to_string(port));
    const std::string f0 = util::createFrame0(util::topicNameHash("/t"));
    std::vector<std::string> got;
    for (int attempt = 0; attempt < 100 && got.empty(); ++attempt) {
        kavutest::sendAll(*dealer, {f0, "h", "payload"});
        zmq::message_t frame;
        while (sub.recv(frame)) {
            got.push_back(frame.to_string());
            if (!sub.get(zmq::sockopt::rcvmore)) {
                break;
            }
        }
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], f0);
    EXPECT_EQ(got[2], "payload");
    dealer->close();
}

TEST(PublisherBind, anAddressInUseIsRefusedAtOnceWithTheCause)
{
    zmq::context_t ctx;
    zmq::socket_t holder(ctx, zmq::socket_type::pub);
    holder.set(zmq::sockopt::linger, 0);
    holder.bind("tcp://127.0.0.1:*");
    const std::string endpoint = holder.get(zmq::sockopt::last_endpoint);

    skopa::testsupport::LogCapture log("nimbeKavu", log4cplus::ERROR_LOG_LEVEL);
    auto nimbe = std::make_shared<KavuNimbe>();
    auto entity = std::make_shared<TestEntity>();
    auto dealer = nimbe->createDealer();
    auto handler = entity->handler();
    nimbe->registerPublisher(endpoint, util::getSocketIdentity(*dealer), handler, {});
    // Answered as unregistered, well within the publisher's wait for an answer; the cause on a
    // line of its own.
    ASSERT_TRUE(entity->waitFor(KavuNimbeEvent::UNREGISTERED, 1, 2500ms));
    EXPECT_EQ(entity->count(KavuNimbeEvent::REGISTERED), 0);
    const auto errors = log.at("ERROR", "KavuNimbe: cannot bind publisher ");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(endpoint), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("Address already in use"), std::string::npos) << errors[0];
}

// An address whose publisher was just dropped may still be held for a moment while ZeroMQ ends
// its socket: a new publisher of it is bound once it is free, rather than refused. Here a plain
// listener holds it for that moment.
TEST(PublisherBind, anAddressClosedJustBeforeIsBoundOnceItIsFree)
{
    const int port = skopa::testsupport::freeTcpPort();
    const std::string address = "tcp://127.0.0.1:" + std::to_string(port);
    auto nimbe = std::make_shared<KavuNimbe>();
    auto first = std::make_shared<TestEntity>();
    auto firstDealer = nimbe->createDealer();
    auto firstHandler = first->handler();
    nimbe->registerPublisher(address, util::getSocketIdentity(*firstDealer), firstHandler, {});
    ASSERT_TRUE(first->waitFor(KavuNimbeEvent::REGISTERED, 1, 5s));
    nimbe->unregisterPublisher(address, util::getSocketIdentity(*firstDealer), firstHandler);
    ASSERT_TRUE(first->waitFor(KavuNimbeEvent::UNREGISTERED, 1, 5s));

    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // Once ZeroMQ has let it go.
    ASSERT_TRUE(skopa::testsupport::eventually(
        [&] {
            return ::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                   ::listen(holder, 1) == 0;
        },
        2s, 1ms));
    std::thread release([holder] {
        std::this_thread::sleep_for(100ms); // the moment the address stays held
        ::close(holder);
    });
    auto second = std::make_shared<TestEntity>();
    auto secondDealer = nimbe->createDealer();
    auto secondHandler = second->handler();
    nimbe->registerPublisher(address, util::getSocketIdentity(*secondDealer), secondHandler, {});
    EXPECT_TRUE(second->waitFor(KavuNimbeEvent::REGISTERED, 1, 5s));
    EXPECT_EQ(second->count(KavuNimbeEvent::UNREGISTERED), 0);
    release.join();
}

TEST(Events, aThrowingHandlerDoesNotStopThePoller)
{
    const int port = skopa::testsupport::freeTcpPort();
    auto server = startServer(port);
    ClientFixture bad(port);
    bad.entity->m_throwOn = KavuNimbeEvent::REGISTERED;
    ClientFixture good(port, "/svc/A");
    // Both share nothing but the machine; make the bad one share the good one's middleware too.
    auto entity = std::make_shared<TestEntity>();
    entity->m_throwOn = KavuNimbeEvent::CONNECTED;
    auto dealer = good.nimbe->createDealer();
    auto handler = entity->handler();
    good.nimbe->registerClient(util::getSocketIdentity(*dealer),
                               Uri("kavu.rr://127.0.0.1:" + std::to_string(port) + "/svc/B"), handler, {});
    ASSERT_TRUE(entity->waitFor(KavuNimbeEvent::CONNECTED));
    ASSERT_TRUE(good.entity->waitFor(KavuNimbeEvent::CONNECTED));
    const std::string f0 = util::createFrame0(util::topicNameHash("/svc/A"));
    kavutest::sendAll(*good.dealer, {f0, requestHeader(7), "x"});
    std::vector<std::string> reply;
    ASSERT_TRUE(good.entity->nextMessage(reply));
    EXPECT_EQ(reply[2], "svc/A|x");
    dealer->close();
}

TEST(Events, anExpiredHandlerIsDroppedAndUnregisterFromInsideEventsWorks)
{
    const int port = skopa::testsupport::freeTcpPort();
    auto nimbe = std::make_shared<KavuNimbe>();
    {
        auto entity = std::make_shared<TestEntity>();
        auto dealer = nimbe->createDealer();
        auto handler = entity->handler();
        nimbe->registerClient(util::getSocketIdentity(*dealer),
                              Uri("kavu.rr://127.0.0.1:" + std::to_string(port) + "/x"), handler, {});
        ASSERT_TRUE(entity->waitFor(KavuNimbeEvent::REGISTERED));
    }
    // The entity is gone; the next heartbeat finds the expired handler and drops it. A second
    // entity unregisters itself from inside its own event.
    struct SelfUnregistering : TestEntity
    {
        std::shared_ptr<KavuNimbe> nimbe;
        std::string identity;
        bool events(std::shared_ptr<zmq::socket_t>& socket, KavuNimbeEvent event) override
        {
            TestEntity::events(socket, event);
            if (event == KavuNimbeEvent::HEARTBEAT_REQUEST) {
                auto h = handler();
                nimbe->unregisterClient(identity, h, socket);
            }
            return true;
        }
    };
    auto self = std::make_shared<SelfUnregistering>();
    self->nimbe = nimbe;
    auto dealer = nimbe->createDealer();
    self->identity = util::getSocketIdentity(*dealer);
    auto handler = self->handler();
    nimbe->registerClient(self->identity, Uri("kavu.rr://127.0.0.1:" + std::to_string(port) + "/x"),
                          handler, {});
    EXPECT_TRUE(self->waitFor(KavuNimbeEvent::UNREGISTERED, 1, 5s));
    self->nimbe.reset();
}

TEST(Shutdown, closingInAnyOrderLeavesNoThreadAndNoHang)
{
    const int before = countThreads();
    for (int order = 0; order < 3; ++order) {
        auto nimbe = std::make_shared<KavuNimbe>();
        auto server = nimbe->createServer(Uri("kavu.rr://127.0.0.1:0/"), rr::qos::QoS::DEFAULT, {});
        const int port = dynamic_cast<rr::KavuServer&>(*server).boundPort();
        std::thread runner([&] { server->run(); });
        ClientFixture client(port);
        ASSERT_TRUE(client.entity->waitFor(KavuNimbeEvent::CONNECTED));
        switch (order) {
        case 0: // server first, then the client, then the middleware
            server->close();
            runner.join();
            server.reset();
            break;
        case 1: // the client's middleware first, then the server
            client.dealer->close();
            client.nimbe.reset();
            server->close();
            runner.join();
            server.reset();
            break;
        default: // close the server twice from two threads
            std::thread other([&] { server->close(); });
            server->close();
            other.join();
            runner.join();
            break;
        }
    }
    // The middleware threads of the loop are all joined.
    for (int i = 0; i < 100 && countThreads() > before; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(countThreads(), before);
}

// A service that answers each request at once, or from another thread through the server's
// executor, or keeps it in service: each request's text says which ("now", "later", "keep").
// A kept request waits, as a dispatcher's does, on a continuation that holds the executor and
// waits for its promise; the promises are the test's to complete once the server has closed,
// and a continuation that runs after all counts itself in keptRan.
struct ExecutorService : rr::KavuRrEntity
{
    explicit ExecutorService(rr::KavuServer& server) : m_server(server) {}
    ~ExecutorService() override
    {
        for (auto& later : m_later) {
            later.join();
        }
    }

    void processRequest(zmq::socket_t& socket, const std::string& id, const std::string& f0,
                        const std::string& f1, const kavu::rr::KavuHeader&) override
    {
        const std::string text = util::readFrame(socket);
        executor = &m_server.getExecutor();
        if (text == "now") {
            m_server.sendReply(socket, id, f0, f1, "now");
        } else if (text == "later") {
            m_later.emplace_back([this, executor = executor, socket = &socket, id, f0, f1] {
                executor->submit(
                    [this, socket, id, f0, f1] { m_server.sendReply(*socket, id, f0, f1, "later"); });
            });
        } else if (text == "keep") {
            auto held = m_server.sharedExecutor();
            vexa::nimbe::promise<std::string> promise;
            (void)promise.get_future().then(
                *held, [held, server = &m_server, socket = &socket, id, f0, f1,
                        ran = keptRan](vexa::nimbe::future<std::string> done) {
                    ++*ran;
                    server->sendReply(*socket, id, f0, f1, done.get());
                });
            kept.push_back(std::move(promise));
        }
        ++requests;
    }

    rr::KavuServer& m_server;
    std::vector<std::thread> m_later;
    rr::detail::pollable_thread_pool* executor = nullptr;
    std::vector<vexa::nimbe::promise<std::string>> kept;
    std::shared_ptr<std::atomic<int>> keptRan = std::make_shared<std::atomic<int>>(0);
    std::atomic<int> requests{0};
};

// A server on a free port with its service, run on a thread of its own, which calls
// \p afterRun once run() has returned.
struct RunningServer
{
    explicit RunningServer(std::function<void()> afterRun = {})
        : nimbe(std::make_shared<KavuNimbe>()),
          server(nimbe->createServer(Uri("kavu.rr://127.0.0.1:0/"), rr::qos::QoS::DEFAULT, {})),
          kavu(dynamic_cast<rr::KavuServer&>(*server)),
          service(std::make_shared<ExecutorService>(kavu))
    {
        kavu.registerService("svc", service);
        runner = std::thread([this, afterRun = std::move(afterRun)] {
            server->run();
            if (afterRun) {
                afterRun();
            }
        });
        client.set(zmq::sockopt::rcvtimeo, 5000);
        client.set(zmq::sockopt::linger, 0);
        client.connect("tcp://127.0.0.1:" + std::to_string(kavu.boundPort()));
    }
    ~RunningServer() { stop(); }

    // Sends \p text to the service; returns its answer ("" when none came).
    std::string call(const std::string& text, bool answered = true)
    {
        kavutest::sendAll(client, {util::createFrame0(util::topicNameHash("/svc")),
                                   requestHeader(1), text});
        if (!answered) {
            return "";
        }
        const std::vector<std::string> reply = kavutest::receiveAll(client);
        return reply.size() == 3 ? reply[2] : "";
    }

    // Waits until the service has seen \p count requests.
    bool served(int count)
    {
        for (int i = 0; i < 500 && service->requests < count; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        return service->requests == count;
    }

    // Ends the loop and joins its thread; the server stays, as the programs' do after it.
    void end()
    {
        server->close();
        if (runner.joinable()) {
            runner.join();
        }
    }

    void stop()
    {
        if (server) {
            end();
            server.reset();
        }
    }

    std::shared_ptr<KavuNimbe> nimbe;
    std::unique_ptr<rr::Server> server;
    rr::KavuServer& kavu;
    std::shared_ptr<ExecutorService> service;
    std::thread runner;
    zmq::context_t context;
    zmq::socket_t client{context, zmq::socket_type::dealer};
};

TEST(ServerExecutor, continuationsQueuedWithinAReplyRoundWakeTheLoopOnceAsTheRoundEnds)
{
    // This thread is the loop's, parked; another thread queues three continuations, within a
    // round of replies, within a client poller's round of its own, or within none. In a round of
    // replies the loop is woken once, as the round ends; otherwise at the first continuation
    // (a thread in a poller's round may go on to wait for what the loop does). Either way the
    // executor is quiet once the loop has run them.
    enum class Round { None, Poller, Replies };
    auto waker = std::make_shared<util::LoopWaker>("test");
    auto executor = std::make_shared<rr::detail::ServerExecutor>(waker);
    auto readable = [&] {
        pollfd fd{waker->fd(), POLLIN, 0};
        return ::poll(&fd, 1, 0) == 1;
    };
    int ran = 0;
    for (const Round kind : {Round::None, Round::Poller, Round::Replies}) {
        SCOPED_TRACE(static_cast<int>(kind));
        waker->park();
        std::promise<void> queued;
        std::promise<void> endRound;
        std::thread other([&] {
            std::optional<util::DeferralRound> pollerRound;
            std::optional<rr::ReplyRound> replyRound;
            if (kind == Round::Poller) {
                pollerRound.emplace();
            } else if (kind == Round::Replies) {
                replyRound.emplace();
            }
            for (int i = 0; i < 3; ++i) {
                executor->submit([&ran] { ++ran; });
            }
            queued.set_value();
            endRound.get_future().wait();
        });
        queued.get_future().wait();
        EXPECT_EQ(readable(), kind != Round::Replies);
        endRound.set_value();
        other.join();
        std::uint64_t wakeUps = 0;
        ASSERT_EQ(::read(waker->fd(), &wakeUps, sizeof(wakeUps)),
                  static_cast<ssize_t>(sizeof(wakeUps)));
        EXPECT_EQ(wakeUps, 1u);
        while (executor->runOne()) {
        }
        EXPECT_TRUE(executor->quiet());
    }
    EXPECT_EQ(ran, 9);
}

TEST(Shutdown, serversThatCloseLetTheirExecutorsGoAndLeaveNoThread)
{
    const std::size_t executors = rr::detail::liveServerExecutors();
    const int threads = countThreads();
    for (int i = 0; i < 40; ++i) {
        RunningServer running;
        ASSERT_EQ(running.call("now"), "now");
        ASSERT_EQ(running.call("later"), "later");
        EXPECT_EQ(rr::detail::liveServerExecutors(), executors + 1);
    }
    EXPECT_EQ(rr::detail::liveServerExecutors(), executors);
    for (int i = 0; i < 100 && countThreads() > threads; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(countThreads(), threads);
}

TEST(Shutdown, anExecutorStaysWhileContinuationsOfRequestsInServiceHoldItAndGoesAfter)
{
    // Each server goes with a request in service; its continuation is then completed, or its
    // promise is broken: either way it is dropped, and nothing holds the executor any more.
    constexpr int SERVERS = 30;
    const std::size_t executors = rr::detail::liveServerExecutors();
    std::vector<vexa::nimbe::promise<std::string>> kept;
    std::vector<std::shared_ptr<std::atomic<int>>> ran;
    for (int i = 0; i < SERVERS; ++i) {
        RunningServer running;
        ASSERT_EQ(running.call("now"), "now");
        (void)running.call("keep", false);
        ASSERT_TRUE(running.served(2));
        running.stop();
        kept.push_back(std::move(running.service->kept.at(0)));
        ran.push_back(running.service->keptRan);
    }
    EXPECT_EQ(rr::detail::liveServerExecutors(), executors + SERVERS);
    for (int i = 0; i < SERVERS; ++i) {
        if (i % 2 == 0) {
            kept[i].set_value("too late");
        } else {
            vexa::nimbe::promise<std::string> broken = std::move(kept[i]);
        }
    }
    EXPECT_EQ(rr::detail::liveServerExecutors(), executors);
    for (const auto& count : ran) {
        EXPECT_EQ(*count, 0) << "a continuation ran after its server had gone";
    }
}

TEST(Shutdown, afterItsLoopHasEndedAServersExecutorRunsNothingOnTheLoopThreadsId)
{
    // The loop's own thread once run() has returned, and a thread made after it ended, which
    // is often given its id: neither is the poller any more. The server stays, closed, with two
    // requests in service, and their continuations are completed on those threads.
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    std::unique_ptr<RunningServer> running;
    running = std::make_unique<RunningServer>([&running, started] {
        started.wait();
        running->service->kept.at(0).set_value("after run");
    });
    (void)running->call("keep", false);
    (void)running->call("keep", false);
    ASSERT_TRUE(running->served(2));
    const std::thread::id loop = running->runner.get_id();
    running->server->close();
    go.set_value();
    running->end();
    EXPECT_EQ(*running->service->keptRan, 0) << "run inline after run() had returned";
    EXPECT_EQ(running->kavu.holding().inService, 2u);

    bool reused = false;
    for (int i = 0; i < 200 && !reused; ++i) {
        std::thread([&] {
            if (std::this_thread::get_id() == loop) {
                reused = true;
                running->service->kept.at(1).set_value("on a reused id");
            }
        }).join();
    }
    EXPECT_EQ(*running->service->keptRan, 0) << "run inline on a thread given the loop's id";
    EXPECT_EQ(running->kavu.holding().inService, 2u);
    if (!reused) {
        std::cout << "note: no thread was given the ended loop thread's id\n";
    }
}

} // namespace

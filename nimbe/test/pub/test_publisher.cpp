// The publisher, its instance publishers and its delegator, seen from a raw ZeroMQ SUB socket
// in another process.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "PollerBlocker.hpp"
#include "TestTopic.hpp"
#include "kavu/KavuUtil.hpp"
#include "nimbe/KavuNimbe.hpp"
#include "nimbe/NimbeUtil.hpp"
#include "nimbe/ps/KavuPublisher.hpp"
#include "skopa/testsupport/ChildProcess.hpp"
#include "skopa/testsupport/LogCapture.hpp"

namespace
{

using namespace vexa::nimbe;
using namespace std::chrono_literals;
using kavutest::PollerBlocker;
using pubtest::TestTopicImpl;
using pubtest::TestTopicIntf;
using skopa::testsupport::ChildProcess;
using Delegator = ps::KavuPublisherDelegator<TestTopicIntf, TestTopicImpl>;

const std::string TOPIC = "/pubtest/topic";

// Splits one subscriber line at white space and cuts each word at its first "=". "MSG frames=3
// seq=0" gives {frames: 3, seq: 0}: a word without "=" is dropped. A label holding a space would
// be cut short there, so the labels in these tests are single words.
std::map<std::string, std::string> fields(const std::string& line)
{
    std::map<std::string, std::string> out;
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        const auto eq = word.find('=');
        if (eq != std::string::npos) {
            out[word.substr(0, eq)] = word.substr(eq + 1);
        }
    }
    return out;
}

struct PublisherFixture : ::testing::Test
{
    // READY is printed once the subscriber has asked to connect, before any publisher need be
    // listening. The child retries about every 10 ms, so a test may start it first and make the
    // publisher afterwards on the same port.
    void startSubscriber(bool countOnly = false)
    {
        std::vector<std::string> args{std::to_string(port)};
        if (countOnly) {
            args.push_back("count");
        }
        subscriber = std::make_unique<ChildProcess>(
            skopa::testsupport::programFolder() + "/pub_test_subscriber", args);
        ASSERT_TRUE(subscriber->waitFor("READY", 10s));
    }

    // The default delay of 500 ms gives a waiting subscriber time to connect and its subscription
    // time to arrive; samples published before that would be dropped by the PUB socket. Tests that
    // read nothing back pass {} and skip the pause.
    std::unique_ptr<Delegator> makePublisher(Nimbe::Properties props = {
                                                 {"kavu.ps.slowJoinerDelayMs", "500"}})
    {
        return std::make_unique<Delegator>(uri(), ps::qos::QoS::DEFAULT, props, nimbe);
    }

    Uri uri() const { return Uri("kavu.ps://127.0.0.1:" + std::to_string(port) + TOPIC); }

    // When no line comes, the expectation fails but an empty map is returned, so looking up a
    // field with [] yields an empty string. Numeric conversions such as std::stoi then throw.
    std::map<std::string, std::string> nextSample()
    {
        auto line = subscriber->waitFor("", 5s);
        EXPECT_TRUE(line.has_value()) << "no sample arrived";
        return line ? fields(*line) : std::map<std::string, std::string>{};
    }

    // Builds the sample through the publisher's own factory, which makes it a type that publisher
    // accepts. The azimuth field is derived: alt 0.25 gives az 0.5.
    static std::shared_ptr<TestTopicIntf> sample(Delegator& publisher, double alt,
                                                 const std::string& label)
    {
        auto data = publisher.createDataEntity();
        data->setAlt(alt);
        data->setAz(alt * 2);
        data->setLabel(label);
        return data;
    }

    int port = skopa::testsupport::freeTcpPort();
    std::shared_ptr<KavuNimbe> nimbe = std::make_shared<KavuNimbe>();
    std::unique_ptr<ChildProcess> subscriber;
};

TEST_F(PublisherFixture, samplesArriveStampedAndNumberedAsThreeFramesAfterTheSlowJoinerDelay)
{
    startSubscriber();
    // The pause is part of construction, so the clock is read around makePublisher() and not
    // around the first publication.
    const auto start = std::chrono::steady_clock::now();
    auto publisher = makePublisher();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms) << "slow-joiner delay not honoured";

    const double before = util::currentTimeMillis() / 1000.0;
    publisher->publish(*sample(*publisher, 0.25, "first"), 100ms);
    // This overload takes the time stamp from the caller, in seconds. The subscriber prints six
    // decimals, hence 1234.567800 below.
    publisher->publish(1234.5678, *sample(*publisher, 0.5, "second"), 100ms);
    pubtest::ForeignTopic foreign;
    EXPECT_THROW(publisher->publish(foreign, 100ms), IllegalStateException);
    // The value given here, with alt 9.0, describes the instance and is not itself sent. What must
    // arrive is the 0.75 sample published through the instance publisher.
    auto instance = publisher->createInstancePublisher(*sample(*publisher, 9.0, "instance"));
    instance->publish(*sample(*publisher, 0.75, "third"), 100ms);

    const std::string f0 = util::hexStr(util::createFrame0(util::topicNameHash(TOPIC)));
    // The header's topic id is compared as a signed 32-bit number, so a hash with its top bit set
    // is expected as a negative one: 0xFFFFFFFF would read -1.
    const std::string topicId =
        std::to_string(static_cast<std::int32_t>(util::topicNameHash(TOPIC)));
    const std::string typeHash = std::to_string(TestTopicImpl::typeHash());

    auto first = nextSample();
    EXPECT_EQ(first["frames"], "3");
    EXPECT_EQ(first["f0"], f0);
    EXPECT_EQ(first["seq"], "0");
    EXPECT_EQ(first["topicid"], topicId);
    EXPECT_EQ(first["typehash"], typeHash);
    EXPECT_EQ(first["trace"], "0");
    EXPECT_EQ(first["label"], "first");
    EXPECT_EQ(first["alt"], "0.25");
    // Stamped with the current time, fraction of the second included.
    const double stamped = std::stod(first["ts"]);
    // The millisecond of slack absorbs the rounding between the clock reading, taken in whole
    // milliseconds, and the printed stamp.
    EXPECT_GE(stamped, before - 0.001);
    EXPECT_LT(stamped, before + 5.0);

    auto second = nextSample();
    EXPECT_EQ(second["seq"], "1");
    EXPECT_EQ(second["ts"], "1234.567800");
    EXPECT_EQ(second["label"], "second");

    // The refused foreign sample used up number 2; the instance publisher shares the counter.
    auto third = nextSample();
    EXPECT_EQ(third["seq"], "3");
    EXPECT_EQ(third["label"], "third");
    EXPECT_EQ(third["alt"], "0.75");
}

TEST_F(PublisherFixture, withoutTheDelayPropertyInitDoesNotPause)
{
    const auto start = std::chrono::steady_clock::now();
    // The property is present here, with a value below zero, and must cause no pause.
    auto publisher = makePublisher({{"kavu.ps.slowJoinerDelayMs", "-5"}});
    // A negative delay taken as a pause would be endless; the bound leaves the registration
    // time to spare on a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(PublisherFixture, refusesWhatItCannotSendAndStaysUsable)
{
    auto publisher = makePublisher({});
    auto data = sample(*publisher, 1.0, "x");
    try {
        // The sample itself is sound, so the time-out is the one thing that can be refused here.
        publisher->publish(*data, -1ms);
        FAIL() << "negative time-out accepted";
    } catch (const NimbeException& e) {
        EXPECT_STREQ("negative timeout given to publish", e.what());
    }
    auto broken = std::make_shared<TestTopicImpl>();
    broken->failSerialisation();
    try {
        // The generous time-out keeps a serialisation failure from being mistaken for a full
        // socket.
        publisher->publish(*broken, 1000ms);
        FAIL() << "unserialisable sample accepted";
    } catch (const NimbeException& e) {
        EXPECT_STREQ("Kavu data entity failed to serialize", e.what());
    }
    // Zero is a valid time-out meaning a single attempt without waiting. It succeeds after both
    // refusals, and with no subscriber connected, because a PUB socket discards what nobody has
    // subscribed to.
    EXPECT_NO_THROW(publisher->publish(*data, 0ms));
    try {
        publisher->createInstancePublisher(pubtest::ForeignTopic());
        FAIL() << "foreign instance accepted";
    } catch (const IllegalStateException& e) {
        EXPECT_STREQ("data type for instance or value is incorrect. Not a Kavu supported type",
                     e.what());
    }
}

TEST_F(PublisherFixture, closeEndsThePublisherAndItsInstancePublishersOnce)
{
    auto publisher = makePublisher({});
    auto instanceValue = sample(*publisher, 0.5, "key");
    // Two publishers are made from one instance so that closing one can be shown to leave its
    // sibling and the publisher working.
    auto instance = publisher->createInstancePublisher(*instanceValue);
    auto other = publisher->createInstancePublisher(*instanceValue);

    // The instance publisher's entities are independent copies of the instance.
    auto copy = instance->createDataEntity();
    EXPECT_EQ(copy->getAlt(), 0.5);
    copy->setAlt(3.0);
    // Both the entity handed out and the original instance have now been changed, to 3.0 and 4.0.
    // The next entity must still read 0.5, which shows that the instance publisher shares state
    // with neither.
    instanceValue->setAlt(4.0);
    EXPECT_EQ(instance->createDataEntity()->getAlt(), 0.5);

    other->close();
    // A second close must be harmless, here and for the publisher below.
    other->close();
    try {
        other->publish(*copy, 10ms);
        FAIL() << "closed instance publisher published";
    } catch (const IllegalStateException& e) {
        EXPECT_STREQ("InstanceKavuPublisher closed", e.what());
    }
    EXPECT_NO_THROW(instance->publish(*copy, 10ms));
    EXPECT_NO_THROW(publisher->publish(*copy, 10ms));

    publisher->close();
    publisher->close();
    EXPECT_EQ(publisher->getNimbe(), std::shared_ptr<Nimbe>(nimbe));
    EXPECT_EQ(instance->getNimbe(), std::shared_ptr<Nimbe>(nimbe));
    // The unary plus turns each captureless lambda into a plain function pointer. Without it the
    // three would have different types, and the braced list would have no common element type to
    // loop over.
    for (auto* call : {+[](Delegator&p, TestTopicIntf&d) { p.publish(d, 10ms); },
                       +[](Delegator&p, TestTopicIntf&) { p.createDataEntity(); },
                       +[](Delegator&p, TestTopicIntf&d) { p.createInstancePublisher(d); }}) {
        try {
            call(*publisher, *copy);
            FAIL() << "closed publisher accepted a call";
        } catch (const IllegalStateException& e) {
            EXPECT_STREQ("Entity closed", e.what());
        }
    }
    // This instance publisher was not closed itself; it refuses because the publisher it sends
    // through is closed.
    EXPECT_THROW(instance->publish(*copy, 10ms), IllegalStateException);
}

TEST_F(PublisherFixture, instancePublishersKeepThePublisherAfterTheDelegatorIsGone)
{
    startSubscriber();
    auto publisher = makePublisher();
    auto instance = publisher->createInstancePublisher(*sample(*publisher, 1.0, "key"));
    auto value = instance->createDataEntity();
    // Destroying the delegator leaves the instance publisher as the test's remaining handle on the
    // publisher. It must keep the socket and the sample counter alive by itself, and number 0
    // below shows that nothing was sent earlier.
    publisher.reset();
    value->setLabel("afterDelegator");
    instance->publish(*value, 100ms);
    auto got = nextSample();
    EXPECT_EQ(got["label"], "afterDelegator");
    EXPECT_EQ(got["seq"], "0");
}

TEST_F(PublisherFixture, concurrentPublicationsLeaveWholeAndConsecutivelyNumbered)
{
    startSubscriber();
    auto publisher = makePublisher();
    // An instance publisher made and destroyed again is no longer the publisher's business.
    publisher->createInstancePublisher(*sample(*publisher, 1.0, "gone")).reset();
    constexpr int perThread = 50;
    // Each thread fills an entity of its own, so the publisher is the one object they share. Two
    // threads of 50 samples must use up numbers 0 to 99.
    auto publishMany = [&](const std::string& label) {
        auto value = sample(*publisher, 1.0, label);
        for (int i = 0; i < perThread; ++i) {
            publisher->publish(*value, 100ms);
        }
    };
    std::thread first(publishMany, "one");
    std::thread second(publishMany, "two");
    first.join();
    second.join();
    // Closing before anything is read demands that samples already accepted still reach the
    // subscriber.
    publisher->close();

    std::vector<bool> seen(2 * perThread, false);
    for (int i = 0; i < 2 * perThread; ++i) {
        auto got = nextSample();
        ASSERT_EQ(got["frames"], "3");
        const int seq = std::stoi(got["seq"]);
        // Comparing the number with the arrival position checks that numbering and sending happen
        // as one step. If a thread took number 4 and another sent number 5 first, position 4 would
        // show 5.
        EXPECT_EQ(seq, i) << "samples out of order";
        ASSERT_GE(seq, 0);
        ASSERT_LT(seq, 2 * perThread);
        EXPECT_FALSE(seen[seq]) << "sequence number " << seq << " twice";
        seen[seq] = true;
    }
}

TEST_F(PublisherFixture, aSampleTheSocketCannotTakeInTimeFailsAndNoMessageGoesOutHalf)
{
    // Counting mode keeps the child from printing a line per message, which would be a flood of
    // output here.
    startSubscriber(true);
    auto publisher = makePublisher();
    auto value = sample(*publisher, 1.0, "flood");

    auto blocker = std::make_shared<PollerBlocker>();
    auto dealer = nimbe->createDealer();
    // The middleware is handed a weak pointer, so the local shared pointer has to keep the blocker
    // alive while it is in use.
    std::weak_ptr<EventsHandler> handler(std::static_pointer_cast<EventsHandler>(blocker));
    nimbe->registerPublisher("tcp://127.0.0.1:" + std::to_string(skopa::testsupport::freeTcpPort()),
                             util::getSocketIdentity(*dealer), handler, {});
    // From here the poller thread sits inside the blocker's event handler, and the backlog is no
    // longer drained while samples are published.
    ASSERT_TRUE(blocker->waitEntered());

    long accepted = 0;
    bool refused = false;
    // With a time-out of 0 ms the first full socket ends the loop. The limit of a million keeps
    // the test finite should the socket go on accepting.
    for (long i = 0; i < 1000000 && !refused; ++i) {
        try {
            publisher->publish(*value, 0ms);
            ++accepted;
        } catch (const TimeoutException& e) {
            EXPECT_STREQ("timeout", e.what());
            refused = true;
        }
    }
    // Released before the assertions, so that a failing one does not return with the poller thread
    // still held.
    blocker->release();
    ASSERT_TRUE(refused) << "the socket never filled";
    EXPECT_GT(accepted, 1000);

    // With a full socket the caller's time-out is spent retrying, then the call fails.
    blocker = std::make_shared<PollerBlocker>();
    handler = std::static_pointer_cast<EventsHandler>(blocker);
    // The suffix gives this second registration an identity different from the first, which used
    // the same dealer.
    nimbe->registerPublisher("tcp://127.0.0.1:" + std::to_string(skopa::testsupport::freeTcpPort()),
                             util::getSocketIdentity(*dealer) + "-2", handler, {});
    // The poller drains the backlog first; fill the socket again once it is blocked anew.
    ASSERT_TRUE(blocker->waitEntered());
    for (long i = 0; i < 1000000; ++i) {
        try {
            publisher->publish(*value, 0ms);
        } catch (const TimeoutException&) {
            break;
        }
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(publisher->publish(*value, 100ms), TimeoutException);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    blocker->release();

    // Once drained the publisher works again, and every message that went out was whole.
    value->setLabel("final");
    std::optional<std::string> report;
    // "final" is sent repeatedly because early attempts may still meet a full socket, and those
    // time-outs are ignored. Each round lasts about 300 ms at most, 100 to publish and 200 to
    // wait, so the loop gives up after some 15 s.
    for (int i = 0; i < 50 && !report; ++i) {
        try {
            publisher->publish(*value, 100ms);
        } catch (const TimeoutException&) {
        }
        report = subscriber->waitFor("FINAL ", 200ms);
    }
    ASSERT_TRUE(report.has_value()) << "no sample arrived after the socket drained";
    auto summary = fields(*report);
    // Zero means that no message had a frame count other than three and none failed to parse,
    // flood included.
    EXPECT_EQ(summary["bad"], "0");
    EXPECT_GT(std::stol(summary["count"]), 0);
}

// Runs a task inside an event on the middleware's poller thread, as a callback would.
class OnPoller : public EventsHandler, public std::enable_shared_from_this<OnPoller>
{
public:
    explicit OnPoller(std::function<void()> task) : m_task(std::move(task)) {}
    virtual ~OnPoller() = default;
    bool events(std::shared_ptr<zmq::socket_t>&, KavuNimbeEvent event) override
    {
        // Other events do not run the task, which matters for a task that fulfils a promise: a
        // second set_value would throw.
        if (event == KavuNimbeEvent::REGISTERED) {
            m_task();
        }
        return true;
    }

private:
    std::function<void()> m_task;
};

TEST_F(PublisherFixture, closedOnThePollerThreadReturnsAtOnce)
{
    auto publisher = makePublisher({});
    std::promise<std::chrono::milliseconds> closed;
    // The closing time is measured on the poller thread itself and carried to the test through the
    // promise.
    auto onPoller = std::make_shared<OnPoller>([&] {
        const auto start = std::chrono::steady_clock::now();
        publisher->close();
        closed.set_value(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start));
    });
    auto dealer = nimbe->createDealer();
    std::weak_ptr<EventsHandler> handler(std::static_pointer_cast<EventsHandler>(onPoller));
    nimbe->registerPublisher("tcp://127.0.0.1:" + std::to_string(skopa::testsupport::freeTcpPort()),
                             util::getSocketIdentity(*dealer), handler, {});
    auto took = closed.get_future();
    ASSERT_EQ(took.wait_for(10s), std::future_status::ready);
    // Waiting on the thread that answers would end only with the 5 s wait for the event.
    EXPECT_LT(took.get().count(), 3000) << "close waited on the thread that answers it";
    EXPECT_THROW(publisher->publish(*std::make_shared<TestTopicImpl>(), 0ms),
                 IllegalStateException);
    // The middleware goes on serving: another publisher registers.
    port = skopa::testsupport::freeTcpPort();
    EXPECT_NO_THROW(makePublisher({}));
}

// What a publisher's maker meets when its registration does not succeed: the publisher's text
// at once for an address it cannot bind, the cause on a line of the middleware's own; the same
// text when the middleware does not answer, once the wait is over.
TEST(PublisherRegistration, aPublisherWhoseAddressIsTakenIsNotMadeAndFailsAtOnce)
{
    zmq::context_t context(1);
    zmq::socket_t holder(context, zmq::socket_type::pub);
    // No linger, so that ending the holder's context later does not wait for unsent messages.
    holder.set(zmq::sockopt::linger, 0);
    const int port = skopa::testsupport::freeTcpPort();
    const std::string address = "tcp://127.0.0.1:" + std::to_string(port);
    holder.bind(address);
    auto nimbe = std::make_shared<KavuNimbe>();
    skopa::testsupport::LogCapture publisherLog("nimbeKavuPublisher", log4cplus::ERROR_LOG_LEVEL);
    skopa::testsupport::LogCapture middlewareLog("nimbeKavu", log4cplus::ERROR_LOG_LEVEL);
    const auto start = std::chrono::steady_clock::now();
    try {
        Delegator publisher(Uri("kavu.ps://127.0.0.1:" + std::to_string(port) + TOPIC),
                            ps::qos::QoS::DEFAULT, {}, nimbe);
        FAIL() << "publisher made on a taken address";
    } catch (const NimbeException& e) {
        EXPECT_STREQ("KavuPublisher did not receive registered event", e.what());
    }
    // Well before the wait for an answer would end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
    EXPECT_EQ(publisherLog.at("ERROR"),
              std::vector<std::string>{"KavuPublisher did not receive registered event"});
    const auto causes = middlewareLog.at("ERROR", "KavuNimbe: cannot bind publisher ");
    // A fatal assertion, because the lines after it index the first entry.
    ASSERT_EQ(causes.size(), 1u);
    EXPECT_NE(causes[0].find(address), std::string::npos) << causes[0];
    EXPECT_NE(causes[0].find("Address already in use"), std::string::npos) << causes[0];
    // The middleware goes on serving: once the address is free a publisher is made on it.
    // (ending the holder's context waits until its listening socket is gone).
    holder.close();
    context.close();
    EXPECT_NO_THROW(Delegator(Uri("kavu.ps://127.0.0.1:" + std::to_string(port) + TOPIC),
                              ps::qos::QoS::DEFAULT, {}, nimbe));
    // The address is irrelevant here: the URI's scheme belongs to another profile and is refused.
    EXPECT_THROW(Delegator(Uri("kavu.rr://127.0.0.1:5000/x"), ps::qos::QoS::DEFAULT, {}, nimbe),
                 NimbeException);
}

TEST(PublisherRegistration, aPublisherWhoseRegistrationIsNeverAnsweredIsNotMade)
{
    auto nimbe = std::make_shared<KavuNimbe>();
    // The poller thread is held, so no registration is answered.
    auto blocker = std::make_shared<PollerBlocker>();
    ASSERT_TRUE(blocker->hold(
        *nimbe, "tcp://127.0.0.1:" + std::to_string(skopa::testsupport::freeTcpPort())));
    const auto start = std::chrono::steady_clock::now();
    try {
        Delegator publisher(Uri("kavu.ps://127.0.0.1:" +
                                std::to_string(skopa::testsupport::freeTcpPort()) + TOPIC),
                            ps::qos::QoS::DEFAULT, {}, nimbe);
        FAIL() << "publisher made without registration";
    } catch (const NimbeException& e) {
        EXPECT_STREQ("KavuPublisher did not receive registered event", e.what());
    }
    // The lower bound shows that the full 5 s wait for an answer was spent, unlike the taken
    // address, which fails early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 5000ms);
    // Lets the poller thread run on before the middleware object goes out of scope.
    blocker->release();
}

} // namespace

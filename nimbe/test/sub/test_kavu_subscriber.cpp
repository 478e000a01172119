// The socket-fed subscribers against a raw ZeroMQ publisher in another process on 127.0.0.1:
// events and time stamps, QoS, the queue bound, refused input, the most-recent value, close.
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ostream>

#include <gtest/gtest.h>
#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>

#include "SubTestUtil.hpp"
#include "nimbe/KavuNimbe.hpp"
#include "nimbe/ps/KavuMrvSubscriber.hpp"
#include "nimbe/ps/KavuSubscriber.hpp"
#include "skopa/testsupport/ChildProcess.hpp"

using namespace skopa::subtest;
using namespace std::chrono_literals;
namespace ps = vexa::nimbe::ps;
namespace util = vexa::nimbe::util;
using skopa::testsupport::ChildProcess;
using vexa::nimbe::IllegalStateException;
using vexa::nimbe::KavuNimbe;
using vexa::nimbe::NimbeException;
using Delegator = ps::KavuSubscriberDelegator<TestSample, TestSampleImpl>;
using MrvDelegator = ps::KavuMrvSubscriberDelegator<TestSample, TestSampleImpl>;

namespace {

// Given to the publisher process and put into the subscriber's URI. Both must name the same topic,
// or the subscriber receives nothing.
const std::string TOPIC = "/SUBTEST_TOPIC";

/// Records the messages logged on one logger.
class CapturingAppender : public log4cplus::Appender
{
public:
    void close() override {}
    // Returns a copy made under the lock, because the middleware's threads may log while a test
    // looks through the result.
    std::vector<std::string> lines(log4cplus::LogLevel level)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> out;
        for (const auto& [l, text] : m_lines) {
            if (l == level) {
                out.push_back(text);
            }
        }
        return out;
    }
    // Lets a test discard what was logged while connecting, so that it can count the lines of its
    // own step.
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }

protected:
    // Called on whichever thread logs, hence the lock.
    void append(const log4cplus::spi::InternalLoggingEvent& event) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.emplace_back(event.getLogLevel(), event.getMessage());
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<log4cplus::LogLevel, std::string>> m_lines;
};

// Each test gets its own publisher process, its own port and its own KavuNimbe, and records what
// the two subscriber loggers write.
class KavuSubscriberTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Chosen here and handed to the child, which binds it; uri() then points the subscriber at
        // the same port.
        port = skopa::testsupport::freeTcpPort();
        peer = std::make_unique<ChildProcess>(skopa::testsupport::programFolder() + "/sub_test_publisher",
                                              std::vector<std::string>{std::to_string(port), TOPIC});
        // The child prints READY after its bind. A failure here ends SetUp, and GoogleTest skips
        // the test body.
        ASSERT_TRUE(peer->waitFor("READY", 10s));
        kavu = std::make_shared<KavuNimbe>();
        for (const char* name : {"nimbeKavuSubscriber", "nimbeKavuMrvSubscriber"}) {
            log4cplus::Logger::getInstance(name).addAppender(log4cplus::SharedAppenderPtr(appender));
        }
    }

    void TearDown() override
    {
        // Loggers live as long as the process, so an appender left on them would also record later
        // tests.
        for (const char* name : {"nimbeKavuSubscriber", "nimbeKavuMrvSubscriber"}) {
            log4cplus::Logger::getInstance(name).removeAppender(log4cplus::SharedAppenderPtr(appender));
        }
        // Written directly and not through command(), because the publisher does not answer quit
        // with SENT.
        peer->writeLine("quit");
        peer->wait(5s);
    }

    vexa::nimbe::Uri uri() const
    {
        return vexa::nimbe::Uri("kavu.ps://127.0.0.1:" + std::to_string(port) + TOPIC);
    }

    // Waiting for the acknowledgement keeps one command's messages ahead of whatever the test does
    // next. A failed assertion returns from this helper only; the calling test goes on.
    void command(const std::string& line)
    {
        peer->writeLine(line);
        ASSERT_TRUE(peer->waitFor("SENT", 5s)) << line;
    }

    /// Publishes "good" samples until the subscriber has one (the connection is up), then
    /// empties its queue.
    void connect(ps::Subscriber<TestSample>& sub)
    {
        // A PUB socket drops what it sends before the subscription has reached it, so one sample
        // is not enough. Each try waits up to 100 ms, which gives about 10 s in all.
        for (int i = 0; i < 100; ++i) {
            // The number -1 is used by no test, so a probe cannot pass for a sample that a test
            // expects.
            command("good -1");
            Events events;
            if (sub.readDataEvents(Filter::all(), events, 1, 100ms) == 1) {
                // The read above took one event. This takes any further probes, which would
                // otherwise come back as the test's first event.
                sub.read(0);
                return;
            }
        }
        FAIL() << "the subscriber never connected";
    }

    /// The next event, waiting at most 5 s.
    std::shared_ptr<Event> next(ps::Subscriber<TestSample>& sub)
    {
        // A time-out leaves the vector empty and the caller gets a null pointer, so callers check
        // it before use.
        Events events;
        sub.readDataEvents(Filter::all(), events, 1, 5000ms);
        return events.empty() ? nullptr : events[0];
    }

    int port = 0;
    std::unique_ptr<ChildProcess> peer;
    std::shared_ptr<KavuNimbe> kavu;
    // The count of owners is kept in the appender itself, so each SharedAppenderPtr made from this
    // raw pointer joins the same ownership. The loggers keep it alive during the test; it must not
    // be used once TearDown has taken it off both.
    CapturingAppender* appender = new CapturingAppender();
};

} // namespace

TEST_F(KavuSubscriberTest, CreatedThenUpdatedWithThePublishersTimestamps)
{
    Delegator sub(uri(), {}, {}, kavu);
    // The publisher stamps each sample its age before it sends it, which it does between the
    // command and the sample's arrival here: the stamp lies in that span, shifted by the age
    // (2 ms for the rounding of the two clocks' readings), however long the way took.
    const auto expectStamp = [](double stamp, double commanded, double age) {
        // For a command given at second 1000 with an age of 1.5, the stamp must be at least
        // 998.498.
        EXPECT_GE(stamp, commanded - age - 0.002);
        EXPECT_LE(stamp, nowSeconds() - age + 0.002);
    };
    // Until the connection is up, samples are lost (PUB/SUB): the first that arrives is CREATED.
    const double firstCommanded = nowSeconds();
    // The start time is taken once, before the first try, because it is not known which of the
    // repeated samples will get through.
    std::shared_ptr<Event> first;
    for (int i = 0; i < 100 && !first; ++i) {
        command("good 1 1500");
        Events events;
        if (sub.readDataEvents(Filter::all(), events, 1, 100ms) == 1) {
            // Keeps the first arrival and ends the loop. connect() is not used here because it
            // would consume the CREATED event that this test is about.
            first = events[0];
        }
    }
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->getInstanceEvent(), InstanceEvent::CREATED);
    EXPECT_EQ(first->getInstanceState(), InstanceState::ALIVE);
    EXPECT_TRUE(first->hasValidData());
    EXPECT_EQ(seqOf(*first), 1);
    expectStamp(first->getSourceTimestamp(), firstCommanded, 1.5);

    const double secondCommanded = nowSeconds();
    command("good 2 1000");
    std::shared_ptr<Event> second;
    // Copies of sample 1 sent before the connection was noticed may still come first. They are
    // skipped, but each must already be an UPDATED event. A null pointer after 5 s ends the loop
    // too.
    while ((second = next(sub)) && seqOf(*second) != 2) {
        EXPECT_EQ(second->getInstanceEvent(), InstanceEvent::UPDATED);
    }
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->getInstanceEvent(), InstanceEvent::UPDATED);
    expectStamp(second->getSourceTimestamp(), secondCommanded, 1.0);
}

TEST_F(KavuSubscriberTest, LatencyAndDeadlineDropWhatIsTooOld)
{
    // The latency limit is 2 s and the deadline 3 s, so an age of 2.5 s fails only the first, 4 s
    // fails both and 0.1 s passes.
    Delegator sub(uri(),
                  {std::make_shared<ps::qos::Latency>(2000ms), std::make_shared<ps::qos::Deadline>(3000ms)},
                  {}, kavu);
    connect(sub);
    command("good 1 2500"); // older than the latency
    command("good 2 4000"); // older than both
    command("good 3 100");
    const auto event = next(sub);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(seqOf(*event), 3);
    // ZeroMQ keeps the order of one publisher's messages, so by the time sample 3 is here the two
    // old ones have been dealt with. An empty queue shows that they were dropped and not merely
    // late.
    EXPECT_TRUE(sub.read(0).empty());
}

TEST_F(KavuSubscriberTest, QueueBoundDropsTheOldestAndSaysSo)
{
    // The bound is passed as a property string. With a depth of 5, a burst of 100 to 119 leaves
    // 115 to 119.
    Delegator sub(uri(), {}, {{"kavu.ps.queueDepth", "5"}}, kavu);
    connect(sub);
    std::mutex mutex;
    std::condition_variable arrived;
    int count = 0;
    // A notifier sees every arrival and takes nothing, so the queue fills.
    auto handle = sub.subscribeAsync(Filter::all(), ps::Subscriber<TestSample>::DataEventNotifier(
                                                        [&](ps::Subscriber<TestSample>&) {
                                                            // The notifier runs on another thread than the test,
                                                            // so the count is shared under the mutex.
                                                            std::lock_guard<std::mutex> l(mutex);
                                                            ++count;
                                                            arrived.notify_all();
                                                        }));
    command("burst 100 20");
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The queue may be read only after all 20 arrivals, otherwise it could still hold older
        // samples than the five expected.
        ASSERT_TRUE(arrived.wait_for(lock, 10s, [&] { return count >= 20; }));
    }
    const auto kept = sub.read(0);
    ASSERT_EQ(kept.size(), 5U);
    EXPECT_EQ(kept.front()->getSeq(), 115);
    EXPECT_EQ(kept.back()->getSeq(), 119);
    bool warned = false;
    // The text is searched for within each line, so other warnings and any text around it do not
    // matter.
    for (const auto& line : appender->lines(log4cplus::WARN_LOG_LEVEL)) {
        warned |= line.find("KavuSubscriber queue full: dropped the oldest event") != std::string::npos;
    }
    EXPECT_TRUE(warned);
}

// One refused message: the publisher command that sends it and the error that it must cause.
struct BadInput
{
    const char* name;
    const char* command;
    const char* error; // expected start of the ERROR text after "Failed to process message. msg:"; "" for none
};

void PrintTo(const BadInput& c, std::ostream* os)
{
    *os << c.name;
}

class KavuSubscriberBadInput : public KavuSubscriberTest, public ::testing::WithParamInterface<BadInput>
{
};

// Sends one bad message and then a good one. If frames of the bad message were left unread, the
// next receive would start in the middle of it and sample 77 would not arrive intact.
TEST_P(KavuSubscriberBadInput, IsRefusedDrainedAndTheNextSampleArrives)
{
    const BadInput& c = GetParam();
    // The 1000 bytes leave ample room for a normal sample, while the oversize case pads its
    // payload with 5000.
    Delegator sub(uri(), {}, {{"kavu.ps.maxSampleBytes", "1000"}}, kavu);
    connect(sub);
    // Drops what connecting logged, so that exactly one error can be expected below.
    appender->clear();
    command(c.command);
    command("good 77");
    const auto event = next(sub);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(seqOf(*event), 77);
    // Sample 77 was the first event and nothing follows it, so the bad message put nothing into
    // the queue.
    EXPECT_TRUE(sub.read(0).empty());
    // The bad message was sent before sample 77, which has arrived, so its error has been logged
    // by now.
    const auto errors = appender->lines(log4cplus::ERROR_LOG_LEVEL);
    // A message for another topic is ignored without an error, unlike a malformed one.
    if (std::string(c.error).empty()) {
        EXPECT_TRUE(errors.empty());
    } else {
        ASSERT_EQ(errors.size(), 1U);
        // Searching backwards from position 0 can only match at the start, so this tests for a
        // prefix. The variable end of the text, such as a socket address, is not compared.
        EXPECT_EQ(errors[0].rfind(std::string("Failed to process message. msg:") + c.error, 0), 0U)
            << errors[0];
    }
}

// In the hash mismatch text the local hash, 1511506142, comes first and the received one second.
// The short text for the oversized frame stops before the size, which depends on the encoding.
INSTANTIATE_TEST_SUITE_P(
    Cases, KavuSubscriberBadInput,
    ::testing::Values(
        BadInput{"wrong_topic_frame", "badtopic 5", ""},
        BadInput{"other_topic", "othertopic 5", ""},
        BadInput{"missing_header", "noheader", "Malformed message received, missing frames."},
        BadInput{"bad_header", "badheader", "Parsing kavuHeader failed for KavuSubscriber socket:"},
        BadInput{"wrong_type_hash", "wronghash 5",
                 "Remote data entity type hash does not match (1511506142 != 2010460464)."},
        BadInput{"too_few_frames", "toofew 5", "Malformed message received, missing frames."},
        BadInput{"too_many_frames", "toomany 5", "Malformed message received, too many frames"},
        BadInput{"bad_payload", "badpayload", "Parsing kavuDataEntity failed for KavuSubscriber socket:"},
        BadInput{"oversized_frame", "oversize 5 5000", "Payload frame of "}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(KavuSubscriberTest, TypeHashCheckCanBeDisabled)
{
    Delegator sub(uri(), {}, {{"kavu.ps.disableTypeHashCheck", "true"}}, kavu);
    connect(sub);
    // Apart from its hash the message is a valid TestSample, so with the check off its payload
    // parses and the event is delivered.
    command("wronghash 9");
    const auto event = next(sub);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(seqOf(*event), 9);
}

TEST_F(KavuSubscriberTest, BlockedReadWakesOnArrivalAndOnClose)
{
    Delegator sub(uri(), {}, {}, kavu);
    connect(sub);
    // The sample may arrive before or after this read begins to wait. Both orders must give the
    // event.
    auto reader = std::async(std::launch::async, [&] { return next(sub); });
    command("good 3");
    const auto event = reader.get();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(seqOf(*event), 3);

    const auto start = std::chrono::steady_clock::now();
    auto waiting = std::async(std::launch::async, [&] {
        Events events;
        // The pause below does not guarantee that this thread has started reading. If close()
        // comes first the read throws, which counts as the same result of 0.
        try {
            return sub.readDataEvents(Filter::all(), events, 1, 20000ms);
        } catch (const IllegalStateException&) {
            return std::size_t{0}; // closed before the read began
        }
    });
    std::this_thread::sleep_for(50ms);
    sub.close();
    EXPECT_EQ(waiting.get(), 0U);
    // Far below the read's 20 s time-out, so it was close() that ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_THROW_TEXT(sub.read(0), IllegalStateException, "Subscriber already closed");
    sub.close(); // a second close only warns
}

TEST_F(KavuSubscriberTest, ListenerThatReadsOrClosesItsSubscriberDoesNotStallTheMiddleware)
{
    auto sub = std::make_unique<Delegator>(uri(), ps::qos::QoS::DEFAULT, vexa::nimbe::Nimbe::Properties{}, kavu);
    connect(*sub);
    std::mutex mutex;
    std::condition_variable done;
    bool refused = false;
    bool closed = false;
    // The listener is handed a plain Subscriber reference, but the test needs to close the whole
    // delegator, so it goes through this pointer.
    Delegator* raw = sub.get();
    auto handle = sub->subscribeAsync(Filter::all(), [&](ps::Subscriber<TestSample>& core, const Event&) {
        // From within an asynchronous listener a read is expected to be refused with an exception,
        // not to block the poller.
        try {
            core.read(0);
        } catch (const IllegalStateException&) {
            std::lock_guard<std::mutex> l(mutex);
            refused = true;
        }
        // If close() waited for the running listener to finish, it would wait for itself here and
        // the test would run into its 10 s limit.
        raw->close(); // the whole subscriber, from the poller thread
        // Set only after close() has returned. The waiting test therefore also sees the value of
        // refused, which was written earlier under the same mutex.
        std::lock_guard<std::mutex> l(mutex);
        closed = true;
        done.notify_all();
    });
    const auto start = std::chrono::steady_clock::now();
    command("good 1");
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(done.wait_for(lock, 10s, [&] { return closed; }));
    }
    EXPECT_TRUE(refused);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // The middleware's poller still serves others.
    Delegator other(uri(), {}, {}, kavu);
    // Uses the same KavuNimbe. connect() succeeds only if samples are still delivered after the
    // first subscriber was closed from its own listener.
    connect(other);
}

TEST_F(KavuSubscriberTest, InitWithoutSocketAndBadUris)
{
    // The request/reply scheme is refused while the subscriber is being constructed, with the
    // whole URI in the text.
    EXPECT_THROW_TEXT(Delegator(vexa::nimbe::Uri("kavu.rr://127.0.0.1:1/X"), {}, {}, kavu),
                      NimbeException, "Uri kavu.rr://127.0.0.1:1/X is not Kavu PubSub profile");
    // Here the scheme is right but the URI has no topic path.
    EXPECT_THROW(Delegator(vexa::nimbe::Uri("kavu.ps://127.0.0.1:1"), {}, {}, kavu), NimbeException);
}

TEST_F(KavuSubscriberTest, MostRecentValueFromAnotherProcess)
{
    MrvDelegator mrv(uri(), {}, {}, kavu);
    // A number that is not published here, so neither loop can end before a real value has been
    // read.
    int latest = -100;
    // Alternates two values, so the loop ends only once a sample has got through and the value
    // read is 42. Until the connection is up the result is empty.
    for (int i = 0; i < 200 && latest != 42; ++i) {
        command(i % 2 == 0 ? "good 41" : "good 42");
        const auto values = mrv.readMostRecent(10ms);
        if (!values.empty()) {
            // Many samples may have arrived by now, yet only the latest is kept.
            EXPECT_EQ(values.size(), 1U);
            latest = values[0]->getSeq();
        }
    }
    ASSERT_EQ(latest, 42);
    appender->clear();
    command("wronghash 5");
    // Follows the refused sample, so when 43 can be read the bad one has been processed and its
    // error logged.
    command("good 43");
    for (int i = 0; i < 200 && latest != 43; ++i) {
        // Until 43 arrives this still gives the earlier value. at() throws if the result is empty,
        // so losing the stored value to the refused sample would fail the test.
        latest = mrv.readMostRecent(10ms).at(0)->getSeq();
    }
    EXPECT_EQ(latest, 43);
    const auto errors = appender->lines(log4cplus::ERROR_LOG_LEVEL);
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0], "Failed to process message. msg:Remote data entity type hash does not "
                         "match (1511506142 != 2010460464).");
    mrv.close();
    EXPECT_THROW_TEXT(mrv.readMostRecent(0ms), IllegalStateException, "KavuMrvSubscriber already closed");
}

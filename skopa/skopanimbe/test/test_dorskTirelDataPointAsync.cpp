// The buffered asynchronous writer over a real data point of a private store. The point's
// provider is wrapped so that a test can hold a write in progress or make it fail.
#include "dorskTirelDataPointAsync.hpp"
#include "tirelTestSupport.hpp"

#include "skopa/testsupport/LogCapture.hpp"

#include "TirelFixture.hpp"

#include <dorsk/DorskTirelSerializationUtil.hpp>
#include <tirel/DorskTirel.hpp>

#include <boost/asio/thread_pool.hpp>

#include <log4cplus/appender.h>
#include <log4cplus/spi/loggingevent.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using namespace vexa::tirel;
using Writer = quorin::skopa::DorskTirelDataPointAsync<double>;
using WriteFuture = boost::future<Writer::TirelData>;

/// The store's provider, with a gate that holds value writes and a hook that may make one fail.
class GatedProvider : public DorskTirelDataPointProvider
{
public:
    // The real provider does the storing and reading; this object adds the gate, the hook and the
    // counts in front of it.
    explicit GatedProvider(std::shared_ptr<DorskTirelDataPointProvider> real)
        : m_real(std::move(real))
    {
    }

    // Holds writes that reach the wait in StoreValue from now on; one already past that wait runs
    // to its end.
    void Hold()
    {
        std::scoped_lock lock(m_mutex);
        m_held = true;
    }
    void Release()
    {
        {
            // The flag changes under the mutex, so a held write cannot test it, miss the
            // notification and then sleep on.
            std::scoped_lock lock(m_mutex);
            m_held = false;
        }
        m_changed.notify_all();
    }
    /// Waits until `n` value writes have begun.
    bool WaitEntered(int n, std::chrono::milliseconds timeout = 10s)
    {
        // m_entered is a running total that is never reset, so `n` counts from the provider's
        // construction. On a timeout the result is false, which callers turn into a test failure.
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_entered >= n; });
    }
    /// Called with every value before it is stored; may throw.
    void FailWith(std::function<void(double)> hook)
    {
        // Replaces any earlier hook. A held write fetches the hook after its release, so one
        // installed while the gate is closed still applies to it.
        std::scoped_lock lock(m_mutex);
        m_hook = std::move(hook);
    }
    int MaxInFlight() const { return m_max_in_flight.load(); }

    void StoreValue(const network::uri& uri, vexa::common::DorskBasicDataType type,
                    const void* value, std::size_t size, std::int64_t timestamp,
                    DorskTirelDpQuality quality, DorskTirelDataLocation location,
                    const std::string& trace, const ExpirePolicy& policy) override
    {
        // Counted before the gate, so a second write that got in while the first is held would
        // raise the maximum to 2.
        const int now = ++m_in_flight;
        int seen = m_max_in_flight.load();
        // Raises the maximum without a lock. A failed exchange reloads `seen`: with now=2 and
        // seen=1 the loop stores 2, but if another thread has put 3 there first, seen becomes 3
        // and the loop ends.
        while (now > seen && !m_max_in_flight.compare_exchange_weak(seen, now)) {
        }
        // The destructor takes the write out of the count on every exit, including a throwing
        // hook. Without it, one failed write would leave the count at 1 and the next write alone
        // would look like two.
        struct Leave
        {
            std::atomic<int>& count;
            ~Leave() { --count; }
        } leave{m_in_flight};
        // The value arrives as raw bytes. Reading them as a double holds because this fixture's
        // point is a point of double.
        double v = 0;
        std::memcpy(&v, value, sizeof v);
        std::function<void(double)> hook;
        {
            std::unique_lock lock(m_mutex);
            // Entry is announced before the wait, so that WaitEntered can return while the write
            // is still held.
            ++m_entered;
            // Tests waiting for entry and writes waiting for release share this condition
            // variable, so all must be woken to check their own condition.
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return !m_held; });
            // Copied under the lock and called outside it, so a hook that throws or takes long
            // does not keep Hold, Release or WaitEntered out.
            hook = m_hook;
        }
        if (hook) {
            hook(v);
        }
        // Not reached when the hook throws, so a failed write leaves the stored value as it was.
        m_real->StoreValue(uri, type, value, size, timestamp, quality, location, trace, policy);
    }
    std::shared_ptr<DorskTirelDpValueBase> ReadDataPointValue(const network::uri& uri) override
    {
        // Reads bypass the gate and the hook, so a test can look at the stored value whatever
        // state the writes are in.
        return m_real->ReadDataPointValue(uri);
    }

private:
    std::shared_ptr<DorskTirelDataPointProvider> m_real;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;
    // Value writes begun so far, including those that failed later.
    int m_entered = 0;
    std::function<void(double)> m_hook;
    // Writes inside StoreValue at this moment; the next field keeps the highest number reached.
    std::atomic<int> m_in_flight{0};
    std::atomic<int> m_max_in_flight{0};
};

class WriterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Must come before the point is created, so that the point lands in this test's private
        // store.
        skopatest::UseFreshStore();
        m_uri = DorskTirelUtil::MakeTirelUriFromPath(dorsktest::UniquePath("writer"));
        DorskTirelFactory::GetInstance()->CreateDataPoint<double>(m_uri, "DefaultDouble");
        // The point is created through the factory with the regular provider; then a second point
        // object on the same URI is built over the gate. Just the writes made through m_point are
        // held, counted or made to fail.
        m_provider = std::make_shared<GatedProvider>(
            DorskTirelProviderFactory::GetFactory().GetRegularDataPointProviderInternal(m_uri));
        m_point = std::make_shared<DorskTirelDataPoint<double>>(
            m_uri, m_provider, vexa::common::DOUBLE, log4cplus::Logger::getInstance("dorsk.tirel"));
        // The name "w" is what the log lines show in brackets, as in "TIREL async (w)", and the
        // tests match it literally.
        m_writer = std::make_shared<Writer>("w", m_point, m_pool, 1);
    }

    void TearDown() override
    {
        // A test that stopped at a failed ASSERT may leave a write held. Without this release
        // Drain would time out and the join below would wait for that write for good.
        m_provider->Release();
        if (m_writer) {
            // Drained before the pool stops, since a stopped pool does not run tasks still queued.
            // The pointer is null when a test has already destroyed the writer itself.
            EXPECT_TRUE(m_writer->Drain(10s));
        }
        m_pool.stop();
        m_pool.join();
        // Let go after the join, when no pool thread can still be running one of its tasks.
        m_writer.reset();
    }

    double Stored() { return m_point->ReadValue(false)->GetValue(); }

    network::uri m_uri;
    std::shared_ptr<GatedProvider> m_provider;
    std::shared_ptr<DorskTirelDataPoint<double>> m_point;
    // Four threads, so that writes could overlap if the writer let them; with a single thread
    // MaxInFlight() would be 1 whatever the writer did.
    boost::asio::thread_pool m_pool{4};
    std::shared_ptr<Writer> m_writer;
};

// Turns the fate of a replaced value into text that EXPECT_EQ can show. get() uses up the future,
// so call this once per future; an error of another type passes through and fails the test.
std::string DroppedText(WriteFuture& f)
{
    try {
        f.get();
    } catch (const std::out_of_range& e) {
        return e.what();
    }
    return "not dropped";
}

TEST_F(WriterTest, OneWriteIntoAnIdleWriterIsWrittenByOneTask)
{
    skopa::testsupport::LogCapture log("skopanimbe");
    auto record = m_writer->WriteValue(1.5, 100, false).get();
    EXPECT_EQ(record.value, 1.5);
    EXPECT_EQ(record.timestamp, 100);
    EXPECT_EQ(record.quality, DorskTirelDpQuality::OK);
    // Waits for the task to end and not just for the value's future, because the last line counted
    // below tells of the task's end.
    ASSERT_TRUE(m_writer->Drain(10s));
    auto stored = m_point->ReadValue(true);
    EXPECT_EQ(stored->GetValue(), 1.5);
    EXPECT_EQ(stored->GetTimestamp(), 100);
    EXPECT_EQ(log.count("TRACE TIREL async (w) will use a writer thread."), 1u);
    EXPECT_EQ(log.count("DEBUG TIREL async (w) wrote DP to TIREL in "), 1u);
    EXPECT_EQ(log.count("TRACE TIREL async (w) wrote 1 TIREL DPs in the background, now "
                        "releasing writer thread."),
              1u);
}

TEST_F(WriterTest, ANewerValueDropsTheOneStillWaiting)
{
    skopa::testsupport::LogCapture log("skopanimbe");
    // Closed before the first write; otherwise 1 might be stored at once and 2 might start being
    // written instead of waiting.
    m_provider->Hold();
    auto a = m_writer->WriteValue(1, 1, false);
    // From here 1 is inside StoreValue, so 2 has to wait and 3 finds it still waiting.
    ASSERT_TRUE(m_provider->WaitEntered(1));
    auto b = m_writer->WriteValue(2, 2, false);
    auto c = m_writer->WriteValue(3, 3, false);
    m_provider->Release();
    EXPECT_EQ(a.get().value, 1);
    EXPECT_EQ(DroppedText(b), "Dropped data.");
    EXPECT_EQ(c.get().value, 3);
    ASSERT_TRUE(m_writer->Drain(10s));
    EXPECT_EQ(Stored(), 3);
    EXPECT_EQ(log.count("DEBUG TIREL async (w) discarded data with value=2, timestamp=2"), 1u);
    // Three calls make one start and two refusals to start: the task begun for 1 also writes 3,
    // hence the total of 2 points below.
    EXPECT_EQ(log.count("TRACE TIREL async (w) will use a writer thread."), 1u);
    EXPECT_EQ(log.count("TRACE TIREL async (w) will not start a writer thread."), 2u);
    EXPECT_EQ(log.count("TRACE TIREL async (w) wrote 2 TIREL DPs"), 1u);
}

TEST_F(WriterTest, ABurstFromSeveralThreadsLeavesTheLastValueWithOneTaskAtATime)
{
    constexpr int kThreads = 4;
    constexpr int kEach = 300;
    // Sized before the threads start, and each thread appends to its own inner list, so no lock is
    // needed.
    std::vector<std::vector<WriteFuture>> futures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Each value is distinct, since i stays below 1000: thread 0 hands over 0 to 299
                // and thread 3 hands over 3000 to 3299. None equals the final -1.
                futures[t].push_back(m_writer->WriteValue(t * 1000 + i, i, false));
            }
        });
    }
    for (auto& t : threads) {
        // Joined before -1 is handed over, which makes -1 the newest value beyond doubt.
        t.join();
    }
    auto last = m_writer->WriteValue(-1, 7, false);
    int written = 0;
    int dropped = 0;
    for (auto& list : futures) {
        for (auto& f : list) {
            try {
                f.get();
                ++written;
            } catch (const std::out_of_range& e) {
                EXPECT_STREQ(e.what(), "Dropped data.");
                ++dropped;
            }
        }
    }
    EXPECT_EQ(last.get().value, -1);
    // Each of the 1200 futures must end one way or the other; -1 is checked apart and is not in
    // this sum.
    EXPECT_EQ(written + dropped, kThreads * kEach);
    // Rests on timing: the four threads have to hand values over faster than the store takes them.
    EXPECT_GT(dropped, 0);
    // Although the pool has four threads, no two writes were ever inside the provider together.
    EXPECT_EQ(m_provider->MaxInFlight(), 1);
    ASSERT_TRUE(m_writer->Drain(10s));
    EXPECT_EQ(Stored(), -1);
}

/// Calls a hook with every message of the program logger, on the logging thread.
class HookAppender : public log4cplus::Appender
{
public:
    explicit HookAppender(std::function<void(const std::string&)> hook) : m_hook(std::move(hook)) {}
    // log4cplus wants this call in the derived destructor: it closes the appender, and from the
    // base destructor the virtual close() would no longer reach this class.
    ~HookAppender() override { destructorImpl(); }
    void close() override {}

protected:
    // Passes the bare message, without level or layout, so the hook below matches text that does
    // not start with "TRACE".
    void append(const log4cplus::spi::InternalLoggingEvent& e) override { m_hook(e.getMessage()); }

private:
    std::function<void(const std::string&)> m_hook;
};

TEST_F(WriterTest, ATaskAdmittedForAValueAlreadyWrittenLeavesTheWriterWorking)
{
    // The caller is held between handing value 2 over and asking for a task (at its TRACE line
    // in between), while the running task writes 2 as well and ends: the task the caller then
    // starts finds nothing to write. It must still leave the writer ready for the next value.
    auto logger = log4cplus::Logger::getInstance("skopanimbe");
    // Also keeps the hook from acting a second time once the drain has succeeded.
    bool drained = false;
    log4cplus::SharedAppenderPtr hook(new HookAppender([&](const std::string& message) {
        // A prefix test; the comma after 2 keeps a value such as 20 from matching.
        if (!drained && message.rfind("TIREL async (w) wrote to buffer: 2,", 0) == 0) {
            // Silence the logger first: the task logs through this appender, which is locked
            // while this hook runs.
            logger.setLogLevel(log4cplus::WARN_LOG_LEVEL);
            // Opens the gate for 1. The running task then finds 2 already in the buffer and writes
            // it too, and Drain returns when both are done, all before the caller asks for a task.
            m_provider->Release();
            drained = m_writer->Drain(10s);
        }
    }));
    logger.addAppender(hook);
    // Keeps the TRACE output turned on for this test away from the parent loggers' appenders.
    logger.setAdditivity(false);
    logger.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
    m_provider->Hold();
    auto first = m_writer->WriteValue(1, 1, false);
    ASSERT_TRUE(m_provider->WaitEntered(1));
    // The hook runs inside this call on this thread, so `drained` has its final value when the
    // call returns.
    auto second = m_writer->WriteValue(2, 2, false);
    // The hook refers to local variables of this test, so it has to be detached before they go;
    // the logger's other settings are put back for the tests that follow.
    logger.removeAppender(hook);
    logger.setAdditivity(true);
    logger.setLogLevel(log4cplus::NOT_SET_LOG_LEVEL);
    ASSERT_TRUE(drained);
    EXPECT_EQ(first.get().value, 1);
    EXPECT_EQ(second.get().value, 2);
    // The task started for 2 found nothing; it must have let the writer go idle.
    EXPECT_TRUE(m_writer->Drain(5s)) << "the writer stays busy with nothing to write";
    auto third = m_writer->WriteValue(3, 3, false);
    // A bounded wait comes first, because get() on a writer that has stopped would hang the test
    // run.
    ASSERT_EQ(third.wait_for(boost::chrono::seconds(10)), boost::future_status::ready)
        << "the writer stopped writing";
    EXPECT_EQ(third.get().value, 3);
    EXPECT_TRUE(m_writer->Drain(10s));
    EXPECT_EQ(Stored(), 3);
}

struct FailureCase
{
    // Also becomes the end of the test's name, so it must be unique in the suite and made of
    // letters and digits.
    const char* name;
    // Runs within StoreValue on the writing thread and must throw.
    std::function<void()> raise;
    std::string warning;                             // the WARN line, without its level
    std::function<std::string(WriteFuture&)> caught; // what the future's error says
};

// GoogleTest finds this by argument-dependent lookup and reports a failing case by name instead of
// dumping the object's bytes.
void PrintTo(const FailureCase& c, std::ostream* out)
{
    *out << c.name;
}

class WriteFailures : public WriterTest, public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(WriteFailures, AreWarnedReachTheFutureAndDoNotStopTheTask)
{
    const FailureCase& c = GetParam();
    skopa::testsupport::LogCapture log("skopanimbe");
    // Fails value 1 alone, so that 2 shows whether the writer goes on after an error.
    m_provider->FailWith([&](double v) {
        if (v == 1) {
            c.raise();
        }
    });
    m_provider->Hold();
    auto failing = m_writer->WriteValue(1, 1, false);
    ASSERT_TRUE(m_provider->WaitEntered(1));
    // Handed over while 1 is still held, so 2 is already waiting when 1 fails and takes its place
    // instead of a new attempt at 1.
    auto behind = m_writer->WriteValue(2, 2, false);
    m_provider->Release();
    // The expected error is the part of the warning after its first ": ". From "TIREL async (w)
    // unknown exception: disk on fire" that leaves "disk on fire".
    EXPECT_EQ(c.caught(failing), c.warning.substr(c.warning.find(": ") + 2));
    EXPECT_EQ(behind.get().value, 2);
    ASSERT_TRUE(m_writer->Drain(10s));
    EXPECT_EQ(Stored(), 2);
    EXPECT_EQ(log.count("WARN " + c.warning), 1u);
    // The task took up two values, but the failed one is not counted as written.
    EXPECT_EQ(log.count("TRACE TIREL async (w) wrote 1 TIREL DPs"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Writer, WriteFailures,
    ::testing::Values(FailureCase{
                          "OnlineDatabaseError", [] { throw DorskTirelStorageError("disk full"); },
                          "TIREL async (w) writing to TIREL failed: DorskTirelStorageError:Storage "
                          "exception occurred: disk full",
                          [](WriteFuture& f) -> std::string {
                              // Returns plain text when nothing was thrown, so that the comparison
                              // in the test fails with a readable message.
                              try {
                                  f.get();
                              } catch (const DorskTirelException& e) {
                                  return e.what();
                              }
                              return "no online-database error";
                          }},
                      FailureCase{"OtherError", [] { throw std::runtime_error("disk on fire"); },
                                  "TIREL async (w) unknown exception: disk on fire",
                                  [](WriteFuture& f) -> std::string {
                                      try {
                                          f.get();
                                      } catch (const std::runtime_error& e) {
                                          return e.what();
                                      }
                                      return "no runtime_error";
                                  }}),
    [](const ::testing::TestParamInfo<FailureCase>& p) { return p.param.name; });

// The store not taking writes for a while (another process holds the database's lock longer
// than the store waits for it): the point must end up with the newest value, and the log must
// say once that its writes fail and once that they work again.
class StoreOutage : public WriterTest
{
protected:
    /// Fails attempts at writing `value` as a locked database does: the first `failures` of
    /// them, or every one (-1).
    void FailAttempts(double value, int failures)
    {
        // Installs the hook without resetting m_attempts, so a test that wants a second outage
        // must zero the counter itself. With failures=3, attempts 1 to 3 throw and the fourth
        // reaches the store.
        m_provider->FailWith([this, value, failures](double v) {
            if (v != value) {
                return;
            }
            const int attempt = ++m_attempts;
            if (failures < 0 || attempt <= failures) {
                throw DorskTirelStorageError("database is locked");
            }
        });
    }

    static std::string StoreErrorOf(WriteFuture& f)
    {
        try {
            f.get();
        } catch (const DorskTirelException& e) {
            return e.what();
        }
        return "no online-database error";
    }

    // Atomic because the hook counts on a pool thread while the test reads from its own. Attempts
    // at other values are not counted by FailAttempts.
    std::atomic<int> m_attempts{0};
    const std::string m_error =
        "DorskTirelStorageError:Storage exception occurred: database is locked";
    // Built from m_error, so it must stay declared after it: members are initialized in the order
    // of their declaration.
    const std::string m_failed = "TIREL async (w) writing to TIREL failed: " + m_error;
};

TEST_F(StoreOutage, AValueTheStoreDidNotTakeIsTriedAgainUntilItIsWritten)
{
    skopa::testsupport::LogCapture log("skopanimbe");
    FailAttempts(1, 3);
    auto f = m_writer->WriteValue(1, 1, false);
    // The caller's future tells of the first attempt.
    EXPECT_EQ(StoreErrorOf(f), m_error);
    ASSERT_TRUE(m_writer->Drain(20s)) << "still trying after " << m_attempts << " attempts";
    // Three failures and the attempt that went in.
    EXPECT_EQ(m_attempts, 4);
    auto stored = m_point->ReadValue(true);
    EXPECT_EQ(stored->GetValue(), 1);
    EXPECT_EQ(stored->GetTimestamp(), 1);
    // Of the three failures the first is a WARN and the other two are DEBUG, so a long outage does
    // not flood the log.
    EXPECT_EQ(log.count("WARN " + m_failed), 1u);
    EXPECT_EQ(log.count("DEBUG " + m_failed), 2u);
    EXPECT_EQ(log.count("INFO TIREL async (w) writing to TIREL succeeded again after 3 failed "
                        "attempts, data=1"),
              1u);
    // Counts values and not attempts: four tries at one value give 1.
    EXPECT_EQ(log.count("TRACE TIREL async (w) wrote 1 TIREL DPs"), 1u);

    // A later failure is a new outage, warned of again.
    m_attempts = 0;
    FailAttempts(2, 1);
    auto g = m_writer->WriteValue(2, 2, false);
    EXPECT_EQ(StoreErrorOf(g), m_error);
    ASSERT_TRUE(m_writer->Drain(20s));
    EXPECT_EQ(Stored(), 2);
    EXPECT_EQ(log.count("WARN " + m_failed), 2u);
    EXPECT_EQ(log.count("INFO TIREL async (w) writing to TIREL succeeded again after 1 failed "
                        "attempt, data=2"),
              1u);
}

TEST_F(StoreOutage, ANewerValueTakesThePlaceOfOneThatIsTriedAgain)
{
    skopa::testsupport::LogCapture log("skopanimbe");
    FailAttempts(1, -1);
    auto first = m_writer->WriteValue(1, 1, false);
    // Returns after the first failed attempt, so the writer is already in its outage when 2 is
    // handed over.
    EXPECT_EQ(StoreErrorOf(first), m_error);
    // Written while 1 is still being tried, even though 1 never goes in.
    auto second = m_writer->WriteValue(2, 2, false);
    ASSERT_EQ(second.wait_for(boost::chrono::seconds(20)), boost::future_status::ready);
    EXPECT_EQ(second.get().value, 2);
    ASSERT_TRUE(m_writer->Drain(20s));
    EXPECT_EQ(Stored(), 2);
    // Taken once 2 is stored. If 1 were still being retried, the number would have grown by the
    // check after the third write.
    const int attempts = m_attempts;
    auto third = m_writer->WriteValue(3, 3, false);
    EXPECT_EQ(third.get().value, 3);
    EXPECT_EQ(m_attempts, attempts) << "the value replaced is still tried";
    EXPECT_EQ(log.count("WARN " + m_failed), 1u);
    EXPECT_EQ(log.count("INFO TIREL async (w) writing to TIREL succeeded again after "), 1u);
    // How often 1 was tried depends on timing, so the expected text is built from the count, with
    // "attempt" for 1 and "attempts" otherwise. With the count above, this shows that the single
    // success line is this one.
    EXPECT_EQ(log.count("INFO TIREL async (w) writing to TIREL succeeded again after " +
                        std::to_string(attempts) + " failed attempt" + (attempts == 1 ? "" : "s") +
                        ", data=2"),
              1u);
}

TEST_F(StoreOutage, ClosingTheWriterEndsTheAttemptsAndKeepsTheValueStored)
{
    // Stored before the hook is installed, so there is a known value that the failing 6 must leave
    // in place.
    m_writer->WriteValue(5, 5, false).get();
    FailAttempts(6, -1);
    auto f = m_writer->WriteValue(6, 6, false);
    EXPECT_EQ(StoreErrorOf(f), m_error);
    // False is the right result: the writer is still busy with retries after 300 ms.
    EXPECT_FALSE(m_writer->Drain(300ms)) << "the writer gave up at once";
    m_writer->Close();
    // After Close the writer must go idle although 6 was never stored; the count taken next is
    // then final.
    ASSERT_TRUE(m_writer->Drain(20s));
    const int attempts = m_attempts;
    m_writer.reset();
    EXPECT_EQ(m_attempts, attempts);
    EXPECT_EQ(Stored(), 5);
}

// A damaged database file refuses every write the same way, however long the writer waits: the
// value is not tried again, and one ERROR, the first, says so; the values after it are tried.
TEST_F(StoreOutage, AStoreFaultThatNoWaitMendsIsOneErrorAndNotTriedAgain)
{
    skopa::testsupport::LogCapture log("skopanimbe");
    const std::string damaged = "Storing value: sqlite: database disk image is malformed";
    m_provider->FailWith([this, damaged](double v) {
        // Everything but 9 fails, so 7 and 8 each add one attempt and 9 can show that the writer
        // still works.
        if (v != 9) {
            ++m_attempts;
            throw DorskTirelStorageError(damaged);
        }
    });
    auto f = m_writer->WriteValue(7, 7, false);
    EXPECT_EQ(StoreErrorOf(f), "DorskTirelStorageError:Storage exception occurred: " + damaged);
    ASSERT_TRUE(m_writer->Drain(10s));
    EXPECT_EQ(m_attempts, 1);
    auto g = m_writer->WriteValue(8, 8, false);
    EXPECT_THROW(g.get(), DorskTirelException);
    ASSERT_TRUE(m_writer->Drain(10s));
    EXPECT_EQ(m_attempts, 2);
    // Still one after two failed values: the failure of 8 gives no second ERROR. The longer text
    // counted next shows that the one line belongs to the damage message.
    EXPECT_EQ(log.count("ERROR TIREL async (w) writing to TIREL failed: "), 1u);
    EXPECT_EQ(log.count("ERROR TIREL async (w) writing to TIREL failed: DorskTirelStorageError:"
                        "Storage exception occurred: " +
                        damaged + "; waiting cannot mend that, so the value is not tried again"),
              1u);
    EXPECT_EQ(log.count("WARN "), 0u);
    EXPECT_EQ(m_writer->WriteValue(9, 9, false).get().value, 9);
}

TEST_F(StoreOutage, AValueThePointRefusesIsNotTriedAgain)
{
    skopa::testsupport::LogCapture log("skopanimbe");
    m_provider->FailWith([this](double v) {
        if (v == 7) {
            ++m_attempts;
            // Unlike a storage error this is a refusal of the value itself, so one attempt is
            // expected.
            throw DorskTirelDpConstraintsException(m_uri.string());
        }
    });
    auto f = m_writer->WriteValue(7, 7, false);
    EXPECT_THROW(f.get(), DorskTirelException);
    ASSERT_TRUE(m_writer->Drain(10s));
    EXPECT_EQ(m_attempts, 1);
    // No line about writing succeeding again may appear, since nothing was retried.
    EXPECT_EQ(log.count("INFO "), 0u);
}

TEST_F(WriterTest, AValueLeftWhenTheWriterGoesBreaksItsPromise)
{
    // A pool of its own, stopped and joined before use, so the writer's task never runs and the
    // value stays in the buffer. The fixture's pool stays usable for TearDown.
    boost::asio::thread_pool stopped(1);
    stopped.stop();
    stopped.join();
    auto writer = std::make_shared<Writer>("left", m_point, stopped, 1);
    auto future = writer->WriteValue(4, 4, false);
    // The waiting value's promise is destroyed unfulfilled, which boost reports through the future
    // as broken_promise.
    writer.reset();
    EXPECT_THROW(future.get(), boost::broken_promise);
}

TEST_F(WriterTest, DrainWaitsBoundedForTheWriteInProgress)
{
    m_provider->Hold();
    auto f = m_writer->WriteValue(5, 5, false);
    ASSERT_TRUE(m_provider->WaitEntered(1));
    // The write is held at the gate, so the wait must run out and return false rather than block.
    EXPECT_FALSE(m_writer->Drain(50ms));
    m_provider->Release();
    EXPECT_TRUE(m_writer->Drain(10s));
    // A drained writer has also kept its promise, so the future is ready without any further wait.
    EXPECT_TRUE(f.is_ready());
    EXPECT_EQ(f.get().value, 5);
}

TEST_F(WriterTest, CloseFinishesTheWriteInProgressAndAbandonsTheRest)
{
    m_provider->Hold();
    auto first = m_writer->WriteValue(6, 6, false);
    ASSERT_TRUE(m_provider->WaitEntered(1));
    auto waiting = m_writer->WriteValue(7, 7, false);
    // Called with 6 in progress and 7 waiting, the two situations that Close has to treat
    // differently.
    m_writer->Close();
    m_provider->Release();
    EXPECT_EQ(first.get().value, 6);
    // True although 7 was not written: an abandoned value does not count as work left.
    ASSERT_TRUE(m_writer->Drain(10s));
    // A write after Close waits for nothing: it replaces the abandoned value and breaks with it.
    auto late = m_writer->WriteValue(8, 8, false);
    m_writer.reset();
    // It was the replacement by 8 that dropped 7, not Close; 8, with nothing after it, ends with a
    // broken promise instead.
    EXPECT_EQ(DroppedText(waiting), "Dropped data.");
    EXPECT_THROW(late.get(), boost::broken_promise);
    EXPECT_EQ(Stored(), 6);
}

TEST_F(WriterTest, TheChoiceNotToPublishTravelsWithTheValue)
{
    // Declared before the subscription and so destroyed after it, because its callback uses all
    // three.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<double> announced;
    auto subscription = DorskTirelUtil::Subscribe(m_uri.string(), [&](const std::string& m) {
        auto decoded = DorskTirelSerializationUtil::DeserializePublishMessage(m.data(), m.size());
        std::scoped_lock lock(mutex);
        announced.push_back(boost::get<double>(decoded.deserialized_value));
        arrived.notify_all();
    });
    // With true as the last argument the value is stored but not announced; with false it is
    // announced.
    m_writer->WriteValue(10, 10, true).get();
    m_writer->WriteValue(11, 11, false).get();
    std::unique_lock lock(mutex);
    // The predicate also covers an announcement that came in before this wait began.
    ASSERT_TRUE(arrived.wait_for(lock, 10s, [&] { return !announced.empty(); }));
    // Had 10 been announced, it would have come first, so seeing 11 at the front shows that it was
    // kept back.
    EXPECT_EQ(announced.front(), 11);
}

} // namespace

// The newest-value writer over a scripted store that can hold a write up or refuse it: the values
// are written in order, callers never wait on a held-up store, the newest value of each point
// waits in its place in line, a refused value is written once the store takes writes again, and
// the whole run of failures is logged once at WARN and once at INFO; a value that waiting cannot
// get written is reported at ERROR and not tried again.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <log4cplus/logger.h>
#include <network/uri.hpp>

#include <error/DorskExceptions.hpp>

#include "quorin/tirelmux/newestValueWriter.hpp"
#include "skopa/testsupport/Eventually.hpp"
#include "skopa/testsupport/LogCapture.hpp"

namespace
{

using quorin::tirelmux::NewestValueWriter;
using skopa::testsupport::eventually;
using namespace std::chrono_literals;

const char* const LOGGER = "test.NewestValueWriter";

// A store of int points: every write is journaled ("a=1"); while held, a write waits until the
// store is let go; while refusing, a write throws "database is locked".
class ScriptedStore
{
public:
    NewestValueWriter::Write Value(const std::string& key, int value)
    {
        return [this, key, value] {
            std::unique_lock<std::mutex> lock(m_mutex);
            ++m_attempts;
            m_changed.notify_all();
            ++m_attemptsOf[key];
            m_changed.wait(lock, [this] { return !m_held; });
            if (m_refusing) {
                throw std::runtime_error("database is locked");
            }
            if (m_forGood.count(key) != 0) {
                // As the framework's adapter reports it: its own failure, the cause nested.
                try {
                    throw vexa::tirel::DorskTirelInvalidTypeException(
                        "Invalid data point type for uri:" + key);
                } catch (const std::exception& e) {
                    std::throw_with_nested(std::runtime_error(e.what()));
                }
            }
            m_journal.push_back(key + "=" + std::to_string(value));
            m_stored[key] = value;
        };
    }
    void Hold(bool held)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_held = held;
        }
        m_changed.notify_all();
    }
    void Refuse(bool refusing)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_refusing = refusing;
    }
    // The point \p key is of another type than its values (or, with false, no longer).
    void RefuseForGood(const std::string& key, bool refusing = true)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (refusing) {
            m_forGood.insert(key);
        } else {
            m_forGood.erase(key);
        }
    }
    int AttemptsOf(const std::string& key) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_attemptsOf.find(key);
        return it == m_attemptsOf.end() ? 0 : it->second;
    }
    // Waits until at least \p n writes have been started.
    bool Attempted(int n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, 10s, [&] { return m_attempts >= n; });
    }
    std::vector<std::string> Journal() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_journal;
    }
    std::map<std::string, int> Stored() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_stored;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;
    bool m_refusing = false;
    int m_attempts = 0;
    std::map<std::string, int> m_attemptsOf;
    std::set<std::string> m_forGood;
    std::vector<std::string> m_journal;
    std::map<std::string, int> m_stored;
};

std::vector<std::string> Lines(const skopa::testsupport::LogCapture& log, const std::string& level)
{
    std::vector<std::string> out;
    for (const auto& line : log.lines()) {
        if (line.level == level) {
            out.push_back(line.message);
        }
    }
    return out;
}

TEST(NewestValueWriter, WritesTheValuesInTheOrderTheyCameWhileTheStoreAnswers)
{
    ScriptedStore store;
    NewestValueWriter writer(log4cplus::Logger::getInstance(LOGGER));
    writer.Submit("a", store.Value("a", 1));
    ASSERT_TRUE(writer.Flush(10s));
    EXPECT_EQ(store.Stored().at("a"), 1);
    writer.Submit("a", store.Value("a", 2));
    writer.Submit("b", store.Value("b", 1));
    ASSERT_TRUE(writer.Flush(10s));
    EXPECT_EQ(store.Journal(), (std::vector<std::string>{"a=1", "a=2", "b=1"}));
    EXPECT_FALSE(writer.IsFailing());
}

// The store holds the first write up: Submit returns all the same, and the values handed over
// meanwhile wait in line, one per point, the newest in the place of the first. Once the store
// answers they are written in that order.
TEST(NewestValueWriter, AHeldUpStoreHoldsUpTheWriterAloneAndOnlyTheNewestValuesWait)
{
    ScriptedStore store;
    skopa::testsupport::LogCapture log(LOGGER);
    NewestValueWriter writer(log4cplus::Logger::getInstance(LOGGER));
    store.Hold(true);
    writer.Submit("a", store.Value("a", 1));
    ASSERT_TRUE(store.Attempted(1));
    // Each of these returns while the store still holds the first write.
    writer.Submit("a", store.Value("a", 2));
    writer.Submit("b", store.Value("b", 1));
    writer.Submit("a", store.Value("a", 3));
    writer.Submit("c", store.Value("c", 1));
    writer.Submit("b", store.Value("b", 2));
    EXPECT_TRUE(store.Journal().empty());
    EXPECT_FALSE(writer.Flush(0ms));

    store.Hold(false);
    ASSERT_TRUE(writer.Flush(10s));
    EXPECT_EQ(store.Journal(), (std::vector<std::string>{"a=1", "a=3", "b=2", "c=1"}));
    // Late is not failed: nothing to report.
    EXPECT_TRUE(Lines(log, "WARN").empty());
    EXPECT_TRUE(Lines(log, "INFO").empty());
}

TEST(NewestValueWriter, RefusedValuesAreKeptAndTheNewestWrittenOnceTheStoreTakesWritesAgain)
{
    ScriptedStore store;
    skopa::testsupport::LogCapture log(LOGGER);
    NewestValueWriter writer(log4cplus::Logger::getInstance(LOGGER), 10ms);
    writer.Submit("state", store.Value("state", 1));
    ASSERT_TRUE(writer.Flush(10s));

    store.Refuse(true);
    writer.Submit("state", store.Value("state", 2));
    ASSERT_TRUE(eventually([&] { return writer.IsFailing(); }));
    writer.Submit("mirror", store.Value("mirror", 1));
    writer.Submit("state", store.Value("state", 3));
    // Tried again and again, every retry pause.
    ASSERT_TRUE(store.Attempted(8));
    EXPECT_FALSE(writer.Flush(0ms));
    EXPECT_EQ(store.Stored(), (std::map<std::string, int>{{"state", 1}}));

    store.Refuse(false);
    ASSERT_TRUE(writer.Flush(10s));
    EXPECT_FALSE(writer.IsFailing());
    EXPECT_EQ(store.Stored(), (std::map<std::string, int>{{"state", 3}, {"mirror", 1}}));
    EXPECT_EQ(store.Journal().size(), 3u) << "a value written that a newer one replaced";

    const auto warnings = Lines(log, "WARN");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "Online-database write of state failed: database is locked; the "
                           "newest value of each point is kept and written once the store takes "
                           "writes again");
    const auto infos = Lines(log, "INFO");
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].rfind("Online-database writes succeed again after ", 0), 0u) << infos[0];
    EXPECT_FALSE(Lines(log, "DEBUG").empty()); // the repeats
    // A new run of failures is reported again.
    store.Refuse(true);
    writer.Submit("state", store.Value("state", 4));
    ASSERT_TRUE(eventually([&] { return Lines(log, "WARN").size() == 2; }));
    store.Refuse(false);
    ASSERT_TRUE(writer.Flush(10s));
    EXPECT_EQ(Lines(log, "INFO").size(), 2u);
}

// What still waits when the writer goes is written while the store takes it; from the first
// refusal on the rest is dropped, which is logged.
TEST(NewestValueWriter, AtTheEndWhatWaitsIsWrittenUntilTheStoreRefuses)
{
    ScriptedStore store;
    {
        NewestValueWriter writer(log4cplus::Logger::getInstance(LOGGER));
        store.Hold(true);
        writer.Submit("a", store.Value("a", 1));
        ASSERT_TRUE(store.Attempted(1));
        writer.Submit("b", store.Value("b", 1));
        writer.Submit("c", store.Value("c", 1));
        store.Hold(false);
    }
    EXPECT_EQ(store.Journal(), (std::vector<std::string>{"a=1", "b=1", "c=1"}));

    skopa::testsupport::LogCapture log(LOGGER);
    {
        NewestValueWriter writer(log4cplus::Logger::getInstance(LOGGER));
        store.Hold(true);
        writer.Submit("a", store.Value("a", 2));
        ASSERT_TRUE(store.Attempted(4)); // the three above, then this one
        writer.Submit("b", store.Value("b", 2));
        store.Refuse(true);
        store.Hold(false);
    }
    EXPECT_EQ(store.Journal().size(), 3u);
    const auto warnings = Lines(log, "WARN");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[1], "Online-database writes end with 2 values not written");
}

// Finish, as a program stops: a value waiting for its retry is tried once more at once, not
// after the pause; a store that still refuses ends the writing, and the values handed over after
// that are dropped without a try; a store that takes the value again has it written.
TEST(NewestValueWriter, FinishTriesTheNewestValuesOnceMoreAndEndsAtTheFirstFailure)
{
    for (const bool refusing : {true, false}) {
        SCOPED_TRACE(refusing ? "the store still refuses" : "the store takes writes again");
        ScriptedStore store;
        skopa::testsupport::LogCapture log(LOGGER);
        // A pause far longer than the test: only Finish can end it.
        NewestValueWriter writer(log4cplus::Logger::getInstance(LOGGER), 1h);
        store.Refuse(true);
        writer.Submit("state", store.Value("state", 1));
        ASSERT_TRUE(eventually([&] { return writer.IsFailing(); }));
        // Behind the failed state, which waits for its retry.
        writer.Submit("mirror", store.Value("mirror", 1));
        store.Refuse(refusing);

        EXPECT_TRUE(writer.Finish(10s));
        EXPECT_EQ(store.AttemptsOf("state"), 2);
        writer.Submit("state", store.Value("state", 2));
        EXPECT_TRUE(writer.Flush(10s));
        if (refusing) {
            EXPECT_EQ(store.AttemptsOf("mirror"), 0);
            EXPECT_EQ(store.AttemptsOf("state"), 2);
            EXPECT_TRUE(store.Journal().empty());
            const auto warnings = Lines(log, "WARN");
            ASSERT_EQ(warnings.size(), 2u);
            EXPECT_EQ(warnings[1], "Online-database writes end with 2 values not written");
        } else {
            EXPECT_EQ(store.Journal(),
                      (std::vector<std::string>{"state=1", "mirror=1", "state=2"}));
        }
    }
}

// A store that holds a write up past the end's bound: Finish gives up and its one WARN names
// what may be lost, the point and value of the write under way and those waiting behind it, so
// that the log says which values a program that ends there leaves unwritten.
TEST(NewestValueWriter, FinishThatGivesUpNamesThePointsAndValuesNotKnownToBeWritten)
{
    ScriptedStore store;
    skopa::testsupport::LogCapture log(LOGGER);
    {
        NewestValueWriter writer(log4cplus::Logger::getInstance(LOGGER));
        store.Hold(true);
        writer.Submit("state", store.Value("state", 1), "On;On::NotOperational");
        ASSERT_TRUE(store.Attempted(1));
        writer.Submit("mirror", store.Value("mirror", 1), "[0.5, 3.25]");
        writer.Submit("config", store.Value("config", 1));
        writer.Submit("empty", store.Value("empty", 1), "");
        EXPECT_FALSE(writer.Finish(50ms));
        store.Hold(false);
    }
    const auto warnings = Lines(log, "WARN");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "Online-database writes still under way after 50 ms at the end; not "
                           "known to be written: state = On;On::NotOperational (under way), "
                           "mirror = [0.5, 3.25], config, empty = \"\"");
}

// A point that refuses its values for good (of another type than they are): the value is not
// tried again, one ERROR says so, the other points are written, and each newer value of that point
// is tried once; once the point takes values again, a later refusal is reported again.
TEST(NewestValueWriter, AFailureThatWaitingCannotMendIsReportedAndNotTriedAgain)
{
    ScriptedStore store;
    skopa::testsupport::LogCapture log(LOGGER);
    NewestValueWriter writer(log4cplus::Logger::getInstance(LOGGER), 10ms);
    store.RefuseForGood("state");
    writer.Submit("state", store.Value("state", 1));
    writer.Submit("mirror", store.Value("mirror", 1));
    ASSERT_TRUE(writer.Flush(10s));
    EXPECT_FALSE(writer.IsFailing());
    EXPECT_EQ(store.Stored(), (std::map<std::string, int>{{"mirror", 1}}));
    EXPECT_EQ(store.AttemptsOf("state"), 1);
    writer.Submit("state", store.Value("state", 2));
    ASSERT_TRUE(writer.Flush(10s));
    EXPECT_EQ(store.AttemptsOf("state"), 2);

    const auto errors = Lines(log, "ERROR");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Online-database write of state failed: Invalid data point type for "
                         "uri:state; waiting cannot mend that, so the value is not tried again");
    EXPECT_TRUE(Lines(log, "WARN").empty());

    store.RefuseForGood("state", false);
    writer.Submit("state", store.Value("state", 3));
    ASSERT_TRUE(writer.Flush(10s));
    EXPECT_EQ(store.Stored().at("state"), 3);
    store.RefuseForGood("state");
    writer.Submit("state", store.Value("state", 4));
    ASSERT_TRUE(writer.Flush(10s));
    EXPECT_EQ(Lines(log, "ERROR").size(), 2u);
}

// A failure whose text is empty is reported by the name of its type, never as "failed: ;",
// followed by the cause nested in it, if any.
TEST(NewestValueWriter, AFailureWithoutTextIsNamedByItsTypeAndItsCause)
{
    struct Case
    {
        std::function<void()> raise;
        const char* named;
    };
    const std::vector<Case> cases{
        {[] { throw vexa::tirel::DorskTirelUndefinedMetadataException(); },
         "failed: vexa::tirel::DorskTirelUndefinedMetadataException;"},
        {[] {
             try {
                 throw std::runtime_error("Reading metadata: redis: connection lost");
             } catch (...) {
                 std::throw_with_nested(vexa::tirel::DorskTirelUndefinedMetadataException());
             }
         },
         "failed: vexa::tirel::DorskTirelUndefinedMetadataException: Reading metadata: redis: "
         "connection lost;"},
    };
    for (const auto& c : cases) {
        skopa::testsupport::LogCapture log(LOGGER);
        NewestValueWriter writer(log4cplus::Logger::getInstance(LOGGER), 10ms);
        std::atomic<int> tries{0};
        writer.Submit("state", [&] {
            if (tries++ == 0) {
                c.raise();
            }
        });
        ASSERT_TRUE(writer.Flush(10s));
        const auto warnings = Lines(log, "WARN");
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find(c.named), std::string::npos) << warnings[0];
    }
}

struct FailureCase
{
    const char* name;
    std::exception_ptr failure;
    bool cannotHeal;
};

// The failure that \p raise throws, nested in another one as the framework's adapter reports it.
template <typename Raise> std::exception_ptr Nested(Raise raise)
{
    try {
        try {
            raise();
        } catch (const std::exception& e) {
            std::throw_with_nested(std::runtime_error(e.what()));
        }
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// Which failures are given up: those that name the point, its key, the process or the value, or
// a fault of the store that lasts (a damaged file, a file that cannot be written, a key of the
// wrong kind, metadata that cannot be read); never one of a
// store that is locked, busy or away, which ends when the store takes writes again.
TEST(NewestValueWriter, GivesUpOnlyTheFailuresThatNoWaitCanEnd)
{
    using namespace vexa::tirel;
    const std::vector<FailureCase> cases{
        {"another type", std::make_exception_ptr(DorskTirelInvalidTypeException("x")), true},
        {"another type, nested", Nested([] { throw DorskTirelInvalidTypeException("x"); }), true},
        {"no URI", std::make_exception_ptr(DorskTirelInvalidUriException("x")), true},
        {"no URI, nested", Nested([] { network::uri("not a uri"); }), true},
        {"writes disabled", std::make_exception_ptr(DorskTirelWriteDisabledException()), true},
        {"calculated point", std::make_exception_ptr(DorskTirelIllegalOperationException()), true},
        {"value refused", std::make_exception_ptr(DorskTirelDpConstraintsException("x")), true},
        {"store", Nested([] { throw DorskTirelStorageError("Storing value: database is locked"); }),
         false},
        {"configuration service", Nested([] {
             throw vexa::config::DorskConfigServiceException("Reading metadata: redis: down");
         }),
         false},
        {"metadata not read", std::make_exception_ptr(DorskTirelUndefinedMetadataException()),
         false},
        {"metadata not read, the store away", Nested([] {
             throw vexa::config::DorskConfigServiceException(
                 "Reading metadata: redis: cannot reconnect: Connection refused");
         }),
         false},
        {"damaged file", Nested([] {
             throw DorskTirelStorageError(
                 "Creating data point: sqlite: database disk image is malformed");
         }),
         true},
        {"no database file", Nested([] {
             throw DorskTirelStorageError("Reading value: sqlite: file is not a database");
         }),
         true},
        {"a file that can be read but not written", Nested([] {
             throw DorskTirelStorageError(
                 "Storing value: sqlite: attempt to write a readonly database");
         }),
         true},
        {"a key of the wrong kind", Nested([] {
             throw DorskTirelStorageError("Reading point: redis: WRONGTYPE Operation against a "
                                          "key holding the wrong kind of value");
         }),
         true},
        {"metadata that does not parse", Nested([] {
             throw vexa::config::DorskConfigServiceException(
                 "Malformed metadata instance DefaultString: <unspecified file>(1): expected "
                 "value");
         }),
         true},
        {"metadata of an unknown class", Nested([] {
             throw vexa::config::DorskConfigServiceException(
                 "No metadata class NoSuchClass for value type string");
         }),
         true},
        {"no point", std::make_exception_ptr(DorskTirelDpUndefinedException("x")), false},
        {"anything else", std::make_exception_ptr(std::runtime_error("x")), false},
        {"no exception", std::make_exception_ptr(42), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NewestValueWriter::CannotHeal(c.failure), c.cannotHeal) << c.name;
    }
}

} // namespace

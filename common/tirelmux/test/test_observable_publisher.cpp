// The observable publisher over a scripted middleware publisher: publication first, then the
// observers in order; failures absorbed, logged once at WARN per run of failures.
#include <chrono>
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <log4cplus/logger.h>

#include "nimbe/NimbeException.hpp"
#include "quorin/tirelmux/observablePublisher.hpp"
#include "skopa/testsupport/LogCapture.hpp"

namespace
{

using quorin::tirelmux::ObservablePublisher;
using namespace std::chrono_literals;

// A stand-alone payload for the template under test. The single number is enough to tell one
// publication from another in the journal, and its default of 0 differs from the -1 set by
// createDataEntity below.
struct Sample
{
    double alt = 0;
};

// What happened, in order: "publish <alt>" or "observer <n> <alt>".
using Journal = std::vector<std::string>;

// A middleware publisher that records each publication and throws while told to.
class ScriptedPublisher : public vexa::nimbe::ps::Publisher<Sample>
{
public:
    // Both arguments are kept by reference, so a test can set or clear the failure after the
    // publisher has been built and handed over. The referenced objects must outlive this one.
    ScriptedPublisher(Journal& journal, std::function<void()>& failure)
        : m_journal(journal), m_failure(failure)
    {
    }
    std::shared_ptr<vexa::nimbe::Nimbe> getNimbe() const override { return nullptr; }
    void publish(const Sample& data, const std::chrono::milliseconds& timeout) override
    {
        // This is the other half of the fixture's Publish, which passes 250ms: a timeout dropped
        // or altered on the way fails the test here.
        EXPECT_EQ(timeout, 250ms);
        // The entry is written before the failure runs, so a publication that throws still appears
        // in the journal as attempted.
        m_journal.push_back("publish " + std::to_string(data.alt));
        if (m_failure) {
            m_failure();
        }
    }
    void publish(double, const Sample&, const std::chrono::milliseconds&) override
    {
        // The overload has to exist because the interface declares it, but reaching it fails the
        // running test without stopping it.
        ADD_FAILURE() << "the sample was published with a source time";
    }
    void close() override {}
    std::shared_ptr<Sample> createDataEntity() override
    {
        auto sample = std::make_shared<Sample>();
        // The -1 marks samples made here, since a plain Sample would hold 0.
        sample->alt = -1;
        return sample;
    }
    std::unique_ptr<vexa::nimbe::ps::InstancePublisher<Sample>>
    createInstancePublisher(const Sample&) override
    {
        return nullptr;
    }

private:
    Journal& m_journal;
    std::function<void()>& m_failure;
};

// These two prefixes must match the logged text exactly, because the tests use them both to select
// captured lines and to build the full expected messages.
const std::string PUBLISH_FAILED = "Ignoring: publishing to NIMBE failed, due to: ";
const std::string OBSERVER_FAILED = "Ignoring: callback to observer failed, due to: ";

class ObservablePublisherTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        // The scripted publisher is moved into the object under test, so tests steer it afterwards
        // only through m_journal and m_failure.
        m_publisher = std::make_unique<ObservablePublisher<Sample>>(
            std::make_unique<ScriptedPublisher>(m_journal, m_failure));
    }

    /// Adds observer \p n, which records itself and then does \p then.
    void Observe(int n, std::function<void()> then = {})
    {
        // The lambda holds the fixture by pointer and its own copies of n and then, so temporaries
        // passed to Observe may go at once.
        m_publisher->AddObserver([this, n, then](const Sample& sample) {
            // Recorded before the optional action, so an observer that throws still leaves its
            // entry.
            m_journal.push_back("observer " + std::to_string(n) + " " + std::to_string(sample.alt));
            if (then) {
                then();
            }
        });
    }
    void Publish(double alt)
    {
        Sample sample;
        sample.alt = alt;
        const auto timeout = 250ms;
        m_publisher->Publish(sample, timeout);
    }
    static std::string Entry(const std::string& who, double alt)
    {
        // Formats with std::to_string just as the publisher and the observers do, so the texts
        // match: Entry("publish", 4.0) gives "publish 4.000000".
        return who + " " + std::to_string(alt);
    }

    Journal m_journal;
    std::function<void()> m_failure;
    // Declared after the journal and the failure, hence destroyed before them, which keeps the
    // references inside the scripted publisher valid for its whole life.
    std::unique_ptr<ObservablePublisher<Sample>> m_publisher;
    // The default logger (the root), which the publisher logs through, down to DEBUG.
    skopa::testsupport::LogCapture m_capture{"", log4cplus::DEBUG_LOG_LEVEL};
};

TEST_F(ObservablePublisherTest, PublishesThenNotifiesEveryObserverInOrderWithTheSameSample)
{
    Observe(1);
    Observe(2);
    Observe(3);
    Publish(4.0);
    EXPECT_EQ(m_journal, (Journal{Entry("publish", 4.0), Entry("observer 1", 4.0),
                                  Entry("observer 2", 4.0), Entry("observer 3", 4.0)}));
    EXPECT_TRUE(m_capture.at("WARN").empty());
}

TEST_F(ObservablePublisherTest, WithoutObserversPublishesAndLogsItsThreeSteps)
{
    Publish(1.0);
    EXPECT_EQ(m_journal, Journal{Entry("publish", 1.0)});
    std::vector<std::string> debug;
    for (const auto& line : m_capture.lines()) {
        // Covers the captured lines of every level, so a stray INFO or WARN on the plain path
        // fails the test as well.
        EXPECT_EQ(line.level, "DEBUG") << line.message;
        debug.push_back(line.message);
    }
    EXPECT_EQ(debug, (std::vector<std::string>{"publishing over NIMBE", "notifying observers",
                                               "publish done"}));
}

// A source that fails: which one, how, the journal it leaves and the failure line it logs.
struct FailureCase
{
    // Also becomes the suffix of the generated test name, so it must be unique and free of spaces
    // and punctuation.
    const char* name;
    // Receives the fixture as an argument because the cases are built outside any test, before a
    // fixture exists.
    std::function<void(ObservablePublisherTest&)> arrange;
    std::string prefix;
    const char* message;

    // GoogleTest finds this by argument-dependent lookup and prints the case name in its reports
    // instead of raw bytes.
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class Absorbed : public ObservablePublisherTest, public ::testing::WithParamInterface<FailureCase>
{
};

// Whatever fails, the publication is attempted, every other observer runs in its place, the
// caller sees nothing, and the failure is one WARN line carrying its message.
TEST_P(Absorbed, FailureReachesNeitherTheOthersNorTheCaller)
{
    GetParam().arrange(*this);
    ASSERT_NO_THROW(Publish(2.0));
    EXPECT_EQ(m_journal.front(), Entry("publish", 2.0));
    // Observer 2 is left out because it differs between the cases: the empty one can't write to
    // the journal, while the throwing one does.
    for (int n : {1, 3}) {
        EXPECT_NE(std::find(m_journal.begin(), m_journal.end(),
                            Entry("observer " + std::to_string(n), 2.0)),
                  m_journal.end())
            << "observer " << n << " was not called";
    }
    // Comparing the whole list checks the count and the text together: a second WARN with this
    // prefix would fail.
    EXPECT_EQ(m_capture.at("WARN", GetParam().prefix),
              std::vector<std::string>{GetParam().prefix + GetParam().message});
}

INSTANTIATE_TEST_SUITE_P(ObservablePublisher, Absorbed,
                         ::testing::Values(FailureCase{"middlewareTimesOut",
                                                       [](ObservablePublisherTest& fixture) {
                                                           fixture.m_failure = [] {
                                                               throw vexa::nimbe::TimeoutException(
                                                                   "timeout");
                                                           };
                                                           fixture.Observe(1);
                                                           fixture.Observe(2);
                                                           fixture.Observe(3);
                                                       },
                                                       PUBLISH_FAILED, "timeout"},
                                           FailureCase{"secondObserverThrows",
                                                       [](ObservablePublisherTest& fixture) {
                                                           fixture.Observe(1);
                                                           fixture.Observe(2, [] {
                                                               throw std::runtime_error(
                                                                   "database away");
                                                           });
                                                           fixture.Observe(3);
                                                       },
                                                       OBSERVER_FAILED, "database away"},
                                           FailureCase{"secondObserverIsEmpty",
                                                       [](ObservablePublisherTest& fixture) {
                                                           fixture.Observe(1);
                                                           // Calling an empty std::function throws
                                                           // std::bad_function_call. The text expected below is
                                                           // that exception's what(), whose wording depends on
                                                           // the standard library.
                                                           fixture.m_publisher->AddObserver({});
                                                           fixture.Observe(3);
                                                       },
                                                       OBSERVER_FAILED, "bad_function_call"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A dead middleware or database shows once at WARN, not once per sample; working again is
// said at INFO, and a new failure after that warns again.
TEST_F(ObservablePublisherTest, RunOfFailuresWarnsOnceAndRecoveryIsLogged)
{
    bool observerFails = true;
    Observe(1, [&observerFails] {
        if (observerFails) {
            throw std::runtime_error("write refused");
        }
    });
    m_failure = [] { throw vexa::nimbe::TimeoutException("timeout"); };
    // Each source fails three times in a row, so each should give one WARN and then two DEBUG
    // lines.
    for (double alt : {1.0, 2.0, 3.0}) {
        Publish(alt);
    }
    EXPECT_EQ(m_capture.at("WARN", PUBLISH_FAILED).size(), 1u);
    EXPECT_EQ(m_capture.at("WARN", OBSERVER_FAILED).size(), 1u);
    EXPECT_EQ(m_capture.at("DEBUG", PUBLISH_FAILED).size(), 2u);
    EXPECT_EQ(m_capture.at("DEBUG", OBSERVER_FAILED).size(), 2u);

    // Assigning nullptr empties the function, so the scripted publisher skips the call and
    // succeeds.
    m_failure = nullptr;
    observerFails = false;
    Publish(4.0);
    // The second success shows that recovery is logged on the change only, not for each good
    // sample.
    Publish(5.0);
    EXPECT_EQ(m_capture.at("INFO", "publishing to NIMBE works again").size(), 1u);
    EXPECT_EQ(m_capture.at("INFO", "callback to observer works again").size(), 1u);

    m_failure = [] { throw vexa::nimbe::TimeoutException("timeout"); };
    Publish(6.0);
    // Captured lines add up over the test: one WARN from the first run of failures plus one from
    // this new run makes 2.
    EXPECT_EQ(m_capture.at("WARN", PUBLISH_FAILED).size(), 2u);
}

// Each observer keeps its own record: one failing observer does not hide another's failure.
TEST_F(ObservablePublisherTest, EachObserverWarnsOnItsOwn)
{
    Observe(1, [] { throw std::runtime_error("first"); });
    Publish(1.0);
    Observe(2, [] { throw std::runtime_error("second"); });
    // Observer 1 fails for the second time in its run and stays below WARN, while observer 2 fails
    // for the first time and warns. With one shared record, "second" would be missing from the
    // list.
    Publish(2.0);
    EXPECT_EQ(m_capture.at("WARN", OBSERVER_FAILED),
              (std::vector<std::string>{OBSERVER_FAILED + "first", OBSERVER_FAILED + "second"}));
}

TEST_F(ObservablePublisherTest, ExceptionOfAnotherKindLeavesAndStopsTheObservers)
{
    // An int doesn't derive from std::exception, so it stands for the kind of failure that is
    // passed on to the caller.
    Observe(1, [] { throw 7; });
    Observe(2);
    EXPECT_THROW(Publish(1.0), int);
    // The publication and observer 1 had already been recorded when the exception left; observer 2
    // was not reached.
    EXPECT_EQ(m_journal, (Journal{Entry("publish", 1.0), Entry("observer 1", 1.0)}));
}

TEST_F(ObservablePublisherTest, SamplesComeFromTheMiddlewarePublisher)
{
    // The value -1 can only come from the scripted publisher's createDataEntity, which shows that
    // the call is forwarded.
    EXPECT_EQ(m_publisher->createDataEntity()->alt, -1);
}

TEST(ObservablePublisherConstruction, EmptyPublisherIsRefused)
{
    EXPECT_THROW(ObservablePublisher<Sample>(nullptr), std::invalid_argument);
}

} // namespace

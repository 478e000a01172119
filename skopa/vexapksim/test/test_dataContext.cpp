// The data context over a private store: the commanded-move flags, the target merge, and the
// publication of targets and positions on their topics and mirror points, from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <dorsk/DorskTirelFactory.hpp>
#include <network/uri.hpp>
#include <tirel/DorskTirel.hpp>

#include <fenno/exception.hpp>

#include "Braskinsif.hpp"
#include "TirelFixture.hpp"
#include "nimbe/DorskFactory.hpp"
#include "nimbe/ps/Subscriber.hpp"
#include "simulatorFixture.hpp"
#include "skopa/testsupport/ChildProcess.hpp"

namespace
{

using quorin::astrel::Radians;
using quorin::vexapk::AltAzOptional;
using quorin::vexapk::DataContext;
using namespace std::chrono_literals;
using vexapktest::AltAz;
using vexapktest::RaDec;

// ---- flags and merge ---------------------------------------------------------------------------

TEST(DataContextFlags, ANewContextHoldsNothing)
{
    vexapktest::Simulator sim;
    DataContext& data = sim.Data();
    // The validity flags and the values are separate: without a target the positions still read as
    // 0.0, which is also a real direction. A reader therefore has to ask the flag first and cannot
    // tell a missing target from its value.
    EXPECT_EQ(data.GetEstimatedState(), DataContext::UNDEFINED);
    EXPECT_FALSE(data.GetTargetRaDecValidity());
    EXPECT_FALSE(data.GetTargetAltAzValidity());
    EXPECT_EQ(data.GetCurrentAltAz().GetAlt().Get(), 0.0);
    EXPECT_EQ(data.GetTargetAltAz().GetAz().Get(), 0.0);
    EXPECT_FALSE(data.IsMoveCommandedButNotYetExecuted());
}

// A command is forgotten once two things have happened, in either order: it was reported at least
// once, and a step was stored with SetCurrentAltAz. Here the report comes first, so the step ends
// it; the next test stores the step first, so the report ends it.
TEST(DataContextFlags, ACommandIsReportedUntilAStepExecutedIt)
{
    vexapktest::Simulator sim;
    DataContext& data = sim.Data();
    data.SetTargetRaDec(RaDec(1.0, 0.5));
    // Storing an equatorial target does not make it valid. The validity flag is set on its own,
    // while the command counts as pending at once.
    EXPECT_FALSE(data.GetTargetRaDecValidity());
    EXPECT_TRUE(data.IsMoveCommandedButNotYetExecuted());
    // Asked a second time on purpose: as long as no step was stored, asking must not use the
    // command up.
    EXPECT_TRUE(data.IsMoveCommandedButNotYetExecuted());
    data.SetCurrentAltAz(AltAz(0.1, 0.1));
    EXPECT_FALSE(data.IsMoveCommandedButNotYetExecuted());
}

TEST(DataContextFlags, ACommandExecutedBeforeItWasSeenIsReportedOnce)
{
    vexapktest::Simulator sim;
    DataContext& data = sim.Data();
    data.SetTargetRaDec(RaDec(1.0, 0.5));
    data.SetCurrentAltAz(AltAz(0.1, 0.1));
    // The step came before anybody asked. Dropping the command at the step would hide it from the
    // estimator for good, so the first query must still answer true.
    EXPECT_TRUE(data.IsMoveCommandedButNotYetExecuted());
    EXPECT_FALSE(data.IsMoveCommandedButNotYetExecuted());
}

class TargetWhileEstimated : public ::testing::TestWithParam<DataContext::EstimatedState>
{
};

// Runs once per estimated state on a fresh context, so no earlier command can be pending. In
// TRACKING, for example, following is true and the new target must not count as a command; in
// STANDING_STILL it must. The target becomes valid either way.
TEST_P(TargetWhileEstimated, IsACommandUnlessPresettingOrTracking)
{
    vexapktest::Simulator sim;
    DataContext& data = sim.Data();
    data.SetEstimatedState(GetParam());
    data.SetTargetAltAz(AltAz(0.4, 0.2));
    const bool following =
        GetParam() == DataContext::PRESETTING || GetParam() == DataContext::TRACKING;
    EXPECT_EQ(data.IsMoveCommandedButNotYetExecuted(), !following);
    EXPECT_TRUE(data.GetTargetAltAzValidity());
}

// The control activity's conversion of the equatorial target is stored as any horizontal
// target: while presetting or tracking it follows the move under way.
TEST_P(TargetWhileEstimated, ConvertedFromTheEquatorialTargetIsACommandUnlessPresettingOrTracking)
{
    vexapktest::Simulator sim;
    DataContext& data = sim.Data();
    data.SetEstimatedState(GetParam());
    // The third argument, the new current position, is left out, so this cycle stores a target but
    // no step that could count as executing a command.
    ASSERT_TRUE(data.CompleteControlCycle(data.GetControlInput(), AltAz(0.4, 0.2), std::nullopt));
    const bool following =
        GetParam() == DataContext::PRESETTING || GetParam() == DataContext::TRACKING;
    EXPECT_EQ(data.IsMoveCommandedButNotYetExecuted(), !following);
    EXPECT_TRUE(data.GetTargetAltAzValidity());
    EXPECT_EQ(data.GetTargetAltAz().GetAz().Get(), 0.2);
}

std::string StateName(const ::testing::TestParamInfo<DataContext::EstimatedState>& p)
{
    // Indexed by the enumerator's value, so the order must match EstimatedState: PRESETTING is 2
    // and gives "Presetting". A state added to the enum and to the suite needs its name here too,
    // or the index runs past the end of the array.
    static const char* const names[] = {"Undefined", "StandingStill", "Presetting", "Tracking",
                                        "Moving"};
    return names[p.param];
}

INSTANTIATE_TEST_SUITE_P(States, TargetWhileEstimated,
                         ::testing::Values(DataContext::UNDEFINED, DataContext::STANDING_STILL,
                                           DataContext::PRESETTING, DataContext::TRACKING,
                                           DataContext::MOVING),
                         StateName);

TEST(DataContextFlags, TheSiteIsFixedWithLongitudePositiveToTheWest)
{
    vexapktest::Simulator sim;
    const auto site = sim.Data().GetSitePosition();
    // Angles are in radians: about 70.19 degrees of longitude, positive although the site lies
    // west, and about -24.59 degrees of latitude. The comparison is exact, so a change in the last
    // digit of either constant fails here.
    EXPECT_EQ(site.GetLongitude().Get(), 1.2250752253745527);
    EXPECT_EQ(site.GetLatitude().Get(), -0.42916442029356683);
    EXPECT_EQ(site.GetHeight(), 3050.0);
}

// ---- publication
// ---------------------------------------------------------------------------------

/// A data context that publishes, with observers recording every publication of each topic.
class Publishing : public ::testing::Test
{
protected:
    // Shared by the publishing threads and the test's own thread. The mutex guards the samples and
    // the two atomics need no lock, but the hook is a plain function object: set it only while no
    // other thread can publish.
    struct Journal
    {
        std::mutex mutex;
        std::vector<std::pair<double, double>> samples;
        std::atomic<int> inFlight{0};
        std::atomic<bool> overlapped{false};
        std::function<void()> during; // run inside each publication
    };

    Publishing() : m_sim(true)
    {
        // Attached before the test body runs, so the journals hold a test's publications from its
        // first one on.
        Record(*m_sim.Tirel().GetTargetPublisher(), m_target);
        Record(*m_sim.Tirel().GetCurrentPublisher(), m_current);
    }
    static void Record(quorin::vexapk::TirelInterface::Publisher& publisher, Journal& journal)
    {
        // The lambda refers to the journal itself, not to a copy, so what it records shows up in
        // the fixture's members.
        publisher.AddObserver([&journal](const braskinsif::AltAzTopic& sample) {
            // fetch_add returns the count before this call. A lone publication sees 0; one that
            // starts while another is still inside sees 1 and marks the overlap.
            if (journal.inFlight.fetch_add(1) != 0) {
                journal.overlapped = true;
            }
            // Copied before the hook runs. The hook can take long, which gives a store from
            // another thread time to alter the sample if nothing prevents it.
            const std::pair<double, double> seen{sample.getAlt(), sample.getAz()};
            if (journal.during) {
                journal.during();
            }
            // The sample must not change while it is published.
            if (seen != std::pair<double, double>{sample.getAlt(), sample.getAz()}) {
                journal.overlapped = true;
            }
            {
                // Locked only for the append. Holding the mutex during the hook as well would make
                // Samples wait for a blocked publication.
                std::lock_guard<std::mutex> lock(journal.mutex);
                journal.samples.push_back(seen);
            }
            // Lowered last, so the window in which an overlap is noticed covers the hook and the
            // append.
            journal.inFlight.fetch_sub(1);
        });
    }
    std::vector<std::pair<double, double>> Samples(Journal& journal)
    {
        // The copy is made under the lock, so callers can walk through the result while
        // publications go on.
        std::lock_guard<std::mutex> lock(journal.mutex);
        return journal.samples;
    }

    vexapktest::Simulator m_sim;
    Journal m_target;
    Journal m_current;
};

TEST_F(Publishing, ATargetIsPublishedAndMirrored)
{
    m_sim.Data().SetTargetAltAz(AltAz(0.5, 3.141592653589793));
    // Read without waiting: the observer has run by the time the setter returns. The mirror point
    // below is read only after a flush.
    EXPECT_EQ(Samples(m_target),
              (std::vector<std::pair<double, double>>{{0.5, 3.141592653589793}}));
    ASSERT_TRUE(m_sim.Tirel().Flush(10s));
    EXPECT_EQ(vexapktest::Simulator::Mirrored(m_sim.TargetMirror()),
              (std::vector<double>{0.5, 3.141592653589793}));
    EXPECT_TRUE(Samples(m_current).empty());
    m_sim.Data().SetCurrentAltAz(AltAz(-0.1, 6.0));
    ASSERT_TRUE(m_sim.Tirel().Flush(10s));
    EXPECT_EQ(vexapktest::Simulator::Mirrored(m_sim.CurrentMirror()),
              (std::vector<double>{-0.1, 6.0}));
}

TEST_F(Publishing, AMergePublishesTheMergedTargetOnce)
{
    m_sim.Data().SetTargetAltAz(AltAz(0.7, 0.2));
    // The missing altitude is taken from the stored target and the given azimuth replaces the
    // stored one: {0.7, 0.2} merged with {none, 1.0} gives {0.7, 1.0}.
    const auto merged = m_sim.Data().MergeTargetAltAz(AltAzOptional{std::nullopt, Radians(1.0)});
    EXPECT_EQ(merged.GetAlt().Get(), 0.7);
    EXPECT_EQ(merged.GetAz().Get(), 1.0);
    EXPECT_EQ(Samples(m_target), (std::vector<std::pair<double, double>>{{0.7, 0.2}, {0.7, 1.0}}));
    // With neither axis the stored target is stored and published again.
    m_sim.Data().MergeTargetAltAz(AltAzOptional{});
    EXPECT_EQ(Samples(m_target).size(), 3u);
    EXPECT_EQ(Samples(m_target).back(), (std::pair<double, double>{0.7, 1.0}));
}

// The topic goes out on the wire too.
TEST_F(Publishing, ASubscriberReceivesThePublishedTarget)
{
    auto& factory = vexa::nimbe::loadNimbeForUri("kavu.ps://");
    auto subscriber =
        factory.getSubscriber<braskinsif::AltAzTopic>(vexa::nimbe::Uri(m_sim.TargetTopic()));
    std::vector<std::shared_ptr<vexa::nimbe::ps::DataEvent<braskinsif::AltAzTopic>>> events;
    // The subscription joins a moment after it is made: publish until a sample arrives.
    for (int i = 0; i < 100 && events.empty(); ++i) {
        m_sim.Data().SetTargetAltAz(AltAz(0.5, 3.141592653589793));
        subscriber->readDataEvents(vexa::nimbe::ps::DataEventFilter<braskinsif::AltAzTopic>(),
                                   events, 1, 50ms);
    }
    // If no sample came in 100 tries of 50 ms, about five seconds, the test stops here instead of
    // reading the first element of an empty vector.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0]->getData()->getAlt(), 0.5);
    EXPECT_EQ(events[0]->getData()->getAz(), 3.141592653589793);
}

// A control cycle sends its current position before it writes the target's mirror point, which
// may take a while: the position's stamp must not lag its step by a database write.
TEST_F(Publishing, ACycleSendsTheCurrentPositionBeforeTheTargetIsMirrored)
{
    auto& factory = vexa::nimbe::loadNimbeForUri("kavu.ps://");
    auto subscriber =
        factory.getSubscriber<braskinsif::AltAzTopic>(vexa::nimbe::Uri(m_sim.CurrentTopic()));
    using Events = std::vector<std::shared_ptr<vexa::nimbe::ps::DataEvent<braskinsif::AltAzTopic>>>;
    // Polls until a sample carries exactly this azimuth and ignores others, so the azimuth serves
    // as a marker: 0.1 for the samples sent while joining, 0.3 for the control cycle under test.
    const auto receives = [&](double az, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            Events events;
            subscriber->readDataEvents(vexa::nimbe::ps::DataEventFilter<braskinsif::AltAzTopic>(),
                                       events, 10, 20ms);
            for (const auto& e : events) {
                if (e->getData()->getAz() == az) {
                    return true;
                }
            }
        }
        return false;
    };
    // The subscription joins a moment after it is made.
    bool joined = false;
    for (int i = 0; i < 100 && !joined; ++i) {
        m_sim.Data().SetCurrentAltAz(AltAz(0.1, 0.1));
        joined = receives(0.1, 50ms);
    }
    ASSERT_TRUE(joined);
    // Stays empty if the hook never runs, which keeps "no target was published" apart from "the
    // position did not arrive in time".
    std::optional<bool> sentBeforeMirror;
    // Runs inside the target's publication and holds it up until the position 0.3 arrives or five
    // seconds pass. If the cycle sent the position only after the target, it could not arrive
    // during this wait and the result would be false.
    m_target.during = [&] { sentBeforeMirror = receives(0.3, 5s); };
    const auto step = AltAz(0.2, 0.3);
    ASSERT_TRUE(m_sim.Data().CompleteControlCycle(m_sim.Data().GetControlInput(), step, step));
    ASSERT_TRUE(sentBeforeMirror.has_value());
    EXPECT_TRUE(*sentBeforeMirror);
    EXPECT_EQ(Samples(m_current).back(), (std::pair<double, double>{0.2, 0.3}));
}

// The main thread (commands) and the control thread both publish targets: one publication at a
// time, never a sample mixing two stores, and the topic ends on the value stored last.
TEST_F(Publishing, TargetsFromTwoThreadsArePublishedOneAtATimeEndingOnTheLastStored)
{
    DataContext& data = m_sim.Data();
    // Each publication takes a while, as one over a busy network would.
    m_target.during = [] { std::this_thread::sleep_for(200us); };
    constexpr int N = 300;
    std::thread control([&] {
        for (int i = 1; i <= N; ++i) {
            const auto input = data.GetControlInput();
            // Both threads store targets whose azimuth is ten times the altitude, positive here
            // and negative in the main thread. A mixed sample breaks the ratio: altitude 3 with
            // azimuth -20 fails, since 30 is expected.
            data.CompleteControlCycle(input, AltAz(i, i * 10.0), AltAz(i, i * 10.0));
        }
    });
    for (int i = 1; i <= N; ++i) {
        data.SetTargetAltAz(AltAz(-i, -i * 10.0));
    }
    // Joined before anything is compared: from here on no thread stores or publishes, so the last
    // sample and the stored target are final.
    control.join();
    const auto samples = Samples(m_target);
    EXPECT_FALSE(m_target.overlapped);
    for (const auto& [alt, az] : samples) {
        ASSERT_EQ(az, alt * 10.0) << "a sample mixes two targets";
    }
    const auto last = data.GetTargetAltAz();
    ASSERT_FALSE(samples.empty());
    // Only the last sample is tied to the stored target. The number of samples is not checked, so
    // the test does not demand one publication per store.
    EXPECT_EQ(samples.back(), (std::pair<double, double>{last.GetAlt().Get(), last.GetAz().Get()}));
    ASSERT_TRUE(m_sim.Tirel().Flush(10s));
    EXPECT_EQ(vexapktest::Simulator::Mirrored(m_sim.TargetMirror()),
              (std::vector<double>{last.GetAlt().Get(), last.GetAz().Get()}));
}

// A publication may wait for the middleware and the database; meanwhile the other threads'
// accessors do not wait for it.
TEST_F(Publishing, NothingIsPublishedWhileTheDataLockIsHeld)
{
    // The first publication reports through this promise that it is under way, then waits for the
    // other one. The accessor is thus tried at a moment when a publication is certainly in
    // progress.
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> first{true};
    m_target.during = [&] {
        // A promise can be set only once and a second set_value throws, so only the first
        // publication signals and waits.
        if (first.exchange(false)) {
            entered.set_value();
            released.wait();
        }
    };
    auto merge = std::async(std::launch::async, [&] {
        m_sim.Data().MergeTargetAltAz(AltAzOptional{Radians(0.3), Radians(0.4)});
    });
    entered.get_future().wait();
    // Read in a thread of its own, so that an accessor that blocks shows up as a timeout after two
    // seconds and does not hang the test.
    auto read = std::async(std::launch::async, [&] { return m_sim.Data().GetTargetAltAz(); });
    const bool answered = read.wait_for(2s) == std::future_status::ready;
    // Released before the assertion. A failed ASSERT returns from the test, and the destructor of
    // a future from std::async waits for its task, so a merge still held in the hook would never
    // let the test end.
    release.set_value();
    merge.get();
    ASSERT_TRUE(answered) << "an accessor waited for a publication";
    // 0.4 is the azimuth being merged: the new target can already be read while its publication is
    // still held up.
    EXPECT_EQ(read.get().GetAz().Get(), 0.4);
}

// ---- configuration, state and the mirror points ---------------------------------------------

std::string Stored(const std::string& uri)
{
    return vexa::tirel::DorskTirelFactory::GetInstance()
        ->GetDataPoint<std::string>(network::uri(uri))
        ->ReadValue(false)
        ->GetValue();
}

TEST(TirelInterface, MirrorsTheConfigurationAndTheStateBelowThePrefix)
{
    vexapktest::Simulator sim;
    // The configuration points are read without a flush, so they must be in the store once the
    // simulator is built. The state set further down is flushed before it is read.
    EXPECT_EQ(Stored(sim.Prefix() + "cfg/procname"), "vexapksim");
    EXPECT_EQ(Stored(sim.Prefix() + "cfg/filename"), "config/vexapksim/config.yaml");
    EXPECT_EQ(Stored(sim.Prefix() + "cfg/log/level"), "INFO");
    EXPECT_EQ(Stored(sim.Prefix() + "cfg/log/properties"), "vexapksim/log.properties");
    EXPECT_EQ(Stored(sim.Prefix() + "cfg/sm/scxml"), "vexapksim/sm.xml");
    EXPECT_EQ(Stored(sim.Prefix() + "cfg/req/endpoint"), "kavu.rr://127.0.0.1:12081/");
    EXPECT_EQ(Stored(sim.Prefix() + "cfg/tirel/uri_prefix"), "dorsk.tirel:/vexa/");
    sim.Tirel().SetControlState("On::Operational::Tracking");
    ASSERT_TRUE(sim.Tirel().Flush(10s));
    EXPECT_EQ(Stored(sim.Prefix() + "mon/state"), "On::Operational::Tracking");
}

TEST(TirelInterface, AMissingMirrorPointFailsInitNamingIt)
{
    vexapktest::Simulator sim;
    const std::string target = "dorsk.tirel://" + dorsktest::UniquePath("t");
    // Only the target's point is created. The other path stays without one, so the error can be
    // traced to that URI.
    vexa::tirel::DorskTirelFactory::GetInstance()->CreateDataPointByValue<std::vector<double>>(
        network::uri(target), {});
    const std::string missing = "dorsk.tirel://" + dorsktest::UniquePath("missing");
    const auto port = [] { return std::to_string(skopa::testsupport::freeTcpPort()); };
    try {
        sim.Tirel().Init("kavu.ps://127.0.0.1:" + port() + "/T", target,
                         "kavu.ps://127.0.0.1:" + port() + "/C", missing);
        FAIL() << "Init succeeded without its mirror point";
    } catch (const fenno::Exception& e) {
        // The message must contain the full URI of the absent point, so an error that fails to say
        // which point is missing does not pass.
        EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
    }
}

TEST(TirelInterface, TheMirrorPointsAreFixed)
{
    // Neither function takes an argument and the whole URI is compared, so a moved or renamed
    // mirror point fails here.
    EXPECT_EQ(quorin::vexapk::TargetMirrorUri(),
              "dorsk.tirel:///vexa/skopa/brask/target_observed_altaz");
    EXPECT_EQ(quorin::vexapk::CurrentMirrorUri(),
              "dorsk.tirel:///vexa/skopa/brask/current_observed_altaz");
}

} // namespace

// The simulator's command service, target actions, guards and registration on a running state
// machine (without its activities), over a data context on a private store.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fenno/smAdapter.hpp>

#include <chartix/event.hpp>
#include <chartix/state.hpp>

#include <log4cplus/appender.h>

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "BraskinsifKavuImpl.hpp"
#include "actionMgr.hpp"
#include "actionsGuards.hpp"
#include "commandsImpl.hpp"
#include "eventListing.hpp"
#include "pkCommands.hpp"
#include "simulatorFixture.hpp"
#include "skeleton/stdCmds.hpp"
#include "skopa/testsupport/LogCapture.hpp"

namespace
{

using quorin::vexapk::ActionsGuards;
using quorin::vexapk::AltAzOptional;
using quorin::vexapk::CommandsImpl;
using quorin::vexapk::DataContext;
using namespace std::chrono_literals;
using vexapktest::AltAz;
using vexapktest::RaDec;

// Builds a preset command from the two angles a test cares about, both in radians; the remaining
// fields are fixed filler and the guide star list is empty. The angles are passed on unchecked, so
// NaN or infinity reaches the service under test.
std::shared_ptr<braskinsif::PresetArgsStruct> Preset(braskinsif::PresetCommandEnum command,
                                                     double ra, double dec)
{
    auto data = std::make_shared<braskinsif::kavu::PresetDataStructImpl>(
        ra, dec, "ICRS", 0.0, 0.0, "J2000", 0.0, 0.0, 0.0, 0.0, 0.0, "star",
        std::vector<std::shared_ptr<braskinsif::GuideStarStruct>>{});
    return std::make_shared<braskinsif::kavu::PresetArgsStructImpl>(command, data);
}

/// The program's action manager and service over the test chart, run on this thread.
class Parts : public ::testing::Test
{
protected:
    // Brings a real state machine up to its started state before the test body runs. The order
    // matters: actions, guards and activities are created first because Load takes the manager's
    // lists, and Start needs a loaded chart.
    Parts() : m_sm(m_io, m_context, m_queue), m_commands(m_sm)
    {
        m_mgr.CreateActions(m_io, m_sm, Data());
        m_mgr.CreateGuards(m_sm, Data());
        m_mgr.CreateActivities(m_sm, Data());
        m_sm.SetStatusRepresentation(false);
        m_sm.Load(std::string(VEXAPK_TEST_CHARTS) + "/parts.scxml", m_mgr.GetActions(),
                  m_mgr.GetActivities());
        m_sm.Start();
    }
    // Closes the machine while the loop, queue and context it was built on still exist, since
    // members are destroyed after this body.
    ~Parts() override { m_sm.Close(); }

    DataContext& Data() { return m_sim.Data(); }

    /// Runs the loop until \p reply is answered (at most 2 s).
    std::string Answer(vexa::nimbe::future<std::string> reply)
    {
        // The deadline uses the steady clock, so a change of the system time cannot lengthen or
        // shorten the wait.
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (!reply.is_ready() && std::chrono::steady_clock::now() < deadline) {
            // An io_context that has run out of work stays stopped and would return at once from
            // the next run, so it is restarted before each slice.
            m_io.restart();
            // Handles at most one handler or waits 10 ms, so readiness is looked at again soon
            // after the handler that answers.
            m_io.run_one_for(10ms);
        }
        // Calling get() on an unanswered future would block this thread, which is also the one
        // that runs the loop. The placeholder text makes the caller's comparison fail instead. If
        // the future holds an exception, get() throws it to the caller.
        return reply.is_ready() ? reply.get() : "<no reply>";
    }
    /// Posts \p event and runs the loop until the machine is idle.
    void Post(std::shared_ptr<const fenno::AnyEvent> event)
    {
        m_sm.PostEvent(std::move(event));
        m_io.restart();
        // run_for returns early when no work is left; 50 ms is the upper limit for a loop that
        // still has work pending.
        m_io.run_for(50ms);
    }
    // Posts a command that carries no arguments and hands back its reply. The future is taken
    // before posting, because the action may answer while Post is still running the loop; the
    // result can therefore be ready on return.
    template <typename E> vexa::nimbe::future<std::string> Request()
    {
        auto event = std::make_shared<E>();
        auto future = event->GetPayload().GetReplyFuture();
        Post(event);
        return future;
    }

    // The declaration order of these members is also their construction order: the simulator's
    // data, loop, queue and context come before the machine that uses them, and the machine before
    // the command service. Destruction runs the other way round, so moving a member can leave a
    // reference to something not yet built or already gone.
    vexapktest::Simulator m_sim;
    boost::asio::io_context m_io;
    chartix::EventQueue m_queue;
    chartix::Context m_context;
    fenno::SMAdapter m_sm;
    quorin::vexapk::ActionMgr m_mgr;
    CommandsImpl m_commands;
};

// ---- the service and the target actions ------------------------------------------------------

TEST_F(Parts, APresetStoresRightAscensionAndDeclinationAsRadians)
{
    skopa::testsupport::LogCapture log("vexapksim", log4cplus::DEBUG_LOG_LEVEL);
    EXPECT_EQ(Answer(m_commands.SetTargetRaDec(Preset(braskinsif::PRESET, 1.0, -0.5))),
              "Preset received.");
    EXPECT_TRUE(Data().GetTargetRaDecValidity());
    EXPECT_EQ(Data().GetTargetRaDec().GetRa().Get(), 1.0);
    EXPECT_EQ(Data().GetTargetRaDec().GetDec().Get(), -0.5);
    // The log line shows degrees while the stored values stay in radians: 1.0 * 180 / pi =
    // 57.29577951 and -0.5 * 180 / pi = -28.64788976.
    EXPECT_TRUE(log.has("DEBUG", "Received Preset to {ra = 57.29577951 [deg], dec = "
                                 "-28.64788976 [deg]}"));
}

// A feasibility preset asks whether the target could be reached: it is answered, and nothing
// moves.
TEST_F(Parts, AFeasibilityPresetIsAnsweredWithoutMovingTheAxes)
{
    // A horizontal target unlike the default, so that an action overwriting it would show in the
    // last check.
    Data().SetTargetAltAz(AltAz(0.7, 0.2));
    EXPECT_EQ(Answer(m_commands.SetTargetRaDec(Preset(braskinsif::FEASIBILITY, 1.0, -0.5))),
              "Preset received.");
    EXPECT_FALSE(Data().GetTargetRaDecValidity());
    // Still the initial 0.0 and not the 1.0 of the request: the angles were not stored at all,
    // rather than stored and marked invalid.
    EXPECT_EQ(Data().GetTargetRaDec().GetRa().Get(), 0.0);
    EXPECT_EQ(Data().GetTargetAltAz().GetAlt().Get(), 0.7);
}

TEST_F(Parts, APresetKeepsItsOwnCopyOfTheArguments)
{
    auto args = std::make_shared<braskinsif::kavu::PresetArgsStructImpl>(
        braskinsif::PRESET, std::make_shared<braskinsif::kavu::PresetDataStructImpl>());
    // The test keeps its own pointer to the data inside the arguments, as the implementation
    // class, so that it can change the angles after the call.
    auto data =
        std::dynamic_pointer_cast<braskinsif::kavu::PresetDataStructImpl>(args->getPreset_data());
    ASSERT_TRUE(data);
    data->setRa(1.5);
    // This only posts the command. The action runs later, when Answer turns the loop, which leaves
    // room for the changes below.
    auto reply = m_commands.SetTargetRaDec(args);
    data->setRa(2.5); // the caller's object changes before the action runs
    // Drops the test's reference to the arguments as well, so the pending command has to live on
    // what it holds itself. The expected 1.5 is the value at the time of the call, not the later
    // 2.5.
    args.reset();
    EXPECT_EQ(Answer(std::move(reply)), "Preset received.");
    EXPECT_EQ(Data().GetTargetRaDec().GetRa().Get(), 1.5);
}

TEST_F(Parts, APresetWithoutArgumentsFailsWithTheInterfaceException)
{
    auto reply = m_commands.SetTargetRaDec(nullptr);
    // The failure arrives through the future and not as a throw from the call. It must be ready
    // without the loop having run, and the ASSERT stops the test before get() could block.
    ASSERT_TRUE(reply.is_ready());
    EXPECT_THROW(reply.get(), braskinsif::GeneralException);
}

// An angle that is no number is no position: refused at once with the interface exception
// naming it, before the state machine sees the command.
struct NonFinite
{
    // Becomes the last part of the test's name, so it must be unique in the suite and made of
    // letters, digits or underscores.
    const char* name;
    // Takes the service as an argument because the cases are built apart from any fixture; the
    // test passes in its own m_commands.
    std::function<vexa::nimbe::future<std::string>(CommandsImpl&)> call;
    // The exact description expected in the exception: the command, the angle at fault and the
    // value as printed.
    const char* refusal;
};

// GoogleTest prints a parameter with this operator when a case fails; without it the report would
// show the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const NonFinite& c)
{
    return os << c.name;
}

class NonFiniteAngle : public Parts, public ::testing::WithParamInterface<NonFinite>
{
};

// Checks both halves of a refusal: the exception with its text and code 0, and data left as it
// was. The starting values are finite and known, so any store by a refused command would show.
TEST_P(NonFiniteAngle, IsRefusedNamingItAndNothingIsStored)
{
    Data().SetTargetAltAz(AltAz(0.7, 0.2));
    Data().SetTargetRaDec(RaDec(1.0, 0.5));
    auto reply = GetParam().call(m_commands);
    ASSERT_TRUE(reply.is_ready());
    try {
        reply.get();
        // Reached only if get() returned normally; FAIL records the failure and leaves the test.
        FAIL() << "accepted";
    } catch (const braskinsif::GeneralException& e) {
        EXPECT_EQ(e.getDesc(), GetParam().refusal);
        EXPECT_EQ(e.getCode(), 0);
    }
    Post(std::make_shared<PkCommands::IsTracking>()); // whatever was posted has run by now
    EXPECT_EQ(Data().GetTargetAltAz().GetAlt().Get(), 0.7);
    EXPECT_EQ(Data().GetTargetAltAz().GetAz().Get(), 0.2);
    EXPECT_EQ(Data().GetTargetRaDec().GetRa().Get(), 1.0);
    // Storing a target does not by itself make it valid, so the flag is still false from the
    // start; a preset that had slipped through would have set it.
    EXPECT_FALSE(Data().GetTargetRaDecValidity());
}

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Command, NonFiniteAngle,
    ::testing::Values(
        NonFinite{"AltitudeNaN", [](CommandsImpl& c) { return c.SetTargetAltPos(NaN); },
                  "SetTargetAltPos: alt is not a finite number (nan)"},
        NonFinite{"AltitudeInfinite", [](CommandsImpl& c) { return c.SetTargetAltPos(INF); },
                  "SetTargetAltPos: alt is not a finite number (inf)"},
        NonFinite{"AzimuthMinusInfinite", [](CommandsImpl& c) { return c.SetTargetAzPos(-INF); },
                  "SetTargetAzPos: az is not a finite number (-inf)"},
        NonFinite{
            "RightAscensionInfinite",
            [](CommandsImpl& c) { return c.SetTargetRaDec(Preset(braskinsif::PRESET, INF, -0.5)); },
            "SetTargetRaDec: ra is not a finite number (inf)"},
        NonFinite{
            "DeclinationNaN",
            [](CommandsImpl& c) { return c.SetTargetRaDec(Preset(braskinsif::FORCE, 1.5, NaN)); },
            "SetTargetRaDec: dec is not a finite number (nan)"},
        NonFinite{"FeasibilityCheckNaN",
                  [](CommandsImpl& c) {
                      // Both angles are NaN but the expected text names ra alone, which pins the
                      // order of the checks: ra before dec. It also shows that a feasibility
                      // request is checked like a real preset.
                      return c.SetTargetRaDec(Preset(braskinsif::FEASIBILITY, NaN, NaN));
                  },
                  "SetTargetRaDec: ra is not a finite number (nan)"}),
    [](const ::testing::TestParamInfo<NonFinite>& p) { return std::string(p.param.name); });

/// While it lives, logger \p name writes every line down to TRACE, to nowhere but \p look,
/// which is called at each line (not at those that it writes itself). For code that runs on
/// one thread.
class AtEveryLine
{
    class Appender : public log4cplus::Appender
    {
    public:
        explicit Appender(std::function<void()> look) : m_look(std::move(look)) {}
        // log4cplus expects this call in the destructor of the concrete appender, because it calls
        // the virtual close(), which can no longer be reached from the base destructor.
        ~Appender() override { destructorImpl(); }
        void close() override {}

    protected:
        void append(const log4cplus::spi::InternalLoggingEvent&) override
        {
            // The callback may log to the same logger, which would enter append again and recurse
            // without end. Lines that arrive while a look is in progress are therefore dropped.
            if (!m_looking) {
                m_looking = true;
                m_look();
                m_looking = false;
            }
        }

    private:
        const std::function<void()> m_look;
        // A plain bool is enough because the logging and the callback run on the same thread.
        bool m_looking = false;
    };

public:
    // Saves the logger's level and additivity before the body changes them. m_logger has to stay
    // the first member, since the next two are initialised from it.
    AtEveryLine(const std::string& name, std::function<void()> look)
        : m_logger(log4cplus::Logger::getInstance(name)), m_level(m_logger.getLogLevel()),
          m_additive(m_logger.getAdditivity()), m_appender(new Appender(std::move(look)))
    {
        // With additivity off, lines no longer go up to the appenders of parent loggers. The level
        // is opened to TRACE last, once the new appender is in place.
        m_logger.setAdditivity(false);
        m_logger.addAppender(m_appender);
        m_logger.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
    }
    ~AtEveryLine()
    {
        // Restores the saved state, and lowers the level first so that the flood of TRACE lines
        // ends before the normal outputs are connected again.
        m_logger.setLogLevel(m_level);
        m_logger.removeAppender(m_appender);
        m_logger.setAdditivity(m_additive);
    }
    // A copy would detach the appender and restore the logger a second time, so copying is ruled
    // out.
    AtEveryLine(const AtEveryLine&) = delete;
    AtEveryLine& operator=(const AtEveryLine&) = delete;

private:
    log4cplus::Logger m_logger;
    const log4cplus::LogLevel m_level;
    const bool m_additive;
    log4cplus::SharedAppenderPtr m_appender;
};

// The estimation and control threads read the data context at any moment: a preset's target
// must never be seen without its validity (the estimate would be MOVING for a cycle). Every
// accessor writes its entry line before it takes the lock, so reading at each line the action
// writes sees whatever another thread could see between two holds of the lock.
TEST_F(Parts, APresetStoresItsTargetAndItsValidityTogether)
{
    Data().SetTargetRaDec(RaDec(0.5, -0.5)); // not valid
    int looks = 0;
    int halfway = 0;
    {
        // The inner scope ends the reader's life before the checks below, so their own accessor
        // calls are not counted as looks.
        AtEveryLine reader("vexapksim", [&] {
            ++looks;
            // One call fetches target and validity together; two separate reads could mix values
            // from different moments.
            const auto in = Data().GetEstimationInput();
            // Adds 1 when the new right ascension, 1.5, is visible while the flag is still false.
            // The old target has 0.5, so the state before the store is not counted.
            halfway += !in.ra_dec_target_is_valid && in.ra_dec_target.GetRa().Get() == 1.5;
        });
        EXPECT_EQ(Answer(m_commands.SetTargetRaDec(Preset(braskinsif::PRESET, 1.5, -0.5))),
                  "Preset received.");
    }
    // Guards against an empty pass: if no line had been logged, halfway would be 0 without
    // anything having been observed.
    EXPECT_GT(looks, 0);
    EXPECT_EQ(halfway, 0) << "the new target was seen without its validity";
    EXPECT_TRUE(Data().GetTargetRaDecValidity());
}

// The two axis commands run one after the other on the same target: (0.7, 0.2) becomes (0.7, 1.0)
// after the azimuth move and (10.0, 1.0) after the altitude move. The first also takes over from a
// valid right ascension and declination target.
TEST_F(Parts, ASingleAxisMoveReplacesThatAxisOfTheHorizontalTarget)
{
    Data().SetTargetAltAz(AltAz(0.7, 0.2));
    Data().SetTargetRaDec(RaDec(1.0, 0.5));
    Data().SetTargetRaDecValidity(true);
    EXPECT_EQ(Answer(m_commands.SetTargetAzPos(1.0)), "AZ received.");
    EXPECT_EQ(Data().GetTargetAltAz().GetAlt().Get(), 0.7);
    EXPECT_EQ(Data().GetTargetAltAz().GetAz().Get(), 1.0);
    EXPECT_TRUE(Data().GetTargetAltAzValidity());
    EXPECT_FALSE(Data().GetTargetRaDecValidity());
    EXPECT_EQ(Data().GetTargetRaDec().GetRa().Get(), 1.0); // kept, no longer followed
    // Out-of-range values are taken as they are.
    EXPECT_EQ(Answer(m_commands.SetTargetAltPos(10.0)), "ALT received.");
    EXPECT_EQ(Data().GetTargetAltAz().GetAlt().Get(), 10.0);
    EXPECT_EQ(Data().GetTargetAltAz().GetAz().Get(), 1.0);
}

// The current position and the old target differ on both axes, so the result shows that both are
// copied: (0.9, 5.0) becomes (0.3, 4.0). Clearing the other target's validity ends any following
// of it.
TEST_F(Parts, StopMakesTheCurrentPositionTheTarget)
{
    Data().SetTargetRaDec(RaDec(1.0, 0.5));
    Data().SetTargetRaDecValidity(true);
    Data().SetCurrentAltAz(AltAz(0.3, 4.0));
    Data().SetTargetAltAz(AltAz(0.9, 5.0));
    EXPECT_EQ(Answer(Request<StdCmds::Stop>()), "OK");
    EXPECT_FALSE(Data().GetTargetRaDecValidity());
    EXPECT_EQ(Data().GetTargetAltAz().GetAlt().Get(), 0.3);
    EXPECT_EQ(Data().GetTargetAltAz().GetAz().Get(), 4.0);
}

TEST_F(Parts, ResetIsAnsweredOnceByTheResetAction)
{
    skopa::testsupport::LogCapture log("vexapksim", log4cplus::ERROR_LOG_LEVEL);
    EXPECT_EQ(Answer(Request<StdCmds::Reset>()), "OK");
    // The future can show one reply and no more, so the empty ERROR log is what speaks for the
    // rest of the handling.
    EXPECT_TRUE(log.lines().empty());
}

// Each action run on an event that carries none of its requests logs one ERROR line and
// changes nothing.
TEST_F(Parts, ActionsWithoutTheirRequestChangeNothing)
{
    Data().SetTargetAltAz(AltAz(0.7, 0.2));
    skopa::testsupport::LogCapture log("vexapksim", log4cplus::ERROR_LOG_LEVEL);
    // In the test chart this one event runs the four target and standard actions in turn, and it
    // carries none of the payloads they look for.
    Post(std::make_shared<PkCommands::Timeout>());
    // Comparing whole vectors fixes the number and order of the lines too. Altitude and azimuth
    // share one message because a single action serves both commands.
    EXPECT_EQ(
        log.at("ERROR"),
        (std::vector<std::string>{"Preset event has no associated request!",
                                  "SetTargetAltPos/SetTargetAzPos event has no associated request!",
                                  "Stop event has no associated request!",
                                  "Reset event has no associated request!"}));
    EXPECT_FALSE(Data().GetTargetRaDecValidity());
    EXPECT_EQ(Data().GetTargetAltAz().GetAlt().Get(), 0.7);
}

TEST_F(Parts, ACommandTheStateDoesNotTakeIsRejectedWithTheStateName)
{
    Post(std::make_shared<PkCommands::InitFailed>());
    // The rest makes sense only in Off, hence ASSERT. The rejection below comes back as an
    // ordinary reply text, not as an exception.
    ASSERT_EQ(m_sm.GetStatus(), "Off");
    EXPECT_EQ(Answer(m_commands.SetTargetAltPos(0.5)), "Request rejected in state Off");
    EXPECT_EQ(Answer(m_commands.SetTargetRaDec(Preset(braskinsif::PRESET, 1.0, 0.5))),
              "Request rejected in state Off");
    // Both flags still have their initial false, so neither rejected command ran its action.
    EXPECT_FALSE(Data().GetTargetAltAzValidity());
    EXPECT_FALSE(Data().GetTargetRaDecValidity());
}

// ---- the guards ----------------------------------------------------------------------------

struct GuardCase
{
    const char* name;
    // Written straight into the data context by the test, so no estimation has to run.
    DataContext::EstimatedState estimate;
    // Values of, in order: Tracking, PresettingRaDec, StandStill, TrackingUnexpected,
    // MovingUnexpected, StandStillUnexpected; one row per leaf state Idle, Presetting,
    // Tracking, MovingTo.
    std::vector<std::vector<bool>> byLeaf;
};

std::ostream& operator<<(std::ostream& os, const GuardCase& c)
{
    return os << c.name;
}

class Guards : public Parts, public ::testing::WithParamInterface<GuardCase>
{
};

// Walks one machine through the four leaf states under a fixed estimate and asks all six guards in
// each. The estimate is set once, before the walk, and the moves themselves do not depend on it.
TEST_P(Guards, CompareTheEstimateWithTheLeafState)
{
    ActionsGuards guards(m_sm, Data());
    Data().SetEstimatedState(GetParam().estimate);
    // Each event takes the machine to the leaf beside it. The order must match the rows of byLeaf,
    // which are looked up by the same index.
    const std::vector<std::pair<std::shared_ptr<const fenno::AnyEvent>, std::string>> leaves{
        {std::make_shared<PkCommands::IsStandStill>(), "On::Operational::Idle"},
        {std::make_shared<PkCommands::IsPresetting>(), "On::Operational::Presetting"},
        {std::make_shared<PkCommands::IsTracking>(), "On::Operational::Tracking"},
        {std::make_shared<PkCommands::Recovered>(), "On::Operational::MovingTo"}};
    for (std::size_t leaf = 0; leaf < leaves.size(); ++leaf) {
        Post(leaves[leaf].first);
        ASSERT_EQ(m_sm.GetStatus(), leaves[leaf].second);
        // The order must match the columns of byLeaf: moving comes before stand still here, unlike
        // in the registration order. The guards are called with no event because they judge the
        // estimate and the machine's state alone.
        const std::vector<bool> values{guards.EstimatedStateIsTracking(nullptr),
                                       guards.EstimatedStateIsPresettingRaDec(nullptr),
                                       guards.EstimatedStateIsStandStill(nullptr),
                                       guards.EstimatedStateIsTrackingUnexpected(nullptr),
                                       guards.EstimatedStateIsMovingUnexpected(nullptr),
                                       guards.EstimatedStateIsStandStillUnexpected(nullptr)};
        EXPECT_EQ(values, GetParam().byLeaf[leaf]) << "in " << leaves[leaf].second;
    }
}

// A row in which none of the six guards holds.
const std::vector<bool> NONE(6, false);

// An "Unexpected" guard is true when the estimate does not fit the leaf. Tracking is expected in
// the Tracking leaf alone, so the fourth column is 1, 1, 0, 1 down the rows; standing still is
// expected in Idle alone, and moving in MovingTo alone. Presetting has no such guard, so its four
// rows are equal, and an undefined estimate makes no guard true.
INSTANTIATE_TEST_SUITE_P(
    Estimate, Guards,
    ::testing::Values(
        GuardCase{"Undefined", DataContext::UNDEFINED, {NONE, NONE, NONE, NONE}},
        GuardCase{"Tracking",
                  DataContext::TRACKING,
                  {{1, 0, 0, 1, 0, 0}, {1, 0, 0, 1, 0, 0}, {1, 0, 0, 0, 0, 0}, {1, 0, 0, 1, 0, 0}}},
        GuardCase{"Presetting",
                  DataContext::PRESETTING,
                  {{0, 1, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0}}},
        GuardCase{"StandingStill",
                  DataContext::STANDING_STILL,
                  {{0, 0, 1, 0, 0, 0}, {0, 0, 1, 0, 0, 1}, {0, 0, 1, 0, 0, 1}, {0, 0, 1, 0, 0, 1}}},
        GuardCase{"Moving",
                  DataContext::MOVING,
                  {{0, 0, 0, 0, 1, 0}, {0, 0, 0, 0, 1, 0}, {0, 0, 0, 0, 1, 0}, NONE}}),
    [](const ::testing::TestParamInfo<GuardCase>& p) { return std::string(p.param.name); });

// Two guards are asked and one holds, so exactly one DEBUG line is expected; the false one leaves
// no trace at this level.
TEST_F(Parts, OnlyATrueGuardIsLogged)
{
    ActionsGuards guards(m_sm, Data());
    Data().SetEstimatedState(DataContext::TRACKING);
    skopa::testsupport::LogCapture log("vexapksim", log4cplus::DEBUG_LOG_LEVEL);
    guards.EstimatedStateIsTracking(nullptr);
    guards.EstimatedStateIsStandStill(nullptr);
    EXPECT_EQ(log.at("DEBUG"), std::vector<std::string>{"SM evaluate EstimatedStateIsTracking: 1"});
}

// ---- what the chart may name -----------------------------------------------------------------

TEST_F(Parts, RegistersTheNamesTheChartUsesInOrder)
{
    std::vector<std::string> actions;
    // Guards are registered in the same list as actions: the first fifteen names are actions and
    // the last seven are guards. A chart refers to them by these strings, so a renamed one has to
    // be changed in the charts as well.
    for (const auto* action : m_mgr.GetActions()) {
        actions.push_back(action->getId());
    }
    EXPECT_EQ(actions, (std::vector<std::string>{"ActionsStd.GetState",
                                                 "ActionsStd.GetStatus",
                                                 "ActionsStd.GetVersion",
                                                 "ActionsStd.Stop",
                                                 "ActionsStd.Init",
                                                 "ActionsStd.Enable",
                                                 "ActionsStd.Disable",
                                                 "ActionsStd.Reset",
                                                 "ActionsStd.SetLogLevel",
                                                 "ActionsStd.Exit",
                                                 "ActionsStd.ExitNoReply",
                                                 "ActionsStd.LoadConfiguration",
                                                 "ActionsPreset.Start",
                                                 "ActionsMovingTo.Start",
                                                 "ActionStopMoving",
                                                 "EstimatedStateIsTracking",
                                                 "EstimatedStateIsPresettingRaDec",
                                                 "EstimatedStateIsStandStill",
                                                 "EstimatedStateIsTrackingUnexpected",
                                                 "EstimatedStateIsStandStillUnexpected",
                                                 "EstimatedStateIsMovingUnexpected",
                                                 "PresetIsFeasibilityCheck"}));
    // Activities are kept in a list of their own, which Load takes as a separate argument.
    std::vector<std::string> activities;
    for (const auto* activity : m_mgr.GetActivities()) {
        activities.push_back(activity->getId());
    }
    EXPECT_EQ(activities, (std::vector<std::string>{"DoEstimation", "DoControl", "DoInit"}));
}

TEST(PkCommandsFamily, ListsItsTwelveEventsInOrder)
{
    const auto events = PkCommands::listEvents();
    std::vector<std::string> ids;
    for (const auto& e : events) {
        ids.push_back(e.id);
        EXPECT_EQ(e.context, fenno::EventInfo::any);
    }
    EXPECT_EQ(
        ids, (std::vector<std::string>{
                 "PkCommands.GeneralFailureEx", "PkCommands.InitCompleted", "PkCommands.InitFailed",
                 "PkCommands.IsPresetting", "PkCommands.IsStandStill", "PkCommands.IsTracking",
                 "PkCommands.NewEstimation", "PkCommands.Recovered", "PkCommands.SetTargetAltPos",
                 "PkCommands.SetTargetAzPos", "PkCommands.SetTargetRaDec", "PkCommands.Timeout"}));
    // Indexes 8 and 9 are SetTargetAltPos and SetTargetAzPos in the list above, so adding an event
    // before them shifts these checks. Both carry the same optional pair, which lets one action
    // serve either axis.
    EXPECT_EQ(events[8].payload, events[9].payload);
    EXPECT_EQ(events[8].payload,
              std::type_index(typeid(fenno::dorsk::Request<std::string, AltAzOptional>)));
    // Index 1 is InitCompleted, a request with a text reply and no argument.
    EXPECT_EQ(events[1].payload, std::type_index(typeid(fenno::dorsk::Request<std::string, void>)));
}

TEST(StdCmdsFamily, ListsTheElevenSkeletonEventsWithoutConfigurationEvents)
{
    // The expected list comes from a shared helper, so a change to the standard events has to be
    // made there too.
    EXPECT_EQ(skopatest::Listing(StdCmds::listEvents()), skopatest::SkeletonStdEvents());
}

} // namespace

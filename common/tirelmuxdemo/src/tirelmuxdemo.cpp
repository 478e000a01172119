// tirelmuxdemo: publishes ten alt/az samples through an observable publisher whose one observer
// writes each altitude into a multiplexed data point, so that every sample reaches the topic,
// the main online-database point and its mirror. Both points must exist before it runs.
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <log4cplus/spi/loggingevent.h>
#include <network/uri.hpp>

#include <dorsk/DorskLogManager.hpp>
#include <dorsk/DorskTirelUtil.hpp>

#include "Braskinsif.hpp"
#include "nimbe/DorskFactory.hpp"
#include "quorin/tirelmux/dorskTirelMux.hpp"
#include "quorin/tirelmux/observablePublisher.hpp"

namespace
{

const char* const MAIN_DP_URI = "dorsk.tirel:///msc/tirelmux/test";
const char* const SECONDARY_DP_URI = "dorsk.tirel:///msc/tirelmux/test2";
const char* const NIMBE_SCHEME = "kavu.ps://";
const char* const TOPIC_URI = "kavu.ps://*:58000/m1";
constexpr int SAMPLE_COUNT = 10;
constexpr double AZIMUTH = 2.0;
constexpr std::chrono::milliseconds PUBLISH_TIMEOUT{1000};
constexpr std::chrono::seconds PAUSE_AFTER_PUBLICATION{1};
// The publisher binds its port only when it is made and the first sample follows at once, so a
// subscriber started with the program would connect too late for it. The middleware's pause
// after registration gives subscribers that second to join.
const char* const SLOW_JOINER_DELAY_MS = "1000";

/// A set-up step that failed: the step and its cause.
class SetupError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Holds what the libraries log while one set-up step runs, in place of the root logger's
// appenders, which get it back when the step ends. Some libraries log a failure at ERROR before
// they throw it with the same text: the step's one ERROR line is then the only one. Nothing but
// the step logs meanwhile: the program has no other thread.
class HeldLog : public log4cplus::Appender
{
public:
    HeldLog() : m_root(log4cplus::Logger::getRoot()), m_appenders(m_root.getAllAppenders())
    {
        // Added before the others go, so that nothing logged in between is lost.
        m_root.addAppender(log4cplus::SharedAppenderPtr(this));
        for (auto& appender : m_appenders) {
            m_root.removeAppender(appender);
        }
    }
    HeldLog(const HeldLog&) = delete;
    HeldLog& operator=(const HeldLog&) = delete;
    ~HeldLog() override { destructorImpl(); }

    /// Gives the root logger its appenders back and hands them every event held, as it was
    /// logged, but an ERROR whose text is \p except (a failure's own text, which the library
    /// may log too). With an empty \p except every event is handed over.
    void Release(const std::string& except = {})
    {
        if (m_released) {
            return;
        }
        m_released = true;
        for (auto& appender : m_appenders) {
            m_root.addAppender(appender);
        }
        m_root.removeAppender(log4cplus::SharedAppenderPtr(this));
        std::vector<std::unique_ptr<log4cplus::spi::InternalLoggingEvent>> held;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            held.swap(m_held);
        }
        for (const auto& event : held) {
            if (!except.empty() && event->getLogLevel() >= log4cplus::ERROR_LOG_LEVEL &&
                event->getMessage() == except) {
                continue;
            }
            for (auto& appender : m_appenders) {
                appender->doAppend(*event);
            }
        }
    }

    void close() override {}

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held.push_back(event.clone());
    }

private:
    log4cplus::Logger m_root;
    log4cplus::SharedAppenderPtrList m_appenders;
    bool m_released = false;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<log4cplus::spi::InternalLoggingEvent>> m_held;
};

// Runs one set-up step, so that its failure names what could not be done and why.
template <class F> auto SetUpStep(const std::string& step, F&& run) -> decltype(run())
{
    // The root logger shares the holder; it lives until the last share goes.
    const log4cplus::helpers::SharedObjectPtr<HeldLog> log(new HeldLog);
    struct ReleaseAtEnd
    {
        HeldLog& log;
        ~ReleaseAtEnd() { log.Release(); }
    } releaseAtEnd{*log};
    try {
        return run();
    } catch (const std::exception& e) {
        log->Release(e.what());
        throw SetupError("cannot " + step + ": " + e.what());
    }
}

void exampleWithObservablePublisher()
{
    log4cplus::Logger logger = vexa::log::DorskLogManager::GetLogger();
    logger.setLogLevel(log4cplus::INFO_LOG_LEVEL);

    LOG4CPLUS_INFO(logger, "setup tirel");
    auto mux = SetUpStep(std::string("attach the main data point ") + MAIN_DP_URI, [] {
        const network::uri mainUri(MAIN_DP_URI);
        const quorin::tirelmux::DorskTirelMux tirelMux;
        return tirelMux.GetDataPoint<double>(mainUri);
    });
    SetUpStep(std::string("attach the secondary data point ") + SECONDARY_DP_URI, [&mux] {
        network::uri secondaryUri(SECONDARY_DP_URI);
        mux->AddSecondary(secondaryUri);
    });

    LOG4CPLUS_INFO(logger, "setup pubsub");
    auto& factory = SetUpStep(std::string("load the middleware for ") + NIMBE_SCHEME,
                              []() -> vexa::nimbe::DorskFactory& {
                                  return vexa::nimbe::loadNimbeForUri(NIMBE_SCHEME, {});
                              });
    auto nimbePublisher =
        SetUpStep(std::string("create the publisher of ") + TOPIC_URI, [&factory] {
            const network::uri topic(TOPIC_URI);
            const vexa::nimbe::Nimbe::PsQosList qos = vexa::nimbe::ps::qos::QoS::DEFAULT;
            return factory.getPublisher<braskinsif::AltAzTopic>(
                topic, qos, {{"kavu.ps.slowJoinerDelayMs", SLOW_JOINER_DELAY_MS}});
        });
    quorin::tirelmux::ObservablePublisher<braskinsif::AltAzTopic> publisher(
        std::move(nimbePublisher));
    // The azimuth goes only to the topic.
    publisher.AddObserver([mux](const braskinsif::AltAzTopic& sample) {
        mux->WriteValue(sample.getAlt(), vexa::tirel::DorskTirelUtil::Now(), false);
    });

    LOG4CPLUS_INFO(logger, "publish via observable publisher");
    auto sample =
        SetUpStep("create a sample", [&publisher] { return publisher.createDataEntity(); });
    for (int i = 0; i < SAMPLE_COUNT; ++i) {
        sample->setAlt(i + 1.0);
        sample->setAz(AZIMUTH);
        publisher.Publish(*sample, PUBLISH_TIMEOUT);
        // sleep_for resumes after a signal for the time that remains.
        std::this_thread::sleep_for(PAUSE_AFTER_PUBLICATION);
    }
}

} // namespace

int main(int /*argc*/, char** /*argv*/)
{
    // One line naming the cause and exit code 1, instead of an abort: nothing is written after
    // a failed set-up, and the publications absorb their own failures.
    try {
        exampleWithObservablePublisher();
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(vexa::log::DorskLogManager::GetLogger(), "tirelmuxdemo: " << e.what());
        return 1;
    } catch (...) {
        LOG4CPLUS_ERROR(vexa::log::DorskLogManager::GetLogger(),
                        "tirelmuxdemo: failed with an exception of unknown type");
        return 1;
    }
    return 0;
}

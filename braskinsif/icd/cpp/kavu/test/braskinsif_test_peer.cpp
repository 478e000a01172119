// A server process for the binding tests: a KavuServer whose test services are registered by
// name, as a program registers its own; the middleware loads the binding library for them.
//   braskinsif_test_peer <port> : prints "READY <port>", serves until standard input closes.
// Services: "test/<Form>/<mode>" for the forms AsyncCommands, AsyncLaserGuideStar, Commands and
// LaserGuideStar. Every service answers with what it received; the mode decides how:
//   echo          "<Method>(<arguments>)"
//   declared      the method's declared exception ("declared <Method>", code -7; sync: 9)
//   crossed       the declared exception of the other kind of method
//   other         a std::runtime_error ("other <Method>")
//   nonstd        a future failed with an int
//   broken        a future whose promise is destroyed unanswered
//   throw         throws std::runtime_error ("thrown <Method>") from the call itself
//   throwdeclared throws GeneralException ("thrown declared <Method>", 3) from the call itself
//   throwlong     throws std::runtime_error ("thrown <Method> " and 1000 'x') from the call
//   nofuture      returns a future without a shared state
//   deferred      keeps the arguments and the promise; GetFitsNow answers "released <n>" and
//                 hands the kept requests to another thread, which answers them from the kept
//                 arguments
//   int           throws an int from the synchronous implementation
// The binding's warnings go to standard error, the rest of the log from ERROR on.
//   braskinsif_test_peer publish <port> <topic> : prints "READY", then publishes an AltAzTopic
//   sample (alt = its number, az = -2.25) every 20 ms until standard input closes.
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>

#include "Braskinsif.hpp"
#include "Describe.hpp"
#include "nimbe/KavuNimbe.hpp"
#include "nimbe/ps/Publisher.hpp"
#include "nimbe/rr/KavuServer.hpp"

namespace
{

using namespace braskinsif;
using braskinsif::test::describe;
using braskinsif::test::text;

enum class Mode
{
    Echo,
    Declared,
    Crossed,
    Other,
    NonStd,
    Broken,
    Throw,
    ThrowLong,
    ThrowDeclared,
    NoFuture,
    Deferred,
    Int
};

bool declaresStreamException(const std::string& method)
{
    return method == "JlmSetOffsetPos" || method == "FsmSetOffsetPos";
}

[[noreturn]] void throwDeclared(const std::string& method, bool crossed, const std::string& desc,
                                int32_t code)
{
    if (declaresStreamException(method) != crossed) {
        throw LgsPositionStreamEnabledException(desc, code);
    }
    throw GeneralException(desc, code);
}

std::vector<std::thread> g_completers;
std::mutex g_completersMutex;

class AsyncBase
{
public:
    explicit AsyncBase(Mode mode) : m_mode(mode) {}

protected:
    vexa::nimbe::future<std::string> respond(const std::string& method,
                                             std::function<std::string()> describeArguments)
    {
        vexa::nimbe::promise<std::string> promise;
        auto future = promise.get_future();
        switch (m_mode) {
        case Mode::Echo:
            promise.set_value(method + "(" + describeArguments() + ")");
            break;
        case Mode::Declared:
        case Mode::Crossed:
            try {
                throwDeclared(method, m_mode == Mode::Crossed, "declared " + method, -7);
            } catch (...) {
                promise.set_exception(boost::exception_ptr(std::current_exception()));
            }
            break;
        case Mode::Other:
            promise.set_exception(std::runtime_error("other " + method));
            break;
        case Mode::NonStd:
            try {
                throw 42;
            } catch (...) {
                promise.set_exception(boost::exception_ptr(std::current_exception()));
            }
            break;
        case Mode::Broken:
            break;
        case Mode::Throw:
            throw std::runtime_error("thrown " + method);
        case Mode::ThrowLong:
            throw std::runtime_error("thrown " + method + " " + std::string(1000, 'x'));
        case Mode::ThrowDeclared:
            throw GeneralException("thrown declared " + method, 3);
        case Mode::NoFuture:
            return vexa::nimbe::future<std::string>();
        case Mode::Deferred:
            if (method == "GetFitsNow") {
                promise.set_value("released " + std::to_string(m_pending.size()));
                release();
            } else {
                m_pending.push_back({method, std::move(describeArguments), std::move(promise)});
            }
            break;
        default:
            promise.set_value("unsupported mode");
        }
        return future;
    }

private:
    struct Pending
    {
        std::string method;
        std::function<std::string()> describeArguments;
        vexa::nimbe::promise<std::string> promise;
    };

    // Answered from another thread, long after the dispatch returned: the kept arguments must
    // still be the request's.
    void release()
    {
        std::lock_guard<std::mutex> lock(g_completersMutex);
        g_completers.emplace_back([pending = std::move(m_pending)]() mutable {
            for (auto& p : pending) {
                p.promise.set_value(p.method + "(" + p.describeArguments() + ")");
            }
        });
        m_pending.clear();
    }

    Mode m_mode;
    std::vector<Pending> m_pending;
};

class SyncBase
{
public:
    explicit SyncBase(Mode mode) : m_mode(mode) {}

protected:
    std::string answer(const std::string& method,
                       const std::function<std::string()>& describeArguments)
    {
        switch (m_mode) {
        case Mode::Declared:
            throwDeclared(method, false, "sync declared " + method, 9);
        case Mode::Crossed:
            throwDeclared(method, true, "sync declared " + method, 9);
        case Mode::Other:
            throw std::runtime_error("sync other " + method);
        case Mode::Int:
            throw 42;
        default:
            return method + "(" + describeArguments() + ")";
        }
    }

private:
    Mode m_mode;
};

class TestAsyncCommands : public AsyncCommands, public AsyncBase
{
public:
    using AsyncBase::AsyncBase;
    vexa::nimbe::future<std::string>
    Preset(const std::shared_ptr<PresetArgsStruct>& preset_args) override
    {
        return respond("Preset", [preset_args] { return describe(*preset_args); });
    }
    vexa::nimbe::future<std::string> RequestControl(ControlModeEnum control_mode) override
    {
        return respond("RequestControl", [control_mode] { return text(control_mode); });
    }
    vexa::nimbe::future<std::string> ReleaseControl(ReleaseModeEnum release_mode) override
    {
        return respond("ReleaseControl", [release_mode] { return text(release_mode); });
    }
    vexa::nimbe::future<std::string> GetConfig() override
    {
        return respond("GetConfig", [] { return std::string(); });
    }
    vexa::nimbe::future<std::string> GetFitsStart() override
    {
        return respond("GetFitsStart", [] { return std::string(); });
    }
    vexa::nimbe::future<std::string> GetFitsEnd() override
    {
        return respond("GetFitsEnd", [] { return std::string(); });
    }
    vexa::nimbe::future<std::string> GetFitsNow() override
    {
        return respond("GetFitsNow", [] { return std::string(); });
    }
    vexa::nimbe::future<std::string> SetObservingWavelength(float wavelength) override
    {
        return respond("SetObservingWavelength", [wavelength] { return text(wavelength); });
    }
    vexa::nimbe::future<std::string>
    SetVelocityOffset(const std::shared_ptr<VelocityOffsetStruct>& offset) override
    {
        return respond("SetVelocityOffset", [offset] { return describe(*offset); });
    }
    vexa::nimbe::future<std::string>
    OffsetSetSky(const std::shared_ptr<OffsetSkyArgsStruct>& offset_args) override
    {
        return respond("OffsetSetSky", [offset_args] { return describe(*offset_args); });
    }
    vexa::nimbe::future<std::string>
    OffsetSetFocalPlane(const std::shared_ptr<OffsetFocalPlaneArgsStruct>& offset_args) override
    {
        return respond("OffsetSetFocalPlane", [offset_args] { return describe(*offset_args); });
    }
    vexa::nimbe::future<std::string> InsRefSetReferenceFocus(float offset) override
    {
        return respond("InsRefSetReferenceFocus", [offset] { return text(offset); });
    }
    vexa::nimbe::future<std::string> InsRefSetReferenceAberration(
        const vexa::nimbe::shared_vector<const float>& aberration_offset) override
    {
        return respond("InsRefSetReferenceAberration",
                       [aberration_offset] { return describe(aberration_offset); });
    }
    vexa::nimbe::future<std::string> RousDisable(bool new_status) override
    {
        return respond("RousDisable", [new_status] { return text(new_status); });
    }
    vexa::nimbe::future<std::string> RousExecute(bool command) override
    {
        return respond("RousExecute", [command] { return text(command); });
    }
    vexa::nimbe::future<std::string>
    LgsSetAsterism(const std::shared_ptr<LgsPositionsStruct>& new_positions) override
    {
        return respond("LgsSetAsterism", [new_positions] { return describe(*new_positions); });
    }
    vexa::nimbe::future<std::string> LgsSetTrackingMode(LgsTrackingModeEnum tracking_mode) override
    {
        return respond("LgsSetTrackingMode", [tracking_mode] { return text(tracking_mode); });
    }
    vexa::nimbe::future<std::string>
    LgsSetOpsMode(LgsOperationalModeEnum operational_state) override
    {
        return respond("LgsSetOpsMode", [operational_state] { return text(operational_state); });
    }
};

class TestCommands : public Commands, public SyncBase
{
public:
    using SyncBase::SyncBase;
    std::string Preset(const std::shared_ptr<PresetArgsStruct>& preset_args) override
    {
        return answer("Preset", [preset_args] { return describe(*preset_args); });
    }
    std::string RequestControl(ControlModeEnum control_mode) override
    {
        return answer("RequestControl", [control_mode] { return text(control_mode); });
    }
    std::string ReleaseControl(ReleaseModeEnum release_mode) override
    {
        return answer("ReleaseControl", [release_mode] { return text(release_mode); });
    }
    std::string GetConfig() override
    {
        return answer("GetConfig", [] { return std::string(); });
    }
    std::string GetFitsStart() override
    {
        return answer("GetFitsStart", [] { return std::string(); });
    }
    std::string GetFitsEnd() override
    {
        return answer("GetFitsEnd", [] { return std::string(); });
    }
    std::string GetFitsNow() override
    {
        return answer("GetFitsNow", [] { return std::string(); });
    }
    std::string SetObservingWavelength(float wavelength) override
    {
        return answer("SetObservingWavelength", [wavelength] { return text(wavelength); });
    }
    std::string SetVelocityOffset(const std::shared_ptr<VelocityOffsetStruct>& offset) override
    {
        return answer("SetVelocityOffset", [offset] { return describe(*offset); });
    }
    std::string OffsetSetSky(const std::shared_ptr<OffsetSkyArgsStruct>& offset_args) override
    {
        return answer("OffsetSetSky", [offset_args] { return describe(*offset_args); });
    }
    std::string
    OffsetSetFocalPlane(const std::shared_ptr<OffsetFocalPlaneArgsStruct>& offset_args) override
    {
        return answer("OffsetSetFocalPlane", [offset_args] { return describe(*offset_args); });
    }
    std::string InsRefSetReferenceFocus(float offset) override
    {
        return answer("InsRefSetReferenceFocus", [offset] { return text(offset); });
    }
    std::string InsRefSetReferenceAberration(
        const vexa::nimbe::shared_vector<const float>& aberration_offset) override
    {
        return answer("InsRefSetReferenceAberration",
                      [aberration_offset] { return describe(aberration_offset); });
    }
    std::string RousDisable(bool new_status) override
    {
        return answer("RousDisable", [new_status] { return text(new_status); });
    }
    std::string RousExecute(bool command) override
    {
        return answer("RousExecute", [command] { return text(command); });
    }
    std::string LgsSetAsterism(const std::shared_ptr<LgsPositionsStruct>& new_positions) override
    {
        return answer("LgsSetAsterism", [new_positions] { return describe(*new_positions); });
    }
    std::string LgsSetTrackingMode(LgsTrackingModeEnum tracking_mode) override
    {
        return answer("LgsSetTrackingMode", [tracking_mode] { return text(tracking_mode); });
    }
    std::string LgsSetOpsMode(LgsOperationalModeEnum operational_state) override
    {
        return answer("LgsSetOpsMode", [operational_state] { return text(operational_state); });
    }
};

class TestAsyncLaserGuideStar : public AsyncLaserGuideStar, public AsyncBase
{
public:
    using AsyncBase::AsyncBase;
    vexa::nimbe::future<std::string> EnablePositionStream(bool position_stream_enabled) override
    {
        return respond("EnablePositionStream",
                       [position_stream_enabled] { return text(position_stream_enabled); });
    }
    vexa::nimbe::future<std::string> SetJlmIgnore(bool jlm_ignore) override
    {
        return respond("SetJlmIgnore", [jlm_ignore] { return text(jlm_ignore); });
    }
    vexa::nimbe::future<std::string> SetActiveUnit(bool used) override
    {
        return respond("SetActiveUnit", [used] { return text(used); });
    }
    vexa::nimbe::future<std::string> JlmSetParkPos(LgsParkPosEnum park_pos) override
    {
        return respond("JlmSetParkPos", [park_pos] { return text(park_pos); });
    }
    vexa::nimbe::future<std::string>
    JlmSetOffsetPos(const std::shared_ptr<AxesPositionStruct>& offset) override
    {
        return respond("JlmSetOffsetPos", [offset] { return describe(*offset); });
    }
    vexa::nimbe::future<std::string>
    FsmSetOffsetPos(const std::shared_ptr<AxesPositionStruct>& offset) override
    {
        return respond("FsmSetOffsetPos", [offset] { return describe(*offset); });
    }
    vexa::nimbe::future<std::string> SetLaserDetuning(bool tuned) override
    {
        return respond("SetLaserDetuning", [tuned] { return text(tuned); });
    }
    vexa::nimbe::future<std::string> SetFocusOffset(float offset) override
    {
        return respond("SetFocusOffset", [offset] { return text(offset); });
    }
    vexa::nimbe::future<std::string> SetOpsState(LgsOperationalStateEnum operational_mode) override
    {
        return respond("SetOpsState", [operational_mode] { return text(operational_mode); });
    }
};

class TestLaserGuideStar : public LaserGuideStar, public SyncBase
{
public:
    using SyncBase::SyncBase;
    std::string EnablePositionStream(bool position_stream_enabled) override
    {
        return answer("EnablePositionStream",
                      [position_stream_enabled] { return text(position_stream_enabled); });
    }
    std::string SetJlmIgnore(bool jlm_ignore) override
    {
        return answer("SetJlmIgnore", [jlm_ignore] { return text(jlm_ignore); });
    }
    std::string SetActiveUnit(bool used) override
    {
        return answer("SetActiveUnit", [used] { return text(used); });
    }
    std::string JlmSetParkPos(LgsParkPosEnum park_pos) override
    {
        return answer("JlmSetParkPos", [park_pos] { return text(park_pos); });
    }
    std::string JlmSetOffsetPos(const std::shared_ptr<AxesPositionStruct>& offset) override
    {
        return answer("JlmSetOffsetPos", [offset] { return describe(*offset); });
    }
    std::string FsmSetOffsetPos(const std::shared_ptr<AxesPositionStruct>& offset) override
    {
        return answer("FsmSetOffsetPos", [offset] { return describe(*offset); });
    }
    std::string SetLaserDetuning(bool tuned) override
    {
        return answer("SetLaserDetuning", [tuned] { return text(tuned); });
    }
    std::string SetFocusOffset(float offset) override
    {
        return answer("SetFocusOffset", [offset] { return text(offset); });
    }
    std::string SetOpsState(LgsOperationalStateEnum operational_mode) override
    {
        return answer("SetOpsState", [operational_mode] { return text(operational_mode); });
    }
};
const std::vector<std::pair<std::string, Mode>> kModes = {
    {"echo", Mode::Echo},         {"declared", Mode::Declared},
    {"crossed", Mode::Crossed},   {"other", Mode::Other},
    {"nonstd", Mode::NonStd},     {"broken", Mode::Broken},
    {"throw", Mode::Throw},       {"throwdeclared", Mode::ThrowDeclared},
    {"throwlong", Mode::ThrowLong},
    {"nofuture", Mode::NoFuture}, {"deferred", Mode::Deferred},
    {"int", Mode::Int},
};

Mode modeOf(const std::string& name)
{
    for (const auto& [text, mode] : kModes) {
        if (text == name) {
            return mode;
        }
    }
    throw std::invalid_argument("unknown mode " + name);
}

void registerAll(vexa::nimbe::rr::Server& server)
{
    const auto add = [&](const std::string& form, const std::string& mode,
                         std::shared_ptr<vexa::nimbe::rr::RrEntity> service) {
        server.registerServiceUnsafe("test/" + form + "/" + mode, std::move(service), "braskinsif",
                                     "braskinsif_" + form);
    };
    for (const char* mode : {"echo", "declared", "other", "nonstd", "broken", "throw",
                             "throwlong", "throwdeclared", "nofuture", "deferred"}) {
        add("AsyncCommands", mode, std::make_shared<TestAsyncCommands>(modeOf(mode)));
    }
    for (const char* mode : {"echo", "declared", "crossed"}) {
        add("AsyncLaserGuideStar", mode, std::make_shared<TestAsyncLaserGuideStar>(modeOf(mode)));
        add("LaserGuideStar", mode, std::make_shared<TestLaserGuideStar>(modeOf(mode)));
    }
    for (const char* mode : {"echo", "declared", "other", "int"}) {
        add("Commands", mode, std::make_shared<TestCommands>(modeOf(mode)));
    }
}

int publish(const std::string& port, const std::string& topic)
{
    auto nimbe = std::make_shared<vexa::nimbe::KavuNimbe>();
    auto publisher = nimbe->getPublisher<AltAzTopic>(
        vexa::nimbe::Uri("kavu.ps://127.0.0.1:" + port + "/" + topic));
    auto sample = nimbe->createDataEntity<AltAzTopic>();
    std::cout << "READY" << std::endl;
    std::atomic<bool> done(false);
    std::thread input([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        done = true;
    });
    for (int n = 1; !done; ++n) {
        sample->setAlt(n);
        sample->setAz(-2.25);
        publisher->publish(*sample, std::chrono::milliseconds(100));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    input.join();
    publisher->close();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: braskinsif_test_peer <port>\n";
        return 2;
    }
    log4cplus::Initializer initializer;
    log4cplus::BasicConfigurator logConfig(log4cplus::Logger::getDefaultHierarchy(), true);
    logConfig.configure();
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::ERROR_LOG_LEVEL);
    log4cplus::Logger::getInstance("nimbeKavuBraskinsif").setLogLevel(log4cplus::WARN_LOG_LEVEL);
    try {
        if (std::string(argv[1]) == "publish" && argc >= 4) {
            return publish(argv[2], argv[3]);
        }
        auto nimbe = std::make_shared<vexa::nimbe::KavuNimbe>();
        // Its services are registered before it serves: a request for any other is answered
        // at once, with no grace for services to come.
        auto server = nimbe->createServer(
            vexa::nimbe::Uri("kavu.rr://127.0.0.1:" + std::string(argv[1]) + "/"),
            vexa::nimbe::rr::qos::QoS::DEFAULT, {{"kavu.rr.registrationGraceMs", "0"}});
        registerAll(*server);
        std::thread runner([&] { server->run(); });
        std::cout << "READY " << dynamic_cast<vexa::nimbe::rr::KavuServer&>(*server).boundPort()
                  << std::endl;
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        server->close();
        runner.join();
        std::lock_guard<std::mutex> lock(g_completersMutex);
        for (auto& t : g_completers) {
            t.join();
        }
    } catch (const std::exception& e) {
        std::cout << "FAILED " << e.what() << std::endl;
        return 1;
    }
    return 0;
}

// The start-up and shutdown sequence that every program of the family runs.
#ifndef SKOPA_SKELETON_APPLICATION_HPP
#define SKOPA_SKELETON_APPLICATION_HPP

#include <fenno/dorsk/tirelAdapter.hpp>
#include <fenno/exception.hpp>
#include <fenno/nimbe/replier.hpp>
#include <fenno/smAdapter.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/exception/diagnostic_information.hpp>

#include <chartix/event.hpp>

#include <log4cplus/loggingmacros.h>

#include <tirel/DorskTirelGlobal.hpp>

#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "skeleton/config.hpp"
#include "skeleton/eventLoop.hpp"
#include "skeleton/logger.hpp"
#include "network/uri.hpp"
#include "skeleton/programValues.hpp"
#include "skeleton/servingGuard.hpp"
#include "skeleton/startFailure.hpp"
#include "skeleton/stopAsked.hpp"
#include "skeleton/stopSignals.hpp"

namespace quorin::skopa
{

/// The program hooks of RunApplication that most programs leave as they are: nothing to
/// prepare on the online-database interface, the state machine as the framework sets it up, the
/// action manager's own CreateActions and CreateActivities, and every new state handed as it is
/// to the interface's SetControlState. A program's P derives from it and adds RegisterServices
/// (and hides what it does otherwise).
template <typename TI, typename DC, typename AM> struct ApplicationDefaults
{
    using TirelInterface = TI;
    using DataContext = DC;
    using ActionMgr = AM;

    static void Prepare(TirelInterface& /*tirel*/) {}

    /// The metadata instances that the program's points are made with: the default one of text
    /// values (the configuration mirror and the state).
    static std::vector<std::string> MetadataInstances()
    {
        return {vexa::tirel::DorskTirelGlobal::MDI_STRING};
    }

    static void ConfigureStateMachine(fenno::SMAdapter& /*sm*/) {}

    /// As the program stops, with its server still refusing every call at once: the
    /// interface's EndWrites, within StopWritesBound(). \returns false when a write is still
    /// under way then.
    static bool EndWrites(TirelInterface& tirel) { return tirel.EndWrites(StopWritesBound()); }

    static void CreateActions(ActionMgr& mgr, boost::asio::io_context& ioContext,
                              fenno::SMAdapter& sm, DataContext& data)
    {
        mgr.CreateActions(ioContext, sm, data);
        mgr.CreateActivities(sm, data);
    }

    /// Writes each new state at once, on the loop thread, without a time of its own (the
    /// simulators' "mon/state").
    static fenno::SMAdapter::StatusPublisher StatusPublisher(DataContext& data)
    {
        return
            [&data](const std::string& state) { data.GetTirelInterface().SetControlState(state); };
    }
};

/// Serves `service` under `name` (Replier::RegisterService) and logs DEBUG "Application
/// <application name> registered service '<name>'.", the line by which the simulators report
/// each of their services. \throws the middleware's refusal, before anything is logged.
template <typename T>
void RegisterLoggedService(fenno::dorsk::Replier& replier, const std::string& name,
                           std::shared_ptr<T> service)
{
    replier.RegisterService<T>(name, std::move(service));
    LOG4CPLUS_DEBUG(GetLogger(), "Application " << PROGRAM.applicationName
                                                << " registered service '" << name << "'.");
}

/// Runs program P from its command line to its end and returns the exit code: 0 after a normal
/// stop or a stop asked for during the start (StartWatch: the start ends at its next step,
/// ContinueStart), each after the line "Application <name> terminated.", and when only help or
/// the version was asked for; 1 after an exception, which is
/// logged at ERROR once every object made so far is gone (LogEndingFailure): a fenno::Exception
/// with its own text, any other with Boost's diagnostic text of it. A store that cannot be
/// opened, or whose metadata or the records of the program's points cannot be read for good,
/// ends the start before any point is touched. A stop that leaves a write under way (ServingGuard::Close) ends the process right
/// after its "terminated" line, exit code 0, without destroying anything. P gives the program's
/// own parts:
///
///     using TirelInterface = ...;  // built on (prefix, fenno::dorsk::TirelAdapter&)
///     using DataContext = ...;     // built on (Config&, TirelInterface&)
///     using ActionMgr = ...;       // default-constructed
///     static std::vector<std::string> MetadataInstances();      // checked once connected
///     static void Prepare(TirelInterface&);                      // after the interface
///     static void ConfigureStateMachine(fenno::SMAdapter&);     // right after the adapter
///     static void CreateActions(ActionMgr&, boost::asio::io_context&, fenno::SMAdapter&,
///                               DataContext&);                  // actions, guards, activities
///     static fenno::SMAdapter::StatusPublisher StatusPublisher(DataContext&);
///     static void RegisterServices(fenno::dorsk::Replier&, fenno::SMAdapter&);
///     static bool EndWrites(TirelInterface&);                    // at the stop, before the
///                                                                // server closes; false: a
///                                                                // write is still under way
///
/// Main thread; the event loop runs on it until an action stops it.
template <typename P> int RunApplication(int argc, char** argv)
{
    const std::string application = PROGRAM.applicationName;
    std::string store; // the online database, once it is open
    try {
        Config config;
        if (!config.ParseOptionsAndLoad(argc, argv)) {
            return 0;
        }
        log4cplus::Logger logger = GetLogger();
        LOG4CPLUS_INFO(logger, "Application " << application << " started.");
        // From here a SIGINT or SIGTERM ends the start at its next step, or within the stop's
        // bound when a call to the store holds that step up.
        StartWatch startWatch;

        fenno::dorsk::LoadMiddlewares({"kavu"});
        const network::uri endpoint(config.GetParam<std::string>(KEY_CONFIG_REQ_ENDPOINT, '/'));
        fenno::dorsk::Replier replier(endpoint);

        ContinueStart();
        fenno::dorsk::TirelAdapter tirelAdapter;
        tirelAdapter.ConnectOrThrow();
        store = tirelAdapter.GetStoreDescription();
        ContinueStart();
        CheckStoreMetadata(P::MetadataInstances());
        ContinueStart();
        const std::string prefix = config.GetParam<std::string>(KEY_CONFIG_TIREL_URI_PREFIX, '/') +
                                   config.GetParam<std::string>(KEY_CONFIG_PROCNAME, '/') + "/";
        CheckStorePoints(prefix);
        typename P::TirelInterface tirel(prefix, tirelAdapter);
        ContinueStart();
        P::Prepare(tirel);
        ContinueStart();
        typename P::DataContext data(config, tirel);
        ContinueStart();

        boost::asio::io_context ioContext;
        chartix::EventQueue queue;
        chartix::Context context;
        fenno::SMAdapter sm(ioContext, context, queue);
        P::ConfigureStateMachine(sm);

        typename P::ActionMgr actionMgr;
        P::CreateActions(actionMgr, ioContext, sm, data);
        ContinueStart();
        sm.Load(config.GetParam<std::string>(KEY_CONFIG_SM_SCXML, '/'), actionMgr.GetActions(),
                actionMgr.GetActivities());
        sm.SetStatusPublisher(P::StatusPublisher(data));

        ServingGuard serving(sm, replier, [&tirel] { return P::EndWrites(tirel); });
        P::RegisterServices(replier, sm);

        startWatch.Served();
        sm.Start();
        RunEventLoop(ioContext);
        // A signal from here on is one more stop: it is dropped, not let kill the program.
        KeepStopSignalsCaught();
        sm.Stop();
        const bool ended = serving.Close();
        LOG4CPLUS_INFO(logger, "Application " << application << " terminated.");
        if (!ended) {
            // A write is still under way (ServingGuard::Close): nothing may be destroyed under it.
            EndProcessNow(0);
        }
        return 0;
    } catch (const StartStopped&) {
        // Every object made so far is gone.
        LOG4CPLUS_INFO(GetLogger(), "Application " << application << " terminated.");
        return 0;
    } catch (const fenno::Exception& e) {
        if (!IsStartStopped()) {
            LogEndingFailure(e.what(), std::current_exception(), store);
            return 1;
        }
    } catch (...) {
        if (!IsStartStopped()) {
            LogEndingFailure(boost::current_exception_diagnostic_information(true),
                             std::current_exception(), store);
            return 1;
        }
    }
    // A stop during the start cut a call to the store short: the start ends as stopped.
    LOG4CPLUS_INFO(GetLogger(), "Application " << application << " terminated.");
    return 0;
}

} // namespace quorin::skopa

#endif // SKOPA_SKELETON_APPLICATION_HPP

/*
 * Answers the standard commands on behalf of the state chart and turns process signals into an
 * event for it. The constructor sets up signal handling, and RegisterActions binds the handlers to
 * the identifiers that the chart uses. A handler takes the request out of the chart's context and
 * completes it with a text or an exception. The exit handlers also stop the io_context that the
 * constructor was given, which ends the program's event loop.
 */
#include "skeleton/actionsStd.hpp"

#include <log4cplus/loglevel.h>
#include <log4cplus/loggingmacros.h>

#include <csignal>
#include <functional>
#include <memory>
#include <string>

#include "Braskinsif.hpp"
#include "skeleton/actionTable.hpp"
#include "skeleton/answer.hpp"
#include "dorsk/DorskLogManager.hpp"
#include "nimbe/util/LogText.hpp"
#include "skeleton/logger.hpp"
#include "skeleton/programValues.hpp"
#include "skeleton/stdCmds.hpp"
#include "skeleton/stopAsked.hpp"

namespace quorin::skopa
{

ActionsStdBase::ActionsStdBase(boost::asio::io_context& ioContext, fenno::SMAdapter& sm)
    : fenno::ActionGroup("ActionsStd"), m_io_context(ioContext), m_sm(sm),
      m_signal(ioContext, sm, std::make_unique<StdCmds::CtrlC>())
{
    // Named as each program names its group's constructor.
    SKOPA_SKELETON_TRACE_ENTRY_AS("actionsStd", "ActionsStd");
    // Both signals are served by the one CtrlC event handed over above, so the chart cannot tell
    // them apart.
    m_signal.Add(SIGINT);
    m_signal.Add(SIGTERM);
    // On the watcher thread, as the signal comes: the loop may be held up by an action.
    m_signal.SetNotice([](int) { NoteStopAsked(); });
    // Comes last, once the signals and the notice are set.
    m_signal.Install();
}

ActionsStdBase::~ActionsStdBase() = default;

// The actions keep a reference to `group`, so it has to outlive them. A handler left out of this
// table cannot be reached from the chart by name.
void ActionsStdBase::RegisterActions(fenno::ActionMgr& mgr, ActionsStdBase& group)
{
    SKOPA_SKELETON_TRACE_ENTRY("actionsStd");
    RegisterActionMethods(mgr, group,
                          {{"ActionsStd.GetState", &ActionsStdBase::GetState},
                           {"ActionsStd.GetStatus", &ActionsStdBase::GetStatus},
                           {"ActionsStd.GetVersion", &ActionsStdBase::GetVersion},
                           {"ActionsStd.Stop", &ActionsStdBase::Stop},
                           {"ActionsStd.Init", &ActionsStdBase::Init},
                           {"ActionsStd.Enable", &ActionsStdBase::Enable},
                           {"ActionsStd.Disable", &ActionsStdBase::Disable},
                           {"ActionsStd.Reset", &ActionsStdBase::Reset},
                           {"ActionsStd.SetLogLevel", &ActionsStdBase::SetLogLevel},
                           {"ActionsStd.Exit", &ActionsStdBase::Exit},
                           {"ActionsStd.ExitNoReply", &ActionsStdBase::ExitNoReply}});
}

void ActionsStdBase::GetState(chartix::Context* c)
{
    SKOPA_SKELETON_TRACE_ENTRY("actionsStd");
    AnswerLastEvent<StdCmds::GetState>(c, "GetState", m_sm.GetStatus());
}

void ActionsStdBase::GetStatus(chartix::Context* c)
{
    SKOPA_SKELETON_TRACE_ENTRY("actionsStd");
    // The same text as GetState gives: both read the state machine's status at the time of the
    // call.
    AnswerLastEvent<StdCmds::GetStatus>(c, "GetStatus", m_sm.GetStatus());
}

void ActionsStdBase::GetVersion(chartix::Context* c)
{
    SKOPA_SKELETON_TRACE_ENTRY("actionsStd");
    AnswerLastEvent<StdCmds::GetVersion>(c, "GetVersion", PROGRAM.version);
}

void ActionsStdBase::Stop(chartix::Context* c)
{
    SKOPA_SKELETON_TRACE_ENTRY("actionsStd");
    // Only replies; this handler itself stops nothing. The same holds for Init, Enable, Disable
    // and Reset below.
    AnswerLastEvent<StdCmds::Stop>(c, "Stop", "OK");
}

void ActionsStdBase::Init(chartix::Context* c)
{
    SKOPA_SKELETON_TRACE_ENTRY("actionsStd");
    AnswerLastEvent<StdCmds::Init>(c, "Init", "OK");
}

void ActionsStdBase::Enable(chartix::Context* c)
{
    SKOPA_SKELETON_TRACE_ENTRY("actionsStd");
    AnswerLastEvent<StdCmds::Enable>(c, "Enable", "OK");
}

void ActionsStdBase::Disable(chartix::Context* c)
{
    SKOPA_SKELETON_TRACE_ENTRY("actionsStd");
    AnswerLastEvent<StdCmds::Disable>(c, "Disable", "OK");
}

void ActionsStdBase::Reset(chartix::Context* c)
{
    SKOPA_SKELETON_TRACE_ENTRY("actionsStd");
    AnswerLastEvent<StdCmds::Reset>(c, "Reset", "OK");
}

// Replies "OK" once the level is set. An unknown level fails the request and leaves all levels as
// they were.
void ActionsStdBase::SetLogLevel(chartix::Context* c)
{
    SKOPA_SKELETON_TRACE_ENTRY("actionsStd");
    const auto* request = RequestOf<StdCmds::SetLogLevel>(c, "SetLogLevel");
    // Without a request there is nobody to answer, and the payload below must not be read.
    if (request == nullptr) {
        return;
    }
    const auto& info = request->GetRequestPayload();
    const std::string level = info->getLevel();
    std::string logger = info->getLogger();
    const auto converted = ParseLogLevel(level);
    if (!converted) {
        // The log line gets the text through logText, while the caller gets it back as sent.
        LOG4CPLUS_ERROR(GetLogger(), "Unknown log level: " << vexa::nimbe::util::logText(level));
        request->SetException(braskinsif::GeneralException("Unknown log level: " + level, 0));
        return;
    }
    // An empty logger name selects the program's own logger.
    if (logger.empty()) {
        logger = PROGRAM.loggerName;
    }
    vexa::log::DorskLogManager::SetLogLevel(logger, *converted);
    // Logged under the new level: raising this logger to INFO, for example, hides this line.
    LOG4CPLUS_DEBUG(GetLogger(), "Log level set to " << level << " for logger "
                                                     << vexa::nimbe::util::logText(logger));
    request->SetReplyValue("OK");
}

void ActionsStdBase::Exit(chartix::Context* c)
{
    SKOPA_SKELETON_TRACE_ENTRY("actionsStd");
    // The answer goes first, since stop() makes the loop return without running handlers still
    // queued. When it reports false, the program keeps running.
    if (AnswerLastEvent<StdCmds::Exit>(c, "Exit", "OK")) {
        m_io_context.stop();
    }
}

// Leaves the context unread, so it also suits an event that carries no request.
void ActionsStdBase::ExitNoReply(chartix::Context* /*c*/)
{
    SKOPA_SKELETON_TRACE_ENTRY("actionsStd");
    m_io_context.stop();
}

} // namespace quorin::skopa

/*
 * Supplies the per-activity loggers and an initialisation activity with no work of its own: its
 * thread reports completion to the state machine adapter and returns, leaving the data context
 * untouched.
 */
#include "activityDoInit.hpp"

#include <dorsk/DorskLogManager.hpp>

#include <log4cplus/loggingmacros.h>

#include <memory>

#include "pkCommands.hpp"
#include "vexapk.hpp"

namespace quorin::vexapk
{

log4cplus::Logger ActivityLogger(const char* suffix)
{
    return vexa::log::DorskLogManager::GetLogger(std::string(LOGGER_NAME) + "." + suffix);
}

ActivityDoInit::ActivityDoInit(const std::string& id, fenno::SMAdapter& sm, DataContext& data)
    : fenno::ThreadActivity(id), logger(ActivityLogger("ActivityDoInit")), sm(sm),
      data_context(data)
{
    SKOPA_TRACE_ENTRY_ON(logger);
}

ActivityDoInit::~ActivityDoInit() = default;

void ActivityDoInit::Run()
{
    SKOPA_TRACE_ENTRY_ON(logger);
    LOG4CPLUS_INFO(logger, "Activity DoInit is running...");
    // Posted through the adapter, so the state machine may already be reacting while the last log
    // line below is written.
    sm.PostEvent(std::make_shared<const PkCommands::InitCompleted>());
    LOG4CPLUS_DEBUG(logger, "Activity DoInit ended (nothing to do now).");
}

} // namespace quorin::vexapk

/*
 * Mirrors the configuration into the online database at start-up and later passes each new control
 * state, stamped with the current time, to the same interface.
 */
#include "dataContext.hpp"

#include "skeleton/config.hpp"
#include "tirelInterface.hpp"
#include "tirelSupport.hpp"

#include <dorsk/DorskTirelUtil.hpp>

namespace quorin::skopa
{

DataContext::DataContext(Config& config, TirelInterface& tirel) : DataContextBase(config, tirel)
{
    SKOPA_TRACE_ENTRY_ON(GetLogger());
    // Needs the references stored by the base constructor; an exception here ends construction.
    UpdateDb();
}

DataContext::~DataContext()
{
    SKOPA_TRACE_ENTRY_ON(GetLogger());
}

std::function<void(const std::string&)> MakeStatusPublisher(DataContext& context)
{
    return [&context](const std::string& state) {
        const std::string copy = state;
        context.GetTirelInterface().SetControlState(copy, vexa::tirel::DorskTirelUtil::Now());
    };
}

} // namespace quorin::skopa

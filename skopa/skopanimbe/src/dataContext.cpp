#include "dataContext.hpp"

#include "skeleton/config.hpp"
#include "skeleton/configMirror.hpp"
#include "tirelInterface.hpp"
#include "tirelSupport.hpp"

#include <dorsk/DorskTirelUtil.hpp>

namespace quorin::skopa
{

DataContext::DataContext(Config& config, TirelInterface& tirel)
    : m_config(config), m_tirel_interface(tirel)
{
    SKOPA_TRACE_ENTRY_ON(GetLogger());
    UpdateDb();
}

DataContext::~DataContext()
{
    SKOPA_TRACE_ENTRY_ON(GetLogger());
}

void DataContext::UpdateDb()
{
    SKOPA_TRACE_ENTRY_ON(GetLogger());
    UpdateConfigMirror(m_tirel_interface, m_config);
}

TirelInterface& DataContext::GetTirelInterface()
{
    SKOPA_TRACE_ENTRY_ON(GetLogger());
    return m_tirel_interface;
}

Config& DataContext::GetConfig()
{
    SKOPA_TRACE_ENTRY_ON(GetLogger());
    return m_config;
}

std::function<void(const std::string&)> MakeStatusPublisher(DataContext& context)
{
    return [&context](const std::string& state) {
        const std::string copy = state;
        context.GetTirelInterface().SetControlState(copy, vexa::tirel::DorskTirelUtil::Now());
    };
}

} // namespace quorin::skopa

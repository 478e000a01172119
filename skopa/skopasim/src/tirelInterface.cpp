#include "tirelInterface.hpp"

#include <fenno/dorsk/tirelAdapterSet.hpp>

namespace quorin::skopasim
{

TirelInterface::TirelInterface(const std::string& prefix, fenno::dorsk::TirelAdapter& tirel)
    : m_prefix(prefix), m_tirel(tirel)
{
    SKOPA_TRACE_ENTRY();
}

TirelInterface::~TirelInterface()
{
    SKOPA_TRACE_ENTRY();
}

void TirelInterface::SetConfig(Config& config)
{
    SKOPA_TRACE_ENTRY();
    for (const char* key : g_tirel_cfg_keys) {
        m_tirel.Set<std::string>(m_prefix + key, config.GetParam<std::string>(key, '/'));
    }
}

void TirelInterface::SetControlState(const std::string& state)
{
    SKOPA_TRACE_ENTRY();
    m_tirel.Set<std::string>(m_prefix + KEY_MON_STATE, state);
}

} // namespace quorin::skopasim

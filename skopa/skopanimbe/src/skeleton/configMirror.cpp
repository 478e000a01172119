#include "skeleton/configMirror.hpp"

#include <fenno/dorsk/tirelAdapter.hpp>
#include <fenno/dorsk/tirelAdapterSet.hpp>

namespace quorin::skopa
{

void WriteConfigValues(fenno::dorsk::TirelAdapter& tirel, const std::string& prefix,
                       const Config& config)
{
    for (const char* key : g_tirel_cfg_keys) {
        tirel.Set<std::string>(prefix + key, config.GetParam<std::string>(key, '/'));
    }
}

} // namespace quorin::skopa

// The configuration mirror that every program of the family writes to the online database at
// start-up: the seven configuration values as text points under the program's prefix.
#ifndef SKOPA_SKELETON_CONFIGMIRROR_HPP
#define SKOPA_SKELETON_CONFIGMIRROR_HPP

#include <fenno/exception.hpp>

#include <log4cplus/loggingmacros.h>

#include <string>

#include "skeleton/config.hpp"
#include "skeleton/logger.hpp"

namespace fenno::dorsk
{
class TirelAdapter;
}

namespace quorin::skopa
{

/// Writes each configuration key, in the order of g_tirel_cfg_keys, with its value as text to
/// \p prefix + key through the framework's adapter, which creates the point on its first write
/// (a key without value as the empty text). What each program's TirelInterface::SetConfig does.
/// Main thread. \throws fenno::Exception from the adapter; the keys after the failing one are
/// not written.
void WriteConfigValues(fenno::dorsk::TirelAdapter& tirel, const std::string& prefix,
                       const Config& config);

/// What each program's DataContext::UpdateDb does: `tirel.SetConfig(config)`, a
/// fenno::Exception from it logged at ERROR with its text alone and not passed on, so that
/// start-up goes on with what was written; any other exception reaches the caller. Main thread.
template <typename TI> void UpdateConfigMirror(TI& tirel, Config& config)
{
    try {
        tirel.SetConfig(config);
    } catch (const fenno::Exception& e) {
        LOG4CPLUS_ERROR(GetLogger(), e.what());
    }
}

} // namespace quorin::skopa

#endif // SKOPA_SKELETON_CONFIGMIRROR_HPP

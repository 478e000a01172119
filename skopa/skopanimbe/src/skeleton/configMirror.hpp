// The configuration mirror that every program of the family writes to the online database at
// start-up: the seven configuration values as text points under the program's prefix.
#ifndef SKOPA_SKELETON_CONFIGMIRROR_HPP
#define SKOPA_SKELETON_CONFIGMIRROR_HPP

#include <fenno/exception.hpp>

#include <log4cplus/loggingmacros.h>

#include <exception>
#include <string>

#include "skeleton/config.hpp"
#include "skeleton/logger.hpp"

namespace fenno::dorsk
{
class TirelAdapter;
}

namespace quorin::tirelmux
{
class NewestValueWriter;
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

/// Hands the text \p value of the point \p key to \p writer, which writes it through \p tirel
/// (creating the point on its first write) on its own thread, and again once the store takes
/// writes after a failure that a wait can end. What the simulators' TirelInterface does with
/// each value it keeps in the online database. \p tirel must outlive \p writer. Any thread.
void SubmitText(tirelmux::NewestValueWriter& writer, fenno::dorsk::TirelAdapter& tirel,
                const std::string& key, const std::string& value);

/// As WriteConfigValues, for a program whose online-database writes go through \p writer: when
/// a write fails for a reason that a wait can end (the store locked, busy or away), that key and
/// every one after it are handed to \p writer (SubmitText), which reports the failure once and
/// writes them once the store takes writes again, and the call returns. What the simulators'
/// TirelInterface::SetConfig does.
/// \throws fenno::Exception from the adapter for a failure that no wait ends
///         (tirelmux::NewestValueWriter::CannotHeal); the keys after it are not written.
void WriteConfigValues(fenno::dorsk::TirelAdapter& tirel, const std::string& prefix,
                       const Config& config, tirelmux::NewestValueWriter& writer);

/// Whether a failure of the configuration mirror's writes says that the store cannot serve the
/// program's points at all (its file damaged, a metadata record that cannot be read:
/// IsLastingStoreFault), rather than that one point refused or the store is locked or away.
bool ConfigWriteEndsStart(const std::exception_ptr& failure);

/// What each program's DataContext::UpdateDb does: `tirel.SetConfig(config)`, a
/// fenno::Exception from it logged at ERROR with its text alone and not passed on, so that
/// start-up goes on with what was written, unless the store cannot serve the program's points
/// at all (ConfigWriteEndsStart): then it is passed on and ends the start. Any other exception
/// reaches the caller. Main thread.
template <typename TI> void UpdateConfigMirror(TI& tirel, Config& config)
{
    try {
        tirel.SetConfig(config);
    } catch (const fenno::Exception& e) {
        if (ConfigWriteEndsStart(std::current_exception())) {
            throw;
        }
        LOG4CPLUS_ERROR(GetLogger(), e.what());
    }
}

} // namespace quorin::skopa

#endif // SKOPA_SKELETON_CONFIGMIRROR_HPP

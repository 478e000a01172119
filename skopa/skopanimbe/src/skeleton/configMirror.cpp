/*
 * Copies the configuration values into the online database one key at a time, reading each as text
 * when its turn comes. One variant writes directly and lets a failure escape. The other also
 * begins directly, but after a failure that waiting can cure it queues the remaining keys on the
 * writer.
 */
#include "skeleton/configMirror.hpp"

#include <fenno/dorsk/tirelAdapter.hpp>
#include <fenno/dorsk/tirelAdapterSet.hpp>

#include <iterator>

#include "quorin/tirelmux/newestValueWriter.hpp"
#include "skeleton/startFailure.hpp"
#include "skeleton/stopAsked.hpp"

namespace quorin::skopa
{

void WriteConfigValues(fenno::dorsk::TirelAdapter& tirel, const std::string& prefix,
                       const Config& config)
{
    for (const char* key : g_tirel_cfg_keys) {
        ContinueStart();
        tirel.Set<std::string>(prefix + key, config.GetParam<std::string>(key, '/'));
    }
}

void SubmitText(tirelmux::NewestValueWriter& writer, fenno::dorsk::TirelAdapter& tirel,
                const std::string& key, const std::string& value)
{
    // The key and value are captured by copy because the write may run after this call returns.
    writer.Submit(
        key, [&tirel, key, value] { tirel.Set<std::string>(key, value); }, value);
}

void WriteConfigValues(fenno::dorsk::TirelAdapter& tirel, const std::string& prefix,
                       const Config& config, tirelmux::NewestValueWriter& writer)
{
    const auto end = std::end(g_tirel_cfg_keys);
    for (auto key = std::begin(g_tirel_cfg_keys); key != end; ++key) {
        // Stays outside the try, so an exception from it is never taken for a store failure.
        ContinueStart();
        try {
            tirel.Set<std::string>(prefix + *key, config.GetParam<std::string>(*key, '/'));
        } catch (const fenno::Exception&) {
            if (tirelmux::NewestValueWriter::CannotHeal(std::current_exception())) {
                throw;
            }
            // The writer reports the failure once and writes these when the store takes them.
            for (; key != end; ++key) {
                // Continues with the same iterator, so a failure at the third key queues keys
                // three to seven.
                SubmitText(writer, tirel, prefix + *key, config.GetParam<std::string>(*key, '/'));
            }
            // Needed because key already equals end, and the outer increment would step past it.
            return;
        }
    }
}

bool ConfigWriteEndsStart(const std::exception_ptr& failure)
{
    return IsLastingStoreFault(failure);
}

} // namespace quorin::skopa

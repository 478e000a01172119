/*
 * Keeps two process-wide flags, stop asked and serving, and derives from them whether the start
 * must be broken off. Both only ever go from false to true. The store's settings are read afresh
 * on each call.
 */
#include "skeleton/stopAsked.hpp"

#include <dorsk/DorskTirelFactory.hpp>

#include <atomic>
#include <exception>

namespace quorin::skopa
{

namespace
{

std::atomic<bool> g_stopAsked{false};
std::atomic<bool> g_serving{false};

vexa::tirel::DorskTirelSettings SettingsInUse()
{
    try {
        return vexa::tirel::DorskTirelSettings::FromEnvironment();
    } catch (const std::exception&) {
        // The start-up has refused such a setting already; keep the defaults.
        return {};
    }
}

} // namespace

void NoteStopAsked() noexcept
{
    g_stopAsked.store(true, std::memory_order_release);
}

bool IsStopAsked() noexcept
{
    return g_stopAsked.load(std::memory_order_acquire);
}

std::chrono::milliseconds StopWritesBound()
{
    const auto settings = SettingsInUse();
    // An empty Redis address means SQLite is in use. A time-out of 2000 ms gives a bound of 2500
    // ms.
    const int own = settings.redis_address.empty() ? settings.busy_timeout_ms : settings.redis_timeout_ms;
    return std::chrono::milliseconds(own) + std::chrono::milliseconds(500);
}

std::string StoreInUse()
{
    const auto settings = SettingsInUse();
    return settings.redis_address.empty() ? "sqlite:" + settings.sqlite_path
                                          : "redis:" + settings.redis_address;
}

void ContinueStart()
{
    if (IsStartStopped()) {
        throw StartStopped();
    }
}

void NoteServing() noexcept
{
    g_serving.store(true, std::memory_order_release);
}

bool IsStartStopped() noexcept
{
    // Once the program serves this is false for good, even if a stop is asked for later.
    return IsStopAsked() && !g_serving.load(std::memory_order_acquire);
}

} // namespace quorin::skopa

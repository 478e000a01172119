#include "skeleton/stopAsked.hpp"

#include <dorsk/DorskTirelFactory.hpp>

#include <atomic>
#include <exception>

namespace quorin::skopa
{

namespace
{

std::atomic<bool> g_stopAsked{false};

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
    vexa::tirel::DorskTirelSettings settings;
    try {
        settings = vexa::tirel::DorskTirelSettings::FromEnvironment();
    } catch (const std::exception&) {
        // The start-up has refused such a setting already; keep the defaults.
    }
    const int own = settings.redis_address.empty() ? settings.busy_timeout_ms : settings.redis_timeout_ms;
    return std::chrono::milliseconds(own) + std::chrono::milliseconds(500);
}

} // namespace quorin::skopa

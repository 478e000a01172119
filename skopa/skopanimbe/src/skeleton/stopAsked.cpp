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
    int busy = vexa::tirel::DorskTirelSettings{}.busy_timeout_ms;
    try {
        busy = vexa::tirel::DorskTirelSettings::FromEnvironment().busy_timeout_ms;
    } catch (const std::exception&) {
        // The start-up has refused such a setting already; keep the default.
    }
    return std::chrono::milliseconds(busy) + std::chrono::milliseconds(500);
}

} // namespace quorin::skopa

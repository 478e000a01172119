#include "skeleton/stopAsked.hpp"

#include <atomic>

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

} // namespace quorin::skopa

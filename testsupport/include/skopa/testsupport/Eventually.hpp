// Test support: waiting, bounded, for a condition that another thread or process makes true.
#ifndef SKOPA_TESTSUPPORT_EVENTUALLY_HPP
#define SKOPA_TESTSUPPORT_EVENTUALLY_HPP

#include <chrono>
#include <thread>

namespace skopa::testsupport
{

/// Asks \p condition again every \p poll until it holds or \p timeout has passed; returns
/// whether it held.
template <typename C>
bool eventually(C condition, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                std::chrono::milliseconds poll = std::chrono::milliseconds(10))
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(poll);
    }
    return true;
}

} // namespace skopa::testsupport

#endif // SKOPA_TESTSUPPORT_EVENTUALLY_HPP

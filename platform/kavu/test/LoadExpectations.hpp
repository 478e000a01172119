// Test support: what the server tests expect of the ordinary client that calls beside a load.
#ifndef KAVU_TEST_LOADEXPECTATIONS_HPP
#define KAVU_TEST_LOADEXPECTATIONS_HPP

#include <mutex>

#include <gtest/gtest.h>

#include "ServerLoad.hpp"

namespace kavutest::load
{

/// The ordinary client's calls were all answered within a second, none refused.
inline void expectAllAnsweredWithinASecond(Outcomes& outcomes)
{
    std::lock_guard<std::mutex> lock(outcomes.mutex);
    EXPECT_GT(outcomes.calls, 0);
    EXPECT_EQ(outcomes.answered, outcomes.calls)
        << outcomes.refused << " refused (" << outcomes.firstRefusal.substr(0, 160) << "), "
        << outcomes.timeouts << " timed out, " << outcomes.other << " failed otherwise ("
        << outcomes.firstOther.substr(0, 160) << ")";
    EXPECT_EQ(outcomes.withinOneSecond, outcomes.answered)
        << "worst " << outcomes.worst.count() << " ms";
}

} // namespace kavutest::load

#endif // KAVU_TEST_LOADEXPECTATIONS_HPP

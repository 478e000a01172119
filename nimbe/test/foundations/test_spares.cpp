// Spare objects: given back up to the limit and taken again, last in first out; one given
// beyond the limit stays with its giver, whole.
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nimbe/util/Spares.hpp"

namespace
{

using vexa::nimbe::util::Spares;

TEST(Spares, areKeptUpToTheirLimitAndOneBeyondStaysWithItsGiver)
{
    Spares<std::unique_ptr<int>, 2> spares;
    EXPECT_FALSE(spares.take().has_value());
    for (int i = 0; i < 2; ++i) {
        auto spare = std::make_unique<int>(i);
        EXPECT_TRUE(spares.give(std::move(spare)));
        EXPECT_EQ(spare, nullptr);
    }
    auto beyond = std::make_unique<int>(2);
    EXPECT_FALSE(spares.give(std::move(beyond)));
    ASSERT_NE(beyond, nullptr) << "a spare not kept is left to its giver";
    EXPECT_EQ(*beyond, 2);
    for (int expected : {1, 0}) {
        std::optional<std::unique_ptr<int>> taken = spares.take();
        ASSERT_TRUE(taken.has_value());
        EXPECT_EQ(**taken, expected);
    }
    EXPECT_FALSE(spares.take().has_value());
}

TEST(Spares, passBetweenThreadsWhole)
{
    // One thread gives back what another takes: each object comes out once, as it went in.
    Spares<std::unique_ptr<int>, 8> spares;
    constexpr int COUNT = 20000;
    std::vector<int> seen(COUNT, 0);
    std::thread giver([&] {
        for (int i = 0; i < COUNT; ++i) {
            auto spare = std::make_unique<int>(i);
            while (!spares.give(std::move(spare))) {
                std::this_thread::yield();
            }
        }
    });
    for (int taken = 0; taken < COUNT;) {
        if (std::optional<std::unique_ptr<int>> spare = spares.take()) {
            ++seen[static_cast<std::size_t>(**spare)];
            ++taken;
        } else {
            std::this_thread::yield();
        }
    }
    giver.join();
    for (int i = 0; i < COUNT; ++i) {
        ASSERT_EQ(seen[static_cast<std::size_t>(i)], 1) << i;
    }
}

} // namespace

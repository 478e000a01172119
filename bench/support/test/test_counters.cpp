// The benchmarks' counters: what they count must be what happened, or every figure they print
// misleads.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "skopa/bench/Counters.hpp"

namespace
{

using skopa::bench::AllocationReader;

// Checks the allocation, system-call and thread-switch counters against work of known size: the
// tests do a fixed number of operations and compare what was counted. The bounds are mostly lower
// ones, because the runtime may allocate or switch by itself. A missing total fails the test here
// and reads as 0.
std::uint64_t ownAllocations()
{
    const auto total = AllocationReader().total();
    EXPECT_TRUE(total.has_value()) << "the counting allocator is linked in";
    return total.value_or(0);
}

TEST(BenchCounters, allocationsOfEveryThreadAreCounted)
{
    const std::uint64_t before = ownAllocations();
    // One block here, one int and ten in the thread make the 12 expected below; the join puts the
    // thread's ten before the second reading.
    void* block = std::malloc(100);
    auto object = std::make_unique<int>(1);
    std::thread([] {
        for (int i = 0; i < 10; ++i) {
            std::free(std::malloc(10));
        }
    }).join();
    std::free(block);
    // The thread's own start allocates too: at least what was asked for here.
    EXPECT_GE(ownAllocations() - before, 12u);
}

TEST(BenchCounters, aForkedChildCountsIntoItsFileApart)
{
    const std::string path =
        (std::filesystem::temp_directory_path() / ("bench-counters-" + std::to_string(getpid())))
            .string();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The file is mapped shared, so the counts outlive the child. What it inherited from the
        // parent stays in the old counters, which keeps the total below 200.
        if (!skopa_bench_allocation_file(path.c_str())) {
            std::_Exit(2);
        }
        for (int i = 0; i < 100; ++i) {
            std::free(std::malloc(10));
        }
        // Leaves without exit handlers or static destructors, which belong to the parent's test
        // run.
        std::_Exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto counted = AllocationReader(path).total();
    // Removed before the assertions, so a failing one leaves no file behind.
    std::filesystem::remove(path);
    ASSERT_TRUE(counted.has_value());
    EXPECT_GE(*counted, 100u);
    EXPECT_LT(*counted, 200u) << "only the child's, from the file on";
}

TEST(BenchCounters, systemCallsAndWakeUpsOfAProcessAreCounted)
{
    skopa::bench::SyscallCounter syscalls;
    const bool counting = syscalls.start(getpid());
    const std::uint64_t switches = skopa::bench::threadSwitches(getpid());
    for (int i = 0; i < 20; ++i) {
        (void)getppid();
        std::this_thread::sleep_for(std::chrono::microseconds(100)); // parks: a wake-up each
    }
    EXPECT_GE(skopa::bench::threadSwitches(getpid()) - switches, 20u);
    if (!counting) {
        GTEST_SKIP() << "the kernel's system-call tracepoint cannot be counted here";
    }
    // 20 rounds of one getppid and one sleep give at least 40 calls.
    EXPECT_GE(syscalls.count().value_or(0), 40u);
}

} // namespace

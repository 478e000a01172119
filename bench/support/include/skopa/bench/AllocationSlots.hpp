// The allocation counts of one process as the counting allocator keeps them: one counter per
// thread, each on a cache line of its own, so that counting costs a thread no shared write. The
// layout is shared by the allocator (in the process counted) and the benchmark that reads it,
// in a file mapped by both when they are apart.
#ifndef SKOPA_BENCH_ALLOCATIONSLOTS_HPP
#define SKOPA_BENCH_ALLOCATIONSLOTS_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace skopa::bench
{

/// The counters of one process. A thread takes the next free slot at its first allocation and
/// adds to it alone; threads beyond the last slot share that one, which they add to atomically.
struct AllocationSlots
{
    static constexpr std::size_t SLOTS = 1023;

    struct alignas(64) Slot
    {
        std::atomic<std::uint64_t> count{0};
    };

    alignas(64) std::atomic<std::uint32_t> taken{0};
    Slot slots[SLOTS];

    /// Allocations counted so far, by every thread that has allocated (ended ones included).
    /// Any thread, any process that maps the slots.
    std::uint64_t total() const noexcept
    {
        std::uint64_t sum = 0;
        for (const Slot& slot : slots) {
            sum += slot.count.load(std::memory_order_relaxed);
        }
        return sum;
    }
};

/// The environment variable that names the file in which a process started with the counting
/// allocator preloaded keeps its counters.
inline constexpr const char* ALLOCATION_FILE_ENVIRONMENT = "SKOPA_BENCH_ALLOCATION_FILE";

} // namespace skopa::bench

extern "C" {
/// The counters of this process, when the counting allocator is linked in or preloaded; null
/// otherwise (a weak reference finds none).
skopa::bench::AllocationSlots* skopa_bench_allocation_slots() __attribute__((weak));
/// Keeps this process's counters in \p path from now on (created, or emptied), as a forked
/// child does that its parent reads. One thread only may run. False when the file cannot be made.
bool skopa_bench_allocation_file(const char* path) __attribute__((weak));
}

#endif // SKOPA_BENCH_ALLOCATIONSLOTS_HPP

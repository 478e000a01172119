// The counting allocator of the benchmarks: malloc and its kin counted per thread, then handed to
// the C library's own allocator. Linked into a benchmark program, it counts that program (and
// the children it forks, once they keep their counters in a file of their own); preloaded
// (LD_PRELOAD) into a program with SKOPA_BENCH_ALLOCATION_FILE set, it counts that program into
// the file the variable names, which the benchmark reads. free is not counted: an allocation is
// one call that returns memory (malloc, calloc, realloc, the aligned ones, and operator new,
// which calls malloc).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include "skopa/bench/AllocationSlots.hpp"

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* __libc_valloc(std::size_t size);
void* __libc_pvalloc(std::size_t size);
}

namespace
{

using skopa::bench::AllocationSlots;

// Before a file is named (and in a program that names none) the counters are the process's own.
AllocationSlots g_own;
std::atomic<AllocationSlots*> g_slots{&g_own};

// The calling thread's slot, and the counters it belongs to: a thread that counted into the
// process's own takes a slot of the file once the process keeps its counters there.
__thread AllocationSlots::Slot* t_slot __attribute__((tls_model("initial-exec"))) = nullptr;
__thread AllocationSlots* t_slotsOf __attribute__((tls_model("initial-exec"))) = nullptr;

inline void counted() noexcept
{
    AllocationSlots* slots = g_slots.load(std::memory_order_acquire);
    AllocationSlots::Slot* slot = t_slot;
    if (slot == nullptr || t_slotsOf != slots) {
        const std::uint32_t index = slots->taken.fetch_add(1, std::memory_order_relaxed);
        slot = &slots->slots[std::min<std::size_t>(index, AllocationSlots::SLOTS - 1)];
        t_slot = slot;
        t_slotsOf = slots;
    }
    if (slot == &slots->slots[AllocationSlots::SLOTS - 1]) {
        slot->count.fetch_add(1, std::memory_order_relaxed); // shared by the threads beyond
    } else {
        // This thread's own: no locked instruction, readers see a count at most one behind.
        slot->count.store(slot->count.load(std::memory_order_relaxed) + 1,
                          std::memory_order_relaxed);
    }
}

AllocationSlots* mapFile(const char* path) noexcept
{
    const int fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return nullptr;
    }
    void* mapped = MAP_FAILED;
    if (::ftruncate(fd, sizeof(AllocationSlots)) == 0) {
        mapped = ::mmap(nullptr, sizeof(AllocationSlots), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    ::close(fd);
    // A new file is zeros: every counter starts at 0.
    return mapped == MAP_FAILED ? nullptr : static_cast<AllocationSlots*>(mapped);
}

// Preloaded into a program: its counters go to the file named for it. The variable is taken
// away, so that a program it starts keeps its own.
__attribute__((constructor)) void keepCountersInNamedFile()
{
    if (const char* path = std::getenv(skopa::bench::ALLOCATION_FILE_ENVIRONMENT)) {
        if (AllocationSlots* slots = mapFile(path)) {
            g_slots.store(slots, std::memory_order_release);
        }
        ::unsetenv(skopa::bench::ALLOCATION_FILE_ENVIRONMENT);
    }
}

} // namespace

extern "C" {

skopa::bench::AllocationSlots* skopa_bench_allocation_slots()
{
    return g_slots.load(std::memory_order_acquire);
}

bool skopa_bench_allocation_file(const char* path)
{
    AllocationSlots* slots = mapFile(path);
    if (slots == nullptr) {
        return false;
    }
    g_slots.store(slots, std::memory_order_release);
    return true;
}

void* malloc(std::size_t size)
{
    counted();
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size)
{
    counted();
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, std::size_t size)
{
    if (size != 0) {
        counted();
    }
    return __libc_realloc(pointer, size);
}

void* memalign(std::size_t alignment, std::size_t size)
{
    counted();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size)
{
    counted();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size)
{
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) {
        return EINVAL;
    }
    counted();
    void* pointer = __libc_memalign(alignment, size);
    if (pointer == nullptr && size != 0) {
        return ENOMEM;
    }
    *out = pointer;
    return 0;
}

void* valloc(std::size_t size)
{
    counted();
    return __libc_valloc(size);
}

void* pvalloc(std::size_t size)
{
    counted();
    return __libc_pvalloc(size);
}

} // extern "C"

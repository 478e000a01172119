// Blocks of memory kept from one allocation of an object to the next, for objects made per call
// on one thread and let go on another (a wake-up handler, a parsed request, a command's event):
// the allocator's own per-thread caches never see such a block come back where it is taken.
#ifndef NIMBE_UTIL_KEPTBLOCK_HPP
#define NIMBE_UTIL_KEPTBLOCK_HPP

#include <array>
#include <atomic>
#include <cstddef>
#include <new>

namespace vexa::nimbe::util
{

/// The blocks kept for the objects of \p Tag: a block of up to \p Bytes given back is kept, up
/// to \p Blocks of them, for the next takes; larger ones and those beyond go to the allocator.
/// Any thread: a look at each slot, and one atomic exchange each way.
template <typename Tag, std::size_t Bytes, std::size_t Blocks = 1> class KeptBlock
{
public:
    /// Memory for \p bytes.
    static void* take(std::size_t bytes)
    {
        if (bytes > Bytes) {
            return ::operator new(bytes);
        }
        for (std::atomic<void*>& slot : slots()) {
            if (slot.load(std::memory_order_relaxed) != nullptr) {
                if (void* kept = slot.exchange(nullptr, std::memory_order_acquire)) {
                    return kept;
                }
            }
        }
        return ::operator new(Bytes);
    }

    /// Gives back \p block, which take returned for \p bytes.
    static void give(void* block, std::size_t bytes) noexcept
    {
        if (bytes <= Bytes) {
            for (std::atomic<void*>& slot : slots()) {
                void* none = nullptr;
                if (slot.load(std::memory_order_relaxed) == nullptr &&
                    slot.compare_exchange_strong(none, block, std::memory_order_release,
                                                 std::memory_order_relaxed)) {
                    return;
                }
            }
        }
        ::operator delete(block);
    }

private:
    static std::array<std::atomic<void*>, Blocks>& slots() noexcept
    {
        // Blocks kept at exit stay: an object may be let go as the process ends.
        static std::array<std::atomic<void*>, Blocks> kept{};
        return kept;
    }
};

/// An allocator over KeptBlock<Tag, Bytes>, for std::allocate_shared, asio's handlers and the
/// like.
template <typename T, typename Tag, std::size_t Bytes, std::size_t Blocks = 1>
struct KeptBlockAllocator
{
    using value_type = T;
    using Kept = KeptBlock<Tag, Bytes, Blocks>;
    template <typename U> struct rebind
    {
        using other = KeptBlockAllocator<U, Tag, Bytes, Blocks>;
    };

    KeptBlockAllocator() noexcept = default;
    template <typename U>
    KeptBlockAllocator(const KeptBlockAllocator<U, Tag, Bytes, Blocks>&) noexcept
    {
    }

    T* allocate(std::size_t n)
    {
        static_assert(alignof(T) <= alignof(std::max_align_t), "over-aligned type");
        return static_cast<T*>(Kept::take(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { Kept::give(p, n * sizeof(T)); }

    template <typename U>
    bool operator==(const KeptBlockAllocator<U, Tag, Bytes, Blocks>&) const noexcept
    {
        return true;
    }
    template <typename U>
    bool operator!=(const KeptBlockAllocator<U, Tag, Bytes, Blocks>&) const noexcept
    {
        return false;
    }
};

} // namespace vexa::nimbe::util

#endif // NIMBE_UTIL_KEPTBLOCK_HPP

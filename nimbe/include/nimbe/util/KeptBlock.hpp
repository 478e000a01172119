// One block of memory kept from one allocation of an object to the next, for objects made per
// call on one thread and let go on another (a wake-up handler, a parsed request): the
// allocator's own per-thread caches never see such a block come back where it is taken.
#ifndef NIMBE_UTIL_KEPTBLOCK_HPP
#define NIMBE_UTIL_KEPTBLOCK_HPP

#include <atomic>
#include <cstddef>
#include <new>

namespace vexa::nimbe::util
{

/// The block kept for the objects of \p Tag: a block of up to \p Bytes given back is kept, one
/// at a time, for the next take; larger ones and a second one go to the allocator. Any thread:
/// one atomic exchange each way.
template <typename Tag, std::size_t Bytes> class KeptBlock
{
public:
    /// Memory for \p bytes.
    static void* take(std::size_t bytes)
    {
        if (bytes > Bytes) {
            return ::operator new(bytes);
        }
        if (void* kept = slot().exchange(nullptr, std::memory_order_acquire)) {
            return kept;
        }
        return ::operator new(Bytes);
    }

    /// Gives back \p block, which take returned for \p bytes.
    static void give(void* block, std::size_t bytes) noexcept
    {
        void* none = nullptr;
        if (bytes > Bytes || !slot().compare_exchange_strong(
                                 none, block, std::memory_order_release, std::memory_order_relaxed)) {
            ::operator delete(block);
        }
    }

private:
    static std::atomic<void*>& slot() noexcept
    {
        // A block kept at exit stays: an object may be let go as the process ends.
        static std::atomic<void*> kept{nullptr};
        return kept;
    }
};

/// An allocator over KeptBlock<Tag, Bytes>, for std::allocate_shared, asio's handlers and the
/// like.
template <typename T, typename Tag, std::size_t Bytes> struct KeptBlockAllocator
{
    using value_type = T;
    template <typename U> struct rebind
    {
        using other = KeptBlockAllocator<U, Tag, Bytes>;
    };

    KeptBlockAllocator() noexcept = default;
    template <typename U> KeptBlockAllocator(const KeptBlockAllocator<U, Tag, Bytes>&) noexcept {}

    T* allocate(std::size_t n)
    {
        static_assert(alignof(T) <= alignof(std::max_align_t), "over-aligned type");
        return static_cast<T*>(KeptBlock<Tag, Bytes>::take(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { KeptBlock<Tag, Bytes>::give(p, n * sizeof(T)); }

    template <typename U> bool operator==(const KeptBlockAllocator<U, Tag, Bytes>&) const noexcept
    {
        return true;
    }
    template <typename U> bool operator!=(const KeptBlockAllocator<U, Tag, Bytes>&) const noexcept
    {
        return false;
    }
};

} // namespace vexa::nimbe::util

#endif // NIMBE_UTIL_KEPTBLOCK_HPP

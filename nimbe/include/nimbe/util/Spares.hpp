// Objects kept from one use to the next, for objects done with on one thread and wanted again
// on another (a reply message, a lent frame's block): the allocator's per-thread caches never
// see them come back where they are taken.
#ifndef NIMBE_UTIL_SPARES_HPP
#define NIMBE_UTIL_SPARES_HPP

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vexa::nimbe::util
{

/// Up to \p Limit spare objects of type \p T, taken and given back on any threads. A mutex is
/// held only to move one object in or out, and the room for \p Limit is reserved up front, so
/// a give never allocates. For more than a few of them: KeptBlock, lock-free, looks at each of
/// its slots.
template <typename T, std::size_t Limit> class Spares
{
public:
    Spares() { m_spare.reserve(Limit); }

    /// A spare one; none when none is kept.
    std::optional<T> take()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_spare.empty()) {
            return std::nullopt;
        }
        std::optional<T> spare(std::move(m_spare.back()));
        m_spare.pop_back();
        return spare;
    }

    /// Keeps \p spare for a later take. \returns false, and leaves \p spare as it is, when
    /// \p Limit are kept already.
    bool give(T&& spare) noexcept
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_spare.size() >= Limit) {
            return false;
        }
        m_spare.push_back(std::move(spare)); // within the reserved room
        return true;
    }

private:
    std::mutex m_mutex;
    std::vector<T> m_spare;
};

} // namespace vexa::nimbe::util

#endif // NIMBE_UTIL_SPARES_HPP

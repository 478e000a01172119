// A vector view over shared storage; the const-element form is its frozen, read-only form.
#ifndef NIMBE_UTILITY_SHARED_VECTOR_HPP
#define NIMBE_UTILITY_SHARED_VECTOR_HPP

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace vexa::nimbe {

/// A view of m_count elements, starting at m_offset, of storage owned through m_sdata (whose
/// deleter decides whether the view owns the storage). Copies share the storage.
///
/// Not synchronised: a vector may be read from several threads while nobody writes it.
template <typename E>
class shared_vector
{
public:
    using value_type = std::remove_const_t<E>;
    using element_type = E;
    using iterator = E*;
    using const_iterator = const E*;

    shared_vector() = default;

    /// Views \p count elements from \p offset of \p data; \p total is the capacity of the storage
    /// counted from \p offset. \throws std::logic_error unless count <= total.
    template <typename Deleter>
    shared_vector(E* data, Deleter deleter, std::size_t offset, std::size_t count, std::size_t total)
        : m_sdata(data, std::move(deleter)), m_offset(offset), m_count(count), m_total(total)
    {
        check();
    }

    shared_vector(std::shared_ptr<E> data, std::size_t offset, std::size_t count, std::size_t total)
        : m_sdata(std::move(data)), m_offset(offset), m_count(count), m_total(total)
    {
        check();
    }

    /// An owning vector holding a copy of \p values.
    static shared_vector copyOf(const std::vector<value_type>& values)
    {
        if (values.empty()) {
            return shared_vector();
        }
        std::shared_ptr<value_type> storage(new value_type[values.size()],
                                            std::default_delete<value_type[]>());
        std::copy(values.begin(), values.end(), storage.get());
        return shared_vector(std::shared_ptr<E>(storage, storage.get()), 0, values.size(),
                             values.size());
    }

    /// Freezes a mutable vector into its read-only form. \throws std::runtime_error
    /// "Can't freeze non-unique vector" when another vector shares the storage.
    template <typename U, typename = std::enable_if_t<std::is_const_v<E> &&
                                                      std::is_same_v<U, std::remove_const_t<E>>>>
    static shared_vector freeze(shared_vector<U>&& mutableVector)
    {
        if (mutableVector.m_sdata && mutableVector.m_sdata.use_count() != 1) {
            throw std::runtime_error("Can't freeze non-unique vector");
        }
        shared_vector frozen;
        frozen.m_sdata = std::move(mutableVector.m_sdata);
        frozen.m_offset = mutableVector.m_offset;
        frozen.m_count = mutableVector.m_count;
        frozen.m_total = mutableVector.m_total;
        mutableVector.m_offset = mutableVector.m_count = mutableVector.m_total = 0;
        return frozen;
    }

    E* data() const noexcept { return m_sdata ? m_sdata.get() + m_offset : nullptr; }
    E* begin() const noexcept { return data(); }
    E* end() const noexcept { return data() + m_count; }
    std::size_t size() const noexcept { return m_count; }
    std::size_t capacity() const noexcept { return m_total; }
    bool empty() const noexcept { return m_count == 0; }
    std::size_t dataOffset() const noexcept { return m_offset; }
    E& operator[](std::size_t i) const noexcept { return data()[i]; }
    E& at(std::size_t i) const
    {
        if (i >= m_count) {
            throw std::out_of_range("shared_vector index out of range");
        }
        return data()[i];
    }
    const std::shared_ptr<E>& dataPtr() const noexcept { return m_sdata; }
    bool unique() const noexcept { return !m_sdata || m_sdata.use_count() == 1; }

    /// A copy of the elements in a std::vector.
    std::vector<value_type> toVector() const { return std::vector<value_type>(begin(), end()); }

private:
    template <typename>
    friend class shared_vector;

    void check() const
    {
        if (m_count > m_total) {
            throw std::logic_error("m_count <= m_total");
        }
    }

    std::shared_ptr<E> m_sdata;
    std::size_t m_offset = 0;
    std::size_t m_count = 0;
    std::size_t m_total = 0;
};

} // namespace vexa::nimbe

#endif // NIMBE_UTILITY_SHARED_VECTOR_HPP

// A small owned byte buffer in which the serializer returns values and messages.
#ifndef DORSK_BYTEBUFFER_HPP
#define DORSK_BYTEBUFFER_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace epics::pvData {

/// A growable byte buffer: the serializer appends to it, readers take its start and size.
/// Not thread-safe; one owner at a time.
class ByteBuffer
{
public:
    ByteBuffer() = default;
    explicit ByteBuffer(std::size_t reserve) { m_bytes.reserve(reserve); }

    /// Start of the bytes written so far.
    const char* getBuffer() const noexcept { return m_bytes.data(); }
    /// Number of bytes written so far.
    std::size_t getSize() const noexcept { return m_bytes.size(); }

    /// Appends \p n bytes from \p p.
    void putBytes(const void* p, std::size_t n)
    {
        const char* c = static_cast<const char*>(p);
        m_bytes.insert(m_bytes.end(), c, c + n);
    }
    /// Appends a number in little-endian byte order.
    template <class N>
    void put(N value)
    {
        static_assert(std::is_arithmetic_v<N>);
        unsigned char raw[sizeof(N)];
        std::memcpy(raw, &value, sizeof(N));
        if constexpr (sizeof(N) > 1) {
            if (!IsLittleEndian()) {
                for (std::size_t i = 0; i < sizeof(N) / 2; ++i) {
                    std::swap(raw[i], raw[sizeof(N) - 1 - i]);
                }
            }
        }
        putBytes(raw, sizeof(N));
    }
    std::string toString() const { return std::string(m_bytes.data(), m_bytes.size()); }

    static bool IsLittleEndian() noexcept
    {
        const std::uint16_t one = 1;
        unsigned char first;
        std::memcpy(&first, &one, 1);
        return first == 1;
    }

private:
    std::vector<char> m_bytes;
};

} // namespace epics::pvData

#endif // DORSK_BYTEBUFFER_HPP

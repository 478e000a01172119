// The byte form in which a typed value is handed to the stores.
#ifndef DORSKSRV_TIREL_DORSKTIRELVALUEBYTES_HPP
#define DORSKSRV_TIREL_DORSKTIRELVALUEBYTES_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include <dorsk/DorskTypeTraits.hpp>

namespace vexa::tirel {

/// The bytes of one value, without a copy where the value's own storage serves: a double is its
/// 8 bytes in host order, a text its characters, a vector of numbers its elements back to back,
/// a bool one byte; a vector of texts is each text's length (u32) followed by its characters.
/// Valid while the value lives.
template <class T>
class DorskTirelValueBytes
{
public:
    explicit DorskTirelValueBytes(const T& value)
    {
        if constexpr (std::is_same_v<T, std::string>) {
            m_ptr = value.data();
            m_size = value.size();
        } else if constexpr (std::is_same_v<T, bool>) {
            m_byte = value ? 1 : 0;
            m_ptr = &m_byte;
            m_size = 1;
        } else if constexpr (std::is_arithmetic_v<T>) {
            m_ptr = &value;
            m_size = sizeof(T);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            for (const auto& s : value) {
                auto n = static_cast<std::uint32_t>(s.size());
                m_own.append(reinterpret_cast<const char*>(&n), sizeof(n));
                m_own.append(s);
            }
            m_ptr = m_own.data();
            m_size = m_own.size();
        } else {
            static_assert(std::is_arithmetic_v<typename T::value_type>);
            m_ptr = value.data();
            m_size = value.size() * sizeof(typename T::value_type);
        }
    }
    DorskTirelValueBytes(const DorskTirelValueBytes&) = delete;
    DorskTirelValueBytes& operator=(const DorskTirelValueBytes&) = delete;

    const void* data() const { return m_ptr; }
    std::size_t size() const { return m_size; }

private:
    const void* m_ptr = nullptr;
    std::size_t m_size = 0;
    char m_byte = 0;
    std::string m_own;
};

} // namespace vexa::tirel

#endif // DORSKSRV_TIREL_DORSKTIRELVALUEBYTES_HPP

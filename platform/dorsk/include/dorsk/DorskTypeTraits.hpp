// Registration names and basic data types of the value types the services know.
#ifndef DORSK_DORSKTYPETRAITS_HPP
#define DORSK_DORSKTYPETRAITS_HPP

#include <cstdint>
#include <string>
#include <vector>

#include <dorsk/DorskTypes.hpp>

namespace vexa::common {

/// For each value type: the registration name under which the metadata factory knows it and its
/// basic data type. Only the specialisations below exist.
template <class T>
struct DorskTypeTraits;

#define DORSK_TYPE_TRAITS(T, NAME, TYPE)                                                           \
    template <>                                                                                    \
    struct DorskTypeTraits<T>                                                                      \
    {                                                                                              \
        static constexpr const char* name = NAME;                                                  \
        static constexpr DorskBasicDataType type = TYPE;                                           \
    }

DORSK_TYPE_TRAITS(bool, "boolean", BOOLEAN);
DORSK_TYPE_TRAITS(std::int32_t, "int32", INT32);
DORSK_TYPE_TRAITS(std::int64_t, "int64", INT64);
DORSK_TYPE_TRAITS(double, "double", DOUBLE);
DORSK_TYPE_TRAITS(std::string, "string", STRING);
DORSK_TYPE_TRAITS(std::vector<short>, "vector_int16", VECTOR_INT16);
DORSK_TYPE_TRAITS(std::vector<int>, "vector_int32", VECTOR_INT32);
DORSK_TYPE_TRAITS(std::vector<long>, "vector_int64", VECTOR_INT64);
DORSK_TYPE_TRAITS(std::vector<float>, "vector_single", VECTOR_SINGLE);
DORSK_TYPE_TRAITS(std::vector<double>, "vector_double", VECTOR_DOUBLE);
DORSK_TYPE_TRAITS(std::vector<std::string>, "vector_string", VECTOR_STRING);
DORSK_TYPE_TRAITS(std::vector<unsigned char>, "binary", BINARY);

#undef DORSK_TYPE_TRAITS

template <class T>
struct IsVector : std::false_type
{
};
template <class E>
struct IsVector<std::vector<E>> : std::true_type
{
};

} // namespace vexa::common

#endif // DORSK_DORSKTYPETRAITS_HPP

// Views of protobuf repeated fields as shared vectors, and copies back.
#ifndef NIMBE_UTIL_KAVULIST_HPP
#define NIMBE_UTIL_KAVULIST_HPP

#include <memory>

#include <google/protobuf/repeated_field.h>

#include "nimbe/utility/shared_vector.hpp"

namespace vexa::nimbe::util::list {

/// A deleter that does nothing: for shared pointers that view storage owned elsewhere.
template <typename P>
struct NoopDeleter
{
    void operator()(P) const noexcept {}
};

/// A read-only view of \p field's own elements, without copying them. The view is valid only
/// while the field lives and is not changed. Constant time.
template <typename E>
shared_vector<const E> createSharedVector(const google::protobuf::RepeatedField<E>& field)
{
    if (field.Capacity() < 1) {
        return shared_vector<const E>(static_cast<const E*>(nullptr), NoopDeleter<const E*>(), 0, 0, 0);
    }
    // The field keeps its elements; the view only borrows them.
    E* first = const_cast<E*>(field.data());
    shared_vector<E> view(first, NoopDeleter<E*>(), 0, static_cast<std::size_t>(field.size()),
                          static_cast<std::size_t>(field.Capacity()));
    return shared_vector<const E>::freeze(std::move(view));
}

/// A repeated field holding a copy of the vector's elements, in order.
template <typename T>
google::protobuf::RepeatedField<T> createRepeatedField(const shared_vector<const T>& values)
{
    google::protobuf::RepeatedField<T> field;
    if (!values.empty()) {
        field.Reserve(static_cast<int>(values.size()));
        for (const T& v : values) {
            field.Add(v);
        }
    }
    return field;
}

} // namespace vexa::nimbe::util::list

#endif // NIMBE_UTIL_KAVULIST_HPP

// What the kavu middleware needs of a data entity: wire bytes and copying.
#ifndef NIMBE_PS_KAVUDATAENTITY_HPP
#define NIMBE_PS_KAVUDATAENTITY_HPP

#include <cstddef>
#include <string>

#include <zmq.hpp>

#include "nimbe/ps/DataEntity.hpp"

namespace vexa::nimbe::ps {

/// Implemented by each binding entity over its protobuf message.
template <typename T>
class KavuDataEntity : public DataEntity<T>
{
public:
    ~KavuDataEntity() override = default;
    /// Rebuilds \p out to the encoded size and serialises into it; false on failure.
    virtual bool toByteArray(zmq::message_t& out) const = 0;
    virtual bool toByteArray(std::string& out) const = 0;
    /// Parses wire bytes into the entity's message; false when they are not a valid encoding
    /// or lack a required field.
    virtual bool fromByteArray(const std::string& bytes) = 0;
    virtual bool fromByteArray(const void* data, std::size_t size) = 0;
    /// Writes every field of \p other, read through its getters, into this entity.
    virtual void copy(const T& other) = 0;
};

} // namespace vexa::nimbe::ps

#endif // NIMBE_PS_KAVUDATAENTITY_HPP

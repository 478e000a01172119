// The middleware-neutral data-entity bases.
#ifndef NIMBE_PS_DATAENTITY_HPP
#define NIMBE_PS_DATAENTITY_HPP

#include <memory>
#include <string>

namespace vexa::nimbe::ps {

class DataEntityBase
{
public:
    virtual ~DataEntityBase() = default;
};

/// Base of every data type T that crosses the middleware.
template <typename T>
class DataEntity : public virtual DataEntityBase
{
public:
    ~DataEntity() override = default;
    /// A new, independent entity equal in every field.
    virtual std::unique_ptr<T> clone() const = 0;
    /// Whether \p other has the same instance key.
    virtual bool keyEquals(const T& other) const = 0;
    /// A new entity that holds only the key.
    virtual std::unique_ptr<T> cloneKey() const = 0;
    /// Whether the type has an instance key.
    virtual bool hasKey() const = 0;
};

/// An object that carries a tracing context.
class Traceable
{
public:
    virtual ~Traceable() = default;
    virtual std::string getTraceContext() const = 0;
    virtual void setTraceContext(const std::string& traceContext) = 0;
};

} // namespace vexa::nimbe::ps

#endif // NIMBE_PS_DATAENTITY_HPP

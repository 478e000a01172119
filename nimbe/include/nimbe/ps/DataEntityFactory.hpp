// The middleware-neutral factory of data entities.
#ifndef NIMBE_PS_DATAENTITYFACTORY_HPP
#define NIMBE_PS_DATAENTITYFACTORY_HPP

#include <memory>

namespace vexa::nimbe::ps {

/// Makes new data entities of type T for the application to fill.
template <typename T>
class DataEntityFactory
{
public:
    /// A new data entity of the middleware's own implementation of T.
    /// \throws IllegalStateException when the owning entity cannot make one in its state.
    virtual std::shared_ptr<T> createDataEntity() = 0;

    virtual ~DataEntityFactory() = default;
};

} // namespace vexa::nimbe::ps

#endif // NIMBE_PS_DATAENTITYFACTORY_HPP

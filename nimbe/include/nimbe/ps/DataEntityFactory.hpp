// Creation of empty data entities of a middleware entity's data type.
#ifndef NIMBE_PS_DATAENTITYFACTORY_HPP
#define NIMBE_PS_DATAENTITYFACTORY_HPP

#include <memory>

namespace vexa::nimbe::ps {

/// A factory of empty data entities of type T, of the binding's own class.
template <typename T>
class DataEntityFactory
{
public:
    /// A new, empty entity of the binding's class.
    virtual std::shared_ptr<T> createDataEntity() = 0;
    virtual ~DataEntityFactory() = default;
};

} // namespace vexa::nimbe::ps

#endif // NIMBE_PS_DATAENTITYFACTORY_HPP

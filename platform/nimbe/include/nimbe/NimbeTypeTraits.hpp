// The registered name and library name of each interface type.
#ifndef NIMBE_NIMBETYPETRAITS_HPP
#define NIMBE_NIMBETYPETRAITS_HPP

namespace vexa::nimbe {

/// Specialised and defined by the type library of each interface: `name` is the registered
/// type name ("<library>_<Type>"), `libraryName` the interface's library name. From them the
/// middleware finds the binding library "libnimbe-kavu-<libraryName>" and its factories.
/// IsSynchronousService is false for the asynchronous service interfaces (what a server
/// implements) and true for every other type.
template <typename T, bool IsSynchronousService>
struct NimbeTypeTraits
{
    static const char* const name;
    static const char* const libraryName;
};

} // namespace vexa::nimbe

#endif // NIMBE_NIMBETYPETRAITS_HPP

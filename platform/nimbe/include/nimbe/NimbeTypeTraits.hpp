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

// The rule every type library follows: the interface's namespace is its library name, and a type
// is registered as "<library>_<Type>". An interface header declares the traits of each of its
// types with NIMBE_DECLARE_TYPE_TRAITS; its type library defines them, once, with
// NIMBE_DEFINE_TYPE_TRAITS.
#define NIMBE_DECLARE_TYPE_TRAITS(Library, Type, IsSynchronousService)                             \
    template <>                                                                                    \
    const char* const vexa::nimbe::NimbeTypeTraits<Library::Type, IsSynchronousService>::name;     \
    template <>                                                                                    \
    const char* const                                                                              \
        vexa::nimbe::NimbeTypeTraits<Library::Type, IsSynchronousService>::libraryName;

#define NIMBE_DEFINE_TYPE_TRAITS(Library, Type, IsSynchronousService)                              \
    template <>                                                                                    \
    const char* const vexa::nimbe::NimbeTypeTraits<Library::Type, IsSynchronousService>::name =    \
        #Library "_" #Type;                                                                        \
    template <>                                                                                    \
    const char* const                                                                              \
        vexa::nimbe::NimbeTypeTraits<Library::Type, IsSynchronousService>::libraryName = #Library;

#endif // NIMBE_NIMBETYPETRAITS_HPP

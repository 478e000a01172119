// The registered names of the standard-command types: from them the middleware finds the binding
// library "libnimbe-kavu-stolp" and its factories.
#include "stolp/Stolp.hpp"

#define STOLP_DEFINE_TRAITS(Type, IsSynchronousService)                                            \
    template <>                                                                                    \
    const char* const vexa::nimbe::NimbeTypeTraits<stolp::Type, IsSynchronousService>::name =      \
        "stolp_" #Type;                                                                            \
    template <>                                                                                    \
    const char* const                                                                              \
        vexa::nimbe::NimbeTypeTraits<stolp::Type, IsSynchronousService>::libraryName = "stolp";

STOLP_DEFINE_TRAITS(AsyncStdCmds, false)
STOLP_DEFINE_TRAITS(StdCmds, true)
STOLP_DEFINE_TRAITS(StdCmdsAsync, true)
STOLP_DEFINE_TRAITS(StdCmdsSync, true)
STOLP_DEFINE_TRAITS(LogInfo, true)

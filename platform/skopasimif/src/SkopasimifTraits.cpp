// The registered names of the simulator-control types: from them the middleware finds the
// binding library "libnimbe-kavu-skopasimif" and its factories. Constant texts only.
#include "Skopasimif.hpp"

NIMBE_DEFINE_TYPE_TRAITS(skopasimif, AsyncSimCmds, false)
NIMBE_DEFINE_TYPE_TRAITS(skopasimif, SimCmdsAsync, true)
NIMBE_DEFINE_TYPE_TRAITS(skopasimif, SimCmdsSync, true)
NIMBE_DEFINE_TYPE_TRAITS(skopasimif, SimCmds, true)

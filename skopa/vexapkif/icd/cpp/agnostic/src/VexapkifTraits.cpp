// The registered names of the pointing-kernel types: from them the middleware finds the binding
// library "libnimbe-kavu-vexapkif" and its factories. Constant texts only.
#include "Vexapkif.hpp"

NIMBE_DEFINE_TYPE_TRAITS(vexapkif, AsyncPointingKernelCommands, false)
NIMBE_DEFINE_TYPE_TRAITS(vexapkif, PointingKernelCommandsAsync, true)
NIMBE_DEFINE_TYPE_TRAITS(vexapkif, PointingKernelCommandsSync, true)
NIMBE_DEFINE_TYPE_TRAITS(vexapkif, PointingKernelCommands, true)

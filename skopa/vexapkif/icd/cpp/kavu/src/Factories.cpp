// The exported factories of the pointing-kernel binding, found by the middleware by name: the
// registration of both service forms and the two clients. Nothing else is exported under the
// factories' prefix (no publisher, subscriber or data entity: the interface has no data type of
// its own).
#include "VexapkifKavuImpl.hpp"
#include "nimbe/binding/Factories.hpp"

NIMBE_BINDING_EXPORT_SERVICE(vexapkif, AsyncPointingKernelCommands, PointingKernelCommands,
                             vexapkif::kavu::AsyncPointingKernelCommandsImpl,
                             vexapkif::AsyncPointingKernelCommandsImplWrapper)
NIMBE_BINDING_EXPORT_CLIENT(
    vexapkif, PointingKernelCommandsAsync,
    vexapkif::kavu::PointingKernelCommandsAsyncImpl<vexapkif::PointingKernelCommandsAsync>)
NIMBE_BINDING_EXPORT_CLIENT(vexapkif, PointingKernelCommandsSync,
                            vexapkif::kavu::PointingKernelCommandsSyncImpl)

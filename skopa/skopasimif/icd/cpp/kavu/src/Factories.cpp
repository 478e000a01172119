// The exported factories of the simulator-control binding, found by the middleware by name: the
// registration of both service forms and the two clients. Nothing else is exported under the
// factories' prefix (no publisher, subscriber or data entity: the interface has no data type of
// its own).
#include "SkopasimifKavuImpl.hpp"
#include "nimbe/binding/Factories.hpp"

NIMBE_BINDING_EXPORT_SERVICE(skopasimif, AsyncSimCmds, SimCmds, skopasimif::kavu::AsyncSimCmdsImpl,
                             skopasimif::AsyncSimCmdsImplWrapper)
NIMBE_BINDING_EXPORT_CLIENT(skopasimif, SimCmdsAsync,
                            skopasimif::kavu::SimCmdsAsyncImpl<skopasimif::SimCmdsAsync>)
NIMBE_BINDING_EXPORT_CLIENT(skopasimif, SimCmdsSync, skopasimif::kavu::SimCmdsSyncImpl)

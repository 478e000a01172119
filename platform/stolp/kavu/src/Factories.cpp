// The exported factories of the standard commands: the middleware finds them by name and owns
// what they return (services: the server's registration; clients and entities: the caller).
#include "nimbe/binding/Factories.hpp"
#include "stolp/kavu/StolpKavuFactories.hpp"
#include "stolp/kavu/StolpKavuClients.hpp"
#include "stolp/kavu/StolpKavuImpl.hpp"

NIMBE_BINDING_EXPORT_SERVICE(stolp, AsyncStdCmds, StdCmds, stolp::kavu::AsyncStdCmdsImpl,
                             stolp::AsyncStdCmdsImplWrapper)
NIMBE_BINDING_EXPORT_CLIENT(stolp, StdCmdsAsync, stolp::kavu::StdCmdsAsyncImpl<stolp::StdCmdsAsync>)
NIMBE_BINDING_EXPORT_CLIENT(stolp, StdCmdsSync, stolp::kavu::StdCmdsSyncImpl)

NIMBE_BINDING_EXPORT void* generated_kavu_DataEntity_stolp_LogInfo()
{
    stolp::LogInfo* entity = new stolp::kavu::LogInfoImpl();
    return static_cast<void*>(entity);
}

// The calling thread's current server context.
#ifndef NIMBE_RR_SERVERCONTEXTPROVIDER_HPP
#define NIMBE_RR_SERVERCONTEXTPROVIDER_HPP

#include <memory>

#include "nimbe/rr/ServerContext.hpp"

namespace vexa::nimbe::rr {

class ServerContextProvider
{
public:
    /// Makes \p context (left empty) the calling thread's current context; the one installed
    /// before is destroyed. Other threads are not affected.
    template <typename T>
    static void setInstance(std::unique_ptr<T>& context)
    {
        std::unique_ptr<ServerContextBase> next(context.release());
        instance.swap(next);
    }

    /// The calling thread's current context, or null.
    static ServerContextBase* getInstance() noexcept { return instance.get(); }

    /// Defined once, in the middleware layer's library.
    static thread_local std::unique_ptr<ServerContextBase> instance;
};

} // namespace vexa::nimbe::rr

#endif // NIMBE_RR_SERVERCONTEXTPROVIDER_HPP

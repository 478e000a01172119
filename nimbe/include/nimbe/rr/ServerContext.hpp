// The per-call server context: what service code can learn about the call it serves.
#ifndef NIMBE_RR_SERVERCONTEXT_HPP
#define NIMBE_RR_SERVERCONTEXT_HPP

#include <memory>

namespace vexa::nimbe {
class Nimbe;
}

namespace vexa::nimbe::rr {

/// Asynchronous-method-invocation handle; no middleware of this system hands one out.
template <typename R>
class ServerAmi;

class ServerContextBase
{
public:
    /// The middleware that serves the call.
    virtual std::shared_ptr<vexa::nimbe::Nimbe> getNimbe() const = 0;
    virtual ~ServerContextBase() = default;
};

template <typename R>
class ServerContext : public virtual ServerContextBase
{
public:
    ~ServerContext() override = default;
    virtual std::shared_ptr<ServerAmi<R>> createAmi() = 0;
};

} // namespace vexa::nimbe::rr

#endif // NIMBE_RR_SERVERCONTEXT_HPP

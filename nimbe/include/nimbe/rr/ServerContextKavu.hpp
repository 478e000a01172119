// The server context made by the binding's dispatch for each request.
#ifndef NIMBE_RR_SERVERCONTEXTKAVU_HPP
#define NIMBE_RR_SERVERCONTEXTKAVU_HPP

#include <memory>

#include "nimbe/NimbeException.hpp"
#include "nimbe/rr/ServerContext.hpp"

namespace vexa::nimbe::rr {

/// Refers to the dispatch's middleware pointer without owning it: the dispatch must outlive
/// every context made from it.
template <typename R>
class ServerContextKavu : public virtual ServerContext<R>
{
public:
    explicit ServerContextKavu(const std::shared_ptr<vexa::nimbe::Nimbe>& nimbe) : m_nimbe(nimbe) {}

    std::shared_ptr<vexa::nimbe::Nimbe> getNimbe() const override { return m_nimbe; }

    ~ServerContextKavu() override = default;

    /// \throws IllegalStateException "Non AMI request", always.
    std::shared_ptr<ServerAmi<R>> createAmi() override
    {
        throw IllegalStateException("Non AMI request");
    }

private:
    const std::shared_ptr<vexa::nimbe::Nimbe>& m_nimbe;
};

} // namespace vexa::nimbe::rr

#endif // NIMBE_RR_SERVERCONTEXTKAVU_HPP

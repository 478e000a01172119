// Root of every request/reply entity: services, dispatchers and clients.
#ifndef NIMBE_RR_RRENTITY_HPP
#define NIMBE_RR_RRENTITY_HPP

namespace vexa::nimbe::rr {

/// Root of all request/reply entities; held through std::shared_ptr so that a service of any
/// interface can be handed to the middleware as one type.
class RrEntity
{
public:
    virtual ~RrEntity() = default;
};

} // namespace vexa::nimbe::rr

#endif // NIMBE_RR_RRENTITY_HPP

// The simulator-control service.
#ifndef SKOPA_SKOPASIM_SIMCMDSIMPL_HPP
#define SKOPA_SKOPASIM_SIMCMDSIMPL_HPP

#include <fenno/smAdapter.hpp>

#include <memory>
#include <string>

#include "Skopasimif.hpp"

namespace quorin::skopasim
{

/// Serves skopasimif::AsyncSimCmds by posting "SimCmds.MoveToNamedPos" (with a copy of the name)
/// or "SimCmds.MoveToAltAzPos" (with a clone of the position) and returning the future that the
/// action answers. Neither registers a reject handler: a state that does not take the event
/// leaves it unanswered, and once the state machine has dropped it the caller's call fails with
/// the broken promise, an unknown-exception reply (never "Request rejected in state ..."). Holds
/// only the adapter, which must outlive every call. Called one at a time, on the program's one
/// server thread; no lock.
class SimCmdsImpl : public skopasimif::AsyncSimCmds
{
public:
    explicit SimCmdsImpl(fenno::SMAdapter& sm);
    ~SimCmdsImpl() override;

    vexa::nimbe::future<std::string> MoveToNamedPos(const std::string& position_name) override;
    vexa::nimbe::future<std::string>
    MoveToAltAzPos(const std::shared_ptr<braskinsif::AxesPositionStruct>& axes_position) override;

private:
    fenno::SMAdapter& m_sm;
};

} // namespace quorin::skopasim

#endif // SKOPA_SKOPASIM_SIMCMDSIMPL_HPP

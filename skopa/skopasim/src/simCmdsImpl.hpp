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
/// action answers. A state that does not take the event answers "Request rejected in state
/// <name>", as for the other command services, rather than leaving the caller to a broken
/// promise. Holds only the adapter, which must outlive every call. Called one at a time, on the
/// program's one server thread; no lock.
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

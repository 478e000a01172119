// The pointing-kernel simulator's command service.
#ifndef SKOPA_VEXAPKSIM_COMMANDSIMPL_HPP
#define SKOPA_VEXAPKSIM_COMMANDSIMPL_HPP

#include <fenno/smAdapter.hpp>

#include <memory>
#include <string>

#include "Vexapkif.hpp"

namespace quorin::vexapk
{

/// Serves vexapkif::AsyncPointingKernelCommands by posting the PkCommands event of each command
/// to the state machine and returning the future that a target action or the reject handler
/// completes ("Request rejected in state <name>" in a state that does not take the command).
/// Angles are taken as radians, unchanged; one that is NaN or infinite (the preset's right
/// ascension or declination, or the single axis) is refused at once with
/// braskinsif::GeneralException naming it, code 0, and never posted. The preset arguments are
/// cloned: the caller's object may change or go once the call returns. Holds only the adapter,
/// which must outlive every call. Called one at a time, on the program's one server thread; no
/// lock.
class CommandsImpl : public vexapkif::AsyncPointingKernelCommands
{
public:
    explicit CommandsImpl(fenno::SMAdapter& sm);
    ~CommandsImpl() override;

    vexa::nimbe::future<std::string> SetTargetAltPos(double alt) override;
    vexa::nimbe::future<std::string> SetTargetAzPos(double az) override;
    vexa::nimbe::future<std::string>
    SetTargetRaDec(const std::shared_ptr<braskinsif::PresetArgsStruct>& preset_args) override;

private:
    fenno::SMAdapter& m_sm;
};

} // namespace quorin::vexapk

#endif // SKOPA_VEXAPKSIM_COMMANDSIMPL_HPP

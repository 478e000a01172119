#include "commandsImpl.hpp"

#include <boost/thread/future.hpp>

#include <utility>

#include "skeleton/commandPost.hpp"
#include "skeleton/finiteArguments.hpp"

namespace quorin::skopasim
{

vexa::nimbe::future<std::string>
CommandsImpl::TakePreset(fenno::SMAdapter& sm,
                         const std::shared_ptr<braskinsif::PresetArgsStruct>& preset_args)
{
    // Refused here, before the preset is printed, kept or forwarded to the pointing kernel.
    if (auto refused = skopa::RefuseNonFiniteTarget("Preset", preset_args)) {
        return std::move(*refused);
    }
    return skopa::PostStruct<SkopaSimCommands::Preset>(sm, skopa::Reject::Default, preset_args,
                                                       "Preset");
}

// The answer of every command that the simulator does not simulate: already failed when it is
// returned, so the instrument learns it at once and the state machine never sees the command.
vexa::nimbe::future<std::string> CommandsImpl::NotImplemented()
{
    return boost::make_exceptional_future<std::string>(
        braskinsif::GeneralException("NOT IMPLEMENTED", 0));
}

} // namespace quorin::skopasim

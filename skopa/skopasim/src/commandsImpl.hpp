// The simulator's instrument-command service.
#ifndef SKOPA_SKOPASIM_COMMANDSIMPL_HPP
#define SKOPA_SKOPASIM_COMMANDSIMPL_HPP

#include <fenno/smAdapter.hpp>

#include <memory>
#include <string>
#include <type_traits>

#include "Braskinsif.hpp"
#include "commands.hpp"
#include "skeleton/instrumentCommands.hpp"

namespace quorin::skopasim
{

/// Serves braskinsif::AsyncCommands for the simulator. Preset posts "SkopaSimCommands.Preset"
/// with a clone of its arguments (the caller's object is a view of the received request) and
/// returns the future that the preset action answers, or the reject handler with "Request
/// rejected in state <name>". A preset whose right ascension or declination is NaN or infinite
/// is refused at once with braskinsif::GeneralException naming it, code 0: it is neither
/// printed nor kept nor forwarded. Every other command fails at once with
/// braskinsif::GeneralException "NOT IMPLEMENTED", code 0, and never reaches the state machine.
/// Holds only the adapter, which must outlive every call. Called one at a time, on the
/// program's one server thread; no lock.
class CommandsImpl : public skopa::InstrumentCommands<CommandsImpl, SkopaSimCommands::Events>
{
public:
    using InstrumentCommands::InstrumentCommands;

    /// The answer of each command (skopa::InstrumentCommands): the preset taken, every other
    /// command not implemented.
    template <typename E, typename... A>
    static vexa::nimbe::future<std::string> Answer(fenno::SMAdapter& sm, const char* /*command*/,
                                                   const A&... argument)
    {
        if constexpr (std::is_same_v<E, SkopaSimCommands::Preset>) {
            return TakePreset(sm, argument...);
        } else {
            ((void)argument, ...);
            (void)sm;
            return NotImplemented();
        }
    }

private:
    static vexa::nimbe::future<std::string>
    TakePreset(fenno::SMAdapter& sm,
               const std::shared_ptr<braskinsif::PresetArgsStruct>& preset_args);
    static vexa::nimbe::future<std::string> NotImplemented();
};

} // namespace quorin::skopasim

#endif // SKOPA_SKOPASIM_COMMANDSIMPL_HPP

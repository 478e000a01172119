// The server's instrument-command service.
#ifndef SKOPA_SKOPANIMBE_COMMANDSIMPL_HPP
#define SKOPA_SKOPANIMBE_COMMANDSIMPL_HPP

#include <fenno/smAdapter.hpp>

#include <string>
#include <type_traits>

#include "commands.hpp"
#include "skeleton/commandPost.hpp"
#include "skeleton/instrumentCommands.hpp"

namespace quorin::skopa
{

/// Serves braskinsif::AsyncCommands by posting the SkopaCommands event of each command to the
/// state machine and returning the future that an action or the reject handler completes.
/// Struct arguments are cloned (the caller's views end with the call); the aberration list is
/// kept as a handle that co-owns the binding's copy of the values. Preset, RequestControl,
/// ReleaseControl, GetConfig and the three GetFits commands are answered "Request rejected in
/// state <name>" in a state that does not take them. Holds only the adapter, which must outlive
/// every call. Called one at a time, on the program's one server thread; no lock.
class CommandsImpl : public InstrumentCommands<CommandsImpl, SkopaCommands::Events>
{
public:
    using InstrumentCommands::InstrumentCommands;

    /// The answer of each command (InstrumentCommands): its event E posted.
    template <typename E, typename... A>
    static vexa::nimbe::future<std::string> Answer(fenno::SMAdapter& sm, const char* command,
                                                   const A&... argument)
    {
        return Post<E>(sm, TakesDefaultReject<E>() ? Reject::Default : Reject::None, command,
                       argument...);
    }

private:
    /// Whether E is one of the commands that a state which does not take it rejects.
    template <typename E> static constexpr bool TakesDefaultReject()
    {
        return std::is_same_v<E, SkopaCommands::Preset> ||
               std::is_same_v<E, SkopaCommands::RequestControl> ||
               std::is_same_v<E, SkopaCommands::ReleaseControl> ||
               std::is_same_v<E, SkopaCommands::GetConfig> ||
               std::is_same_v<E, SkopaCommands::GetFitsStart> ||
               std::is_same_v<E, SkopaCommands::GetFitsEnd> ||
               std::is_same_v<E, SkopaCommands::GetFitsNow>;
    }
};

} // namespace quorin::skopa

#endif // SKOPA_SKOPANIMBE_COMMANDSIMPL_HPP

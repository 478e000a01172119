// The simulator's instrument-command actions.
#ifndef SKOPA_SKOPASIM_ACTIONSCOMMANDS_HPP
#define SKOPA_SKOPASIM_ACTIONSCOMMANDS_HPP

#include "skeleton/programParts.hpp"

namespace quorin::skopasim
{

class DataContext;

/// The group "ActionsCommands". Loop thread only.
class ActionsCommands : public skopa::CommandGroupBase<ActionsCommands, DataContext>
{
public:
    static constexpr const char* NAME = "ActionsCommands";
    static constexpr const char* SOURCE = "actionsCommands";

    using CommandGroupBase::CommandGroupBase;

    /// "ActionsCommands.Preset": prints the preset's arguments on standard output, forwards them
    /// to the pointing-kernel simulator and answers "OK" once it accepted them. A preset that
    /// was not accepted fails with braskinsif::GeneralException naming the cause, so that the
    /// instrument always gets an answer, within a bounded time. Blocks the loop for the whole
    /// forward. Once a stop is asked for (Exit, SIGINT, SIGTERM) a preset is neither printed nor
    /// forwarded: it fails at once with "skopasim is stopping; the request was not carried out"
    /// (fenno::dorsk::RequestAbandoned), so that the program ends after the forward in progress.
    void Preset(chartix::Context* c);
};

} // namespace quorin::skopasim

#endif // SKOPA_SKOPASIM_ACTIONSCOMMANDS_HPP

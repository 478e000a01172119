// The server's instrument-command actions.
#ifndef SKOPA_SKOPANIMBE_ACTIONSCOMMANDS_HPP
#define SKOPA_SKOPANIMBE_ACTIONSCOMMANDS_HPP

#include "skeleton/programParts.hpp"

namespace quorin::skopa
{

class DataContext;

/// The group "ActionsCommands". Loop thread only.
class ActionsCommands : public CommandGroupBase<ActionsCommands, DataContext>
{
public:
    static constexpr const char* NAME = "ActionsCommands";
    static constexpr const char* SOURCE = "actionsCommands";

    using CommandGroupBase::CommandGroupBase;

    /// Answers "???": the server keeps no configuration that an instrument may ask for yet.
    void GetConfig(chartix::Context* c);
};

} // namespace quorin::skopa

#endif // SKOPA_SKOPANIMBE_ACTIONSCOMMANDS_HPP

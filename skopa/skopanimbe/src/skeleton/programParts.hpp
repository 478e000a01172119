// What the programs' own action managers, command action groups and data contexts have in
// common: each program keeps its classes (their names, members and steps) and derives them from
// these.
#ifndef SKOPA_SKELETON_PROGRAMPARTS_HPP
#define SKOPA_SKELETON_PROGRAMPARTS_HPP

#include <fenno/actionMgr.hpp>
#include <fenno/smAdapter.hpp>

#include <boost/asio/io_context.hpp>

#include "skeleton/configMirror.hpp"
#include "skeleton/logger.hpp"

namespace chartix
{
class Context; // what every action takes
}

namespace quorin::skopa
{

/// The base of a program's ActionMgr (DC its data context): the framework's manager, with the
/// entry TRACE lines of the constructor and destructor and of a CreateActivities that registers
/// no activity, named as the program's own "actionMgr" source names them, and AddGroup. Main
/// thread, before the chart is loaded.
template <typename DC> class ActionMgrBase : public fenno::ActionMgr
{
public:
    ActionMgrBase() { SKOPA_SKELETON_TRACE_ENTRY_AS("actionMgr", "ActionMgr"); }
    ~ActionMgrBase() override { SKOPA_SKELETON_TRACE_ENTRY_AS("actionMgr", "~ActionMgr"); }

    /// Registers no activity; writes its entry TRACE line only. A program with activities hides
    /// it with its own.
    void CreateActivities(fenno::SMAdapter& /*sm*/, DC& /*data*/)
    {
        SKOPA_SKELETON_TRACE_ENTRY_AS("actionMgr", "CreateActivities");
    }

protected:
    /// Creates group G of `args` on the heap, hands it to the manager (AddActionGroup), which
    /// owns it from then on, and returns it, for its actions to be bound to.
    template <typename G, typename... A> G& AddGroup(A&... args)
    {
        auto* group = new G(args...);
        AddActionGroup(group);
        return *group;
    }
};

/// The base of a program's action group G that answers its commands (DC its data context): the
/// framework's group named G::NAME ("ActionsCommands"), the three references each such group
/// keeps, in this order, and the constructor, which takes them and writes its entry TRACE line,
/// named as the program's own G::SOURCE ("actionsCommands") source names it. G inherits the
/// constructor. Loop thread only.
template <typename G, typename DC> class CommandGroupBase : public fenno::ActionGroup
{
public:
    CommandGroupBase(boost::asio::io_context& ioContext, fenno::SMAdapter& sm, DC& data)
        : fenno::ActionGroup(G::NAME), m_io_context(ioContext), m_sm(sm), m_data(data)
    {
        SKOPA_SKELETON_TRACE_ENTRY_AS(G::SOURCE, G::NAME);
    }

protected:
    boost::asio::io_context& m_io_context;
    fenno::SMAdapter& m_sm;
    DC& m_data;
};

/// The base of a program's DataContext (TI its online-database interface): the configuration
/// and the interface, the first two members, neither owned (both outlive it), the mirror of the
/// configuration (UpdateDb) and the two accessors, each with its entry TRACE line named as the
/// program's own "dataContext" source names it. The derived constructor writes its entry TRACE
/// line and calls UpdateDb once its own members are set. Main thread, except where a program
/// says otherwise of the accessors.
template <typename TI> class DataContextBase
{
public:
    DataContextBase(const DataContextBase&) = delete;
    DataContextBase& operator=(const DataContextBase&) = delete;

    /// Writes the configuration values under the program's prefix (`SetConfig` of the
    /// interface); a fenno::Exception from the writes is logged at ERROR with its text and goes
    /// no further, unless the store cannot serve the program's points at all; any other
    /// exception reaches the caller (UpdateConfigMirror).
    void UpdateDb()
    {
        SKOPA_SKELETON_TRACE_ENTRY_AS("dataContext", "UpdateDb");
        UpdateConfigMirror(m_tirel_interface, m_config);
    }

    TI& GetTirelInterface()
    {
        SKOPA_SKELETON_TRACE_ENTRY_AS("dataContext", "GetTirelInterface");
        return m_tirel_interface;
    }
    Config& GetConfig()
    {
        SKOPA_SKELETON_TRACE_ENTRY_AS("dataContext", "GetConfig");
        return m_config;
    }

protected:
    DataContextBase(Config& config, TI& tirel) : m_config(config), m_tirel_interface(tirel) {}
    virtual ~DataContextBase() = default;

    Config& m_config;
    TI& m_tirel_interface;
};

} // namespace quorin::skopa

#endif // SKOPA_SKELETON_PROGRAMPARTS_HPP

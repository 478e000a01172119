// How the programs of the family bind the methods of their action groups to the names a state
// chart uses.
#ifndef SKOPA_SKELETON_ACTIONTABLE_HPP
#define SKOPA_SKELETON_ACTIONTABLE_HPP

#include <fenno/actionMgr.hpp>

#include <initializer_list>
#include <utility>

namespace chartix
{
class Context;
}

namespace quorin::skopa
{

namespace detail
{

template <typename C, typename G, typename M>
void RegisterMethods(fenno::ActionMgr& mgr, G& group,
                     std::initializer_list<std::pair<const char*, M>> table)
{
    for (const auto& [id, method] : table) {
        mgr.AddAction(
            new C(id, [&group, m = method](chartix::Context* c) { return (group.*m)(c); }));
    }
}

} // namespace detail

/// Registers on \p mgr one action per (identifier, method) pair of \p table, in its order, each
/// calling its method on \p group, which \p mgr owns and which outlives the actions. Main thread,
/// before the chart is loaded. \throws fenno::Exception for an identifier already registered.
template <typename G>
void RegisterActionMethods(
    fenno::ActionMgr& mgr, G& group,
    std::initializer_list<std::pair<const char*, void (G::*)(chartix::Context*)>> table)
{
    detail::RegisterMethods<fenno::ActionCallback>(mgr, group, table);
}

/// The same for guards, methods that answer whether a transition may be taken.
template <typename G>
void RegisterGuardMethods(
    fenno::ActionMgr& mgr, G& group,
    std::initializer_list<std::pair<const char*, bool (G::*)(chartix::Context*)>> table)
{
    detail::RegisterMethods<fenno::GuardCallback>(mgr, group, table);
}

} // namespace quorin::skopa

#endif // SKOPA_SKELETON_ACTIONTABLE_HPP

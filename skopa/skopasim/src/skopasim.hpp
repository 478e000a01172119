// The pieces the simulator shares with the other programs of the family, by the names it uses.
#ifndef SKOPA_SKOPASIM_SKOPASIM_HPP
#define SKOPA_SKOPASIM_SKOPASIM_HPP

#include "skeleton/actionsStd.hpp"
#include "skeleton/config.hpp"
#include "skeleton/configKeys.hpp"
#include "skeleton/logger.hpp"
#include "skeleton/stdCmdsImpl.hpp"

namespace quorin::skopasim
{

using Config = quorin::skopa::Config;
using quorin::skopa::CONFIG_ROOT_NODE;
using quorin::skopa::g_tirel_cfg_keys;
using quorin::skopa::GetLogger;
using quorin::skopa::LOGGER_NAME;

/// The standard-commands service and the standard actions, as every program of the family has
/// them; the simulator's standard actions need nothing of its data context.
using StdCmdsImpl = quorin::skopa::StdCmdsImpl;
using ActionsStd = quorin::skopa::ActionsStdBase;

/// Key of the data point of the state machine's state, under the program's prefix.
inline constexpr const char* KEY_MON_STATE = "mon/state";

} // namespace quorin::skopasim

#endif // SKOPA_SKOPASIM_SKOPASIM_HPP

// The skeleton's shared pieces under the pointing-kernel simulator's own names.
#ifndef SKOPA_VEXAPKSIM_VEXAPK_HPP
#define SKOPA_VEXAPKSIM_VEXAPK_HPP

#include "skeleton/config.hpp"
#include "skeleton/configKeys.hpp"
#include "skeleton/logger.hpp"
#include "skeleton/stdCmdsImpl.hpp"

namespace quorin::vexapk
{

using skopa::Config;
using skopa::GetLogger;
using skopa::StdCmdsImpl;

using skopa::CONFIG_ROOT_NODE;
using skopa::g_tirel_cfg_keys;
using skopa::LOGGER_NAME;

using skopa::KEY_CONFIG_FILENAME;
using skopa::KEY_CONFIG_LOG_LEVEL;
using skopa::KEY_CONFIG_LOG_PROPERTIES;
using skopa::KEY_CONFIG_PROCNAME;
using skopa::KEY_CONFIG_REQ_ENDPOINT;
using skopa::KEY_CONFIG_SM_SCXML;
using skopa::KEY_CONFIG_TIREL_URI_PREFIX;

using skopa::CONFIG_DEFAULT_FILENAME;
using skopa::CONFIG_DEFAULT_LOG_LEVEL;
using skopa::CONFIG_DEFAULT_LOG_PROPERTIES;
using skopa::CONFIG_DEFAULT_PROCNAME;
using skopa::CONFIG_DEFAULT_REQ_ENDPOINT;
using skopa::CONFIG_DEFAULT_SCXML_FILENAME;
using skopa::CONFIG_DEFAULT_TIREL_URI_PREFIX;

/// The data point of the state chart's state, below the program's prefix.
inline constexpr const char* KEY_MON_STATE = "mon/state";

} // namespace quorin::vexapk

#endif // SKOPA_VEXAPKSIM_VEXAPK_HPP

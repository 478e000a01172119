#pragma once

// The application framework in one include.
#include <fenno/actionMgr.hpp>
#include <fenno/events.hpp>
#include <fenno/exception.hpp>
#include <fenno/helper.hpp>
#include <fenno/logging.hpp>
#include <fenno/signal.hpp>
#include <fenno/smAdapter.hpp>
#include <fenno/threadActivity.hpp>

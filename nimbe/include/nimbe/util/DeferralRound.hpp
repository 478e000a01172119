#pragma once

#include "nimbe/util/ThreadRound.hpp"

namespace vexa::nimbe::util
{

struct DeferralRoundKind;

/// A stretch of work on one thread that completes many futures in a row, such as the
/// middleware's poller reading every reply that is ready. An executor that is given closures on
/// that thread while the round is open may put off waking its own thread and enlist itself, to
/// be told when the round ends: each executor's thread is then woken once per round rather than
/// once per reply.
using DeferralRound = ThreadRound<DeferralRoundKind>;

} // namespace vexa::nimbe::util

// A stretch of work on one thread that completes many calls of request/reply servers in a row.
#ifndef NIMBE_RR_REPLYROUND_HPP
#define NIMBE_RR_REPLYROUND_HPP

#include "nimbe/util/ThreadRound.hpp"

namespace vexa::nimbe::rr
{

struct ReplyRoundKind;

/// A stretch of work on one thread that answers many calls of request/reply servers in a row,
/// such as a program's main thread taking the events of one turn: a server whose continuations
/// are queued on that thread meanwhile wakes its loop once, as the round ends, rather than once
/// for each reply, and then sends them together. Only servers' executors put work off for it:
/// a thread that waits, within a round, for what a client's executor does (a blocking call)
/// is not held up by it. Whatever the thread waits for within a round must not need the
/// replies it gave in that round to have gone out.
using ReplyRound = util::ThreadRound<ReplyRoundKind>;

} // namespace vexa::nimbe::rr

#endif // NIMBE_RR_REPLYROUND_HPP

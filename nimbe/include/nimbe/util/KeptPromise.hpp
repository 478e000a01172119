// Promises whose shared state takes a kept block (KeptBlock): a promise made per call, on one
// thread, whose state its future lets go on another, costs the allocator one block less per
// call once the blocks of the calls in flight are kept.
#ifndef NIMBE_UTIL_KEPTPROMISE_HPP
#define NIMBE_UTIL_KEPTPROMISE_HPP

#include <cstddef>

#include <boost/thread/future.hpp>

#include "nimbe/util/KeptBlock.hpp"

namespace vexa::nimbe::util
{

namespace kept_promise_detail
{
template <typename R> struct StateOf
{
};
} // namespace kept_promise_detail

/// How many blocks of one kind of promise state are kept: enough for the calls one process
/// has in flight at a time, mostly.
constexpr std::size_t KEPT_PROMISE_STATES = 32;

/// The allocator of the shared states of promises of an R, and (its Kept) their kept blocks.
template <typename R>
using KeptPromiseAllocator =
    KeptBlockAllocator<boost::detail::shared_state<R>, kept_promise_detail::StateOf<R>,
                       sizeof(boost::detail::shared_state<R>), KEPT_PROMISE_STATES>;

/// A new promise of an R, whose shared state is made in a kept block of the states of R. As a
/// promise made without one in all else: its future, its value or exception, and its
/// broken_promise when it goes unanswered.
template <typename R> boost::promise<R> keptPromise()
{
    return boost::promise<R>(boost::allocator_arg, KeptPromiseAllocator<R>());
}

} // namespace vexa::nimbe::util

#endif // NIMBE_UTIL_KEPTPROMISE_HPP

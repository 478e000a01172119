// The middleware's future and promise: Boost.Thread's, with continuations and executors.
#ifndef NIMBE_FUTURE_HPP
#define NIMBE_FUTURE_HPP

#include <boost/thread/future.hpp>

namespace vexa::nimbe {

template <typename T>
using future = boost::future<T>;

template <typename T>
using promise = boost::promise<T>;

} // namespace vexa::nimbe

#endif // NIMBE_FUTURE_HPP

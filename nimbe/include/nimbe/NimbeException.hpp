// The middleware's exceptions and the helper that throws them so that futures keep their type.
#ifndef NIMBE_NIMBEEXCEPTION_HPP
#define NIMBE_NIMBEEXCEPTION_HPP

#include <stdexcept>
#include <string>

#include <boost/throw_exception.hpp>

namespace vexa::nimbe {

/// Any middleware failure without a more specific kind.
class NimbeException : public std::runtime_error
{
public:
    explicit NimbeException(const std::string& message) : std::runtime_error(message) {}
};

/// An operation on an entity in the wrong life-cycle state, an unsupported operation, or a data
/// entity of a foreign implementation.
class IllegalStateException : public NimbeException
{
public:
    explicit IllegalStateException(const std::string& message) : NimbeException(message) {}
};

/// A request or publication that did not complete in time.
class TimeoutException : public NimbeException
{
public:
    explicit TimeoutException(const std::string& message) : NimbeException(message) {}
};

/// The server failed with an exception that its interface does not declare.
class UnhandledRemoteException : public NimbeException
{
public:
    explicit UnhandledRemoteException(const std::string& message) : NimbeException(message) {}
};

/// Throws \p e wrapped by Boost (boost::wrapexcept<T>), so that a future or a
/// boost::exception_ptr that captures it rethrows exactly T to whoever calls get().
/// Use it inside future continuations; elsewhere a plain throw is enough.
template <typename T>
[[noreturn]] void throw_exception(const T& e)
{
    boost::throw_exception(e, BOOST_CURRENT_LOCATION);
}

} // namespace vexa::nimbe

#endif // NIMBE_NIMBEEXCEPTION_HPP

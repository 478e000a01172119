// The text of a caught failure, for a log line or a reply.
#ifndef NIMBE_UTIL_DESCRIBE_HPP
#define NIMBE_UTIL_DESCRIBE_HPP

#include <exception>
#include <string>

namespace vexa::nimbe::util
{

/// The what() text of the object that \p failure holds, \p unknown when it is no
/// std::exception. \p failure is a std::exception_ptr or a boost::exception_ptr (rethrown by
/// its own namespace's rethrow_exception) and not empty. Header-only and depending on nothing, so
/// that the state-chart engine, the framework and the bindings share it.
template <typename ExceptionPtr>
std::string describe(const ExceptionPtr& failure, const char* unknown = "unknown exception")
{
    try {
        rethrow_exception(failure); // found by argument-dependent lookup: std:: or boost::
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return unknown;
    }
}

} // namespace vexa::nimbe::util

#endif // NIMBE_UTIL_DESCRIBE_HPP

// Builds a framework exception that records where it was raised.
#ifndef FENNO_NIMBE_EXCEPTIONOBJECT_HPP
#define FENNO_NIMBE_EXCEPTIONOBJECT_HPP

#include <fenno/exception.hpp>

#include <boost/core/demangle.hpp>

#include <string>
#include <typeinfo>

namespace fenno
{
namespace
{

/// An exception of type E with `message`, the last component of `file`, `function`, `line`, the
/// readable name of E as its class name and a stack of one entry, its own type name. The cause
/// is not recorded: a caller that wants it kept throws the result nested. The caller throws.
template <typename E, typename CAUSE>
E CreateExceptionObject(const CAUSE& /*cause*/, const char* file, int line, const char* function,
                        const std::string& message)
{
    E exception(message);
    std::string name(file != nullptr ? file : "");
    const auto slash = name.find_last_of('/');
    if (slash != std::string::npos) {
        name.erase(0, slash + 1);
    }
    exception.SetFileName(name);
    exception.SetFunctionName(function != nullptr ? function : "");
    exception.SetLineNumber(line);
    exception.SetClassName(boost::core::demangle(typeid(E).name()));
    exception.SetExceptionStack({exception.GetTypeName()});
    return exception;
}

} // namespace
} // namespace fenno

#endif // FENNO_NIMBE_EXCEPTIONOBJECT_HPP

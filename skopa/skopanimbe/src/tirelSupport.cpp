/*
 * Throws a fenno::Exception that records where the error arose; the path is cut after its last
 * slash, so "src/tirelInterface.cpp" is recorded as "tirelInterface.cpp".
 */
#include "tirelSupport.hpp"

#include <fenno/exception.hpp>

namespace quorin::skopa
{

void ThrowTirelError(const std::string& message, const char* file, const char* function, int line)
{
    fenno::Exception e(message);
    const std::string path(file);
    const auto slash = path.find_last_of('/');
    e.SetFileName(slash == std::string::npos ? path : path.substr(slash + 1));
    e.SetFunctionName(function);
    e.SetLineNumber(line);
    e.SetClassName(e.GetTypeName());
    e.SetExceptionStack({e.GetTypeName()});
    throw e;
}

} // namespace quorin::skopa

// What the online-database side of the server shares: the program logger, the entry TRACE line
// and the framework exception it raises.
#ifndef SKOPA_SKOPANIMBE_TIRELSUPPORT_HPP
#define SKOPA_SKOPANIMBE_TIRELSUPPORT_HPP

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <string>

namespace quorin::skopa
{

/// Throws a fenno::Exception with `message`, recording the file's name, the function and the
/// line, its class name and a one-entry exception stack.
[[noreturn]] void ThrowTirelError(const std::string& message, const char* file,
                                  const char* function, int line);

/// The program's one logger ("skopanimbe"), defined by the program's skeleton. Any thread.
log4cplus::Logger& GetLogger();

namespace detail
{

/// `file` without its extension: the build maps the project root out of __FILE__, so what is
/// left is the path from the root.
inline std::string TirelTracePath(const char* file)
{
    std::string path(file);
    const auto slash = path.find_last_of('/');
    const auto dot = path.find_last_of('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        path.erase(dot);
    }
    return path;
}

} // namespace detail
} // namespace quorin::skopa

/// The entry TRACE line (source path, function, line) on `logger`; costs nothing when TRACE is
/// off.
#define SKOPA_TIREL_TRACE_ENTRY(logger)                                                            \
    LOG4CPLUS_TRACE((logger), ::quorin::skopa::detail::TirelTracePath(__FILE__)                    \
                                  << ' ' << __func__ << ' ' << __LINE__)

/// Throws fenno::Exception `message` from the calling function.
#define SKOPA_TIREL_THROW(message)                                                                 \
    ::quorin::skopa::ThrowTirelError((message), __FILE__, __func__, __LINE__)

#endif // SKOPA_SKOPANIMBE_TIRELSUPPORT_HPP

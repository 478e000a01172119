// The entry TRACE line that opens the functions of the programs and of the framework templates:
// the source file's path from the project root without its extension, the function's name and
// the line, joined by single blanks ("skopa/skopanimbe/src/config ParseOptionsAndLoad 42").
#ifndef FENNO_TRACE_HPP
#define FENNO_TRACE_HPP

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <string>

namespace fenno::detail
{

/// `file` without its extension and without leading "./" and "../" parts. The build maps the
/// project root out of __FILE__ (-fmacro-prefix-map), or names sources relative to the build
/// folder (a compiler cache does), so what is left is the path from the project root.
inline std::string TraceSourcePath(const char* file)
{
    std::string path(file);
    while (path.compare(0, 3, "../") == 0 || path.compare(0, 2, "./") == 0) {
        path.erase(0, path[1] == '/' ? 2 : 3);
    }
    // An include folder given as "dir/.." leaves "dir/../" inside the path of its headers.
    for (auto up = path.find("/../"); up != std::string::npos; up = path.find("/../")) {
        const auto start = path.rfind('/', up == 0 ? 0 : up - 1);
        path.erase(start == std::string::npos ? 0 : start + 1,
                   up + 4 - (start == std::string::npos ? 0 : start + 1));
    }
    const auto slash = path.find_last_of('/');
    const auto dot = path.find_last_of('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        path.erase(dot);
    }
    return path;
}

} // namespace fenno::detail

/// Writes the entry TRACE line on `logger`; costs nothing when TRACE is off.
#define FENNO_TRACE_ENTRY(logger)                                                                  \
    LOG4CPLUS_TRACE((logger), ::fenno::detail::TraceSourcePath(__FILE__)                           \
                                  << ' ' << __func__ << ' ' << __LINE__)

#endif // FENNO_TRACE_HPP

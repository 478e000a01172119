// Internal: the one rule for names that become store keys, configuration paths and file names.
#ifndef DORSK_SRC_PATHCHECK_HPP
#define DORSK_SRC_PATHCHECK_HPP

#include <string>
#include <string_view>

namespace vexa::dorsk {

/// Empty when \p path is an absolute path of well-formed segments; else the reason it is not.
/// A segment is non-empty, neither "." nor "..", and made of [A-Za-z0-9_.:+-]; so no quote,
/// blank, control character, NUL, '%' or '\\' reaches a key or a file name.
inline std::string PathProblem(std::string_view path)
{
    if (path.empty() || path.front() != '/') {
        return "the path must begin with '/'";
    }
    if (path.size() > 1024) {
        return "the path is longer than 1024 characters";
    }
    std::size_t start = 1;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        std::string_view segment = path.substr(start, end - start);
        if (segment.empty()) {
            return end == path.size() ? "the path ends with '/'" : "the path has an empty segment";
        }
        if (segment == "." || segment == "..") {
            return "the path has a '.' or '..' segment";
        }
        for (char c : segment) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '.' || c == ':' || c == '+' || c == '-';
            if (!ok) {
                return "the path has a character outside [A-Za-z0-9_.:+-]";
            }
        }
        start = end + 1;
    }
    return std::string();
}

} // namespace vexa::dorsk

#endif // DORSK_SRC_PATHCHECK_HPP

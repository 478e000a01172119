/*
 * Resolves resource names to absolute paths by trying the directories of an environment variable,
 * then the working directory.
 */
#include <fenno/helper.hpp>

#include <boost/filesystem.hpp>

#include <cstdlib>

namespace fenno
{
namespace Helper
{

const char* const SEARCH_PATH_VARIABLE = "SKOPA_RESOURCE_PATH";

std::vector<std::string> GetSearchPath()
{
    std::vector<std::string> dirs;
    if (const char* env = std::getenv(SEARCH_PATH_VARIABLE)) {
        std::string all(env);
        std::string::size_type begin = 0;
        // For ":a::b" the pieces start at 0, 1, 3 and 4; those at 0 and 3 are empty and skipped,
        // leaving "a" and "b". `begin` then becomes 6, past the size of 5, and the loop ends.
        while (begin <= all.size()) {
            auto end = all.find(':', begin);
            if (end == std::string::npos) {
                end = all.size();
            }
            if (end > begin) {
                dirs.push_back(all.substr(begin, end - begin));
            }
            begin = end + 1;
        }
    }
    // With an error code the call does not throw; an unavailable working directory is just left
    // out.
    boost::system::error_code ec;
    const auto cwd = boost::filesystem::current_path(ec);
    if (!ec) {
        dirs.push_back(cwd.string());
    }
    return dirs;
}

std::string FindFile(const std::string& name)
{
    namespace fs = boost::filesystem;
    if (name.empty()) {
        return {};
    }
    boost::system::error_code ec;
    const fs::path p(name);
    if (p.is_absolute()) {
        return fs::is_regular_file(p, ec) ? p.lexically_normal().string() : std::string();
    }
    for (const auto& dir : GetSearchPath()) {
        // A relative search directory is resolved against the working directory, which keeps the
        // result absolute.
        fs::path candidate = fs::absolute(fs::path(dir) / p, ec);
        // A failed check counts as not found, and the next directory is tried.
        if (!ec && fs::is_regular_file(candidate, ec)) {
            return candidate.lexically_normal().string();
        }
    }
    return {};
}

} // namespace Helper
} // namespace fenno

#pragma once

#include <string>
#include <vector>

namespace fenno
{
namespace Helper
{

/// The environment variable that holds the search path: directories separated by ':'.
extern const char* const SEARCH_PATH_VARIABLE; // "SKOPA_RESOURCE_PATH"

/// The directories that FindFile tries for a relative name, in order: those of
/// $SKOPA_RESOURCE_PATH (empty entries skipped), then the current working directory.
std::vector<std::string> GetSearchPath();

/// The absolute path of the regular file `name`: an absolute name as it is when it exists, a
/// relative name under the first directory of GetSearchPath() that holds it. Returns an empty
/// text when nothing is found or `name` is empty. Any thread.
std::string FindFile(const std::string& name);

} // namespace Helper
} // namespace fenno

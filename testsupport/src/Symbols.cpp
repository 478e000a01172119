/*
 * Runs nm on a library and returns, sorted, the names of its defined dynamic symbols that start
 * with a given prefix.
 */
#include "skopa/testsupport/Symbols.hpp"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <stdexcept>

#include "skopa/testsupport/ChildProcess.hpp"

namespace skopa::testsupport
{

std::vector<std::string> exportedSymbols(const std::string& library, const std::string& prefix)
{
    ChildProcess nm("/usr/bin/nm", {"-D", "--defined-only", library});
    std::vector<std::string> names;
    // Lines are "<address> <type> <name>".
    while (auto line = nm.readLine(std::chrono::seconds(10))) {
        std::istringstream fields(*line);
        std::string address, type, name;
        // A match searched from position 0 can only be at the start, so an empty prefix keeps
        // every name.
        if (fields >> address >> type >> name && name.rfind(prefix, 0) == 0) {
            names.push_back(name);
        }
    }
    // No status within 10 seconds counts as failure too.
    const auto status = nm.wait(std::chrono::seconds(10));
    if (!status || *status != 0) {
        throw std::runtime_error("nm -D failed on " + library);
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace skopa::testsupport

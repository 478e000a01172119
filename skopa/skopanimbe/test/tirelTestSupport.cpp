#include "tirelTestSupport.hpp"

#include "TirelFixture.hpp"

#include <cstdlib>
#include <stdexcept>

namespace skopatest
{

std::string UseFreshStore()
{
    dorsktest::UseFreshStore(false);
    const char* path = std::getenv("DORSK_TIREL_DB");
    if (path == nullptr) {
        throw std::runtime_error("no private store");
    }
    return path;
}

std::vector<std::string> Matching(const skopa::testsupport::LogCapture& capture,
                                  const std::string& prefix)
{
    std::vector<std::string> found;
    for (const auto& line : capture.lines()) {
        std::string text = line.level + ' ' + line.message;
        if (text.compare(0, prefix.size(), prefix) == 0) {
            found.push_back(std::move(text));
        }
    }
    return found;
}

} // namespace skopatest

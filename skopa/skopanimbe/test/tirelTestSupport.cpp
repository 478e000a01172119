/*
 * Lets the dorsktest fixture switch stores, then reads the database path back from DORSK_TIREL_DB.
 */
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
    // The returned string is a copy, unaffected by later environment changes.
    return path;
}

} // namespace skopatest

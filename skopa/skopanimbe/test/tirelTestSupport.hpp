// Test support of the online-database side: a private store per test, and the lines of a log
// capture looked up by their beginning.
#ifndef SKOPA_SKOPANIMBE_TEST_TIRELTESTSUPPORT_HPP
#define SKOPA_SKOPANIMBE_TEST_TIRELTESTSUPPORT_HPP

#include "skopa/testsupport/LogCapture.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace skopatest
{

/// Switches the process (and the child processes it starts) to a new, empty SQLite store and
/// returns the database file.
std::string UseFreshStore();

/// The captured lines, written "LEVEL message" ("DEBUG Created DP dorsk.tirel:/a/b"), that begin
/// with `prefix`.
std::vector<std::string> Matching(const skopa::testsupport::LogCapture& capture,
                                  const std::string& prefix);

/// How many captured lines begin with `prefix`.
inline std::size_t Count(const skopa::testsupport::LogCapture& capture, const std::string& prefix)
{
    return Matching(capture, prefix).size();
}

} // namespace skopatest

#endif // SKOPA_SKOPANIMBE_TEST_TIRELTESTSUPPORT_HPP

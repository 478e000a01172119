// Test support of the online-database side: a private store per test.
#ifndef SKOPA_SKOPANIMBE_TEST_TIRELTESTSUPPORT_HPP
#define SKOPA_SKOPANIMBE_TEST_TIRELTESTSUPPORT_HPP

#include <string>

namespace skopatest
{

/// Switches the process (and the child processes it starts) to a new, empty SQLite store and
/// returns the database file.
std::string UseFreshStore();

} // namespace skopatest

#endif // SKOPA_SKOPANIMBE_TEST_TIRELTESTSUPPORT_HPP

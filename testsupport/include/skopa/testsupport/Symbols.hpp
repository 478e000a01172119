// Test support: the names a shared library exports, as the dynamic loader sees them.
#ifndef SKOPA_TESTSUPPORT_SYMBOLS_HPP
#define SKOPA_TESTSUPPORT_SYMBOLS_HPP

#include <string>
#include <vector>

namespace skopa::testsupport
{

/// The dynamic symbols that \p library defines and whose names begin with \p prefix, sorted
/// (what `nm -D --defined-only` lists). \throws std::runtime_error when nm cannot be run.
std::vector<std::string> exportedSymbols(const std::string& library, const std::string& prefix);

} // namespace skopa::testsupport

#endif // SKOPA_TESTSUPPORT_SYMBOLS_HPP

// Small helpers of the interface tests: bytes written as hexadecimal text, and the names of
// table cases.
#ifndef SKOPA_INTERFACE_TEST_WIREBYTES_HPP
#define SKOPA_INTERFACE_TEST_WIREBYTES_HPP

#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace skopa::interfacetest
{

/// The bytes written as hexadecimal pairs, blanks between them ignored: "0A 00 12".
inline std::string wireBytes(const std::string& hex)
{
    std::istringstream in(hex);
    std::string out;
    std::string pair;
    while (in >> pair) {
        out.push_back(static_cast<char>(std::stoi(pair, nullptr, 16)));
    }
    return out;
}

/// The name of a table case in the test's name: its field `name`.
template <typename Case> std::string caseName(const ::testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

} // namespace skopa::interfacetest

#endif // SKOPA_INTERFACE_TEST_WIREBYTES_HPP

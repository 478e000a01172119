// Every benchmark answers --help with its usage on standard output and exit code 0, at once,
// before it measures anything or reads its other arguments.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "skopa/testsupport/ChildProcess.hpp"

namespace
{

using namespace std::chrono_literals;

// Starts each listed benchmark as a child process with the help option in several forms, then
// checks its exit code and output. The parameter is the program's file name, and also gives the
// expected start of the usage text and the test's name.
class BenchmarkHelp : public ::testing::TestWithParam<std::string>
{
};

TEST_P(BenchmarkHelp, AnswersWithItsUsage)
{
    const std::string program = GetParam();
    // The last case puts a round count first: help must win over it.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"100", "--help"}}) {
        SCOPED_TRACE(args.back());
        const auto result = skopa::testsupport::runProgram(
            skopa::testsupport::programFolder() + "/" + program, args, {}, 10s);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        // rfind from position 0 can match only at the very start, so any output before the usage
        // fails.
        EXPECT_EQ(result.out.rfind("usage: " + program, 0), 0u) << result.out << result.err;
    }
}

// A new benchmark is checked only once it is listed here; names must be unique and keep to
// letters, digits and underscores, as they become test names.
INSTANTIATE_TEST_SUITE_P(
    Benchmarks, BenchmarkHelp,
    ::testing::Values("bench_astrel", "bench_braskinsif_client", "bench_braskinsif_preset",
                      "bench_dorsk", "bench_fenno", "bench_kavu_roundtrip", "bench_nimbe_rr",
                      "bench_nimbe_sub", "bench_skopanimbe_tirel", "bench_skopanimbe",
                      "bench_skopasim_preset", "bench_vexapkif_roundtrip",
                      "bench_vexapksim_control"),
    [](const auto& param) { return param.param; });

} // namespace

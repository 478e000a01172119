// How a benchmark answers --help: with its usage, before it measures anything.
#ifndef SKOPA_BENCH_USAGE_HPP
#define SKOPA_BENCH_USAGE_HPP

#include <cstdio>
#include <cstring>

namespace skopa::bench
{

/// Whether the command line asks for help ("--help" or "-h" anywhere on it); if so, \p usage
/// is written to standard output and the caller ends with exit code 0, before it starts any
/// measurement or reads any other argument.
inline bool AnswerHelp(int argc, char** argv, const char* usage)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(usage, stdout);
            std::fflush(stdout);
            return true;
        }
    }
    return false;
}

} // namespace skopa::bench

#endif // SKOPA_BENCH_USAGE_HPP

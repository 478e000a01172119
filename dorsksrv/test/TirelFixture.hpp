// Test support: a private store per test program and the command-line tool as a peer process.
#ifndef DORSKSRV_TEST_TIRELFIXTURE_HPP
#define DORSKSRV_TEST_TIRELFIXTURE_HPP

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "skopa/testsupport/ChildProcess.hpp"

namespace dorsktest
{

/// The output and exit code of a finished peer process.
struct ToolResult
{
    int rc = -1;
    std::string out;
    std::string err;
};

/// Runs the tool with \p args (environment inherited, with the "NAME=value" entries of \p env
/// over it), waiting at most \p timeout.
ToolResult RunTool(const std::vector<std::string>& args,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20),
                   const std::vector<std::string>& env = {});

/// The tool as a peer process left running; its standard output can be read line by line, its
/// standard error goes to the test's. Killed when this object goes.
class Peer
{
public:
    explicit Peer(const std::vector<std::string>& args, const std::vector<std::string>& env = {});
    /// The next line of output, or "" after \p timeout or at the end of output.
    std::string ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    /// Sends SIGKILL and reaps the process.
    void Kill();
    /// Waits for the exit code (at most \p timeout, then kills the process): the code, 128 plus
    /// the signal that ended it, or -1 on a time-out.
    int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    skopa::testsupport::ChildProcess m_child;
};

/// The value of "key: value" in the tool's output of get.
std::string Field(const std::string& out, const std::string& key);

/// Configures the process's client on a fresh store: SQLite in a temporary folder, or the Redis
/// server named by DORSK_TEST_REDIS_ADDRESS when \p redis (false when that is unset). Exports the
/// settings to the environment so that peers use the same store.
bool UseFreshStore(bool redis);

/// A URI path unique to this test run.
std::string UniquePath(const std::string& name);

} // namespace dorsktest

#endif // DORSKSRV_TEST_TIRELFIXTURE_HPP

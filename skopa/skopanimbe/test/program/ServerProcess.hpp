// Test support: the real skopanimbe in a child process, on a private store and a free port.
#ifndef SKOPA_SKOPANIMBE_TEST_SERVERPROCESS_HPP
#define SKOPA_SKOPANIMBE_TEST_SERVERPROCESS_HPP

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "skopa/testsupport/ChildProcess.hpp"
#include "skopa/testsupport/Files.hpp"

namespace skopatest
{

/// A private working folder for one run: the store, the configuration file written there, the
/// log file the program's default logging writes.
class RunFolder : public skopa::testsupport::TempFolder
{
public:
    RunFolder() : TempFolder("skopanimbe-test") {}

    /// The store of this folder.
    std::string database() const { return file("tirel.db"); }

    /// The environment of a run in this folder: its store, the shipped resources found by the
    /// framework and by the configuration service.
    skopa::testsupport::ChildOptions options(bool withResources = true) const;
};

/// A configuration file for the server listening on 127.0.0.1:`port`, with `extra` lines under
/// "app:" (each "  cfg.x: y").
std::string ServerConfig(int port, const std::string& extra = "");

/// The skopanimbe binary.
std::string ServerProgram();

/// The value of an online-database point of `folder`'s store, or nothing when it does not exist.
std::optional<std::string> PointValue(const RunFolder& folder, const std::string& uri);

/// The points under `prefix` in `folder`'s store, one "URI TYPE" line each.
std::vector<std::string> PointList(const RunFolder& folder, const std::string& prefix);

/// skopanimbe serving on a free port of 127.0.0.1 until it exits or is killed.
class ServerProcess
{
public:
    /// Starts it with `args` after "-c <config>", with `env` ("NAME=value" entries) over the
    /// folder's environment, and waits until it answers GetState.
    /// \throws std::runtime_error when it does not within 20 s.
    explicit ServerProcess(const RunFolder& folder, const std::vector<std::string>& args = {},
                           const std::string& configExtra = "",
                           const std::vector<std::string>& env = {});

    std::string uri(const std::string& service) const;
    int port() const { return m_port; }
    skopa::testsupport::ChildProcess& child() { return *m_child; }

    /// The exit code once it ended (within `timeout`), or nothing.
    std::optional<int> exitCode(std::chrono::milliseconds timeout);

    /// Every line of output read so far and until the process ends (at most `timeout`).
    std::vector<std::string> drainOutput(std::chrono::milliseconds timeout);

private:
    int m_port;
    std::unique_ptr<skopa::testsupport::ChildProcess> m_child;
};

} // namespace skopatest

#endif // SKOPA_SKOPANIMBE_TEST_SERVERPROCESS_HPP

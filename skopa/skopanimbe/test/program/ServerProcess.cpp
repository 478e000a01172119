/*
 * Runs the real server as a child process for tests and looks at its database from outside. The
 * run folder supplies working directory and environment to both the server and the command-line
 * tool that reads points, so the two use the same database. Construction picks a port, writes the
 * configuration naming it, starts the child and returns once a request is answered; clients then
 * reach the server through addresses built from that port.
 */
#include "ServerProcess.hpp"

#include <sstream>
#include <stdexcept>

#include "nimbe/KavuNimbe.hpp"
#include "skopa/testsupport/Clients.hpp"
#include "stolp/Stolp.hpp"

namespace skopatest
{

using namespace std::chrono_literals;

skopa::testsupport::ChildOptions RunFolder::options(bool withResources) const
{
    skopa::testsupport::ChildOptions o;
    o.cwd = path();
    o.env.push_back("DORSK_TIREL_DB=" + database());
    o.env.push_back("DORSK_TIREL_REDIS=");
    const std::string resources = withResources ? SKOPANIMBE_RESOURCES : "";
    o.env.push_back("SKOPA_RESOURCE_PATH=" + resources);
    o.env.push_back("DORSK_CONFIG_PATH=" + resources);
    return o;
}

// The extra text is appended as it stands after the "app:" block: lines indented by two spaces
// stay under "app", while a line without indentation starts a new top-level key.
std::string ServerConfig(int port, const std::string& extra)
{
    return "app:\n  cfg.req.endpoint: \"kavu.rr://127.0.0.1:" + std::to_string(port) + "/\"\n" +
           extra;
}

std::string ServerProgram()
{
    return skopa::testsupport::programFolder() + "/skopanimbe";
}

// Tells two cases apart: no value when the tool exits with an error, and an empty string when it
// succeeds but prints no "value" field.
std::optional<std::string> PointValue(const RunFolder& folder, const std::string& uri)
{
    auto options = folder.options();
    const auto r = skopa::testsupport::runProgram(DORSK_TOOL, {"get", uri}, options, 20s);
    if (r.exitCode != 0) {
        return std::nullopt;
    }
    return skopa::testsupport::outputField(r.out, "value").value_or("");
}

std::vector<std::string> PointList(const RunFolder& folder, const std::string& prefix)
{
    const auto r =
        skopa::testsupport::runProgram(DORSK_TOOL, {"list", prefix}, folder.options(), 20s);
    std::vector<std::string> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) {
            out.push_back(line);
        }
    }
    return out;
}

ServerProcess::ServerProcess(const RunFolder& folder, const std::vector<std::string>& args,
                             const std::string& configExtra, const std::vector<std::string>& env)
    : m_port(skopa::testsupport::freeTcpPort())
{
    const std::string config = folder.write("server.yaml", ServerConfig(m_port, configExtra));
    std::vector<std::string> all{"-c", config};
    all.insert(all.end(), args.begin(), args.end());
    auto options = folder.options();
    options.env.insert(options.env.end(), env.begin(), env.end());
    // With both streams merged, drainOutput returns error output along with normal output.
    options.stderrToStdout = true;
    m_child = std::make_unique<skopa::testsupport::ChildProcess>(ServerProgram(), all, options);
    // Ready once the standard commands answer: the services are registered after the chart is
    // loaded, so a GetState that answers means everything before it is done.
    auto nimbe = std::make_shared<vexa::nimbe::KavuNimbe>();
    auto client = nimbe->getClient<stolp::StdCmdsSync>(vexa::nimbe::Uri(uri("skopa/StdCmds")),
                                                       skopa::testsupport::replyTime(500ms));
    // Each attempt is limited by a reply time based on 500 ms, so GetState can be tried repeatedly
    // within the 20 s. If the constructor throws here, m_child is already a complete member and is
    // destroyed with its process object.
    if (!skopa::testsupport::answersWithin(
            *m_child, [&] { client->GetState(); }, 20s)) {
        throw std::runtime_error("skopanimbe did not answer GetState");
    }
}

std::string ServerProcess::uri(const std::string& service) const
{
    return "kavu.rr://127.0.0.1:" + std::to_string(m_port) + "/" + service;
}

std::optional<int> ServerProcess::exitCode(std::chrono::milliseconds timeout)
{
    return m_child->exitCode(timeout);
}

// Stops at the deadline or at the first read that yields no line. Each read gets just the time
// left: with 1000 ms and a line after 300 ms, the next read waits at most 700 ms.
std::vector<std::string> ServerProcess::drainOutput(std::chrono::milliseconds timeout)
{
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto line = m_child->readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        if (!line) {
            break;
        }
        lines.push_back(*line);
    }
    return lines;
}

} // namespace skopatest

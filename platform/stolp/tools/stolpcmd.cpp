// stolpcmd: sends one standard command to a service and prints its reply text.
//   stolpcmd [--timeout MS] URI METHOD [LEVEL [LOGGER]]
// The reply text goes to standard output (exit code 0); any failure (usage, connection,
// time-out, middleware error, the service's refusal with its description and code) goes to
// standard error (exit code 1).
#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <log4cplus/consoleappender.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>

#include "nimbe/DorskFactory.hpp"
#include "nimbe/NimbeException.hpp"
#include "nimbe/Qos.hpp"
#include "stolp/Stolp.hpp"

namespace
{

const char* const kUsage =
    "usage: stolpcmd [--timeout MS] URI METHOD [LEVEL [LOGGER]]\n"
    "  URI      the standard-command service, e.g. kavu.rr://127.0.0.1:12081/skopa/StdCmds\n"
    "  METHOD   Stop, Init, Reset, Enable, Disable, GetState, GetStatus, GetVersion, Exit or\n"
    "           SetLogLevel\n"
    "  LEVEL    SetLogLevel only (required): ERROR, WARN, INFO, DEBUG or TRACE\n"
    "  LOGGER   SetLogLevel only: the logger to set; none sets the program's own\n"
    "  -t, --timeout MS  wait at most MS milliseconds for the connection and the reply\n"
    "                    (1 to 2147483647, default 5000; 0 is refused: no service can\n"
    "                    connect and answer within no time)\n"
    "  -h, --help        print this help\n"
    "Prints the reply text and exits 0; prints the error on standard error and exits 1.\n";

constexpr std::int64_t kDefaultTimeoutMs = 5000;

struct UsageError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

struct Command
{
    std::string uri;
    std::string method;
    std::string level;
    std::string logger;
    std::int64_t timeoutMs = kDefaultTimeoutMs;
    bool help = false;
};

std::int64_t parseTimeout(const std::string& text)
{
    std::size_t used = 0;
    long long value = -1;
    try {
        value = std::stoll(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || value < 1 || value > 2147483647) {
        throw UsageError("invalid time-out '" + text + "' (milliseconds, 1 to 2147483647)");
    }
    return value;
}

Command parse(const std::vector<std::string>& args)
{
    Command command;
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-h" || arg == "--help") {
            command.help = true;
            return command;
        }
        if (arg == "-t" || arg == "--timeout") {
            if (i + 1 >= args.size()) {
                throw UsageError("missing value of " + arg);
            }
            command.timeoutMs = parseTimeout(args[++i]);
        } else if (arg.rfind("--timeout=", 0) == 0) {
            command.timeoutMs = parseTimeout(arg.substr(10));
        } else if (arg.size() > 1 && arg[0] == '-') {
            throw UsageError("unknown option " + arg);
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() < 2) {
        throw UsageError("missing " + std::string(positional.empty() ? "URI" : "METHOD"));
    }
    command.uri = positional[0];
    command.method = positional[1];
    const std::size_t extra = positional.size() - 2;
    if (command.method == "SetLogLevel") {
        if (extra < 1 || extra > 2) {
            throw UsageError("SetLogLevel takes LEVEL and an optional LOGGER");
        }
        command.level = positional[2];
        command.logger = extra == 2 ? positional[3] : std::string();
    } else if (extra > 0) {
        throw UsageError(command.method + " takes no argument");
    }
    return command;
}

using Query = vexa::nimbe::future<std::string> (stolp::AsyncStdCmds::*)();

Query queryOf(const std::string& method)
{
    static const std::vector<std::pair<const char*, Query>> queries = {
        {"Stop", &stolp::AsyncStdCmds::Stop},
        {"Init", &stolp::AsyncStdCmds::Init},
        {"Reset", &stolp::AsyncStdCmds::Reset},
        {"Enable", &stolp::AsyncStdCmds::Enable},
        {"Disable", &stolp::AsyncStdCmds::Disable},
        {"GetState", &stolp::AsyncStdCmds::GetState},
        {"GetStatus", &stolp::AsyncStdCmds::GetStatus},
        {"GetVersion", &stolp::AsyncStdCmds::GetVersion},
        {"Exit", &stolp::AsyncStdCmds::Exit},
    };
    for (const auto& [name, query] : queries) {
        if (method == name) {
            return query;
        }
    }
    throw UsageError("unknown method '" + method + "'");
}

// The reply code of a server that has no service under the URI's path (NO_SUCH_INSTANCE of the
// middleware's header schema, whose numbers are fixed on the wire). The server knows the
// request only by its topic id, a number; the client knows the name it asked for.
const std::string kNoSuchService = "Code:3 Message:";

/// The failure \p what of a server that has no service for \p uri, naming the service.
std::string namingTheService(const vexa::nimbe::Uri& uri, const std::string& what)
{
    std::string service(uri.path());
    service.erase(0, service.find_first_not_of('/'));
    return "no service '" + service + "' at " + std::string(uri.scheme()) + "://" +
           std::string(uri.authority()) + "/ (the server answered " + what + ")";
}

/// Sends the command and returns its reply text; throws what the client throws, and
/// TimeoutException when the connection and the reply together take longer than the limit.
std::string run(const Command& command)
{
    const Query query = command.method == "SetLogLevel" ? nullptr : queryOf(command.method);
    const vexa::nimbe::Uri uri(command.uri);
    if (uri.scheme().empty() || uri.host().empty() || uri.port().empty()) {
        throw UsageError("invalid URI '" + command.uri + "'");
    }
    const auto deadline =
        boost::chrono::steady_clock::now() + boost::chrono::milliseconds(command.timeoutMs);

    auto& factory = vexa::nimbe::loadNimbeForUri(std::string(uri.scheme()));
    auto nimbe = factory.getNimbe(uri);
    auto client = nimbe->getClient<stolp::StdCmdsAsync>(uri, {}, {});
    // The connection first: a service that is not there is told as such, not as a time-out of
    // a request that never left.
    if (client->asyncConnect().wait_until(deadline) != boost::future_status::ready) {
        throw std::runtime_error("no connection to " + std::string(uri.authority()) + " within " +
                                 std::to_string(command.timeoutMs) + " ms");
    }
    vexa::nimbe::future<std::string> reply;
    if (query) {
        reply = ((*client).*query)();
    } else {
        std::shared_ptr<stolp::LogInfo> info = nimbe->createDataEntity<stolp::LogInfo>();
        info->setLevel(command.level);
        info->setLogger(command.logger);
        reply = client->SetLogLevel(info);
    }
    if (reply.wait_until(deadline) != boost::future_status::ready) {
        vexa::nimbe::throw_exception(vexa::nimbe::TimeoutException("timeout"));
    }
    try {
        return reply.get();
    } catch (const vexa::nimbe::NimbeException& e) {
        if (std::string(e.what()).rfind(kNoSuchService, 0) != 0) {
            throw;
        }
        throw std::runtime_error(namingTheService(uri, e.what()));
    }
}

} // namespace

int main(int argc, char** argv)
{
    log4cplus::Initializer initializer;
    // The middleware's errors go to standard error: standard output carries the reply alone.
    log4cplus::SharedAppenderPtr toStderr(new log4cplus::ConsoleAppender(true));
    log4cplus::Logger::getRoot().addAppender(toStderr);
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::ERROR_LOG_LEVEL);

    Command command;
    try {
        command = parse(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& e) {
        std::cerr << "stolpcmd: " << e.what() << "\n" << kUsage;
        return 1;
    }
    if (command.help) {
        std::cout << kUsage;
        return 0;
    }
    try {
        std::cout << run(command) << std::endl;
        return 0;
    } catch (const UsageError& e) {
        std::cerr << "stolpcmd: " << e.what() << "\n" << kUsage;
    } catch (const braskinsif::GeneralException& e) {
        std::cerr << "stolpcmd: " << command.method << " refused: " << e.getDesc() << " (code "
                  << e.getCode() << ")" << std::endl;
    } catch (const vexa::nimbe::TimeoutException&) {
        std::cerr << "stolpcmd: " << command.method << ": timeout, no reply within "
                  << command.timeoutMs << " ms" << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "stolpcmd: " << command.method << " failed: " << e.what() << std::endl;
    }
    return 1;
}

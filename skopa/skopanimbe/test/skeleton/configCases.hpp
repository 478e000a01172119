// The command-line cases of the server's configuration: each with its files, its exact output,
// its exception and log lines, and the values it leaves. The skeleton's tests run them on
// quorin::skopa::Config in process; a test of the real program can run the same table against
// the binary (a failing case then ends with exit code 1 and main's ERROR line holding `error`).
//
// Expected texts may hold "${DIR}": the absolute path of the working folder the case runs in.
#ifndef SKOPA_TEST_SKELETON_CONFIGCASES_HPP
#define SKOPA_TEST_SKELETON_CONFIGCASES_HPP

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <log4cplus/loglevel.h>

namespace quorin::skopa::test
{

/// How ParseOptionsAndLoad ends.
enum class Outcome
{
    Runs,  ///< returns true: the program goes on (exit code 0 when it later stops)
    Stops, ///< returns false: help or the version was printed (exit code 0)
    Fails  ///< throws fenno::Exception (exit code 1)
};

struct LogLine
{
    log4cplus::LogLevel level;
    std::string text;
};

using KeyValues = std::vector<std::pair<std::string, std::string>>;

/// The option table as the command-line library renders it.
inline const std::string HELP_TEXT =
    "Options:\n"
    "  -h [ --help ]              Print help messages\n"
    "  --version                  Print code version\n"
    "  -n [ --proc-name ] arg     Process name\n"
    "  -l [ --log-level ] arg     Log level: ERROR, WARN, INFO, DEBUG, TRACE\n"
    "  -p [ --log-prop-file ] arg Log properties filename\n"
    "  -c [ --config ] arg        Configuration filename\n"
    "  -o [ --tirel-prefix ] arg  TIREL URI prefix\n";

/// The seven keys with the server's defaults, in key order.
inline KeyValues DefaultParams()
{
    return {{"cfg/procname", "skopanimbe"},
            {"cfg/filename", "config/skopanimbe/config.yaml"},
            {"cfg/log/level", "INFO"},
            {"cfg/log/properties", "skopanimbe/log.properties"},
            {"cfg/sm/scxml", "skopanimbe/sm.xml"},
            {"cfg/req/endpoint", "kavu.rr://0.0.0.0:12081/"},
            {"cfg/tirel/uri_prefix", "dorsk.tirel:/vexa/"}};
}

/// One case; built as Case(name, args) followed by what differs from a quiet run on the
/// defaults.
struct ConfigCase
{
    std::string name;                   ///< a test name (letters and digits)
    std::vector<std::string> args;      ///< the command line after the program name
    KeyValues files;                    ///< made in the working folder first: path, content
    Outcome outcome = Outcome::Runs;    ///< how ParseOptionsAndLoad ends
    std::string out;                    ///< what Config writes on standard output (no log lines)
    std::string err;                    ///< standard error
    std::string error;                  ///< the exception's what() when the case fails
    std::string errorFunction;          ///< the function the exception records
    bool nested = false;                ///< whether it nests the command-line library's error
    std::vector<LogLine> logs;          ///< every line of the program logger at DEBUG and above
    KeyValues params = DefaultParams(); ///< the seven keys afterwards, in key order
    /// The program logger's own level afterwards (NOT_SET: it follows the root logger).
    log4cplus::LogLevel logLevel = log4cplus::NOT_SET_LOG_LEVEL;

    ConfigCase File(const std::string& path, const std::string& content) const
    {
        auto c = *this;
        c.files.emplace_back(path, content);
        return c;
    }
    ConfigCase Stops(const std::string& printed) const
    {
        auto c = *this;
        c.outcome = Outcome::Stops;
        c.out = printed;
        return c;
    }
    ConfigCase Fails(const std::string& what, const std::string& function) const
    {
        auto c = *this;
        c.outcome = Outcome::Fails;
        c.error = what;
        c.errorFunction = function;
        return c;
    }
    /// A bad command line: the usage text on standard error and the library's error nested.
    ConfigCase Usage(const std::string& what) const
    {
        auto c = Fails(what, "ParseOptionsAndLoad");
        c.err = "ERROR: " + what + "\n\n" + HELP_TEXT + "\n";
        c.nested = true;
        return c;
    }
    ConfigCase Out(const std::string& printed) const
    {
        auto c = *this;
        c.out = printed;
        return c;
    }
    ConfigCase Log(log4cplus::LogLevel level, const std::string& text) const
    {
        auto c = *this;
        c.logs.push_back({level, text});
        return c;
    }
    ConfigCase Param(const std::string& key, const std::string& value) const
    {
        auto c = *this;
        for (auto& param : c.params) {
            if (param.first == key) {
                param.second = value;
            }
        }
        return c;
    }
    ConfigCase Level(log4cplus::LogLevel level) const
    {
        auto c = *this;
        c.logLevel = level;
        return c;
    }
};

/// Names a case in test listings (GoogleTest prints parameters with it).
inline void PrintTo(const ConfigCase& c, std::ostream* os)
{
    *os << c.name;
}

inline ConfigCase Case(const std::string& name, const std::vector<std::string>& args)
{
    ConfigCase c;
    c.name = name;
    c.args = args;
    return c;
}

/// A log properties file that keeps the default layout on the console.
inline const std::string LOG_PROPERTIES =
    "log4cplus.rootLogger=INFO, STDOUT\n"
    "log4cplus.appender.STDOUT=log4cplus::ConsoleAppender\n"
    "log4cplus.appender.STDOUT.layout=log4cplus::PatternLayout\n"
    "log4cplus.appender.STDOUT.layout.ConversionPattern=%D{%Y-%m-%dT%X.%q%z}, %p, %c/%t, %m %n\n";

/// The rendering of the program's document: the root, "app", then the seven keys with the
/// server's defaults except \p changed, one line each.
inline std::string Rendering(const KeyValues& changed = {})
{
    ConfigCase values;
    for (const auto& [key, value] : changed) {
        values = values.Param(key, value);
    }
    std::string text = " \napp \n";
    for (auto [key, value] : values.params) {
        for (auto& ch : key) {
            ch = ch == '/' ? '.' : ch;
        }
        text += "app." + key + "  = " + value + "\n";
    }
    return text;
}

/// The DEBUG dump of the final configuration.
inline std::string Dump(const KeyValues& changed)
{
    return "Configuration: [\n" + Rendering(changed) + "\n]";
}

inline const std::vector<ConfigCase>& ConfigCases()
{
    using log4cplus::DEBUG_LOG_LEVEL;
    using log4cplus::ERROR_LOG_LEVEL;
    const std::string missingDefault = "Loading config file config/skopanimbe/config.yaml: "
                                       "Configuration file config/skopanimbe/config.yaml not found";
    const std::string undefined =
        "Loading config file f.yaml: Member cfg.foo not defined in node app";
    const std::string otherRoot = "Loading config file f.yaml: Configuration node "
                                  "xyz.cfg.procname is not under the root node app";
    // A file whose root "app" is no map: \p what says what it is instead.
    const auto rootNoMap = [](const std::string& name, const std::string& file,
                              const std::string& what) {
        const std::string error = "Loading config file f.yaml: Configuration root node app " +
                                  what + ", not a map of the program's keys such as cfg.procname";
        return Case(name, {"-c", "f.yaml"})
            .File("f.yaml", file)
            .Fails(error, "LoadConfig")
            .Out("app\n")
            .Log(ERROR_LOG_LEVEL, error)
            .Param("cfg/filename", "f.yaml");
    };
    static const std::vector<ConfigCase> cases{
        Case("Help", {"-h"}).Stops(HELP_TEXT + "\n"),
        Case("HelpWinsOverVersion", {"--version", "--help", "-c", "absent.yaml"})
            .Stops(HELP_TEXT + "\n"),
        Case("Version", {"--version"}).Stops("0.1.0-pre1\n"),
        Case("UnknownOption", {"--bogus"}).Usage("unrecognised option '--bogus'"),
        Case("UnknownOptionBeatsVersion", {"--version", "-x"}).Usage("unrecognised option '-x'"),
        Case("MissingValue", {"-c"})
            .Usage("the required argument for option '--config' is missing"),
        Case("MissingDefaultFile", {})
            .Fails(missingDefault, "LoadConfig")
            .Log(ERROR_LOG_LEVEL, missingDefault),
        Case("EmptyConfigName", {"-c", ""}).Param("cfg/filename", ""),
        // What was merged before the bad member stays.
        Case("UndefinedMember", {"-c", "f.yaml"})
            .File("f.yaml", "app:\n  cfg.procname: first\n  cfg.foo: x\n")
            .Fails(undefined, "LoadConfig")
            .Out("app.cfg.procname\napp.cfg.foo\n")
            .Log(ERROR_LOG_LEVEL, undefined)
            .Param("cfg/procname", "first")
            .Param("cfg/filename", "f.yaml"),
        Case("FlatAndNestedKeys", {"-c", "f.yaml"})
            .File("f.yaml", "app:\n"
                            "  cfg.procname: flat\n"
                            "  cfg.filename: other.yaml\n"
                            "  cfg:\n"
                            "    sm:\n"
                            "      scxml: nested/sm.xml\n"
                            "    req.endpoint: kavu.rr://127.0.0.1:5555/\n")
            .Out("app.cfg.procname\napp.cfg.filename\napp.cfg.sm.scxml\napp.cfg.req.endpoint\n")
            .Param("cfg/procname", "flat")
            .Param("cfg/filename", "f.yaml")
            .Param("cfg/sm/scxml", "nested/sm.xml")
            .Param("cfg/req/endpoint", "kavu.rr://127.0.0.1:5555/"),
        // The file's level is stored (and mirrored) but applied to no logger.
        Case("FileLevelIsStoredOnly", {"-c", "f.yaml"})
            .File("f.yaml", "app:\n  cfg.log.level: DEBUG\n")
            .Out("app.cfg.log.level\n")
            .Param("cfg/filename", "f.yaml")
            .Param("cfg/log/level", "DEBUG"),
        Case("ProcNameFromPath", {"-c", "", "-n", "/any/dir/foo"})
            .Param("cfg/filename", "")
            .Param("cfg/procname", "foo"),
        Case("TirelPrefix", {"-c", "", "-o", "dorsk.tirel:/other/"})
            .Param("cfg/filename", "")
            .Param("cfg/tirel/uri_prefix", "dorsk.tirel:/other/"),
        Case("DebugLevelDumpsConfiguration", {"-c", "", "-l", "DEBUG"})
            .Log(DEBUG_LOG_LEVEL, Dump({{"cfg/filename", ""}, {"cfg/log/level", "DEBUG"}}))
            .Param("cfg/filename", "")
            .Param("cfg/log/level", "DEBUG")
            .Level(DEBUG_LOG_LEVEL),
        // The command-line level is stored before the file and again after it.
        Case("CommandLineLevelBeatsFile", {"-l", "DEBUG", "-c", "f.yaml"})
            .File("f.yaml", "app:\n  cfg.log.level: WARN\n")
            .Out("app.cfg.log.level\n")
            .Log(DEBUG_LOG_LEVEL, "Loaded configuration file: f.yaml")
            .Log(DEBUG_LOG_LEVEL, "No log property file specified.")
            .Log(DEBUG_LOG_LEVEL, Dump({{"cfg/filename", "f.yaml"}, {"cfg/log/level", "DEBUG"}}))
            .Param("cfg/filename", "f.yaml")
            .Param("cfg/log/level", "DEBUG")
            .Level(DEBUG_LOG_LEVEL),
        Case("LogPropertiesFile", {"-c", "", "-p", "log.properties", "-l", "DEBUG"})
            .File("log.properties", LOG_PROPERTIES)
            .Log(DEBUG_LOG_LEVEL,
                 "Configuring logging from log properties file: ${DIR}/log.properties")
            .Log(DEBUG_LOG_LEVEL, Dump({{"cfg/filename", ""},
                                        {"cfg/log/level", "DEBUG"},
                                        {"cfg/log/properties", "log.properties"}}))
            .Param("cfg/filename", "")
            .Param("cfg/log/level", "DEBUG")
            .Param("cfg/log/properties", "log.properties")
            .Level(DEBUG_LOG_LEVEL),
        // An empty name asks for no log properties file.
        Case("EmptyLogPropertiesName", {"-c", "", "-p", "", "-l", "DEBUG"})
            .Log(DEBUG_LOG_LEVEL, "No log property file specified.")
            .Log(DEBUG_LOG_LEVEL, Dump({{"cfg/filename", ""},
                                        {"cfg/log/level", "DEBUG"},
                                        {"cfg/log/properties", ""}}))
            .Param("cfg/filename", "")
            .Param("cfg/log/level", "DEBUG")
            .Param("cfg/log/properties", "")
            .Level(DEBUG_LOG_LEVEL),
        Case("UnknownLogLevel", {"-c", "", "-l", "VERBOSE"}).Usage("Unknown log level: VERBOSE"),
        Case("MissingLogPropertiesFile", {"-c", "", "-p", "missing.properties"})
            .Fails("Log properties file missing.properties not found", "ParseOptionsAndLoad")
            .Param("cfg/filename", "")
            .Param("cfg/log/properties", "missing.properties"),
        Case("RootNotApp", {"-c", "f.yaml"})
            .File("f.yaml", "xyz:\n  cfg.procname: foo\n")
            .Fails(otherRoot, "LoadConfig")
            .Out("xyz.cfg.procname\n")
            .Log(ERROR_LOG_LEVEL, otherRoot)
            .Param("cfg/filename", "f.yaml"),
        rootNoMap("ScalarRoot", "app: skopanimbe\n", "is a scalar ('skopanimbe')"),
        rootNoMap("EmptyRoot", "app:\n", "is empty"),
        Case("EmptyProcNameFromOption", {"-c", "", "-n", "dir/"})
            .Fails("Process name is empty: the option proc-name 'dir/' has no last path component",
                   "ParseOptionsAndLoad")
            .Param("cfg/filename", "")
            .Param("cfg/procname", ""),
        Case("EmptyProcNameFromFile", {"-c", "f.yaml"})
            .File("f.yaml", "app:\n  cfg.procname: \"\"\n")
            .Fails("Process name is empty: cfg/procname", "ParseOptionsAndLoad")
            .Out("app.cfg.procname\n")
            .Param("cfg/filename", "f.yaml")
            .Param("cfg/procname", ""),
    };
    return cases;
}

} // namespace quorin::skopa::test

#endif // SKOPA_TEST_SKELETON_CONFIGCASES_HPP

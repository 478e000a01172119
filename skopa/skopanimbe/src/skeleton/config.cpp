#include "skeleton/config.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>

#include <boost/program_options.hpp>

#include <dorsk/DorskLogManager.hpp>
#include <fenno/helper.hpp>
#include <fenno/logging.hpp>

#include <fenno/nimbe/exceptionObject.hpp>

namespace quorin::skopa
{
namespace
{

namespace po = boost::program_options;

// What the root's path name starts with in the walk of a loaded document ("app.").
const std::string ROOT_PREFIX = std::string(CONFIG_ROOT_NODE) + ".";

std::map<std::string, std::string> ToMap(const log4cplus::helpers::Properties& properties)
{
    std::map<std::string, std::string> map;
    for (const auto& name : properties.propertyNames()) {
        map[name] = properties.getProperty(name);
    }
    return map;
}

// The level of the option --log-level. An unknown name is a command-line error: silently
// becoming log4cplus's NOT_SET would leave the program at a level nobody asked for, stored and
// mirrored as though it were in force.
log4cplus::LogLevel LogLevelOption(const std::string& text)
{
    const auto level = ParseLogLevel(text);
    if (!level) {
        throw po::error("Unknown log level: " + text);
    }
    return *level;
}

// Logs \p head, the rendering of \p instances and \p tail as one line. The rendering is made
// before the line: Print writes its own entry TRACE line, and log4cplus formats the lines of one
// thread in one buffer, so a rendering made inside the line would mix the two.
void LogDocument(log4cplus::LogLevel level, const std::string& head,
                 const vexa::configng::DorskConfigInstanceNamespace& instances,
                 const std::string& tail)
{
    auto& logger = GetLogger();
    if (logger.isEnabledFor(level)) {
        logger.forcedLog(level, head + Config::Print(instances) + tail, __FILE__, __LINE__);
    }
}

} // namespace

Config::Config() : m_params(std::string(CONFIG_ROOT_NODE) + ":\n", std::ios::out | std::ios::app)
{
    SKOPA_SKELETON_TRACE_ENTRY("config");
    vexa::log::DorskLogManager::Configure(
        ToMap(fenno::GetDefaultLogProperties(std::string(CONFIG_DEFAULT_PROCNAME) + ".log")));

    AddParam(KEY_CONFIG_PROCNAME, CONFIG_DEFAULT_PROCNAME, '/');
    AddParam(KEY_CONFIG_FILENAME, CONFIG_DEFAULT_FILENAME, '/');
    AddParam(KEY_CONFIG_LOG_LEVEL, CONFIG_DEFAULT_LOG_LEVEL, '/');
    AddParam(KEY_CONFIG_LOG_PROPERTIES, CONFIG_DEFAULT_LOG_PROPERTIES, '/');
    AddParam(KEY_CONFIG_SM_SCXML, CONFIG_DEFAULT_SCXML_FILENAME, '/');
    AddParam(KEY_CONFIG_REQ_ENDPOINT, CONFIG_DEFAULT_REQ_ENDPOINT, '/');
    AddParam(KEY_CONFIG_TIREL_URI_PREFIX, CONFIG_DEFAULT_TIREL_URI_PREFIX, '/');

    m_config_doc = CreateDefaultConfig();
    fenno::Assert(m_config_doc != nullptr, __FILE__, "Config", __LINE__);
    LogDocument(log4cplus::TRACE_LOG_LEVEL, "Configuration with default values: [\n",
                m_config_doc->Instances(), "\n]");
}

Config::~Config()
{
    SKOPA_SKELETON_TRACE_ENTRY("config");
}

bool Config::ParseOptionsAndLoad(int argc, char** argv)
{
    SKOPA_SKELETON_TRACE_ENTRY("config");
    po::options_description options("Options");
    std::string procName;
    std::string logLevel;
    std::string logPropFile;
    std::string configFile;
    std::string tirelPrefix;
    options.add_options()                                                           //
        ("help,h", "Print help messages")                                           //
        ("version", "Print code version")                                           //
        ("proc-name,n", po::value<std::string>(&procName), "Process name")          //
        ("log-level,l", po::value<std::string>(&logLevel),                          //
         "Log level: ERROR, WARN, INFO, DEBUG, TRACE")                              //
        ("log-prop-file,p", po::value<std::string>(&logPropFile),                   //
         "Log properties filename")                                                 //
        ("config,c", po::value<std::string>(&configFile), "Configuration filename") //
        ("tirel-prefix,o", po::value<std::string>(&tirelPrefix), "TIREL URI prefix");

    try {
        po::variables_map vm;
        po::store(po::parse_command_line(argc, argv, options), vm);
        if (vm.count("help") != 0) {
            std::cout << options << std::endl;
            return false;
        }
        if (vm.count("version") != 0) {
            std::cout << PROGRAM.version << std::endl;
            return false;
        }
        po::notify(vm);

        // The command-line level is applied before the file so that loading it is logged at
        // that level, and again after the log properties, which may have set another.
        const bool hasLogLevel = vm.count("log-level") != 0;
        const auto applyLogLevel = [&] {
            vexa::log::DorskLogManager::SetLogLevel(LOGGER_NAME, LogLevelOption(logLevel));
            SetParam(KEY_CONFIG_LOG_LEVEL, logLevel, '/');
        };
        if (hasLogLevel) {
            applyLogLevel();
        }
        if (vm.count("config") != 0) {
            SetParam(KEY_CONFIG_FILENAME, configFile, '/');
        }
        if (!GetParam<std::string>(KEY_CONFIG_FILENAME, '/').empty()) {
            LoadConfig("");
            ConfigureLogging("");
        }
        if (vm.count("log-prop-file") != 0) {
            SetParam(KEY_CONFIG_LOG_PROPERTIES, logPropFile, '/');
            // A file named on the command line that is not there is a mistake to report, not
            // a reason to run on the default logging unnoticed. An empty name asks for none.
            if (!logPropFile.empty() && fenno::Helper::FindFile(logPropFile).empty()) {
                throw fenno::CreateExceptionObject<fenno::Exception>(
                    0, __FILE__, __LINE__, "ParseOptionsAndLoad",
                    "Log properties file " + logPropFile + " not found");
            }
            ConfigureLogging("");
        }
        if (hasLogLevel) {
            applyLogLevel();
        }
        const bool hasProcName = vm.count("proc-name") != 0;
        if (hasProcName) {
            SetParam(KEY_CONFIG_PROCNAME, std::filesystem::path(procName).filename().string(), '/');
        }
        // The process name makes the data-point prefix: an empty one would put the program's
        // points beside every other program's ("dorsk.tirel:/vexa//...").
        if (GetParam<std::string>(KEY_CONFIG_PROCNAME, '/').empty()) {
            throw fenno::CreateExceptionObject<fenno::Exception>(
                0, __FILE__, __LINE__, "ParseOptionsAndLoad",
                hasProcName ? "Process name is empty: the option proc-name '" + procName +
                                  "' has no last path component"
                            : std::string("Process name is empty: ") + KEY_CONFIG_PROCNAME);
        }
        if (vm.count("tirel-prefix") != 0) {
            SetParam(KEY_CONFIG_TIREL_URI_PREFIX, tirelPrefix, '/');
        }
        fenno::Assert(m_config_doc != nullptr, __FILE__, "ParseOptionsAndLoad", __LINE__);
        LogDocument(log4cplus::DEBUG_LOG_LEVEL, "Configuration: [\n", m_config_doc->Instances(),
                    "\n]");
        return true;
    } catch (const po::error& e) {
        std::cerr << "ERROR: " << e.what() << "\n\n" << options << std::endl;
        std::throw_with_nested(fenno::CreateExceptionObject<fenno::Exception>(
            e, __FILE__, __LINE__, "ParseOptionsAndLoad", e.what()));
    }
}

void Config::LoadConfig(const std::string& filename)
{
    SKOPA_SKELETON_TRACE_ENTRY("config");
    const std::string name =
        filename.empty() ? GetParam<std::string>(KEY_CONFIG_FILENAME, '/') : filename;
    if (name.empty()) {
        return;
    }
    try {
        const auto loaded = vexa::configng::DorskConfigClient::Load(name);
        LogDocument(log4cplus::TRACE_LOG_LEVEL, "Configuration from file: [\n", loaded->Instances(),
                    "]\n");
        MergeConfig(loaded->Instances());
        // The file may name another file; what counts is the one that was read.
        SetParam(KEY_CONFIG_FILENAME, name, '/');
        LOG4CPLUS_DEBUG(GetLogger(), "Loaded configuration file: " << name);
    } catch (const std::exception& e) {
        const std::string message = "Loading config file " + name + ": " + e.what();
        LOG4CPLUS_ERROR(GetLogger(), message);
        throw fenno::CreateExceptionObject<fenno::Exception>(e, __FILE__, __LINE__, "LoadConfig",
                                                             message);
    }
}

void Config::ConfigureLogging(const std::string& filename)
{
    SKOPA_SKELETON_TRACE_ENTRY("config");
    const std::string file =
        filename.empty()
            ? fenno::Helper::FindFile(GetParam<std::string>(KEY_CONFIG_LOG_PROPERTIES, '/'))
            : filename;
    if (file.empty()) {
        LOG4CPLUS_DEBUG(GetLogger(), "No log property file specified.");
        return;
    }
    LOG4CPLUS_DEBUG(GetLogger(), "Configuring logging from log properties file: " << file);
    vexa::log::DorskLogManager::Configure(file);
}

void Config::MergeConfig(const vexa::configng::DorskConfigInstanceNamespace& instances)
{
    SKOPA_SKELETON_TRACE_ENTRY("config");
    fenno::Assert(m_config_doc != nullptr, __FILE__, "MergeConfig", __LINE__);
    auto& own = m_config_doc->Instances();
    for (auto it = instances.begin(); it != instances.end(); ++it) {
        const auto [path, node] = *it;
        if (!node->IsScalar()) {
            continue;
        }
        std::cout << path << '\n';
        const auto value = node->As<std::string>();
        // Only the root "app" holds the program's keys; stripping the root blindly would take
        // "xyz.cfg.procname" of another root for the program's own.
        if (path.compare(0, ROOT_PREFIX.size(), ROOT_PREFIX) != 0) {
            std::cout.flush();
            // The root itself as a scalar ("app: x", or "app:" with nothing under it).
            const std::string fault =
                path != CONFIG_ROOT_NODE
                    ? "Configuration node " + path + " is not under the root node " +
                          CONFIG_ROOT_NODE
                    : "Configuration root node " + path +
                          (value.empty() ? " is empty" : " is a scalar ('" + value + "')") +
                          ", not a map of the program's keys such as " +
                          MemberName(KEY_CONFIG_PROCNAME, '/');
            throw fenno::CreateExceptionObject<fenno::Exception>(0, __FILE__, __LINE__,
                                                                 "MergeConfig", fault);
        }
        own[CONFIG_ROOT_NODE][path.substr(ROOT_PREFIX.size())].Assign(value);
    }
    std::cout.flush();
}

std::string Config::ConvertKey(const std::string& key, char from, char to)
{
    SKOPA_SKELETON_TRACE_ENTRY("config");
    std::string converted(key);
    std::replace(converted.begin(), converted.end(), from, to);
    return converted;
}

std::string Config::Print(const vexa::configng::DorskConfigInstanceNamespace& instances)
{
    SKOPA_SKELETON_TRACE_ENTRY("config");
    std::string text;
    for (auto it = instances.begin(); it != instances.end(); ++it) {
        const auto [path, node] = *it;
        text += path + " ";
        if (node->IsScalar()) {
            text += " = " + node->As<std::string>();
        }
        text += "\n";
    }
    return text;
}

std::unique_ptr<vexa::configng::DorskConfigDocument> Config::CreateDefaultConfig()
{
    SKOPA_SKELETON_TRACE_ENTRY("config");
    std::istringstream in(m_params.str());
    return vexa::configng::DorskConfigClient::LoadStream(in, "");
}

std::string Config::MemberName(const std::string& key, char separator)
{
    return separator == '.' ? key : ConvertKey(key, separator, '.');
}

} // namespace quorin::skopa

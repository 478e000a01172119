// The configuration of a program of the family: seven keys with compiled-in defaults in one YAML
// document under the root "app", overridden by the configuration file and the command line, and
// the logging set-up.
#ifndef SKOPA_SKELETON_CONFIG_HPP
#define SKOPA_SKELETON_CONFIG_HPP

#include <exception>
#include <memory>
#include <sstream>
#include <string>

#include <log4cplus/loggingmacros.h>

#include <dorsk/DorskConfigDocument.hpp>
#include <fenno/exception.hpp>

#include "skeleton/configKeys.hpp"
#include "skeleton/logger.hpp"
#include "skeleton/programValues.hpp"

namespace quorin::skopa
{

/// Name of the root map of the configuration document.
inline constexpr const char* CONFIG_ROOT_NODE = "app";

/// The program's compiled-in defaults, by the names the keys' table gives them.
inline constexpr const char* const& CONFIG_DEFAULT_PROCNAME = PROGRAM.defaults.procname;
inline constexpr const char* const& CONFIG_DEFAULT_FILENAME = PROGRAM.defaults.filename;
inline constexpr const char* const& CONFIG_DEFAULT_LOG_LEVEL = PROGRAM.defaults.logLevel;
inline constexpr const char* const& CONFIG_DEFAULT_LOG_PROPERTIES = PROGRAM.defaults.logProperties;
inline constexpr const char* const& CONFIG_DEFAULT_SCXML_FILENAME = PROGRAM.defaults.scxml;
inline constexpr const char* const& CONFIG_DEFAULT_REQ_ENDPOINT = PROGRAM.defaults.reqEndpoint;
inline constexpr const char* const& CONFIG_DEFAULT_TIREL_URI_PREFIX =
    PROGRAM.defaults.tirelUriPrefix;

/// The program configuration. Build it first, call ParseOptionsAndLoad once, then read values
/// with GetParam (and change them with SetParam). Keys are written with '/' ("cfg/log/level");
/// inside the document each key is one flat member of "app" with '.' in place of '/'.
///
/// Not thread-safe: the main thread uses it, at start-up and from actions on the event loop.
class Config
{
public:
    /// The defaults in the document and the default logging set-up (a log file named after the
    /// default process name). \throws what the configuration service or the log manager throw.
    Config();
    virtual ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    /// Applies the command line and the configuration file and sets up logging. Help and the
    /// version are printed on standard output.
    /// \returns false when help or the version was printed (the program ends with exit code 0).
    /// \throws fenno::Exception for a bad command line (nested over the command-line error, after
    ///         "ERROR: ..." and the option table on standard error), an unknown log level, a
    ///         log properties file given with --log-prop-file that is not found, an empty process
    ///         name, and any configuration file error (LoadConfig).
    bool ParseOptionsAndLoad(int argc, char** argv);

    /// Loads the configuration file \p filename (empty: the value of "cfg/filename"; nothing is
    /// done when that is empty too) and merges it into the document; "cfg/filename" then holds
    /// the name loaded. \throws fenno::Exception "Loading config file <name>: <reason>".
    void LoadConfig(const std::string& filename);

    /// Configures logging from the log properties file \p filename (empty: the file found for
    /// the value of "cfg/log/properties"; logging stays as it is when none is found).
    /// \throws what the log manager throws for a file it cannot apply.
    void ConfigureLogging(const std::string& filename);

    /// Copies every scalar of \p instances (a loaded document, root "app") into the document and
    /// writes each scalar's path name on standard output. Never creates a member.
    /// \throws vexa::configng::DorskConfigNotFoundError for a member the document lacks, and
    ///         fenno::Exception for a scalar outside the root "app"; members merged before stay.
    void MergeConfig(const vexa::configng::DorskConfigInstanceNamespace& instances);

    /// \p key with every \p from replaced by \p to.
    static std::string ConvertKey(const std::string& key, char from, char to);

    /// One line per node of the walk of \p instances: the path name and a blank, then for a
    /// scalar " = " and its value.
    static std::string Print(const vexa::configng::DorskConfigInstanceNamespace& instances);

    /// The value of \p key (parts separated by \p separator) as T, or an empty T when the key
    /// does not exist or cannot be read (logged at DEBUG or ERROR). Never throws for that.
    template <typename T = std::string>
    T GetParam(const std::string& key, char separator = '/') const;

    /// Assigns \p value to the existing member \p key (parts separated by \p separator). An
    /// unknown key or a member that cannot take the value is logged at ERROR and changes
    /// nothing; never throws for that and never creates a member.
    template <typename T>
    void SetParam(const std::string& key, const T& value, char separator = '/');

private:
    /// The document parsed from the default text collected in m_params.
    std::unique_ptr<vexa::configng::DorskConfigDocument> CreateDefaultConfig();

    /// Appends the default line "  <member>: <value>" to m_params.
    template <typename T> void AddParam(const std::string& key, const T& value, char separator);

    /// The member name of \p key inside the document.
    static std::string MemberName(const std::string& key, char separator);

    std::unique_ptr<vexa::configng::DorskConfigDocument> m_config_doc;
    std::stringstream m_params;
};

template <typename T> T Config::GetParam(const std::string& key, char separator) const
{
    SKOPA_SKELETON_TRACE_ENTRY("config");
    const std::string member = MemberName(key, separator);
    T result{};
    try {
        fenno::Assert(m_config_doc != nullptr, __FILE__, "GetParam", __LINE__);
        auto& root = m_config_doc->Instances()[CONFIG_ROOT_NODE];
        if (root.Has(member)) {
            result = root[member].template As<T>();
        } else {
            LOG4CPLUS_DEBUG(GetLogger(),
                            "Configuration parameter " << member << " does not exists.");
        }
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(GetLogger(),
                        "Reading configuration parameter <" << member << ">: " << e.what());
    }
    return result;
}

template <typename T> void Config::SetParam(const std::string& key, const T& value, char separator)
{
    SKOPA_SKELETON_TRACE_ENTRY("config");
    const std::string member = MemberName(key, separator);
    try {
        fenno::Assert(m_config_doc != nullptr, __FILE__, "SetParam", __LINE__);
        m_config_doc->Instances()[CONFIG_ROOT_NODE][member].Assign(value);
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(GetLogger(),
                        "Writing configuration parameter <" << member << ">: " << e.what());
    }
}

template <typename T> void Config::AddParam(const std::string& key, const T& value, char separator)
{
    SKOPA_SKELETON_TRACE_ENTRY("config");
    // Written as it is, unquoted: the text is parsed only once all defaults are in.
    m_params << "  " << MemberName(key, separator) << ": " << value << '\n';
}

} // namespace quorin::skopa

#endif // SKOPA_SKELETON_CONFIG_HPP

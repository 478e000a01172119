// The values in which the programs sharing this skeleton differ. Each program (and each test
// program of the skeleton) defines PROGRAM once, in its own programValues.cpp; the skeleton
// only reads it.
#ifndef SKOPA_SKELETON_PROGRAMVALUES_HPP
#define SKOPA_SKELETON_PROGRAMVALUES_HPP

namespace quorin::skopa
{

/// The seven compiled-in configuration defaults, in key order.
struct ConfigDefaults
{
    const char* procname;       ///< "skopanimbe"
    const char* filename;       ///< "config/skopanimbe/config.yaml"
    const char* logLevel;       ///< "INFO"
    const char* logProperties;  ///< "skopanimbe/log.properties"
    const char* scxml;          ///< "skopanimbe/sm.xml"
    const char* reqEndpoint;    ///< "kavu.rr://0.0.0.0:12081/"
    const char* tirelUriPrefix; ///< "dorsk.tirel:/vexa/"
};

struct ProgramValues
{
    const char* applicationName; ///< "quorin::skopa" -> "Application quorin::skopa started."
    const char* loggerName;      ///< "skopanimbe" (LOGGER_NAME)
    const char* version;         ///< "0.1.0-pre1": printed by --version, answered by GetVersion
    /// "skopa/skopanimbe/src": the program's own source folder, which the entry TRACE lines of
    /// the skeleton name (the skeleton stands for each program's own configuration and
    /// standard actions, so its lines read as the program's: "skopa/skopanimbe/src/config").
    const char* sourceFolder;
    ConfigDefaults defaults;
};

/// Defined once by each program of the family (and by each test executable of the skeleton),
/// with constant initialisers only, so that it is set before any dynamic initialisation runs.
extern const ProgramValues PROGRAM;

} // namespace quorin::skopa

#endif // SKOPA_SKELETON_PROGRAMVALUES_HPP

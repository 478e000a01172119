// The values by which the programs of the family differ, defined once by each program.
#ifndef SKOPA_SKELETON_PROGRAMVALUES_HPP
#define SKOPA_SKELETON_PROGRAMVALUES_HPP

namespace quorin::skopa
{

/// The seven compiled-in configuration defaults, in key order.
struct ConfigDefaults
{
    const char* procname;
    const char* filename;
    const char* logLevel;
    const char* logProperties;
    const char* scxml;
    const char* reqEndpoint;
    const char* tirelUriPrefix;
};

struct ProgramValues
{
    const char* applicationName; ///< "quorin::skopa": "Application quorin::skopa started."
    const char* loggerName;      ///< the program logger's name
    const char* version;         ///< printed by --version and answered by GetVersion
    ConfigDefaults defaults;
};

/// Defined once by each program of the family (and by each test program of the skeleton).
extern const ProgramValues PROGRAM;

} // namespace quorin::skopa

#endif // SKOPA_SKELETON_PROGRAMVALUES_HPP

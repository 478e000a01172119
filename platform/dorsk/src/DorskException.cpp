/*
 * Records the circumstances of an error in the exception itself, and turns data types and channel
 * kinds into text. The constructor captures host, time, thread and process; the setters add the
 * place afterwards, and the stack trace text is put together from that place on request.
 */
#include "dorsk/DorskException.hpp"

#include <chrono>
#include <functional>
#include <thread>
#include <typeinfo>

#include <unistd.h>

#include <boost/core/demangle.hpp>

#include <dorsk/DorskTypes.hpp>
#include <error/DorskExceptions.hpp>

namespace vexa::error {
namespace {

// The array is zeroed and its last byte held back, so even a cut-off name is terminated. Failure
// gives an empty name.
std::string HostName()
{
    char name[256] = {};
    if (gethostname(name, sizeof(name) - 1) != 0) {
        return std::string();
    }
    return name;
}

} // namespace

DorskException::DorskException(const std::string& message)
{
    dorskMessage = message;
    dorskHostName = HostName();
    dorskCreationDate = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // This is a hash of the C++ thread id, not the number the operating system shows.
    m_thread_id = std::hash<std::thread::id>()(std::this_thread::get_id());
    m_process_id = static_cast<std::uint64_t>(getpid());
}

const char* DorskException::what() const noexcept { return dorskMessage.c_str(); }

std::string DorskException::getDorskStackTrace() const
{
    if (!m_located) {
        return dorskStackTrace;
    }
    return m_file + ":" + std::to_string(m_line) + " " + m_function;
}

std::string DorskException::GetTypeName() const
{
    // Without a recorded type, typeid yields the dynamic type, so derived exceptions report their
    // own name.
    return m_recorded_type.empty() ? boost::core::demangle(typeid(*this).name()) : m_recorded_type;
}

void DorskException::SetFileName(const std::string& file)
{
    dorskFileName = file;
    m_file = file;
    m_located = true;
}
void DorskException::SetFunctionName(const std::string& function)
{
    dorskMethodName = function;
    m_function = function;
}
void DorskException::SetLineNumber(std::uint32_t line) { m_line = line; }
void DorskException::SetClassName(const std::string& className)
{
    dorskClassName = className;
    dorskType = className;
    m_class = className;
}
void DorskException::SetDorskExceptionStack(const std::list<std::string>& stack)
{
    dorskExceptionStack = stack;
}

} // namespace vexa::error

namespace vexa::config {
DorskConfigDataLimitsException::DorskConfigDataLimitsException(const std::string& message)
    : DorskConfigException(message)
{
}
} // namespace vexa::config

namespace vexa::common {
std::string ToString(DorskBasicDataType type)
{
    // Indexed by enumerator value, so the order must follow the enumeration.
    static const char* const names[] = {
        "INT8",          "INT16",          "INT32",          "INT64",          "UINT8",
        "UINT16",        "UINT32",         "UINT64",         "SINGLE",         "DOUBLE",
        "BOOLEAN",       "STRING",         "VECTOR_INT16",   "VECTOR_INT32",   "VECTOR_INT64",
        "VECTOR_SINGLE", "VECTOR_DOUBLE",  "VECTOR_STRING",  "MATRIX2D_INT16", "MATRIX2D_INT32",
        "MATRIX2D_INT64", "MATRIX2D_SINGLE", "MATRIX2D_DOUBLE", "BINARY"};
    // Guards the array: 9 gives "DOUBLE", 24 gives "UNKNOWN(24)".
    if (type >= 0 && type <= BINARY) {
        return names[type];
    }
    return "UNKNOWN(" + std::to_string(static_cast<int>(type)) + ")";
}
} // namespace vexa::common

namespace vexa::tirel {
std::string DorskTirelSubscriptionChannel::ChannelName(ChannelType type)
{
    switch (type) {
    case DELETED_DPS:
        return "tirel.channel.DELETED_DPS";
    case CREATED_DPS:
        return "tirel.channel.CREATED_DPS";
    case METADATA_UPDATE:
        return "tirel.channel.METADATA_UPDATE";
    case CONFIGURATION:
        return "tirel.channel.CONFIGURATION";
    }
    // Reached by values outside the enumeration: 7 gives "tirel.channel.7".
    return "tirel.channel." + std::to_string(static_cast<unsigned>(type));
}
} // namespace vexa::tirel

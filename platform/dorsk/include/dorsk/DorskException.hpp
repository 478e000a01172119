// Error base of the integration services.
#ifndef DORSK_DORSKEXCEPTION_HPP
#define DORSK_DORSKEXCEPTION_HPP

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include <error/DorskSerializableException.hpp>

namespace vexa::error {

/// Base of every serialisable services exception. Keeps the message given to the constructor,
/// the place of the raise (set by DORSK_THROW) and the host name. Copyable member by member, so
/// it can be thrown by value and captured in exception pointers; not thread-safe while being
/// modified, safe to read from several threads afterwards.
class DorskException : public icd::DorskSerializableException
{
public:
    /// \param message the text returned by what().
    explicit DorskException(const std::string& message);
    DorskException(const DorskException&) = default;
    DorskException& operator=(const DorskException&) = default;
    ~DorskException() override = default;

    /// The message given to the constructor.
    const char* what() const noexcept override;
    /// "file:line function" of the raise, or the empty text before DORSK_THROW filled it.
    std::string getDorskStackTrace() const override;

    /// The readable, fully qualified name of the class the exception is recorded as: its
    /// most-derived class unless it chose another with RecordAs.
    std::string GetTypeName() const;
    void SetFileName(const std::string& file);
    void SetFunctionName(const std::string& function);
    void SetLineNumber(std::uint32_t line);
    void SetClassName(const std::string& className);
    void SetDorskExceptionStack(const std::list<std::string>& stack);
    std::uint32_t GetLineNumber() const { return m_line; }

protected:
    /// Makes GetTypeName (and so the class name and exception stack that the raise records)
    /// name \p type_name: for a subclass that callers are to know as one of its bases.
    void RecordAs(const std::string& type_name) { m_recorded_type = type_name; }

private:
    // State kept by the library (never read by the client templates).
    std::vector<std::uintptr_t> m_frames;
    std::uint64_t m_thread_id = 0;
    std::uint64_t m_process_id = 0;
    std::uint32_t m_line = 0;
    std::string m_location;
    std::int32_t m_severity = 0;
    std::string m_file;
    std::string m_function;
    std::string m_class;
    std::string m_module;
    bool m_located = false;
    std::string m_recorded_type;
};

} // namespace vexa::error

#endif // DORSK_DORSKEXCEPTION_HPP

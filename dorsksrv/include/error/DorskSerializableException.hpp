// The serialisable exception record shared by every exception of the services' client.
#ifndef DORSKSRV_ERROR_DORSKSERIALIZABLEEXCEPTION_HPP
#define DORSKSRV_ERROR_DORSKSERIALIZABLEEXCEPTION_HPP

#include <cstdint>
#include <exception>
#include <list>
#include <string>

namespace vexa::error::icd {

/// The record carried by every exception of the serialisable family: where it was raised, on
/// which host, and the names of the exception types it wraps (outermost first). Copyable; safe to
/// read from any thread once thrown.
class DorskSerializableException : public std::exception
{
public:
    DorskSerializableException() = default;
    DorskSerializableException(const DorskSerializableException&) = default;
    DorskSerializableException& operator=(const DorskSerializableException&) = default;
    ~DorskSerializableException() override = default;

    /// Always "::vexa::error::icd::DorskSerializableException"; subclasses give their message.
    const char* what() const noexcept override
    {
        return "::vexa::error::icd::DorskSerializableException";
    }
    virtual std::string getDorskType() const { return dorskType; }
    virtual std::string getDorskMethodName() const { return dorskMethodName; }
    virtual std::string getDorskClassName() const { return dorskClassName; }
    virtual std::string getDorskFileName() const { return dorskFileName; }
    virtual std::string getDorskHostName() const { return dorskHostName; }
    virtual std::string getDorskStackTrace() const { return dorskStackTrace; }
    virtual std::list<std::string> getDorskExceptionStack() const { return dorskExceptionStack; }
    virtual std::string getDorskMessage() const { return dorskMessage; }
    virtual std::string getDorskDetails() const { return dorskDetails; }
    virtual std::int64_t getDorskCreationDate() const { return dorskCreationDate; }

protected:
    std::string dorskType;
    std::string dorskMethodName;
    std::string dorskClassName;
    std::string dorskFileName;
    std::string dorskHostName;
    std::string dorskStackTrace;
    std::list<std::string> dorskExceptionStack;
    std::string dorskMessage;
    std::string dorskDetails;
    std::int64_t dorskCreationDate = 0;
};

} // namespace vexa::error::icd

#endif // DORSKSRV_ERROR_DORSKSERIALIZABLEEXCEPTION_HPP

// The exception families of the online-database and configuration client, and DORSK_THROW.
#ifndef DORSKSRV_ERROR_DORSKEXCEPTIONS_HPP
#define DORSKSRV_ERROR_DORSKEXCEPTIONS_HPP

#include <cstring>
#include <exception>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include <boost/core/demangle.hpp>

#include <dorsk/DorskException.hpp>

namespace vexa::error {

/// Base of the online-database exceptions.
class DorskBaseException : public DorskException
{
public:
    explicit DorskBaseException(const std::string& message) : DorskException(message) {}
};

namespace detail {

/// The last component of a source path ("a/b/c.hpp" gives "c.hpp").
inline std::string BaseName(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash ? std::string(slash + 1) : std::string(path);
}

/// Fills the location of a freshly built exception as the raising protocol asks.
template <class E>
E& Locate(E& e, const char* file, const char* function, unsigned line)
{
    e.SetFileName(BaseName(file));
    e.SetFunctionName(function);
    e.SetLineNumber(line);
    // The class the exception is recorded as: E, unless E chose one of its bases.
    const std::string type = e.GetTypeName();
    e.SetClassName(type);
    e.SetDorskExceptionStack(std::list<std::string>{type});
    return e;
}

} // namespace detail
} // namespace vexa::error

/// Raises an exception of class E built from the remaining arguments, recording the source file
/// name, the function, the line, the class name and a one-entry exception stack. Used as
/// DORSK_THROW(E) or DORSK_THROW(E, arguments...).
#define DORSK_THROW(...) DORSK_THROW_BUILD(__VA_ARGS__, )
// The extra comma gives the argument list an always non-empty tail; a braced list may end in one.
#define DORSK_THROW_BUILD(E, ...)                                                                  \
    do {                                                                                           \
        E dorsk_exception_{__VA_ARGS__};                                                           \
        ::vexa::error::detail::Locate(dorsk_exception_, __FILE__, __func__, __LINE__);             \
        throw dorsk_exception_;                                                                    \
    } while (false)

namespace vexa::tirel {

/// Any failure of the online-database client.
class DorskTirelException : public vexa::error::DorskBaseException
{
public:
    DorskTirelException() : DorskBaseException("") {}
    explicit DorskTirelException(const std::string& message) : DorskBaseException(message) {}
};

/// A store or configuration-service failure.
class DorskTirelStorageError : public DorskTirelException
{
public:
    explicit DorskTirelStorageError(const std::string& text)
        : DorskTirelException("DorskTirelStorageError:Storage exception occurred: " + text)
    {
    }
};

/// A failure of the store itself under a data point's operation (locked, busy, away, damaged),
/// with the store's reason: recorded as a DorskTirelStorageError, and in code one of its own, so
/// that the client leaves reporting it to the caller, who knows whether it lasts.
class DorskTirelStoreError : public DorskTirelStorageError
{
public:
    explicit DorskTirelStoreError(const std::string& text) : DorskTirelStorageError(text)
    {
        RecordAs(boost::core::demangle(typeid(DorskTirelStorageError).name()));
    }
};

/// The data point does not exist.
class DorskTirelDpUndefinedException : public DorskTirelException
{
public:
    explicit DorskTirelDpUndefinedException(const std::string& uri)
        : DorskTirelException("The data point " + uri + " with this name does not exist.")
    {
    }
};

/// A formula leads back to the point being created.
class DorskTirelCyclicDependencyException : public DorskTirelException
{
public:
    explicit DorskTirelCyclicDependencyException(const std::string& uri)
        : DorskTirelException("The data point " + uri +
                              " formula expression contains references to the same data point.")
    {
    }
};

/// A written value violates the point's metadata.
class DorskTirelDpConstraintsException : public DorskTirelException
{
public:
    explicit DorskTirelDpConstraintsException(const std::string& uri)
        : DorskTirelException("The value violates the data point " + uri + " constraints.")
    {
    }
};

/// A value read with its quality check has a quality other than OK.
class DorskTirelDpQualityException : public DorskTirelException
{
public:
    explicit DorskTirelDpQualityException(const std::string& uri)
        : DorskTirelException("The data point " + uri + " quality is not OK.")
    {
    }
};

/// As DorskTirelDpQualityException, carrying the value that was read.
template <class T>
class DorskTirelDpQualityWithValueException : public DorskTirelDpQualityException
{
public:
    DorskTirelDpQualityWithValueException(const std::string& uri, std::shared_ptr<T> value)
        : DorskTirelDpQualityException(uri), m_value(std::move(value))
    {
    }
    /// The value that was read (shared with the reader).
    std::shared_ptr<T> GetValue() const { return m_value; }

private:
    std::shared_ptr<T> m_value;
};

/// Writes are disabled in this process.
class DorskTirelWriteDisabledException : public DorskTirelException
{
public:
    DorskTirelWriteDisabledException() = default;
    explicit DorskTirelWriteDisabledException(const std::string& m) : DorskTirelException(m) {}
};

/// The operation is not allowed (for example writing a calculated point).
class DorskTirelIllegalOperationException : public DorskTirelException
{
public:
    DorskTirelIllegalOperationException() = default;
    explicit DorskTirelIllegalOperationException(const std::string& m) : DorskTirelException(m) {}
};

/// A value, record or point of another type than asked for.
class DorskTirelInvalidTypeException : public DorskTirelException
{
public:
    DorskTirelInvalidTypeException() = default;
    explicit DorskTirelInvalidTypeException(const std::string& m) : DorskTirelException(m) {}
};

/// A data point that holds another type than it is looked up or made as ("Invalid data point
/// type for uri:"). Raised, recorded (class name, exception stack) and caught as the
/// DorskTirelException that the lookup raises; a DorskTirelInvalidTypeException in code only,
/// so that a caller can tell it from a store failure.
class DorskTirelDpTypeMismatchException : public DorskTirelInvalidTypeException
{
public:
    explicit DorskTirelDpTypeMismatchException(const std::string& m) : DorskTirelInvalidTypeException(m)
    {
        RecordAs(boost::core::demangle(typeid(DorskTirelException).name()));
    }
};

/// A metadata instance is missing or unusable.
class DorskTirelUndefinedMetadataException : public DorskTirelException
{
public:
    DorskTirelUndefinedMetadataException() = default;
    explicit DorskTirelUndefinedMetadataException(const std::string& m) : DorskTirelException(m)
    {
    }
};

/// The data point to be created exists already (raised by the services library).
class DorskTirelDpExistsException : public DorskTirelException
{
public:
    explicit DorskTirelDpExistsException(const std::string& m) : DorskTirelException(m) {}
};

/// A data-point URI that is not well formed (raised by the services library).
class DorskTirelInvalidUriException : public DorskTirelException
{
public:
    explicit DorskTirelInvalidUriException(const std::string& m) : DorskTirelException(m) {}
};

} // namespace vexa::tirel

namespace vexa::config {

/// Base of the configuration-service exceptions.
class DorskConfigException : public vexa::error::DorskException
{
public:
    DorskConfigException() : DorskException("") {}

protected:
    explicit DorskConfigException(const std::string& message) : DorskException(message) {}
};

/// A value outside its metadata's limits.
class DorskConfigDataLimitsException : public DorskConfigException
{
public:
    explicit DorskConfigDataLimitsException(const std::string& message);
};

/// A value not among the allowed values.
class DorskConfigAllowedValuesException : public DorskConfigDataLimitsException
{
public:
    using DorskConfigDataLimitsException::DorskConfigDataLimitsException;
};

/// A value outside the range, or a text or vector longer than the maximum size.
class DorskConfigLimitOutOfBoundsException : public DorskConfigDataLimitsException
{
public:
    using DorskConfigDataLimitsException::DorskConfigDataLimitsException;
};

/// Nothing is stored at a configuration path or under an attribute name (raised by the library).
class DorskPathNotFound : public DorskConfigException
{
public:
    explicit DorskPathNotFound(const std::string& message) : DorskConfigException(message) {}
};

/// The configuration service cannot do what was asked (raised by the library).
class DorskConfigServiceException : public DorskConfigException
{
public:
    explicit DorskConfigServiceException(const std::string& message)
        : DorskConfigException(message)
    {
    }
};

/// The store under the configuration service failed (locked, busy, away, damaged): the store's
/// reason is in the text (raised by the library).
class DorskConfigStoreException : public DorskConfigServiceException
{
public:
    using DorskConfigServiceException::DorskConfigServiceException;
};

/// A text attribute too long for its text form.
class StringRepresentationTooLong : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

} // namespace vexa::config

namespace vexa::configng {

/// Base of the configuration-tree errors.
class DorskConfigError : public std::runtime_error
{
public:
    explicit DorskConfigError(const std::string& text) : std::runtime_error(text) {}
};
/// An operation on a node of the wrong kind.
class DorskConfigTypeError : public DorskConfigError
{
public:
    using DorskConfigError::DorskConfigError;
};
/// A member that does not exist.
class DorskConfigNotFoundError : public DorskConfigError
{
public:
    using DorskConfigError::DorskConfigError;
};
/// A scalar that cannot be converted or assigned.
class DorskConfigValueError : public DorskConfigError
{
public:
    using DorskConfigError::DorskConfigError;
};
/// A walk over a tree that cannot go on.
class DorskConfigIterationError : public DorskConfigError
{
public:
    using DorskConfigError::DorskConfigError;
};

} // namespace vexa::configng

namespace vexa::tirel {

/// Whether \p failure, or a failure nested in it (std::throw_with_nested), is one of the store
/// itself under the online database or the configuration service (locked, busy, away, damaged):
/// a DorskTirelStoreError or a DorskConfigStoreException, as opposed to a refusal of the client
/// or of the point. The client leaves reporting those to its caller, which knows whether they
/// last. Any thread; never throws.
inline bool IsStoreFailure(const std::exception_ptr& failure)
{
    if (!failure) {
        return false;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const DorskTirelStoreError&) {
        return true;
    } catch (const vexa::config::DorskConfigStoreException&) {
        return true;
    } catch (const std::nested_exception& outer) {
        return IsStoreFailure(outer.nested_ptr());
    } catch (...) {
        return false;
    }
}

} // namespace vexa::tirel

#endif // DORSKSRV_ERROR_DORSKEXCEPTIONS_HPP

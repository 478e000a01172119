// The log-level argument over its protobuf message.
#include <stdexcept>

#include "stolp/kavu/StolpKavuImpl.hpp"

namespace stolp::kavu
{

// Keeps level and logger in a protobuf message behind a shared pointer that is never null once
// construction succeeds, so accessors dereference it unchecked. Constructors other than the
// shared-message one end in the two-text constructor, which allocates a new message. Setters and
// assignment write into the current message, so its other owners see the change.
LogInfoImpl::LogInfoImpl() : LogInfoImpl(std::string(), std::string()) {}

LogInfoImpl::LogInfoImpl(const std::string& level, const std::string& logger)
    : m_kavuObj(std::make_shared<KavuType>())
{
    m_kavuObj->set_level(level);
    m_kavuObj->set_logger(logger);
}

LogInfoImpl::LogInfoImpl(const KavuType& message) : LogInfoImpl(message.level(), message.logger())
{
}

LogInfoImpl::LogInfoImpl(std::shared_ptr<KavuType> message) : m_kavuObj(std::move(message))
{
    // Tests the member because the parameter is already moved from and empty.
    if (!m_kavuObj) {
        throw std::invalid_argument("LogInfoImpl: null message");
    }
}

LogInfoImpl::LogInfoImpl(const LogInfoImpl& other) : LogInfoImpl(*other.m_kavuObj) {}

LogInfoImpl& LogInfoImpl::operator=(const LogInfoImpl& other)
{
    copy(other);
    return *this;
}

LogInfoImpl::~LogInfoImpl() = default;

std::unique_ptr<LogInfo> LogInfoImpl::clone() const
{
    // Passes the message, not the pointer, so the fields are copied: setLevel("INFO") on the clone
    // leaves a "DEBUG" original unchanged.
    return std::make_unique<LogInfoImpl>(*m_kavuObj);
}

bool LogInfoImpl::keyEquals(const LogInfo&) const
{
    return false;
}

std::unique_ptr<LogInfo> LogInfoImpl::cloneKey() const
{
    return std::make_unique<LogInfoImpl>();
}

bool LogInfoImpl::hasKey() const
{
    return false;
}

std::string LogInfoImpl::getLevel() const
{
    return m_kavuObj->level();
}

void LogInfoImpl::setLevel(const std::string& level)
{
    m_kavuObj->set_level(level);
}

std::string LogInfoImpl::getLogger() const
{
    return m_kavuObj->logger();
}

void LogInfoImpl::setLogger(const std::string& logger)
{
    m_kavuObj->set_logger(logger);
}

void LogInfoImpl::copy(const LogInfo& src)
{
    // Read both first: src may be this entity.
    std::string level = src.getLevel();
    std::string logger = src.getLogger();
    m_kavuObj->set_level(std::move(level));
    m_kavuObj->set_logger(std::move(logger));
}

LogInfoImpl::operator KavuType*() const
{
    // Writes through this pointer change the entity, though the operator is const.
    return m_kavuObj.get();
}

} // namespace stolp::kavu

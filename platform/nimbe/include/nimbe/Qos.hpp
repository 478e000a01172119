// Standard quality-of-service values of the middleware layer.
#ifndef NIMBE_QOS_HPP
#define NIMBE_QOS_HPP

#include <chrono>
#include <memory>
#include <vector>

namespace vexa::nimbe::rr::qos {

/// A request/reply quality-of-service entry.
class QoS
{
public:
    virtual ~QoS() = default;
    /// The default list: no entry (no reply-time limit).
    static const std::vector<std::shared_ptr<QoS>> DEFAULT;
};

/// The longest a caller waits for a reply.
class ReplyTime : public QoS
{
public:
    explicit ReplyTime(std::chrono::milliseconds timeout) : m_timeout(timeout) {}
    std::chrono::milliseconds getTimeout() const noexcept { return m_timeout; }

private:
    std::chrono::milliseconds m_timeout;
};

} // namespace vexa::nimbe::rr::qos

namespace vexa::nimbe::ps::qos {

/// A publish/subscribe quality-of-service entry.
class QoS
{
public:
    virtual ~QoS() = default;
    /// The default list: no entry.
    static const std::vector<std::shared_ptr<QoS>> DEFAULT;
};

/// An entry that carries a duration.
class DurationBasedQoS : public virtual QoS
{
public:
    explicit DurationBasedQoS(std::chrono::milliseconds duration) : m_duration(duration) {}
    std::chrono::milliseconds getDuration() const noexcept { return m_duration; }

private:
    std::chrono::milliseconds m_duration;
};

/// Samples older than this when they arrive are dropped.
class Latency : public DurationBasedQoS
{
public:
    explicit Latency(std::chrono::milliseconds duration) : DurationBasedQoS(duration) {}
};

/// Samples older than this are dropped from the subscriber's queue.
class Deadline : public DurationBasedQoS
{
public:
    explicit Deadline(std::chrono::milliseconds duration) : DurationBasedQoS(duration) {}
};

} // namespace vexa::nimbe::ps::qos

#endif // NIMBE_QOS_HPP

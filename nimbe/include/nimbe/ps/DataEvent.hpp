// One received sample, or one removal of an instance, as a reader of a queued subscriber sees it.
#ifndef NIMBE_PS_DATAEVENT_HPP
#define NIMBE_PS_DATAEVENT_HPP

#include <memory>

#include "nimbe/ps/InstanceEnum.hpp"

namespace vexa::nimbe::ps {

/// A data event: the sample (when there is one), its source time, the state of its instance and
/// the kind of change. The getters take no lock and may be called on any thread.
template <typename T>
class DataEvent
{
public:
    /// Whether the event carries a sample (removal events and empty samples do not).
    virtual bool hasValidData() const = 0;
    /// The sample, shared with the subscriber's queues and other readers; may be empty.
    virtual const std::shared_ptr<T>& getData() const = 0;
    /// The instance's state: live while the instance's queue exists, else frozen at removal.
    virtual InstanceState getInstanceState() const = 0;
    /// The kind of change that produced the event.
    virtual InstanceEvent getInstanceEvent() const = 0;
    /// The publisher's time stamp of the sample, seconds since the Unix epoch.
    virtual double getSourceTimestamp() const = 0;
    virtual ~DataEvent() = default;
};

} // namespace vexa::nimbe::ps

#endif // NIMBE_PS_DATAEVENT_HPP

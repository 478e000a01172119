// Selection of data events by instance, instance state and kind of change.
#ifndef NIMBE_PS_DATAEVENTFILTER_HPP
#define NIMBE_PS_DATAEVENTFILTER_HPP

#include <memory>
#include <set>

#include "nimbe/ps/InstanceEnum.hpp"

namespace vexa::nimbe::ps {

/// A data-event filter. An event passes when the filter names no instance (or the event's sample
/// has the instance's key), the filter's state is ANY (or equals the event's state) and the
/// filter's event set is empty (or holds the event's kind). A default filter passes everything.
/// A plain value: copies share the instance; no locking.
template <typename T>
class DataEventFilter
{
public:
    DataEventFilter() = default;
    DataEventFilter(const DataEventFilter&) = default;
    DataEventFilter& operator=(const DataEventFilter&) = default;
    virtual ~DataEventFilter() = default;

    /// The filter that selects every event: no instance, ANY, no event kind named.
    static DataEventFilter all() { return DataEventFilter(); }

    /// Names the wanted instance by a sample that carries its key; empty for any instance.
    DataEventFilter& setInstance(const std::shared_ptr<T>& value)
    {
        instance = value;
        return *this;
    }
    DataEventFilter& setInstanceState(InstanceState value)
    {
        instanceState = value;
        return *this;
    }
    /// The wanted kinds of change; empty for any kind.
    DataEventFilter& setInstanceEvents(const std::set<InstanceEvent>& value)
    {
        instanceEvents = value;
        return *this;
    }

    const std::shared_ptr<T>& getInstance() const { return instance; }
    InstanceState getInstanceState() const { return instanceState; }
    std::set<InstanceEvent> getInstanceEvents() const { return instanceEvents; }
    /// The event set without a copy.
    const std::set<InstanceEvent>& instanceEventSet() const { return instanceEvents; }

protected:
    std::shared_ptr<T> instance;
    InstanceState instanceState = InstanceState::ANY;
    std::set<InstanceEvent> instanceEvents;
};

} // namespace vexa::nimbe::ps

#endif // NIMBE_PS_DATAEVENTFILTER_HPP

// Instance state and kind of change carried by every data event of a queued subscriber.
#ifndef NIMBE_PS_INSTANCEENUM_HPP
#define NIMBE_PS_INSTANCEENUM_HPP

#include <cstdint>

namespace vexa::nimbe::ps {

/// The state of the instance a data event belongs to.
enum class InstanceState : std::int32_t
{
    ALIVE = 0,      ///< the instance has a live session
    NOT_ALIVE = 1,  ///< the instance's session has ended, or the instance is gone
    ANY = 2,        ///< filters only: any state
};

/// The kind of change that produced a data event.
enum class InstanceEvent : std::int32_t
{
    CREATED = 0,          ///< first sample of an instance, or first of a new session of it
    UPDATED = 1,          ///< a further sample of the instance in the same session
    REMOVED = 2,          ///< the instance was removed
    LAST_ENUMERATOR = 3,  ///< not a kind of change; no event carries it
};

} // namespace vexa::nimbe::ps

#endif // NIMBE_PS_INSTANCEENUM_HPP

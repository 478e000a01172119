// The listener list of a request/reply client: listeners may remove themselves, or others,
// while they are being called.
#ifndef NIMBE_RR_NOTIFICATIONQUEUE_HPP
#define NIMBE_RR_NOTIFICATIONQUEUE_HPP

#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include "nimbe/rr/ClientRrEntity.hpp"

namespace vexa::nimbe::rr::details {

/// Listeners of type L in the order of registration. The storage is shared with every
/// registration made by the queue, so a registration stays usable after the queue is gone.
/// Thread-safe; a listener may unregister itself or another listener from inside its call.
template <typename L>
class NotificationQueue
{
    struct Storage
    {
        std::recursive_mutex mutex;
        std::list<L> queue;
        // The entry being visited; end() when no visit is in progress.
        typename std::list<L>::iterator iterator = queue.end();
        // Set when the entry being visited was unregistered during its own call.
        bool currentEntryExpired = false;
    };

public:
    NotificationQueue() : m_storage(std::make_shared<Storage>()) {}

    /// Appends \p listener; the returned registration removes it again (once).
    ListenerRegistration add(L listener)
    {
        std::shared_ptr<Storage> storage = m_storage;
        std::lock_guard<std::recursive_mutex> lock(storage->mutex);
        auto position = storage->queue.insert(storage->queue.end(), std::move(listener));
        return ListenerRegistration([storage, position]() {
            std::lock_guard<std::recursive_mutex> expiryLock(storage->mutex);
            if (storage->iterator == position) {
                storage->currentEntryExpired = true;
            } else {
                storage->queue.erase(position);
            }
        });
    }

    /// Calls \p f with each listener in turn, on the calling thread, with the queue locked.
    /// When \p f throws the visit stops and the exception passes on; the queue stays intact.
    template <typename F>
    void visit(F&& f)
    {
        Storage& storage = *m_storage;
        std::lock_guard<std::recursive_mutex> lock(storage.mutex);
        // Leaves the queue as it must be between visits, also when f throws.
        struct EndOfVisit
        {
            Storage& storage;
            ~EndOfVisit()
            {
                if (storage.currentEntryExpired && storage.iterator != storage.queue.end()) {
                    storage.queue.erase(storage.iterator);
                }
                storage.currentEntryExpired = false;
                storage.iterator = storage.queue.end();
            }
        } endOfVisit{storage};
        storage.iterator = storage.queue.begin();
        while (storage.iterator != storage.queue.end()) {
            const auto current = storage.iterator;
            f(*current);
            const auto next = std::next(current);
            if (storage.currentEntryExpired) {
                storage.queue.erase(current);
                storage.currentEntryExpired = false;
            }
            storage.iterator = next;
        }
    }

private:
    std::shared_ptr<Storage> m_storage;
};

} // namespace vexa::nimbe::rr::details

#endif // NIMBE_RR_NOTIFICATIONQUEUE_HPP

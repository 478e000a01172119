/*
 * Moves work from other threads to the poller: post() and enqueue() append under one mutex, and
 * take() swaps the whole backlog out so that it is carried out without the lock. Each take() needs
 * its taken() before the next one, or finished entries would be swapped back into the queue.
 */
#include "PollerQueue.hpp"

#include <utility>

namespace vexa::nimbe::kavu
{

PollerQueue::PollerQueue(std::size_t capacity, std::shared_ptr<util::LoopWaker> waker)
    : m_capacity(capacity), m_waker(std::move(waker))
{
}

void PollerQueue::post(std::function<void()> command)
{
    bool wasEmpty = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        wasEmpty = m_queue.empty();
        m_queue.emplace_back().command = std::move(command);
        // Counted under the lock, or the poller could take the entry and count it down first.
        m_outstanding.fetch_add(1);
    }
    if (wasEmpty) {
        m_waker->wakeIfParked();
    }
}

bool PollerQueue::enqueue(const std::shared_ptr<const std::string>& sender,
                          zmq::message_t* frames, std::size_t count,
                          std::shared_ptr<SendTicket> ticket)
{
    bool wasEmpty = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_queuedMessages >= m_capacity) {
            return false;
        }
        wasEmpty = m_queue.empty();
        Entry& entry = m_queue.emplace_back();
        entry.sender = sender;
        for (std::size_t i = 0; i < count; ++i) {
            entry.frames[i].move(frames[i]);
        }
        entry.count = count;
        entry.ticket = std::move(ticket);
        ++m_queuedMessages;
        m_outstanding.fetch_add(1);
    }
    if (wasEmpty) {
        m_waker->wakeIfParked();
    }
    return true;
}

std::vector<PollerQueue::Entry>& PollerQueue::take()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_draining.swap(m_queue);
    // Messages being carried out no longer count against the capacity.
    m_queuedMessages = 0;
    return m_draining;
}

void PollerQueue::taken()
{
    const std::size_t done = m_draining.size();
    // Destroyed before they are counted down, so that idle() does not turn true while a command's
    // captures still live.
    m_draining.clear();
    m_outstanding.fetch_sub(done);
    // A burst is not worth keeping memory for.
    if (m_draining.capacity() > 4096) {
        m_draining.shrink_to_fit();
    }
}

} // namespace vexa::nimbe::kavu

#include "SendLane.hpp"

#include <cstdint>

#include "WholeMessage.hpp"

namespace vexa::nimbe::kavu
{

namespace
{

thread_local bool t_onPollerThread = false;

} // namespace

void SendLane::onPollerThread() noexcept
{
    t_onPollerThread = true;
}

bool SendLane::trySend(zmq::message_t* frames, std::size_t count, SendTicket& ticket,
                       const PollerQueue& queue, util::LoopWaker& waker)
{
    // What this thread queued before is carried out first: the queue counts it until it is
    // done (sent, or held with the lane closed). A poller at work takes the queue on its next
    // look without a wake-up; and its own thread may be inside a use of the socket.
    if (count != KavuSender::MAX_FRAMES || frames[count - 1].size() >= LARGE_REQUEST_BYTES ||
        t_onPollerThread || m_unanswered.load() > 0 || !queue.idle() || !waker.parked()) {
        return false;
    }
    std::unique_lock<std::mutex> lock(m_mutex, std::try_to_lock);
    if (!lock.owns_lock() || !m_socket) {
        return false;
    }
    if (!ticket.beginSend()) {
        return true; // its call has failed already: it never leaves
    }
    ticket.stampLeaving(frames[1], m_connectedAt);
    const SendResult result = sendWhole(*m_socket, frames, count);
    if (result == SendResult::WouldBlock) {
        // The socket is full: the poller holds it until there is room.
        ticket.refused();
        return false;
    }
    if (result == SendResult::Sent) {
        left();
        ticket.sent();
    } else {
        ticket.refused();
    }
    // The send may have taken the signal of replies that came meanwhile: the poller reads
    // them, as it would after a send of its own.
    std::uint32_t events = 0;
    std::size_t size = sizeof(events);
    const bool input = zmq_getsockopt(m_socket->handle(), ZMQ_EVENTS, &events, &size) != 0 ||
                       (events & ZMQ_POLLIN) != 0;
    lock.unlock();
    if (input) {
        m_used.store(true);
        waker.wakeIfParked();
    }
    if (result == SendResult::Failed) {
        ticket.lost(); // logged by the send; its call fails: nothing else will answer it
    }
    return true;
}

} // namespace vexa::nimbe::kavu

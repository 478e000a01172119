#include "ServerConnection.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace vexa::nimbe::rr::server
{

bool Tcp::operator==(const Tcp& other) const
{
    return fd == other.fd && localLength == other.localLength &&
           remoteLength == other.remoteLength &&
           std::memcmp(&local, &other.local, localLength) == 0 &&
           std::memcmp(&remote, &other.remote, remoteLength) == 0;
}

Tcp tcpOn(int fd)
{
    Tcp tcp;
    if (fd < 0) {
        return tcp;
    }
    tcp.localLength = sizeof(tcp.local);
    tcp.remoteLength = sizeof(tcp.remote);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&tcp.local), &tcp.localLength) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&tcp.remote), &tcp.remoteLength) != 0 ||
        tcp.localLength > sizeof(tcp.local) || tcp.remoteLength > sizeof(tcp.remote)) {
        return Tcp();
    }
    tcp.fd = fd;
    return tcp;
}

namespace
{
// Slots of waiting requests kept once none waits.
constexpr std::size_t SLOTS_KEPT = 64;
} // namespace

void RequestQueue::push_back(WaitingRequest request)
{
    if (m_count == m_slots.size()) {
        std::vector<WaitingRequest> slots(std::max<std::size_t>(4, 2 * m_slots.size()));
        for (std::size_t i = 0; i < m_count; ++i) {
            slots[i] = std::move(m_slots[(m_head + i) % m_slots.size()]);
        }
        m_slots = std::move(slots);
        m_head = 0;
    }
    m_slots[(m_head + m_count) % m_slots.size()] = std::move(request);
    ++m_count;
}

WaitingRequest RequestQueue::pop_front()
{
    WaitingRequest request = std::move(m_slots[m_head]);
    m_head = (m_head + 1) % m_slots.size();
    --m_count;
    if (m_count == 0) {
        m_head = 0;
        if (m_slots.size() > SLOTS_KEPT) {
            std::vector<WaitingRequest>().swap(m_slots);
        }
    }
    return request;
}

void RequestQueue::clear()
{
    std::vector<WaitingRequest>().swap(m_slots);
    m_head = 0;
    m_count = 0;
}

ServerConnection::ServerConnection(std::string id, std::shared_ptr<Totals> totals,
                                   std::size_t replyEstimate, std::size_t reserveAtMost)
    : m_id(std::move(id)), m_totals(std::move(totals)), m_reserveAtMost(reserveAtMost),
      m_replyEstimate(replyEstimate)
{
}

void ServerConnection::wait(WaitingRequest request)
{
    m_waitingBytes += request.bytes;
    m_totals->add(request.bytes);
    m_waiting.push_back(std::move(request));
}

void ServerConnection::hold(WaitingRequest request)
{
    m_heldBytes += request.bytes;
    m_totals->add(request.bytes);
    m_held.push_back(std::move(request));
}

WaitingRequest ServerConnection::unhold(std::size_t at)
{
    WaitingRequest request = std::move(m_held[at]);
    m_held.erase(m_held.begin() + static_cast<std::ptrdiff_t>(at));
    m_heldBytes -= request.bytes;
    m_totals->take(request.bytes);
    return request;
}

WaitingRequest ServerConnection::next()
{
    WaitingRequest request = m_waiting.pop_front();
    m_waitingBytes -= request.bytes;
    m_totals->take(request.bytes);
    return request;
}

Charges::Handle ServerConnection::charge(const std::string& header, std::size_t bytes,
                                         bool beyond)
{
    // Room for one more reply of its size, within what is kept for one connection at most: a
    // connection whose replies were large once is not held back by that guess for ever.
    const std::size_t reserved =
        std::min(m_replyEstimate,
                 m_reserveAtMost > m_reservedBytes ? m_reserveAtMost - m_reservedBytes : 0);
    m_chargedBytes += bytes;
    m_reservedBytes += reserved;
    m_totals->add(bytes);
    m_totals->reserved += reserved;
    m_totals->countInService(1);
    m_totals->beyond += beyond ? 1 : 0;
    return m_charges.add(header, bytes, reserved, beyond);
}

void ServerConnection::addTo(Charges::Handle at, std::size_t bytes)
{
    if (Charges::Charge* charge = m_charges.find(at)) {
        charge->bytes += bytes;
        m_chargedBytes += bytes;
        m_totals->add(bytes);
    }
}

namespace
{

std::optional<std::size_t> ended(std::optional<Charges::Charge> charge, std::size_t& chargedBytes,
                                 std::size_t& reservedBytes, Totals& totals) noexcept
{
    if (!charge) {
        return std::nullopt;
    }
    chargedBytes -= charge->bytes;
    reservedBytes -= charge->reserved;
    totals.take(charge->bytes);
    totals.reserved -= charge->reserved;
    totals.beyond -= charge->beyond ? 1 : 0;
    totals.countInService(-1);
    return charge->reserved;
}

} // namespace

std::optional<std::size_t> ServerConnection::answered(Charges::Handle at) noexcept
{
    return ended(m_charges.end(at), m_chargedBytes, m_reservedBytes, *m_totals);
}

std::optional<std::size_t> ServerConnection::answered(const std::string& header) noexcept
{
    return ended(m_charges.end(header), m_chargedBytes, m_reservedBytes, *m_totals);
}

void ServerConnection::replyMade(std::size_t bytes) noexcept
{
    // Its first reply tells what its replies are; from then on the largest of its recent
    // replies: a large one is counted at once, and a connection whose replies have become small
    // again is counted less, a quarter less with each.
    if (!m_replyKnown) {
        m_replyKnown = true;
        m_replyEstimate = bytes;
        return;
    }
    m_replyEstimate = std::max(bytes, m_replyEstimate - m_replyEstimate / 4);
}

void ServerConnection::queued(std::size_t bytes) noexcept
{
    if (m_queuedBytes.fetch_add(bytes, std::memory_order_relaxed) == 0) {
        // Its replies wait from now on.
        progressAt = Clock::now();
    }
    m_totals->add(bytes);
}

void ServerConnection::unqueued(std::size_t bytes) noexcept
{
    // Sequentially consistent, as watchDrained's flag and look: either it sees these bytes
    // gone, or this sees its flag.
    const std::size_t left = m_queuedBytes.fetch_sub(bytes, std::memory_order_seq_cst) - bytes;
    m_totals->replyGone(bytes);
    if (left == 0 && m_wakeWhenDrained.load(std::memory_order_seq_cst) &&
        m_wakeWhenDrained.exchange(false, std::memory_order_acq_rel)) {
        if (auto loop = m_totals->waker.lock()) {
            loop->wake();
        }
    }
}

bool ServerConnection::watchDrained() noexcept
{
    // The flag is set before the look, and the look not taken before it: a reply that leaves
    // after the look sees the flag and wakes the loop.
    m_wakeWhenDrained.store(true, std::memory_order_seq_cst);
    if (m_queuedBytes.load(std::memory_order_seq_cst) == 0) {
        m_wakeWhenDrained.store(false, std::memory_order_relaxed);
        return true;
    }
    return false;
}

bool ServerConnection::leave(bool closing) noexcept
{
    const bool wasPresent = present();
    if (m_state != State::Gone) {
        m_state = closing ? State::Closing : State::Gone;
    }
    m_totals->take(m_waitingBytes + m_heldBytes);
    m_waitingBytes = 0;
    m_waiting.clear();
    m_heldBytes = 0;
    m_held.clear();
    // No reply of it is queued any more: the room kept for them goes, and those handed beyond
    // it hold back no other. Its requests in service stay counted until their services answer:
    // the services still hold them.
    const Charges::Released released = m_charges.release();
    m_reservedBytes -= released.reserved;
    m_totals->reserved -= released.reserved;
    m_totals->beyond -= released.beyond;
    return wasPresent;
}

} // namespace vexa::nimbe::rr::server

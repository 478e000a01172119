#include "kavu/KavuNimbeObject.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>

#include <log4cplus/loggingmacros.h>

#include "Poller.hpp"
#include "PollerLog.hpp"
#include "SendLane.hpp"
#include "nimbe/rr/Deadline.hpp"

namespace vexa::nimbe {

using kavu::pollerLogger;

KavuSender::KavuSender(std::shared_ptr<KavuNimbe::Poller> poller, std::string identity)
    : m_poller(std::move(poller)),
      m_identity(std::make_shared<const std::string>(std::move(identity))),
      m_ticketOwner(std::make_shared<SendTicket::Owner>()),
      m_lane(std::make_shared<kavu::SendLane>())
{
    // Before anything registered under the identity: a client's connection takes the lane as
    // it is made.
    KavuNimbe::Poller* p = m_poller.get();
    p->post([p, identity = m_identity, lane = m_lane] { p->m_lanes.emplace(*identity, lane); });
}

void KavuSender::setLossHandler(std::function<void(std::int64_t)> onLost)
{
    m_ticketOwner->onLost = std::move(onLost);
}

namespace
{

// Tickets a sender keeps for reuse, and how many of them a new ticket looks at: they come back
// about in the order they were handed out, so the next ones in turn are free most of the time.
constexpr std::size_t TICKET_POOL = 64;
constexpr std::size_t TICKETS_LOOKED_AT = 4;

} // namespace

std::shared_ptr<SendTicket> KavuSender::newTicket(std::int64_t tag)
{
    if (m_ticketOwner->pending.fetch_add(1) >= m_poller->m_queue.capacity()) {
        m_ticketOwner->pending.fetch_sub(1);
        return nullptr;
    }
    const std::lock_guard<std::mutex> lock(m_poolMutex);
    for (std::size_t n = 0; n < std::min(TICKETS_LOOKED_AT, m_pool.size()); ++n) {
        std::shared_ptr<SendTicket>& ticket = m_pool[m_poolNext];
        m_poolNext = (m_poolNext + 1) % m_pool.size();
        // Held by the pool alone: only this sender, under this lock, could hand it out again.
        if (ticket.use_count() == 1) {
            // What its last holders did with it is done before it is made anew. (The
            // thread sanitizer has no fences; the fields renewed are atomics.)
#if !defined(__SANITIZE_THREAD__)
            std::atomic_thread_fence(std::memory_order_acquire);
#endif
            ticket->renew(tag);
            return ticket;
        }
    }
    auto ticket = std::make_shared<SendTicket>(SendTicket::Key(), m_ticketOwner, tag);
    if (m_pool.size() < TICKET_POOL) {
        m_pool.push_back(ticket);
    }
    return ticket;
}

SendTicket::SendTicket(Key, std::shared_ptr<Owner> owner, std::int64_t tag)
    : m_owner(std::move(owner)), m_tag(tag)
{
}

void SendTicket::settle() noexcept
{
    m_owner->pending.fetch_sub(1);
}

bool SendTicket::withdraw() noexcept
{
    std::lock_guard<std::mutex> lock(m_sendMutex);
    std::uint8_t expected = PENDING;
    if (m_state.compare_exchange_strong(expected, WITHDRAWN)) {
        settle();
        return true;
    }
    return expected != SENT;
}

bool SendTicket::beginSend() noexcept
{
    m_sendMutex.lock();
    if (m_state.load() != PENDING) {
        m_sendMutex.unlock();
        return false;
    }
    return true;
}

void SendTicket::sent() noexcept
{
    m_state.store(SENT);
    m_sendMutex.unlock();
    settle();
}

void SendTicket::refused() noexcept
{
    m_sendMutex.unlock();
}

bool SendTicket::settleLost() noexcept
{
    {
        std::lock_guard<std::mutex> lock(m_sendMutex);
        std::uint8_t expected = PENDING;
        if (!m_state.compare_exchange_strong(expected, LOST)) {
            return false;
        }
    }
    settle();
    return true;
}

void SendTicket::lost() noexcept
{
    if (!settleLost() || !m_owner->onLost) {
        return;
    }
    try {
        m_owner->onLost(m_tag.load(std::memory_order_relaxed));
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(pollerLogger(), "KavuNimbe: failing a lost request failed: " << e.what());
    } catch (...) {
        LOG4CPLUS_ERROR(pollerLogger(), "KavuNimbe: failing a lost request failed");
    }
}

void SendTicket::abandon() noexcept
{
    (void)settleLost();
}

KavuSender::~KavuSender()
{
    KavuNimbe::Poller* p = m_poller.get();
    p->post([p, identity = m_identity] { p->m_lanes.erase(*identity); });
}

const std::string& KavuSender::identity() const noexcept
{
    return *m_identity;
}

bool KavuSender::send(zmq::message_t* frames, std::size_t count, std::shared_ptr<SendTicket> ticket)
{
    if (count == 0 || count > MAX_FRAMES) {
        throw std::invalid_argument("KavuSender: a message has 1 to " + std::to_string(MAX_FRAMES) +
                                    " frames, not " + std::to_string(count));
    }
    if (ticket && m_lane->trySend(frames, count, *ticket, m_poller->m_queue, *m_poller->m_waker)) {
        return true;
    }
    return m_poller->enqueue(m_identity, frames, count, std::move(ticket));
}

void SendTicket::stampLeaving(zmq::message_t& header,
                              std::chrono::steady_clock::time_point connectedAt) const noexcept
{
    if (!m_due) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    (void)vexa::nimbe::rr::wire::writeLeaving(header.data(), header.size(),
                                              vexa::nimbe::rr::microsBetween(connectedAt, now),
                                              vexa::nimbe::rr::microsBetween(now, *m_due));
}

} // namespace vexa::nimbe

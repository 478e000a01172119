// One client connection of the request/reply server: what it holds, what waits, what it is
// handed and what it sends. A connection is known by its ROUTER routing id only.
#ifndef KAVU_SERVERCONNECTION_HPP
#define KAVU_SERVERCONNECTION_HPP

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "kavu.pb.h"
#include "kavu/EventLoop.hpp"

namespace vexa::nimbe::rr::server
{

using Clock = std::chrono::steady_clock;

/// What the server holds for all its connections together. Read from any thread; written on
/// the server loop's thread, and by ZeroMQ's I/O thread as it lets replies go. What each of
/// them writes is a counter of its own, on a cache line of its own: the loop's are written with
/// plain stores, and neither thread's writes take the other's line away.
struct Totals
{
    /// Woken by ZeroMQ's I/O thread when room it waits for has been made (watchRoom).
    std::weak_ptr<util::LoopWaker> waker;
    /// Loop only: bytes of requests in service, waiting for it or held for a service to come,
    /// and of all replies queued so far.
    alignas(64) std::atomic<std::size_t> held{0};
    /// Loop only: requests handed to services and not answered yet.
    std::atomic<std::size_t> inService{0};
    /// Loop only: room kept for the replies of the requests in service.
    std::size_t reserved = 0;
    /// Loop only: requests in service handed beyond the room for their replies
    /// (Admission::beyond), while their connections are there.
    std::size_t beyond = 0;
    /// Bytes of the queued replies that have gone to the network or were dropped (any thread).
    alignas(64) std::atomic<std::size_t> gone{0};
    /// The loop waits for what the server holds to fall below this (0: it waits for nothing).
    alignas(64) std::atomic<std::size_t> wakeBelow{0};

    /// Bytes of requests in service, waiting or held, and of replies not yet taken by the
    /// network. Any thread: what has gone is read first, so that the replies it counts were
    /// counted as held already.
    std::size_t bytes() const noexcept
    {
        const std::size_t left = gone.load(std::memory_order_seq_cst);
        return held.load(std::memory_order_acquire) - left;
    }
    /// Loop only.
    void add(std::size_t bytes) noexcept
    {
        held.store(held.load(std::memory_order_relaxed) + bytes, std::memory_order_release);
    }
    void take(std::size_t bytes) noexcept
    {
        held.store(held.load(std::memory_order_relaxed) - bytes, std::memory_order_release);
    }
    void countInService(int change) noexcept
    {
        inService.store(inService.load(std::memory_order_relaxed) + change,
                        std::memory_order_relaxed);
    }

    /// Loop: from now on the loop is woken once what the server holds is below \p below.
    /// \returns true when it is already (then nothing is armed).
    bool watchRoom(std::size_t below) noexcept
    {
        // The mark is set before the look, and the look not taken before it: replies that
        // go after the look see the mark, those that went before are seen by the look.
        wakeBelow.store(below, std::memory_order_seq_cst);
        if (bytes() < below) {
            wakeBelow.store(0, std::memory_order_relaxed);
            return true;
        }
        return false;
    }
    /// Any thread: \p bytes of queued replies have gone; wakes the loop if it waits for them.
    void replyGone(std::size_t bytes) noexcept
    {
        gone.fetch_add(bytes, std::memory_order_seq_cst);
        std::size_t below = wakeBelow.load(std::memory_order_seq_cst);
        if (below != 0 && this->bytes() < below &&
            wakeBelow.compare_exchange_strong(below, 0, std::memory_order_acq_rel)) {
            if (auto loop = waker.lock()) {
                loop->wake();
            }
        }
    }
};

/// A request read and admitted that waits in the server for its turn in service.
struct WaitingRequest
{
    std::uint32_t topicId = 0;
    std::string f0;
    std::string f1;
    /// Its header, from f1.
    vexa::nimbe::kavu::rr::KavuHeader header;
    /// Its payload frame; none when the request had none.
    std::optional<zmq::message_t> payload;
    /// What it charges its connection: its frames' bytes and what the server keeps beside them.
    std::size_t bytes = 0;
    /// When it was read.
    Clock::time_point arrived;
    /// From when no service may be handed it, on the server's clock (decideDeadline); none
    /// when its call has no time-out.
    std::optional<std::int64_t> deadline;
};

/// Requests in the order they came, oldest first, in slots that are kept as requests are taken
/// out: a connection whose requests wait again and again allocates no room for them. The slots
/// go once none is left and there were many.
class RequestQueue
{
public:
    bool empty() const { return m_count == 0; }
    std::size_t size() const { return m_count; }
    /// The oldest. Not empty.
    const WaitingRequest& front() const { return m_slots[m_head]; }
    /// The one \p at places after the oldest. \p at < size().
    const WaitingRequest& operator[](std::size_t at) const
    {
        return m_slots[(m_head + at) % m_slots.size()];
    }
    void push_back(WaitingRequest request);
    /// The oldest, taken out. Not empty.
    WaitingRequest pop_front();
    void clear();

private:
    std::vector<WaitingRequest> m_slots;
    std::size_t m_head = 0;
    std::size_t m_count = 0;
};

/// The requests of one connection in service, each with its header frame, its bytes and the
/// room kept for its reply, oldest first. A connection has few in service at once (its service
/// window), so they are kept in a vector and looked for in turn; the slots of answered ones
/// are kept with their strings, so that charging a request allocates nothing once a connection
/// has been served.
class Charges
{
public:
    /// Names one charge while it lasts.
    using Handle = std::uint64_t;
    /// What one charge holds.
    struct Charge
    {
        std::size_t bytes = 0;
        std::size_t reserved = 0;
        /// Handed beyond the room for its reply (Admission::beyond).
        bool beyond = false;
    };
    /// What release() let go of.
    struct Released
    {
        std::size_t reserved = 0;
        std::size_t beyond = 0;
    };

    std::size_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    /// A request of header frame \p header and of \p bytes, with \p reserved bytes of room
    /// kept for its reply; \p beyond: handed beyond that room.
    Handle add(const std::string& header, std::size_t bytes, std::size_t reserved, bool beyond)
    {
        if (m_count == m_slots.size()) {
            m_slots.emplace_back();
        }
        Slot& slot = m_slots[m_count++];
        slot.header.assign(header);
        slot.charge = Charge{bytes, reserved, beyond};
        slot.handle = m_next;
        return m_next++;
    }
    /// The charge \p handle; null when it has ended.
    Charge* find(Handle handle)
    {
        const std::size_t at = indexOf(handle);
        return at < m_count ? &m_slots[at].charge : nullptr;
    }
    /// Ends charge \p handle; \returns it, or none when it had ended.
    std::optional<Charge> end(Handle handle) noexcept { return endAt(indexOf(handle)); }
    /// Ends the oldest charge of header frame \p header; \returns it, or none when there is
    /// none.
    std::optional<Charge> end(const std::string& header) noexcept
    {
        std::size_t at = 0;
        while (at < m_count && m_slots[at].header != header) {
            ++at;
        }
        return endAt(at);
    }
    /// No reply of any of them will be queued: no room is kept for them any more, and none
    /// counts as handed beyond it. \returns what was kept, and how many were.
    Released release() noexcept
    {
        Released released;
        for (std::size_t at = 0; at < m_count; ++at) {
            Charge& charge = m_slots[at].charge;
            released.reserved += charge.reserved;
            released.beyond += charge.beyond ? 1 : 0;
            charge.reserved = 0;
            charge.beyond = false;
        }
        return released;
    }

private:
    struct Slot
    {
        std::string header;
        Charge charge;
        Handle handle = 0;
    };

    std::size_t indexOf(Handle handle) const noexcept
    {
        // The one being dispatched is the newest: looked for from the newest on.
        for (std::size_t at = m_count; at > 0; --at) {
            if (m_slots[at - 1].handle == handle) {
                return at - 1;
            }
        }
        return m_count;
    }
    std::optional<Charge> endAt(std::size_t at) noexcept
    {
        if (at >= m_count) {
            return std::nullopt;
        }
        const Charge charge = m_slots[at].charge;
        // Its slot goes behind the others, string and all, for the next charge.
        for (; at + 1 < m_count; ++at) {
            m_slots[at].header.swap(m_slots[at + 1].header);
            m_slots[at].charge = m_slots[at + 1].charge;
            m_slots[at].handle = m_slots[at + 1].handle;
        }
        --m_count;
        return charge;
    }

    std::vector<Slot> m_slots; // the first m_count are in service
    std::size_t m_count = 0;
    Handle m_next = 0;
};

/// The TCP connection a ServerConnection came on, as far as the server knows it: the
/// descriptor that its first message told (ZMQ_SRCFD) and its two ends. The descriptor is
/// used only to ask the kernel about the connection or to shut it down, and only while its
/// ends are still these: a descriptor is given to the next connection as soon as ZeroMQ
/// closes it.
struct Tcp
{
    int fd = -1; // -1: not known
    sockaddr_storage local{};
    sockaddr_storage remote{};
    socklen_t localLength = 0;
    socklen_t remoteLength = 0;

    bool operator==(const Tcp& other) const;
    bool operator!=(const Tcp& other) const { return !(*this == other); }
};

/// The TCP connection on descriptor \p fd now; not known (fd -1) when \p fd is no connected
/// socket.
Tcp tcpOn(int fd);

/// One client connection of the server. Loop only, but for what ZeroMQ's I/O thread does as it
/// lets the connection's replies go (queued / unqueued).
class ServerConnection
{
public:
    /// How far the server knows the connection.
    enum class State
    {
        /// Its messages come on a connection the server knows is there.
        Live,
        /// Its first message was read as a connection that went left its messages behind on
        /// the same descriptor: until the server has made sure whose it is (ServerLiveness),
        /// it may be that connection's, and its requests wait.
        Unconfirmed,
        /// The server shut its connection down: ZeroMQ frees what waits for it soon.
        Closing,
        /// Its connection has gone: nothing of it reaches a service any more.
        Gone,
    };

    /// A connection of routing id \p id, whose replies are counted at \p replyEstimate bytes
    /// each until its first reply tells, with at most \p reserveAtMost bytes of room kept for the replies of its
    /// requests in service together; what it holds counts in \p totals as well.
    ServerConnection(std::string id, std::shared_ptr<Totals> totals, std::size_t replyEstimate,
                     std::size_t reserveAtMost);

    const std::string& id() const { return m_id; }
    State state() const { return m_state; }
    /// Whether what it sends still reaches the services (Live or Unconfirmed).
    bool present() const { return m_state == State::Live || m_state == State::Unconfirmed; }

    /// Requests handed to services and not answered yet.
    std::size_t inService() const { return m_charges.size(); }
    /// Its requests that wait for their turn, oldest first.
    const RequestQueue& waiting() const { return m_waiting; }
    /// Its requests held for services not registered yet (Ledger::hold), oldest first.
    const std::deque<WaitingRequest>& held() const { return m_held; }
    /// Requests in service, waiting or held.
    std::size_t requests() const { return m_charges.size() + m_waiting.size() + m_held.size(); }
    /// Bytes of its requests in service, waiting or held.
    std::size_t requestBytes() const { return m_chargedBytes + m_waitingBytes + m_heldBytes; }
    /// Bytes of its replies that ZeroMQ still holds (any thread).
    std::size_t queuedBytes() const { return m_queuedBytes.load(std::memory_order_relaxed); }
    /// Bytes of its requests and of its replies not yet taken by the network.
    std::size_t heldBytes() const { return requestBytes() + queuedBytes(); }
    /// Nothing of it is in service and no reply of it waits for the network.
    bool holdsNothing() const { return m_charges.empty() && queuedBytes() == 0; }
    /// The room kept for each of its replies: the largest of its recent replies.
    std::size_t replyEstimate() const { return m_replyEstimate; }
    /// Whether a reply of it has told what its replies are.
    bool replyKnown() const { return m_replyKnown; }
    /// Room kept for the replies of its requests in service: one reply of its size each, and
    /// no more than the bound it was made with together.
    std::size_t reservedBytes() const { return m_reservedBytes; }

    /// A request admitted waits for its turn.
    void wait(WaitingRequest request);
    /// A request admitted for a service not registered yet is held until it is (or its time
    /// or the server's grace for registrations ends).
    void hold(WaitingRequest request);
    /// Its held request at \p at (an index into held()), taken out: no longer counted.
    WaitingRequest unhold(std::size_t at);
    /// Its oldest waiting request, taken out of the waiting ones: its bytes are no longer
    /// counted, for its charge to take over.
    WaitingRequest next();
    /// A request of header frame \p header was handed to a service: \p bytes in progress, and
    /// room kept for its reply (\p beyond: it was handed beyond the room the server has for
    /// it); \returns its charge.
    Charges::Handle charge(const std::string& header, std::size_t bytes, bool beyond = false);
    /// Adds \p bytes to charge \p at, while it lasts.
    void addTo(Charges::Handle at, std::size_t bytes);
    /// The request of charge \p at was answered: its charge ends. \returns the room that
    /// was kept for its reply, or none when the charge had ended.
    std::optional<std::size_t> answered(Charges::Handle at) noexcept;
    /// The request of header frame \p header was answered (the oldest, when a client sent the
    /// same header twice).
    std::optional<std::size_t> answered(const std::string& header) noexcept;
    /// A reply of \p bytes is about to be queued for it: what its next replies are counted at
    /// follows.
    void replyMade(std::size_t bytes) noexcept;

    /// A reply of \p bytes was queued for it. Loop.
    void queued(std::size_t bytes) noexcept;
    /// A reply of \p bytes queued for it went to the network, or was dropped. Any thread.
    void unqueued(std::size_t bytes) noexcept;
    /// Loop: whether its replies have all gone; else the loop is woken once they have.
    bool watchDrained() noexcept;

    /// Its connection is there and it is sure to be its own.
    void confirm() noexcept
    {
        if (m_state == State::Unconfirmed) {
            m_state = State::Live;
        }
    }
    /// Its first message may have been left by a connection that went (see Unconfirmed).
    void unconfirmed() noexcept
    {
        if (m_state == State::Live) {
            m_state = State::Unconfirmed;
        }
    }
    /// Its connection has gone, or is being shut down (\p closing): its waiting and held
    /// requests are dropped. \returns whether it was present until now.
    bool leave(bool closing) noexcept;

    /// The TCP connection it came on, as the server knows it.
    Tcp tcp;
    /// The serial of that connection among those of the server (ServerLiveness).
    std::uint64_t serial = 0;
    /// When that connection was accepted at the latest, on the server's clock
    /// (detail::AcceptReference): the reference of its requests' deadlines. None when the
    /// server cannot tell that the accept it knows on the descriptor was this connection's.
    std::optional<std::int64_t> acceptedAt;
    /// Whether its connection takes its replies: the bytes of ours its TCP had acknowledged
    /// at the last look, and since when its replies have waited with none of them taken.
    std::uint64_t bytesAcked = 0;
    Clock::time_point progressAt;
    /// The bytes of ours its TCP had acknowledged at the last look for whether it takes its
    /// replies, and when the last request was handed while many of its replies waited.
    std::uint64_t ackedSeen = 0;
    std::uint64_t ackedAtHand = 0;
    /// Whether it is in the server's round of connections with waiting requests.
    bool inRound = false;

private:
    const std::string m_id;
    const std::shared_ptr<Totals> m_totals;
    const std::size_t m_reserveAtMost;
    State m_state = State::Live;
    // Loop only, from here on, on cache lines apart from those ZeroMQ's I/O thread writes
    // below.
    Charges m_charges;
    std::size_t m_chargedBytes = 0;
    std::size_t m_reservedBytes = 0;
    RequestQueue m_waiting;
    std::size_t m_waitingBytes = 0;
    std::deque<WaitingRequest> m_held;
    std::size_t m_heldBytes = 0;
    std::size_t m_replyEstimate;
    bool m_replyKnown = false;
    // Bytes of replies that ZeroMQ still holds for it: added when a reply is queued, taken off
    // by ZeroMQ's I/O thread once the reply has gone to the network or was dropped.
    alignas(64) std::atomic<std::size_t> m_queuedBytes{0};
    // The loop waits for its replies to have gone.
    std::atomic<bool> m_wakeWhenDrained{false};
};

} // namespace vexa::nimbe::rr::server

#endif // KAVU_SERVERCONNECTION_HPP

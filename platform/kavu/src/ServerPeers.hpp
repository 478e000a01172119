// What the request/reply server holds for each of its peers, and the bounds of it.
#ifndef KAVU_SERVERPEERS_HPP
#define KAVU_SERVERPEERS_HPP

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <optional>
#include <unordered_map>
#include <vector>

#include <zmq.hpp>

#include "kavu/EventLoop.hpp"

namespace vexa::nimbe::rr::detail {
class ServerInputLog;
}

namespace vexa::nimbe::rr::server {

using Clock = std::chrono::steady_clock;

// One TCP connection as ZeroMQ holds it: its descriptor and its two ends. The ends tell the
// connection apart from a later one that got the same descriptor once ZeroMQ closed it.
struct Connection
{
    int fd = -1; // -1: not known
    sockaddr_storage local{};
    sockaddr_storage remote{};
    socklen_t localLength = 0;
    socklen_t remoteLength = 0;

    bool operator==(const Connection& other) const;
};

// The connection on descriptor \p fd now; not known when \p fd is no connected socket.
Connection connectionOn(int fd);

// What the server holds for all its peers together. Read from any thread; written on the
// poller thread, and by ZeroMQ's I/O thread as it lets replies go. What each of them writes
// is a counter of its own, on a cache line of its own: the poller thread's are written with
// plain stores, and neither thread's writes take the other's line away.
struct Totals
{
    // Unread replies of a peer at which it is handed no further request. Set before the loop
    // runs.
    std::size_t replyShare = 0;
    // Woken when the replies of a peer held back by its share leave: its requests may go on.
    std::weak_ptr<util::LoopWaker> waker;
    // Poller thread only: bytes of requests in service or waiting for it, and of all replies
    // queued so far.
    alignas(64) std::atomic<std::size_t> held{0};
    // Poller thread only: requests handed to services and not answered yet.
    std::atomic<std::size_t> inService{0};
    // Bytes of the queued replies that have gone to the network or were dropped (any thread).
    alignas(64) std::atomic<std::size_t> gone{0};

    // Bytes of requests in service or waiting for it, and of replies not yet taken by the
    // network. Any thread: what has gone is read first, so that the replies it counts were
    // counted as held already.
    std::size_t bytes() const noexcept
    {
        const std::size_t left = gone.load(std::memory_order_acquire);
        return held.load(std::memory_order_acquire) - left;
    }
    // Poller thread only.
    void add(std::size_t bytes) noexcept
    {
        held.store(held.load(std::memory_order_relaxed) + bytes, std::memory_order_release);
    }
    void take(std::size_t bytes) noexcept
    {
        held.store(held.load(std::memory_order_relaxed) - bytes, std::memory_order_release);
    }
};

// A request read and admitted that waits in the server for its turn in service.
struct WaitingRequest
{
    std::string id; // its peer's routing id
    std::uint32_t topicId = 0;
    std::string f0;
    std::string f1;
    // Its payload frame; none when the request had none.
    std::optional<zmq::message_t> payload;
    // What it charges its peer: its frames' bytes and what the server keeps beside them.
    std::size_t bytes = 0;
};

// The requests of one peer in service, each with its header frame and its bytes, oldest
// first. A peer has few in service at once (its service window), so they are kept in a
// vector and looked for in turn; the slots of answered ones are kept with their strings, so
// that charging a request allocates nothing once a peer has been served.
class Charges
{
public:
    // Names one charge while it lasts.
    using Handle = std::uint64_t;

    std::size_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    // A request of header frame \p header and of \p bytes.
    Handle add(const std::string& header, std::size_t bytes)
    {
        if (m_count == m_slots.size()) {
            m_slots.emplace_back();
        }
        Slot& slot = m_slots[m_count++];
        slot.header.assign(header);
        slot.bytes = bytes;
        slot.handle = m_next;
        return m_next++;
    }
    // The bytes of charge \p handle; null when it has ended.
    std::size_t* bytesOf(Handle handle)
    {
        const std::size_t at = indexOf(handle);
        return at < m_count ? &m_slots[at].bytes : nullptr;
    }
    // Ends charge \p handle; \returns its bytes, or none when it had ended.
    std::optional<std::size_t> end(Handle handle) noexcept { return endAt(indexOf(handle)); }
    // Ends the oldest charge of header frame \p header; \returns its bytes, or none when
    // there is none.
    std::optional<std::size_t> end(const std::string& header) noexcept
    {
        std::size_t at = 0;
        while (at < m_count && m_slots[at].header != header) {
            ++at;
        }
        return endAt(at);
    }

private:
    struct Slot
    {
        std::string header;
        std::size_t bytes = 0;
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
    std::optional<std::size_t> endAt(std::size_t at) noexcept
    {
        if (at >= m_count) {
            return std::nullopt;
        }
        const std::size_t bytes = m_slots[at].bytes;
        // Its slot goes behind the others, string and all, for the next charge.
        for (; at + 1 < m_count; ++at) {
            m_slots[at].header.swap(m_slots[at + 1].header);
            m_slots[at].bytes = m_slots[at + 1].bytes;
            m_slots[at].handle = m_slots[at + 1].handle;
        }
        --m_count;
        return bytes;
    }

    std::vector<Slot> m_slots; // the first m_count are in service
    std::size_t m_count = 0;
    Handle m_next = 0;
};

// What the server holds for one peer (one connection of a client, known by its routing id).
struct Peer
{
    explicit Peer(std::shared_ptr<Totals> all) : totals(std::move(all)) {}

    // What it holds counts there as well.
    const std::shared_ptr<Totals> totals;
    // Bytes of replies that ZeroMQ still holds for the peer: added when a reply is queued, taken
    // off by ZeroMQ's I/O thread once the reply has gone to the network or was dropped.
    std::atomic<std::size_t> queuedBytes{0};
    // Its unread replies reached its share: its requests wait until they fall below it, and
    // ZeroMQ's I/O thread then wakes the loop.
    std::atomic<bool> heldBack{false};
    // The network has taken a reply to its requests (not a refusal): it reads them. Set once.
    std::atomic<bool> repliesTaken{false};
    // Poller thread only, from here on, on cache lines apart from those ZeroMQ's I/O thread
    // writes above.
    // The bytes of each request handed to a service and not answered yet, by its header frame
    // (which holds its request id, and which its reply carries back): a reply ends the charge
    // of its own request, whichever order replies come in.
    alignas(64) Charges charges;
    std::size_t chargedBytes = 0;
    // The connection its messages came on.
    Connection connection;
    // The server closed that connection: what is still due to the peer is dropped, as its client
    // has failed those calls.
    bool closed = false;
    // Its requests that wait for their turn in service, oldest first, and their bytes.
    std::deque<WaitingRequest> waiting;
    std::size_t waitingBytes = 0;
    // Whether its connection takes its replies: the bytes of ours its TCP had acknowledged at
    // the last look, and since when replies have waited for it with none of them taken.
    std::uint64_t bytesAcked = 0;
    Clock::time_point progressAt;
    // Whether it is in the server's round of peers with waiting requests.
    bool inRound = false;

    // Requests handed to services and not answered yet, or waiting for their turn.
    std::size_t requests() const { return charges.size() + waiting.size(); }
    void wait(WaitingRequest request)
    {
        waitingBytes += request.bytes;
        totals->add(request.bytes);
        waiting.push_back(std::move(request));
    }
    // Its oldest waiting request, taken out of the waiting ones: its bytes are still counted,
    // for its charge to take over.
    WaitingRequest next()
    {
        WaitingRequest request = std::move(waiting.front());
        waiting.pop_front();
        waitingBytes -= request.bytes;
        totals->take(request.bytes);
        return request;
    }
    // Its waiting requests are dropped: its connection has gone.
    void dropWaiting() noexcept
    {
        totals->take(waitingBytes);
        waitingBytes = 0;
        waiting.clear();
    }
    // A request of header frame \p header was handed to a service; \returns its charge.
    Charges::Handle charge(const std::string& header, std::size_t bytes)
    {
        chargedBytes += bytes;
        totals->add(bytes);
        // Written on the poller thread only.
        totals->inService.store(totals->inService.load(std::memory_order_relaxed) + 1,
                                std::memory_order_relaxed);
        return charges.add(header, bytes);
    }
    // Adds \p bytes to the charge \p at, while it lasts.
    void addTo(Charges::Handle at, std::size_t bytes)
    {
        if (std::size_t* charged = charges.bytesOf(at)) {
            *charged += bytes;
            chargedBytes += bytes;
            totals->add(bytes);
        }
    }
    // The request of charge \p at was answered: its charge ends.
    void answered(Charges::Handle at) noexcept { ended(charges.end(at)); }
    // The request of header frame \p header was answered: its charge ends (that of the
    // oldest, when a client sent the same header twice).
    void answered(const std::string& header) noexcept { ended(charges.end(header)); }
    // A reply of \p bytes was queued for it.
    void queued(std::size_t bytes) noexcept
    {
        if (queuedBytes.fetch_add(bytes, std::memory_order_relaxed) == 0) {
            // Its replies wait from now on.
            progressAt = Clock::now();
        }
        totals->add(bytes);
    }
    // A reply of \p bytes queued for it went to the network, or was dropped; \p answer: a
    // service's reply, not a refusal. Any thread.
    void unqueued(std::size_t bytes, bool answer) noexcept
    {
        if (answer && !repliesTaken.load(std::memory_order_relaxed)) {
            repliesTaken.store(true, std::memory_order_relaxed);
        }
        const std::size_t left = queuedBytes.fetch_sub(bytes, std::memory_order_seq_cst) - bytes;
        totals->gone.fetch_add(bytes, std::memory_order_release);
        // Sequentially consistent, as mayTakeMore's flag and look: either it sees these bytes
        // gone, or this sees its flag.
        if (left < totals->replyShare && heldBack.load(std::memory_order_seq_cst) &&
            heldBack.exchange(false, std::memory_order_acq_rel)) {
            if (auto waker = totals->waker.lock()) {
                waker->wake();
            }
        }
    }
    // Whether a further request of it may be handed to its service as far as its replies go:
    // its unread replies are below its share. When they are not, it is held back until they
    // are, and the loop is woken then.
    bool mayTakeMore() noexcept
    {
        if (queuedBytes.load(std::memory_order_acquire) < totals->replyShare) {
            return true;
        }
        // The flag is set before the second look, and the look not taken before it (a store
        // followed by a load to another place needs sequential consistency): a reply that
        // leaves after the look sees the flag and wakes the loop.
        heldBack.store(true, std::memory_order_seq_cst);
        // Replies that left meanwhile did not see the flag.
        if (queuedBytes.load(std::memory_order_seq_cst) < totals->replyShare) {
            heldBack.store(false, std::memory_order_relaxed);
            return true;
        }
        return false;
    }
    // A charge of \p bytes ended; none: there was none.
    void ended(std::optional<std::size_t> bytes) noexcept
    {
        if (!bytes) {
            return;
        }
        chargedBytes -= *bytes;
        totals->take(*bytes);
        totals->inService.store(totals->inService.load(std::memory_order_relaxed) - 1,
                                std::memory_order_relaxed);
    }
    // Bytes of its requests in service and of its replies not yet taken by the network.
    std::size_t bytesInProgress() const
    {
        return chargedBytes + waitingBytes + queuedBytes.load(std::memory_order_relaxed);
    }
};

// The peers of one server, by routing id, with the bounds of what it holds for each and for
// all together. Poller thread only.
class ServerPeers
{
public:
    struct Bounds
    {
        std::size_t requestLimit;
        std::size_t requestBytes;
        std::size_t replyBytes;
        // What the server holds for all its peers together.
        std::size_t serverBytes;
    };

    // Refused requests and dropped replies are counted in \p log for its warnings.
    ServerPeers(const Bounds& bounds, detail::ServerInputLog& log);

    const Bounds& bounds() const { return m_bounds; }
    // What all peers hold together. Any thread.
    const Totals& totals() const { return *m_totals; }
    // The loop that ZeroMQ's I/O thread wakes when a peer held back by its replies may go on.
    void setWaker(const std::shared_ptr<util::LoopWaker>& waker) { m_totals->waker = waker; }

    // The peer of routing id \p id, made on first use; \p fd is the descriptor of the
    // connection a message of it came on (ZMQ_SRCFD), -1 when there is none. The reference is
    // valid until the next call.
    const std::shared_ptr<Peer>& peerOf(const std::string& id, int fd);
    // Whether a message of \p id on descriptor \p fd may come on a connection not recorded
    // yet: the socket monitor's events until then are taken first, so that an event about an
    // earlier connection on the descriptor is not taken for one about this one.
    bool isNewConnection(const std::string& id, int fd) const;
    // The peer of \p id when it is known and a message of it on descriptor \p fd comes on the
    // connection recorded for it (or on none, -1): peerOf would record nothing, and
    // isNewConnection is false. Else null. The pointer is valid until the next call.
    const std::shared_ptr<Peer>* known(const std::string& id, int fd) const
    {
        const auto it = m_peers.find(id);
        if (it == m_peers.end() ||
            (fd >= 0 && (it->second->connection.fd != fd || it->second->closed))) {
            return nullptr;
        }
        return &it->second;
    }
    // The peer of \p id when it is known, else null.
    Peer* find(const std::string& id);

    // What all peers hold together, less the replies of connections that the server closed and
    // that ZeroMQ has not freed yet.
    std::size_t heldBytes();
    // Why a request of \p bytes of \p peer is refused for the server's budget; empty: it is
    // admitted. Past the part of the budget kept for requests (three quarters), a peer whose
    // requests hold a sixteenth of it or more is refused; the others are admitted while what
    // the others hold leaves room: the whole budget for a peer that takes its replies, all but
    // an eighth of it and its share of replies for one not known to (a new connection), once
    // the connections that do not take their replies have been closed.
    std::string refusal(const Peer& peer, std::size_t bytes);
    // Makes room for a reply of \p bytes within the server's budget: connections that do not
    // take their replies are closed, those holding the most first, until it fits or none is
    // left. The reply goes out either way: a connection that takes its replies is never
    // closed for the budget.
    void makeRoom(std::size_t bytes);
    // While the server holds more than the part of its budget kept for requests, the
    // connections that do not take their replies are looked for now and then and closed.
    // \returns how long the loop may wait before the next look; negative: none is due.
    std::chrono::milliseconds watchStalled();

    // The connection on descriptor \p fd has gone (ZeroMQ's socket monitor told so): the peer
    // recorded on it is closed; what is still due to it is dropped.
    void connectionGone(int fd);

    // The connection of \p peer is past its bound of replies: it is closed, or, when it cannot
    // be found, the reply is dropped and counted.
    void overReplyBound(Peer& peer, const std::string& id, std::size_t queued);

    // A request of \p peer was refused: counted for a warning.
    void noteRefused(const Peer& peer, const std::string& id);

private:
    // Forgets the peers that hold nothing: most of them have gone.
    void sweep();
    // Shuts the connection of \p peer down; \returns false when it is no longer there.
    bool shutDown(Peer& peer);
    // Whether \p peer does not take its replies: they have waited for it for a while, and its
    // connection has taken none of our bytes meanwhile.
    bool stalled(Peer& peer, Clock::time_point now);
    // Closes connections that do not take their replies, those holding the most first, until
    // the server holds \p target or less. \returns what it holds then.
    std::size_t closeStalled(std::size_t target);
    // closeStalled, at most once per interval; \returns what the server holds.
    std::size_t lookForStalled(std::size_t target);
    // The part of the budget for requests; the rest is kept for their replies.
    std::size_t requestRoom() const { return m_bounds.serverBytes - m_bounds.serverBytes / 4; }

    const Bounds m_bounds;
    detail::ServerInputLog& m_log;
    const std::shared_ptr<Totals> m_totals;
    std::unordered_map<std::string, std::shared_ptr<Peer>> m_peers;
    // The routing id of the peer last seen on each descriptor.
    std::unordered_map<int, std::string> m_byFd;
    // Peers whose connections the server closed while replies waited for them: ZeroMQ frees
    // those replies soon.
    std::vector<std::shared_ptr<Peer>> m_closing;
    std::size_t m_sweepAt = 64;
    // When connections that do not take their replies are looked for next.
    Clock::time_point m_stallLookAt;
    // The server held a large part of its budget: once it holds little again, the heap is
    // trimmed.
    bool m_trimOnceLow = false;
};

} // namespace vexa::nimbe::rr::server

#endif // KAVU_SERVERPEERS_HPP

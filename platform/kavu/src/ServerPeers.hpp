// What the request/reply server holds for each of its peers, and the warnings about them.
#ifndef KAVU_SERVERPEERS_HPP
#define KAVU_SERVERPEERS_HPP

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <optional>
#include <unordered_map>
#include <vector>

#include <zmq.hpp>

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

// Events of one kind about one peer since the last line about them, and what the last one saw.
struct Tally
{
    std::uint64_t count = 0;
    Clock::time_point lastLine; // the epoch: no line yet
    std::size_t requests = 0;
    std::size_t bytes = 0;
};

// What the server holds for all its peers together. Read from any thread; written on the
// poller thread, and by ZeroMQ's I/O thread as it lets replies go.
struct Totals
{
    // Bytes of requests in service or waiting for it, and of replies not yet taken by the
    // network.
    std::atomic<std::size_t> bytes{0};
    // Requests handed to services and not answered yet.
    std::atomic<std::size_t> inService{0};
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
    // What it charges its peer: its frames' bytes.
    std::size_t bytes = 0;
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
    // Poller thread only, from here on.
    // The bytes of each request handed to a service and not answered yet, by its header frame
    // (which holds its request id, and which its reply carries back): a reply ends the charge
    // of its own request, whichever order replies come in.
    std::multimap<std::string, std::size_t> charges;
    std::size_t chargedBytes = 0;
    // The connection its messages came on.
    Connection connection;
    // The server closed that connection: what is still due to the peer is dropped, as its client
    // has failed those calls.
    bool closed = false;
    Tally refused;
    Tally dropped;
    // Whether it is listed for a line at the end of an interval.
    bool listed = false;
    // Its requests that wait for their turn in service, oldest first, and their bytes.
    std::deque<WaitingRequest> waiting;
    std::size_t waitingBytes = 0;
    // When its requests were last handed to services (those within the service's patience),
    // oldest first: a request in service for longer waits for something else than the
    // service's time, and no longer counts against its window.
    std::deque<Clock::time_point> handedAt;
    // Whether it is in the server's round of peers with waiting requests.
    bool inRound = false;

    // Requests handed to services and not answered yet, or waiting for their turn.
    std::size_t requests() const { return charges.size() + waiting.size(); }
    void wait(WaitingRequest request)
    {
        waitingBytes += request.bytes;
        totals->bytes.fetch_add(request.bytes, std::memory_order_relaxed);
        waiting.push_back(std::move(request));
    }
    // Its oldest waiting request, taken out of the waiting ones: its bytes are still counted,
    // for its charge to take over.
    WaitingRequest next()
    {
        WaitingRequest request = std::move(waiting.front());
        waiting.pop_front();
        waitingBytes -= request.bytes;
        totals->bytes.fetch_sub(request.bytes, std::memory_order_relaxed);
        return request;
    }
    // Its waiting requests are dropped: its connection has gone.
    void dropWaiting() noexcept
    {
        totals->bytes.fetch_sub(waitingBytes, std::memory_order_relaxed);
        waitingBytes = 0;
        waiting.clear();
    }
    // A request of header frame \p header was handed to a service; \returns its charge.
    std::multimap<std::string, std::size_t>::iterator charge(const std::string& header,
                                                             std::size_t bytes)
    {
        chargedBytes += bytes;
        totals->bytes.fetch_add(bytes, std::memory_order_relaxed);
        totals->inService.fetch_add(1, std::memory_order_relaxed);
        return charges.emplace(header, bytes);
    }
    // Adds \p bytes to the charge \p at.
    void addTo(std::multimap<std::string, std::size_t>::iterator at, std::size_t bytes)
    {
        at->second += bytes;
        chargedBytes += bytes;
        totals->bytes.fetch_add(bytes, std::memory_order_relaxed);
    }
    // The request of charge \p at was answered: its charge ends.
    void answered(std::multimap<std::string, std::size_t>::iterator at) noexcept
    {
        chargedBytes -= at->second;
        totals->bytes.fetch_sub(at->second, std::memory_order_relaxed);
        totals->inService.fetch_sub(1, std::memory_order_relaxed);
        charges.erase(at);
    }
    // The request of header frame \p header was answered: its charge ends (one of them, when
    // a client sent the same header twice).
    void answered(const std::string& header) noexcept
    {
        const auto it = charges.find(header);
        if (it != charges.end()) {
            answered(it);
        }
    }
    // A reply of \p bytes was queued for it.
    void queued(std::size_t bytes) noexcept
    {
        queuedBytes.fetch_add(bytes, std::memory_order_relaxed);
        totals->bytes.fetch_add(bytes, std::memory_order_relaxed);
    }
    // A reply of \p bytes queued for it went to the network, or was dropped. Any thread.
    void unqueued(std::size_t bytes) noexcept
    {
        queuedBytes.fetch_sub(bytes, std::memory_order_relaxed);
        totals->bytes.fetch_sub(bytes, std::memory_order_relaxed);
    }
    // Bytes of its requests in service and of its replies not yet taken by the network.
    std::size_t bytesInProgress() const
    {
        return chargedBytes + waitingBytes + queuedBytes.load(std::memory_order_relaxed);
    }
};

// The peers of one server, by routing id, with the bounds of what it holds for each and the
// warnings about refused requests and dropped replies. Poller thread only.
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

    explicit ServerPeers(const Bounds& bounds)
        : m_bounds(bounds), m_totals(std::make_shared<Totals>())
    {
    }

    const Bounds& bounds() const { return m_bounds; }
    // What all peers hold together. Any thread.
    const Totals& totals() const { return *m_totals; }

    // The peer of routing id \p id, made on first use; \p fd is the descriptor of the
    // connection a message of it came on (ZMQ_SRCFD), -1 when there is none. The reference is
    // valid until the next call.
    const std::shared_ptr<Peer>& peerOf(const std::string& id, int fd);
    // Whether a message of \p id on descriptor \p fd may come on a connection not recorded
    // yet: the socket monitor's events until then are taken first, so that an event about an
    // earlier connection on the descriptor is not taken for one about this one.
    bool isNewConnection(const std::string& id, int fd) const;
    // The peer of \p id when it is known, else null.
    Peer* find(const std::string& id);

    // What all peers hold together, less the replies of connections that the server closed and
    // that ZeroMQ has not freed yet.
    std::size_t heldBytes();
    // Whether the server holds its budget ("kavu.rr.serverBytes") or more, and \p peer a large
    // share of it: an eighth or more. Its requests are then refused.
    bool overBudget(const Peer& peer);
    // Makes room for a reply of \p bytes to \p peer within the server's budget: the
    // connections that hold the most replies not yet read are closed, largest first, until the
    // reply fits or none is left to close. \returns false when the connection of \p peer itself
    // was closed: the reply is then dropped.
    bool makeRoom(Peer& peer, std::size_t bytes);

    // The connection on descriptor \p fd has gone (ZeroMQ's socket monitor told so): the peer
    // recorded on it is closed; what is still due to it is dropped.
    void connectionGone(int fd);

    // The connection of \p peer is past its bound of replies: it is closed, or, when it cannot
    // be found, the reply is dropped and counted.
    void overReplyBound(Peer& peer, const std::string& id, std::size_t queued);

    enum class Event { Refused, Dropped };
    // One event about \p peer: its line is written now, or, when a line about such events was
    // written less than an interval ago, once that interval is over, with their number.
    void note(Peer& peer, const std::string& id, Event event, std::size_t requests,
              std::size_t bytes);
    // Writes the counts whose interval is over, or, with \p all, every count left.
    void flushWarnings(bool all);
    // Whether counts are due now.
    bool warningsDue() const;
    // How long the loop may wait before counts are due: negative when none is pending.
    std::chrono::milliseconds untilWarningsDue() const;

private:
    // Forgets the peers that hold nothing: most of them have gone.
    void sweep();
    // Shuts the connection of \p peer down; \returns false when it is no longer there.
    bool shutDown(Peer& peer);
    void writeWarning(Peer& peer, const std::string& id, Event event, Clock::time_point now);

    const Bounds m_bounds;
    const std::shared_ptr<Totals> m_totals;
    std::unordered_map<std::string, std::shared_ptr<Peer>> m_peers;
    // The routing id of the peer last seen on each descriptor.
    std::unordered_map<int, std::string> m_byFd;
    // Peers whose connections the server closed while replies waited for them: ZeroMQ frees
    // those replies soon.
    std::vector<std::shared_ptr<Peer>> m_closing;
    std::size_t m_sweepAt = 64;
    // The peers with counts not yet written, and when the first of them is due (the epoch:
    // none is).
    std::vector<std::string> m_warned;
    Clock::time_point m_warningsDue;
};

} // namespace vexa::nimbe::rr::server

#endif // KAVU_SERVERPEERS_HPP

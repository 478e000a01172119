// The request/reply server's ledger: its connections by routing id, what each holds and what all
// hold together against the budget, and the one rule by which a request is handed to its
// service, waits, is refused or dropped, and by which a reply is queued.
#ifndef KAVU_SERVERLEDGER_HPP
#define KAVU_SERVERLEDGER_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ServerConnection.hpp"
#include "ServerSettings.hpp"
#include "kavu.pb.h"
#include "kavu/ServerClock.hpp"

namespace vexa::nimbe::rr::detail {
class ServerInputLog;
}

namespace vexa::nimbe::rr::server
{

/// What the server and the dispatchers keep for a request in service beside its frames (its
/// charge, the dispatcher's call and future, its continuation): a request of a few bytes held
/// in service costs about this much.
constexpr std::size_t REQUEST_OVERHEAD_BYTES = 4096;
/// What a request waiting for its turn costs beside its frames.
constexpr std::size_t WAITING_OVERHEAD_BYTES = 256;
/// What ZeroMQ keeps for one queued reply beside its bytes (four frames and their blocks): a
/// reply of a few bytes costs about this much, and a flood of them is bounded as well.
constexpr std::size_t REPLY_OVERHEAD_BYTES = 512;

/// The bounds the admission rule applies.
struct Rules
{
    std::size_t requestLimit = 0;
    std::size_t requestBytes = 0;
    std::size_t serverBytes = 0;
    std::size_t window = 0;
    /// A reply counted at this much or less is small: a connection that holds nothing is
    /// handed such a request however much the others hold.
    std::size_t smallReply = 0;
    /// Beyond this many bytes of replies waiting for a connection, a request of it is handed
    /// to its service only once its TCP has taken bytes of ours since the last one.
    std::size_t repliesWaiting = 0;
    /// The server's URI, for the answer to a request for no registered service.
    std::string uri;

    static Rules of(const Settings& settings, std::string uri);
};

/// What the admission rule looks at for one request.
struct Situation
{
    // The request.
    /// Just read; else it waited and its turn has come.
    bool fresh = true;
    /// The topic id of its frame 0, and whether a service is registered for it.
    std::uint32_t topicId = 0;
    bool serviceKnown = true;
    /// The server is within its grace for registrations after its start: a request for a
    /// service not registered yet is held for it.
    bool graceOpen = false;
    /// What it charges while it waits.
    std::size_t bytes = 0;
    /// By how much it is past its time (pastItsTime); none while it is due.
    std::optional<std::int64_t> late;

    // Its connection.
    /// Its messages still reach the services.
    bool present = true;
    /// Sure to be its own (not ServerConnection::State::Unconfirmed).
    bool confirmed = true;
    /// Its requests in service or waiting, their bytes, and the bytes of its replies that the
    /// network has not taken.
    std::size_t requests = 0;
    std::size_t requestBytes = 0;
    std::size_t queuedBytes = 0;
    /// Its requests in service, and the room kept for their replies.
    std::size_t inService = 0;
    std::size_t reservedBytes = 0;
    /// Requests of it wait already (for a fresh one: before it).
    bool earlierWaiting = false;
    /// What each of its replies is counted at, and whether a reply of it has told.
    std::size_t replyEstimate = 0;
    bool replyKnown = true;
    /// Its reply is likely larger than Rules::smallReply: its connection's recent replies are,
    /// or, before it has had one, its service's; the server's while a first call of that
    /// service is in service and none of its replies has told yet.
    bool largeReply = false;
    /// Many of its replies wait (more than Rules::repliesWaiting), and its TCP has taken none
    /// of our bytes since the last of its requests was handed to its service.
    bool repliesStalled = false;
    /// Its TCP takes its replies (looked at only for a fresh request while the server is
    /// pressed): they do not count against its requests.
    bool takesReplies = false;

    // The server.
    /// What it holds for all connections (less the replies of those it is shutting down).
    std::size_t serverHeld = 0;
    /// The replies of the connections it is shutting down, until ZeroMQ lets them go: they
    /// count for the room to hand work in, not against those that are admitted.
    std::size_t serverFreeing = 0;
    /// The room kept for the replies of all requests in service.
    std::size_t serverReserved = 0;
    /// Requests in service handed beyond the room for their replies (Admission::beyond).
    std::size_t serverBeyond = 0;
};

/// What becomes of a request.
struct Admission
{
    enum class Verdict
    {
        /// To its service now.
        Hand,
        /// It waits in the server for its turn.
        Wait,
        /// Answered at once with code and text; no service sees it.
        Refuse,
        /// Dropped unanswered: its connection has gone, or it is past its time (late).
        Drop,
    };
    Verdict verdict = Verdict::Hand;
    vexa::nimbe::kavu::rr::CompletionCode code = vexa::nimbe::kavu::rr::COMPLETED;
    std::string text;
    std::optional<std::int64_t> late;
    /// Handed (Hand) beyond the room the server has for its reply, to a connection that holds
    /// nothing: while it is in service no other is handed so, bar small calls.
    bool beyond = false;
};

/// The admission rule, for a request of situation \p s under \p rules:
/// - a request of a connection that has gone is dropped;
/// - a fresh request for no registered service is answered NO_SUCH_INSTANCE once the server's
///   grace for registrations is over;
/// - a fresh request of a connection that has its bound of requests in progress, or of bytes
///   of them, is refused OUT_OF_RESOURCES "Server busy: ...", and so is one for which the
///   server's budget has no room: up to three quarters of the budget every connection is
///   admitted, up to all of it those that hold less than a sixteenth of it, beyond it those
///   that hold less than a sixty-fourth of it (what a connection holds: its requests, and its
///   replies not yet taken by the network unless its TCP takes them); a connection that holds
///   nothing is never refused;
/// - a request past its time is dropped;
/// - one for no registered service waits, held, while the grace lasts (then it goes on as any
///   once its service is registered), and is answered NO_SUCH_INSTANCE once it is over;
/// - it is handed to its service when its connection is confirmed, its replies are not
///   stalled (repliesStalled), it has fewer than its window
///   in service, and there is room for one more reply of its size beside what the server holds
///   and the room kept for the replies of the requests in service: within three quarters of
///   the budget for all, within all of it for those that hold less than a sixteenth of it (one
///   request in service at most for the others); a connection with nothing in service and no
///   reply waiting is handed a small one whatever the others hold (before it has had a reply:
///   one whose service's replies are small, largeReply), and one however large while the
///   server is within its budget, as long as no other request so handed beyond the room for
///   its reply is in service (beyond); what the server holds here includes the replies of
///   the connections it is shutting down, until ZeroMQ has let them go;
/// - else it waits; so does a fresh one behind requests of its connection that wait, and a
///   fresh one whose reply is likely large (largeReply), whose turn comes after the requests
///   read with it.
Admission admit(const Rules& rules, const Situation& s);

/// What becomes of a reply, as it is made.
enum class ReplyVerdict
{
    /// Queued for the network.
    Queue,
    /// Dropped: its connection has gone or is being shut down.
    Drop,
    /// Queued, and its connection takes it beyond its bound of waiting replies: the
    /// connection is watched, and shut down unless its TCP keeps taking our bytes.
    QueueOverBound,
};

/// What the ledger asks of the connections' TCP.
class ConnectionControl
{
public:
    /// Whether the TCP of \p connection has taken none of our bytes while its replies waited,
    /// for a while now.
    virtual bool takesNothing(ServerConnection& connection, Clock::time_point now) = 0;
    /// Whether the TCP of \p connection has taken bytes of ours since a request of it was
    /// last handed to its service while many of its replies waited (handedWhileWaiting); true
    /// when it cannot be told.
    virtual bool tookReplies(ServerConnection& connection) = 0;
    /// Shuts the connection of \p connection down: its client sees it go and fails its calls;
    /// \returns false when it is no longer there to shut down.
    virtual bool shutDown(ServerConnection& connection, const std::string& why) = 0;

protected:
    virtual ~ConnectionControl() = default;
};

/// The connections of one server, by routing id, with what each holds and the rule above.
/// Loop only, but for totals().
class Ledger
{
public:
    Ledger(const Settings& settings, std::string uri, detail::ServerInputLog& log);

    const Settings& settings() const { return m_settings; }
    const Rules& rules() const { return m_rules; }
    /// What all connections hold together. Any thread.
    const Totals& totals() const { return *m_totals; }
    /// The loop that ZeroMQ's I/O thread wakes when room it waits for is made.
    void setWaker(const std::shared_ptr<util::LoopWaker>& waker) { m_totals->waker = waker; }
    /// How the ledger reaches the connections' TCP. Set before the loop runs.
    void setControl(ConnectionControl* control) { m_control = control; }

    /// The connection of routing id \p id, present or not; null when none is known. The
    /// pointer is valid until a connection is made or forgotten.
    const std::shared_ptr<ServerConnection>* find(const std::string& id) const;
    /// A new connection of routing id \p id, in place of any known before.
    const std::shared_ptr<ServerConnection>& make(const std::string& id);
    /// The connection \p connection has gone: nothing of it waits any more, and it is forgotten
    /// once nothing of it can come any more (forgetGone).
    void depart(ServerConnection& connection);
    /// Forgets the connections that have gone by \p before and hold nothing.
    void forgetGone(Clock::time_point before);
    /// Connections known, gone ones included.
    std::size_t size() const { return m_connections.size(); }

    /// Whether, at \p now on the server's clock, requests for services not registered yet are
    /// held ("kavu.rr.registrationGraceMs" after the ledger was made).
    bool graceOpen(std::int64_t now = detail::ServerClock::now()) const { return now < m_graceEnd; }
    /// The grace ends now (the server closes).
    void endGrace() { m_graceEnd = std::numeric_limits<std::int64_t>::min(); }
    /// \p request of \p connection, admitted to wait for a service not registered yet, is
    /// held by its connection (counted as its waiting requests are) until settleHeld lets it go.
    void hold(const std::shared_ptr<ServerConnection>& connection, WaitingRequest request);
    /// Whether any request is held.
    bool hasHeld() const { return !m_holding.empty(); }
    /// Admits each held request afresh, oldest first, with \p registered telling whether a
    /// service is registered for a topic id: one whose service has come waits for its turn as
    /// any; one past its time is dropped; once the grace is over, the rest are handed to
    /// \p refuse with their refusal (NO_SUCH_INSTANCE).
    void settleHeld(const std::function<bool(std::uint32_t)>& registered,
                    const std::function<void(const std::shared_ptr<ServerConnection>&,
                                             const WaitingRequest&, const Admission&)>& refuse);
    /// How long until settleHeld has a held request's time or the grace's end to see to (whole
    /// milliseconds, rounded up); negative when none is held.
    std::chrono::milliseconds untilHeldDue(std::int64_t now = detail::ServerClock::now()) const;

    /// The situation of a request of \p connection: fresh (\p fresh) or waiting, for topic
    /// \p topicId (\p serviceKnown), charging \p bytes while it waits, past its time by
    /// \p late; with the grace (graceOpen) as it is now.
    Situation situation(const ServerConnection& connection, bool fresh, std::uint32_t topicId,
                        bool serviceKnown, std::size_t bytes, std::optional<std::int64_t> late);
    /// admit, for \p s; a refusal for the budget is counted for its warning.
    Admission admit(ServerConnection& connection, const Situation& s);

    /// The verdict on a reply of \p charged bytes to \p connection for the service of topic id
    /// \p topicId; \p answer: a service's reply, not an answer of the server's own.
    ReplyVerdict reply(ServerConnection& connection, std::size_t charged, bool answer,
                       std::uint32_t topicId);
    /// A reply of \p charged bytes was queued for \p connection: beyond the budget, the
    /// connections that take none of their replies are shut down, those holding the most
    /// first.
    void replyQueued(ServerConnection& connection, std::size_t charged, ReplyVerdict verdict);

    /// Whether connections with waiting requests take turns.
    bool hasTurns() const { return !m_round.empty(); }
    /// \p connection has a request waiting now: it takes turns with the others.
    void takeTurn(const std::shared_ptr<ServerConnection>& connection);
    /// Gives the connections with waiting requests their turns: first all the waiting requests
    /// of those whose replies are likely small (Situation::largeReply) and that hold nothing
    /// else (none in service, small replies queued at most), then one request of each a round,
    /// a bounded number of rounds for a bounded time, each admitted afresh; \p serve is handed
    /// the connection and the verdict on its oldest waiting request (Hand or Drop), and takes
    /// that request. Stops early once \p stop says so. \returns whether any request was handed
    /// or dropped.
    bool takeTurns(const std::function<bool()>& stop,
                   const std::function<void(const std::shared_ptr<ServerConnection>&,
                                            const Admission&)>& serve);
    /// How long the loop may wait before a waiting request's turn comes: 0 when one is due now,
    /// negative when none is due but by an answer or by room made, which wake the loop.
    std::chrono::milliseconds untilTurnsDue();

    /// The periodic look, at \p now: connections past their bound of replies or, while the
    /// server holds more than three quarters of its budget, connections that take none of
    /// their replies are shut down; once the server has held more than a sixteenth of its
    /// budget, the heap is trimmed when it holds a sixty-fourth or less again.
    /// \returns how long the loop may wait before the next look; negative: none is due.
    std::chrono::milliseconds watch(Clock::time_point now);

    /// What all connections hold, less the replies of connections being shut down.
    std::size_t heldBytes();
    /// Connections shut down whose replies ZeroMQ has not freed yet.
    std::size_t closing()
    {
        (void)heldBytes();
        return m_closing.size();
    }

    /// Shuts the connection of \p connection down for the reason \p why (see
    /// ConnectionControl::shutDown): what waits of it is dropped, and the replies that ZeroMQ
    /// frees soon no longer count for admission. \returns whether it was shut down.
    bool close(ServerConnection& connection, const std::string& why);

private:
    // Whether \p connection has a request waiting, small replies and nothing else held: its
    // turns come first.
    bool light(const ServerConnection& connection) const;
    // Whether the reply to a request of \p connection for topic id \p topicId is likely larger
    // than Rules::smallReply (Situation::largeReply).
    bool likelyLarge(const ServerConnection& connection, std::uint32_t topicId) const;
    // Shuts down connections that take none of their replies, those holding the most first,
    // until the server holds \p target or less; at most one look per interval. \returns what
    // it holds then.
    std::size_t makeRoom(std::size_t target, Clock::time_point now);

    const Settings m_settings;
    const Rules m_rules;
    detail::ServerInputLog& m_log;
    const std::shared_ptr<Totals> m_totals;
    ConnectionControl* m_control = nullptr;
    std::unordered_map<std::string, std::shared_ptr<ServerConnection>> m_connections;
    // Connections that have gone, in the order they went, with when: forgotten once nothing
    // of them can come any more and they hold nothing.
    std::deque<std::pair<std::shared_ptr<ServerConnection>, Clock::time_point>> m_gone;
    // Connections being shut down while replies waited for them: ZeroMQ frees those replies
    // soon.
    std::vector<std::shared_ptr<ServerConnection>> m_closing;
    // Connections past their bound of replies whose TCP took bytes at the last look.
    std::vector<std::shared_ptr<ServerConnection>> m_overBound;
    // The connections with waiting requests, in the order of their turns.
    std::deque<std::shared_ptr<ServerConnection>> m_round;
    // The connections with held requests, and the end of the grace in which requests are held
    // (on the server's clock).
    std::vector<std::shared_ptr<ServerConnection>> m_holding;
    std::int64_t m_graceEnd;
    // What a new connection's replies are counted at: the largest of the server's recent
    // replies.
    std::size_t m_replyEstimate = REPLY_OVERHEAD_BYTES;
    // What each service's replies are, by topic id: the largest of its recent replies, for the
    // order of a new connection's first calls. A service is in it once a request for it was
    // handed (known: once one of its replies has told). One entry for each registered
    // service at most: only requests for those are handed.
    struct ServiceReplies
    {
        std::size_t estimate = 0;
        bool known = false;
    };
    std::unordered_map<std::uint32_t, ServiceReplies> m_serviceReplies;
    // When connections that take none of their replies are looked for next.
    Clock::time_point m_stallLookAt;
    // The server held a large part of its budget: once it holds little again, the heap is
    // trimmed.
    bool m_trimOnceLow = false;
};

} // namespace vexa::nimbe::rr::server

#endif // KAVU_SERVERLEDGER_HPP

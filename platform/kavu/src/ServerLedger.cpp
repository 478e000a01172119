#include "ServerLedger.hpp"

#include <malloc.h>

#include <algorithm>
#include <utility>

#include "ServerDeadline.hpp"
#include "kavu/ServerInputLog.hpp"

namespace vexa::nimbe::rr::server
{

namespace
{

using vexa::nimbe::kavu::rr::NO_SUCH_INSTANCE;
using vexa::nimbe::kavu::rr::OUT_OF_RESOURCES;
using Verdict = Admission::Verdict;

// How often connections that take none of their replies are looked for while the server needs
// room.
constexpr std::chrono::milliseconds STALL_LOOK_INTERVAL(100);
// How often the requests that wait for room in the budget are looked at, beside the wake-ups
// as room is made.
constexpr std::chrono::milliseconds ROOM_LOOK_INTERVAL(100);
// How often the heap is looked at for its trim while the server holds much, or did lately.
constexpr std::chrono::milliseconds TRIM_LOOK_INTERVAL(1000);
// How often a connection whose replies pile up is looked at for its TCP taking them.
constexpr std::chrono::milliseconds PROGRESS_LOOK_INTERVAL(20);
// Rounds of turns in one go, and the time they may take (once one request has been served), so
// that replies and new requests do not wait behind a long queue.
constexpr int ROUNDS = 64;
constexpr std::chrono::milliseconds TURNS_TIME(5);

Admission verdict(Verdict verdict)
{
    Admission admission;
    admission.verdict = verdict;
    return admission;
}

Admission refusal(vexa::nimbe::kavu::rr::CompletionCode code, std::string text)
{
    Admission admission;
    admission.verdict = Verdict::Refuse;
    admission.code = code;
    admission.text = std::move(text);
    return admission;
}

// What a connection of situation \p s holds: its requests and its replies not yet taken by the
// network (the room kept for its replies is a guess, which makes no connection heavier).
std::size_t ownBytes(const Situation& s)
{
    return s.requestBytes + s.queuedBytes;
}

// What the server holds in the situation \p s, the replies of connections being shut down
// included: they are in memory until ZeroMQ has let them go, and room for more work comes only
// then.
std::size_t allHeld(const Situation& s)
{
    return s.serverHeld + s.serverFreeing;
}

// Whether the reply of a request of situation \p s is small (before its connection has had
// one: when its service's are, largeReply), so that it is handed whatever the others hold.
bool smallCall(const Rules& rules, const Situation& s)
{
    return s.replyKnown ? s.replyEstimate <= rules.smallReply : !s.largeReply;
}

// Whether a connection of situation \p s may have one more request in service now.
enum class Handing
{
    No,
    Yes,
    /// Beyond the room for its reply (Admission::beyond).
    Beyond,
};

Handing mayHand(const Rules& rules, const Situation& s)
{
    // A connection not sure to be its own is handed nothing until it is (ServerLiveness); one
    // whose replies pile up unread, nothing until its TCP takes them.
    if (!s.confirmed || s.repliesStalled || s.inService >= rules.window) {
        return Handing::No;
    }
    const std::size_t budget = rules.serverBytes;
    const std::size_t held = allHeld(s);
    const std::size_t after = held + s.serverReserved + s.replyEstimate;
    if (after <= budget - budget / 4) {
        return Handing::Yes;
    }
    // Pressed, those that hold a sixteenth of the budget or more have one request in service
    // at most; beyond it, only those that hold nothing are handed any.
    if (after <= budget) {
        return s.inService == 0 || ownBytes(s) < budget / 16 ? Handing::Yes : Handing::No;
    }
    if (s.inService != 0 || s.queuedBytes != 0) {
        return Handing::No;
    }
    // One that holds nothing is not held back by what the others hold, nor by the room kept
    // for their replies (a guess), when its replies are small.
    if (smallCall(rules, s)) {
        return Handing::Yes;
    }
    // Else as far as its reply takes the server beyond its budget by its own size at most:
    // while the server is within it, and one such at a time. Were all that hold nothing handed
    // one at once, or each new connection's first call whatever the others hold, the server
    // would go beyond by a reply for each.
    if (s.serverBeyond == 0 && held <= budget) {
        return Handing::Beyond;
    }
    return Handing::No;
}

} // namespace

Rules Rules::of(const Settings& settings, std::string uri)
{
    Rules rules;
    rules.requestLimit = settings.requestLimit;
    rules.requestBytes = settings.requestBytes;
    rules.serverBytes = settings.serverBytes;
    rules.window = settings.window;
    rules.smallReply = std::max<std::size_t>(4096, settings.serverBytes / 4096);
    rules.repliesWaiting = std::min(settings.replyBytes, settings.serverBytes / 64);
    rules.uri = std::move(uri);
    return rules;
}

Admission admit(const Rules& rules, const Situation& s)
{
    if (!s.present) {
        // Read before its connection went, or left behind by it: its client has failed the
        // call with the connection.
        return verdict(Verdict::Drop);
    }
    if (s.fresh) {
        if (!s.serviceKnown && !s.graceOpen) {
            return refusal(NO_SUCH_INSTANCE, "No service registered for topic id " +
                                                 std::to_string(s.topicId) + " on " + rules.uri);
        }
        if (s.requests >= rules.requestLimit || s.requestBytes >= rules.requestBytes) {
            return refusal(OUT_OF_RESOURCES,
                           "Server busy: " + std::to_string(s.requests) + " requests and " +
                               std::to_string(s.requestBytes) +
                               " bytes of this client's requests are in progress");
        }
        const std::size_t budget = rules.serverBytes;
        // Replies that its TCP takes do not count against a connection's calls.
        const std::size_t own = s.requestBytes + (s.takesReplies ? 0 : s.queuedBytes);
        const std::size_t after = s.serverHeld + s.bytes;
        const bool holdsNothing = own == 0 && s.inService == 0;
        // Within three quarters of the budget all are admitted; up to all of it those that
        // hold less than a sixteenth of it, beyond it those that hold less than a sixty-fourth
        // of it, and always those that hold nothing.
        const std::size_t heavy = after <= budget ? budget / 16 : budget / 64;
        if (!holdsNothing && after > budget - budget / 4 && own + s.bytes >= heavy) {
            return refusal(OUT_OF_RESOURCES,
                           "Server busy: the server holds " + std::to_string(s.serverHeld) +
                               " bytes (bound " + std::to_string(budget) + "), " +
                               std::to_string(own) + " of them for this client");
        }
    }
    if (s.late) {
        // Its caller has been told that the call timed out, or is about to be by its own clock:
        // no service may start it now, and no answer could be told apart from that "timeout".
        Admission admission = verdict(Verdict::Drop);
        admission.late = s.late;
        return admission;
    }
    if (!s.serviceKnown) {
        // Held while its service may still come: a program binds its server before it has
        // registered its services.
        if (s.graceOpen) {
            return verdict(Verdict::Wait);
        }
        return refusal(NO_SUCH_INSTANCE, "No service registered for topic id " +
                                             std::to_string(s.topicId) + " on " + rules.uri);
    }
    // A fresh request whose reply is likely large takes its turn after the requests read with
    // it: those of other clients do not wait behind its service's work.
    const Handing handing = mayHand(rules, s);
    if ((s.fresh && (s.earlierWaiting || s.largeReply)) || handing == Handing::No) {
        return verdict(Verdict::Wait);
    }
    Admission admission = verdict(Verdict::Hand);
    admission.beyond = handing == Handing::Beyond;
    return admission;
}

Ledger::Ledger(const Settings& settings, std::string uri, detail::ServerInputLog& log)
    : m_settings(settings), m_rules(Rules::of(settings, std::move(uri))), m_log(log),
      m_totals(std::make_shared<Totals>()),
      m_graceEnd(
          detail::ServerClock::now() +
          std::chrono::duration_cast<std::chrono::microseconds>(settings.registrationGrace).count())
{
}

const std::shared_ptr<ServerConnection>* Ledger::find(const std::string& id) const
{
    const auto it = m_connections.find(id);
    return it == m_connections.end() ? nullptr : &it->second;
}

const std::shared_ptr<ServerConnection>& Ledger::make(const std::string& id)
{
    auto& slot = m_connections[id];
    if (slot) {
        // A client that names itself, on a new connection: what the old one held goes.
        depart(*slot);
    }
    // Until its first reply, a connection's replies are counted as large: a sixteenth of the
    // budget, or the largest of the server's recent replies. So a burst of calls of new
    // connections is not all handed at once, whatever their replies turn out to be.
    slot = std::make_shared<ServerConnection>(
        id, m_totals, std::max(m_settings.serverBytes / 16, m_replyEstimate),
        m_settings.serverBytes / 4);
    return slot;
}

void Ledger::depart(ServerConnection& connection)
{
    if (connection.state() == ServerConnection::State::Gone) {
        return;
    }
    (void)connection.leave(false);
    const auto it = m_connections.find(connection.id());
    if (it != m_connections.end() && it->second.get() == &connection) {
        m_gone.emplace_back(it->second, Clock::now());
    }
}

void Ledger::forgetGone(Clock::time_point before)
{
    for (std::size_t n = m_gone.size(); n > 0 && !m_gone.empty(); --n) {
        if (m_gone.front().second > before) {
            break;
        }
        std::shared_ptr<ServerConnection> connection = std::move(m_gone.front().first);
        m_gone.pop_front();
        if (!connection->holdsNothing()) {
            // Its services, or ZeroMQ, still hold something of it: looked at again later.
            m_gone.emplace_back(std::move(connection), Clock::now());
            continue;
        }
        const auto it = m_connections.find(connection->id());
        if (it != m_connections.end() && it->second == connection) {
            m_connections.erase(it);
        }
    }
}

std::size_t Ledger::heldBytes()
{
    const std::size_t held = m_totals->bytes();
    if (m_closing.empty()) {
        return held;
    }
    std::size_t freeing = 0;
    for (auto it = m_closing.begin(); it != m_closing.end();) {
        const std::size_t queued = (*it)->queuedBytes();
        if (queued == 0) {
            it = m_closing.erase(it);
        } else {
            freeing += queued;
            ++it;
        }
    }
    return held > freeing ? held - freeing : 0;
}

Situation Ledger::situation(const ServerConnection& connection, bool fresh, std::uint32_t topicId,
                            bool serviceKnown, std::size_t bytes, std::optional<std::int64_t> late)
{
    Situation s;
    s.fresh = fresh;
    s.topicId = topicId;
    s.serviceKnown = serviceKnown;
    s.graceOpen = !serviceKnown && graceOpen();
    s.bytes = bytes;
    s.late = late;
    s.present = connection.present();
    s.confirmed = connection.state() == ServerConnection::State::Live;
    s.requests = connection.requests();
    s.requestBytes = connection.requestBytes();
    s.queuedBytes = connection.queuedBytes();
    s.inService = connection.inService();
    s.reservedBytes = connection.reservedBytes();
    s.earlierWaiting = !connection.waiting().empty();
    s.replyEstimate = connection.replyEstimate();
    s.replyKnown = connection.replyKnown();
    s.largeReply = likelyLarge(connection, topicId);
    s.repliesStalled = s.present && s.queuedBytes > m_rules.repliesWaiting && m_control &&
                       !m_control->tookReplies(const_cast<ServerConnection&>(connection));
    s.serverHeld = heldBytes();
    const std::size_t all = m_totals->bytes();
    s.serverFreeing = all > s.serverHeld ? all - s.serverHeld : 0;
    s.serverReserved = m_totals->reserved;
    s.serverBeyond = m_totals->beyond;
    const std::size_t budget = m_rules.serverBytes;
    if (fresh && s.queuedBytes > 0 && s.serverHeld + bytes > budget - budget / 4 && m_control) {
        // Pressed: whether its replies count against it.
        s.takesReplies =
            !m_control->takesNothing(const_cast<ServerConnection&>(connection), Clock::now());
    }
    return s;
}

bool Ledger::likelyLarge(const ServerConnection& connection, std::uint32_t topicId) const
{
    if (connection.replyKnown()) {
        return connection.replyEstimate() > m_rules.smallReply;
    }
    // Before its first reply, what its service's recent replies were tells best: a client's
    // first small call does not wait a round of the others' large replies. The first call of a
    // service that has not been called goes as read; while it is in service and its reply has
    // not told yet, the others of that service are counted at the server's recent replies.
    const auto it = m_serviceReplies.find(topicId);
    if (it == m_serviceReplies.end()) {
        return false;
    }
    return (it->second.known ? it->second.estimate : m_replyEstimate) > m_rules.smallReply;
}

Admission Ledger::admit(ServerConnection& connection, const Situation& s)
{
    Admission admission = server::admit(m_rules, s);
    if (admission.verdict == Verdict::Hand) {
        // Called from now on: its next first calls are ordered by what its replies tell.
        (void)m_serviceReplies[s.topicId];
    }
    if (admission.verdict == Verdict::Hand && s.queuedBytes > m_rules.repliesWaiting) {
        // The next is handed once its TCP has taken bytes of ours after this.
        connection.ackedAtHand = connection.ackedSeen;
    }
    if (admission.verdict == Verdict::Refuse && admission.code == OUT_OF_RESOURCES) {
        m_log.refused(connection.id(), s.requests, s.requestBytes + s.queuedBytes, s.serverHeld);
    }
    return admission;
}

ReplyVerdict Ledger::reply(ServerConnection& connection, std::size_t charged, bool answer,
                           std::uint32_t topicId)
{
    if (answer) {
        // Its service's replies tell, whether its connection is still there or not.
        const auto service = m_serviceReplies.find(topicId);
        if (service != m_serviceReplies.end()) {
            ServiceReplies& replies = service->second;
            // Slower for a service, as for the server: a new connection's first call is
            // counted large for a while after a burst of large replies of its service.
            replies.estimate = replies.known
                                   ? std::max(charged, replies.estimate - replies.estimate / 64)
                                   : charged;
            replies.known = true;
        }
    }
    if (!connection.present()) {
        return ReplyVerdict::Drop;
    }
    if (answer) {
        connection.replyMade(charged);
        // Slower for the server's own: a connection made after a burst of large replies is
        // counted as large for a while.
        m_replyEstimate = std::max(charged, m_replyEstimate - m_replyEstimate / 64);
    }
    const std::size_t queued = connection.queuedBytes();
    // One reply always goes to a connection that has none waiting, however large it is.
    if (queued == 0) {
        return ReplyVerdict::Queue;
    }
    if (queued + charged > m_settings.replyBytes) {
        if (m_control && m_control->takesNothing(connection, Clock::now()) &&
            close(connection, std::to_string(queued) +
                                     " bytes of replies wait for it to read them (bound " +
                                     std::to_string(m_settings.replyBytes) + ")")) {
            return ReplyVerdict::Drop;
        }
        return ReplyVerdict::QueueOverBound;
    }
    return ReplyVerdict::Queue;
}

void Ledger::replyQueued(ServerConnection& connection, std::size_t /*charged*/,
                         ReplyVerdict verdict)
{
    if (verdict == ReplyVerdict::QueueOverBound) {
        const auto it = m_connections.find(connection.id());
        if (it != m_connections.end() && it->second.get() == &connection &&
            std::find(m_overBound.begin(), m_overBound.end(), it->second) == m_overBound.end()) {
            m_overBound.push_back(it->second);
        }
    }
    if (heldBytes() > m_settings.serverBytes) {
        (void)makeRoom(m_settings.serverBytes, Clock::now());
    }
}

void Ledger::takeTurn(const std::shared_ptr<ServerConnection>& connection)
{
    if (!connection->inRound) {
        connection->inRound = true;
        m_round.push_back(connection);
    }
}

bool Ledger::light(const ServerConnection& connection) const
{
    return connection.present() && !connection.waiting().empty() && connection.inService() == 0 &&
           !likelyLarge(connection, connection.waiting().front().topicId) &&
           connection.queuedBytes() <= m_rules.smallReply;
}

bool Ledger::takeTurns(const std::function<bool()>& stop,
                       const std::function<void(const std::shared_ptr<ServerConnection>&,
                                                const Admission&)>& serve)
{
    bool served = false;
    // Connections of small calls that hold nothing go first, with all their waiting requests:
    // their service's work is short, and a client of small calls must not wait a round of the
    // others' large replies for each of its calls.
    for (std::size_t n = m_round.size(); n > 0 && !stop(); --n) {
        std::shared_ptr<ServerConnection> connection = std::move(m_round.front());
        m_round.pop_front();
        while (light(*connection) && !stop()) {
            const WaitingRequest& next = connection->waiting().front();
            const Admission admission =
                admit(*connection, situation(*connection, false, next.topicId, true, next.bytes,
                                             pastItsTime(next.deadline)));
            if (admission.verdict != Verdict::Hand && admission.verdict != Verdict::Drop) {
                break;
            }
            serve(connection, admission);
            served = true;
        }
        if (connection->present() && !connection->waiting().empty()) {
            m_round.push_back(std::move(connection));
        } else {
            connection->inRound = false;
        }
    }
    // The others take turns, one request of each a round, for a bounded time once one of them
    // has been served.
    bool turned = false;
    const auto until = Clock::now() + TURNS_TIME;
    auto enough = [&] { return stop() || (turned && Clock::now() >= until); };
    for (int round = 0; round < ROUNDS && !m_round.empty() && !enough(); ++round) {
        bool any = false;
        for (std::size_t n = m_round.size(); n > 0 && !enough(); --n) {
            std::shared_ptr<ServerConnection> connection = std::move(m_round.front());
            m_round.pop_front();
            if (connection->present() && !connection->waiting().empty()) {
                const WaitingRequest& next = connection->waiting().front();
                const Admission admission = admit(
                    *connection, situation(*connection, false, next.topicId, true, next.bytes,
                                           pastItsTime(next.deadline)));
                if (admission.verdict == Verdict::Hand || admission.verdict == Verdict::Drop) {
                    serve(connection, admission);
                    any = true;
                    served = true;
                    turned = true;
                }
            }
            if (connection->present() && !connection->waiting().empty()) {
                m_round.push_back(std::move(connection));
            } else {
                connection->inRound = false;
            }
        }
        if (!any) {
            break;
        }
    }
    return served;
}

std::chrono::milliseconds Ledger::untilTurnsDue()
{
    const std::size_t budget = m_settings.serverBytes;
    const std::size_t reserved = m_totals->reserved;
    // The mark below which what the server holds makes room for one of them.
    std::size_t below = 0;
    bool progressLook = false;
    for (const auto& connection : m_round) {
        if (!connection->present() || connection->waiting().empty()) {
            return std::chrono::milliseconds(0);
        }
        const WaitingRequest& next = connection->waiting().front();
        const Situation s = situation(*connection, false, next.topicId, true, next.bytes,
                                      pastItsTime(next.deadline));
        if (server::admit(m_rules, s).verdict != Verdict::Wait) {
            return std::chrono::milliseconds(0);
        }
        if (!s.confirmed || s.inService >= m_rules.window) {
            // Its connection made sure of, or an answer of its own, lets it go on: both come on
            // the loop.
            continue;
        }
        if (s.repliesStalled) {
            // Its TCP taking bytes does not wake the loop: looked at again a while later.
            progressLook = true;
            continue;
        }
        // Room for its reply: within the whole budget, or within three quarters of it for
        // one that holds much and has a request in service.
        const std::size_t within =
            s.inService == 0 || ownBytes(s) < budget / 16 ? budget : budget - budget / 4;
        if (within >= reserved + s.replyEstimate) {
            below = std::max(below, within - reserved - s.replyEstimate + 1);
        }
        if (s.inService == 0) {
            // Also once its own replies have gone, while the server is within its budget.
            below = std::max(below, budget + 1);
            if (allHeld(s) <= budget || smallCall(m_rules, s)) {
                if (connection->watchDrained()) {
                    return std::chrono::milliseconds(0);
                }
            }
        }
    }
    if (below > 0) {
        // What all hold, the replies of connections being shut down as well (mayHand).
        if (m_totals->watchRoom(below)) {
            return std::chrono::milliseconds(0);
        }
        // What a connection holds changes its mark as well: looked at again a while later.
        return progressLook ? PROGRESS_LOOK_INTERVAL : ROOM_LOOK_INTERVAL;
    }
    return progressLook ? PROGRESS_LOOK_INTERVAL : std::chrono::milliseconds(-1);
}

void Ledger::hold(const std::shared_ptr<ServerConnection>& connection, WaitingRequest request)
{
    connection->hold(std::move(request));
    if (std::find(m_holding.begin(), m_holding.end(), connection) == m_holding.end()) {
        m_holding.push_back(connection);
    }
}

void Ledger::settleHeld(const std::function<bool(std::uint32_t)>& registered,
                        const std::function<void(const std::shared_ptr<ServerConnection>&,
                                                 const WaitingRequest&, const Admission&)>& refuse)
{
    // Taken out while it is gone through: a refusal's reply may reach the ledger.
    std::vector<std::shared_ptr<ServerConnection>> holding;
    holding.swap(m_holding);
    for (const auto& connection : holding) {
        for (std::size_t at = 0; at < connection->held().size();) {
            const WaitingRequest& next = connection->held()[at];
            const bool known = registered(next.topicId);
            const Admission admission =
                admit(*connection, situation(*connection, false, next.topicId, known, next.bytes,
                                             pastItsTime(next.deadline)));
            if (admission.verdict == Verdict::Wait && !known) {
                ++at; // its service may still come
                continue;
            }
            WaitingRequest request = connection->unhold(at);
            if (admission.verdict == Verdict::Drop) {
                if (admission.late) {
                    m_log.late(connection->id(), *admission.late);
                }
            } else if (admission.verdict == Verdict::Refuse) {
                refuse(connection, request, admission);
            } else {
                // Its service has come: it takes its turn behind the requests of its
                // connection that wait, and is admitted again then.
                connection->wait(std::move(request));
                takeTurn(connection);
            }
        }
        if (connection->present() && !connection->held().empty() &&
            std::find(m_holding.begin(), m_holding.end(), connection) == m_holding.end()) {
            m_holding.push_back(connection);
        }
    }
}

std::chrono::milliseconds Ledger::untilHeldDue(std::int64_t now) const
{
    std::int64_t due = std::numeric_limits<std::int64_t>::max();
    bool any = false;
    for (const auto& connection : m_holding) {
        if (!connection->present()) {
            return std::chrono::milliseconds(0); // what it held goes
        }
        for (const WaitingRequest& request : connection->held()) {
            any = true;
            due = std::min(due, request.deadline.value_or(m_graceEnd));
        }
    }
    if (!any) {
        return std::chrono::milliseconds(m_holding.empty() ? -1 : 0);
    }
    due = std::min(due, m_graceEnd);
    if (due <= now) {
        return std::chrono::milliseconds(0);
    }
    const std::int64_t left = due - now;
    return std::chrono::milliseconds(left / 1000 + (left % 1000 != 0 ? 1 : 0));
}

bool Ledger::close(ServerConnection& connection, const std::string& why)
{
    if (!m_control || !connection.present() || !m_control->shutDown(connection, why)) {
        return false;
    }
    (void)connection.leave(true);
    const auto it = m_connections.find(connection.id());
    if (it != m_connections.end() && it->second.get() == &connection) {
        m_closing.push_back(it->second);
    }
    return true;
}

std::size_t Ledger::makeRoom(std::size_t target, Clock::time_point now)
{
    // Each look goes through every connection with replies waiting: one at most per
    // interval, however many requests and replies come meanwhile.
    if (now < m_stallLookAt) {
        return heldBytes();
    }
    m_stallLookAt = now + STALL_LOOK_INTERVAL;
    std::size_t held = heldBytes();
    if (held <= target || !m_control) {
        return held;
    }
    std::vector<std::pair<std::size_t, std::shared_ptr<ServerConnection>>> stalled;
    for (auto& [id, connection] : m_connections) {
        if (connection->present() && connection->queuedBytes() > 0 &&
            m_control->takesNothing(*connection, now)) {
            stalled.emplace_back(connection->queuedBytes(), connection);
        }
    }
    std::sort(stalled.begin(), stalled.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [queued, connection] : stalled) {
        if (held <= target) {
            break;
        }
        if (close(*connection, std::to_string(queued) +
                                      " bytes of replies wait for it and it has taken none of "
                                      "them for a while, while the server holds " +
                                      std::to_string(held) + " bytes (bound " +
                                      std::to_string(m_settings.serverBytes) + ")")) {
            held = held > queued ? held - queued : 0;
        }
    }
    return held;
}

std::chrono::milliseconds Ledger::watch(Clock::time_point now)
{
    const std::size_t budget = m_settings.serverBytes;
    const std::size_t total = m_totals->bytes();
    if (total > budget / 16) {
        m_trimOnceLow = true;
    } else if (m_trimOnceLow && total <= budget / 64) {
        // What the heap kept of the large blocks freed since goes back to the system: the
        // process's memory comes back once what it held is gone.
        m_trimOnceLow = false;
        (void)::malloc_trim(0);
    }
    std::chrono::milliseconds wait(-1);
    // Connections past their bound of replies are shut down once their TCP takes nothing;
    // while it takes our bytes, they stay.
    for (auto it = m_overBound.begin(); it != m_overBound.end();) {
        ServerConnection& connection = **it;
        if (!connection.present() || connection.queuedBytes() <= m_settings.replyBytes ||
            (m_control && m_control->takesNothing(connection, now) &&
             close(connection, std::to_string(connection.queuedBytes()) +
                                      " bytes of replies wait for it to read them (bound " +
                                      std::to_string(m_settings.replyBytes) + ")"))) {
            it = m_overBound.erase(it);
        } else {
            ++it;
        }
    }
    if (!m_overBound.empty()) {
        wait = STALL_LOOK_INTERVAL;
    } else if (m_trimOnceLow) {
        // Looked at again, however quiet the loop is, for the trim.
        wait = TRIM_LOOK_INTERVAL;
    }
    const std::size_t room = budget - budget / 4;
    if (heldBytes() > room && makeRoom(room, now) > room) {
        const auto left = m_stallLookAt - now;
        const auto next = left <= Clock::duration::zero()
                              ? std::chrono::milliseconds(0)
                              : std::chrono::ceil<std::chrono::milliseconds>(left);
        wait = wait.count() < 0 ? next : std::min(wait, next);
    }
    return wait;
}

} // namespace vexa::nimbe::rr::server

#include "ServerLiveness.hpp"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include "kavu/ConnectionLiveness.hpp"
#include "kavu/ServerInputLog.hpp"
#include "kavu/SocketMonitor.hpp"
#include "nimbe/NimbeException.hpp"

namespace vexa::nimbe::rr::server
{

namespace
{

log4cplus::Logger& logger()
{
    static log4cplus::Logger instance = log4cplus::Logger::getInstance("nimbeKavuServer");
    return instance;
}

// A connection with replies waiting for it whose TCP has taken none of our bytes for this
// long takes none of its replies.
constexpr std::chrono::milliseconds STALL_TIME(500);
// How long after a connection went before any message of it was read the server reads all it
// can, to be sure that the messages it left are read: ZeroMQ's I/O thread hands them on as
// it tells of the departure.
constexpr std::chrono::milliseconds LEFT_BEHIND_MARGIN(50);
// Connections not accepted for want of descriptors are written in at most one line per interval.
constexpr std::chrono::seconds OUT_OF_FILES_INTERVAL(10);
// Out of files, the monitor's events are taken this long after each other.
constexpr std::chrono::milliseconds OUT_OF_FILES_PAUSE(100);

// A routing id that ZeroMQ made for a connection: a zero byte, then a 32-bit counter that it
// counts up as connections come (a client's own id never starts with a zero byte).
bool madeByZeroMq(const std::string& id)
{
    return id.size() == 5 && id.front() == '\0';
}

std::uint32_t counterOf(const std::string& id)
{
    std::uint32_t counter = 0;
    for (std::size_t i = 1; i < 5; ++i) {
        counter = (counter << 8) | static_cast<unsigned char>(id[i]);
    }
    return counter;
}

std::chrono::milliseconds untilThen(Clock::time_point then, Clock::time_point now)
{
    return then <= now ? std::chrono::milliseconds(0)
                       : std::chrono::ceil<std::chrono::milliseconds>(then - now);
}

std::chrono::milliseconds sooner(std::chrono::milliseconds a, std::chrono::milliseconds b)
{
    if (a.count() < 0) {
        return b;
    }
    return b.count() < 0 ? a : std::min(a, b);
}

} // namespace

Liveness::Liveness(zmq::context_t& context, zmq::socket_t& router, const Settings& settings,
                   Ledger& ledger, detail::ServerInputLog& log, std::string uri)
    : m_monitor(context, zmq::socket_type::pair), m_router(router), m_settings(settings),
      m_ledger(ledger), m_log(log), m_uri(std::move(uri))
{
    // Before the ROUTER binds, so that no connection goes unseen. No bound on our side: an
    // event is never held up in ZeroMQ's I/O thread, which sends it.
    static std::atomic<std::uint64_t> monitors{0};
    const std::string address = "inproc://kavu-server-monitor-" + std::to_string(++monitors);
    if (zmq_socket_monitor(router.handle(), address.c_str(),
                           ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED |
                               ZMQ_EVENT_ACCEPT_FAILED) != 0) {
        throw NimbeException(std::string("KavuServer: cannot monitor its socket: ") +
                             zmq_strerror(zmq_errno()));
    }
    m_monitor.set(zmq::sockopt::rcvhwm, 0);
    m_monitor.set(zmq::sockopt::linger, 0);
    m_monitor.connect(address);
    m_ledger.setControl(this);
}

Liveness::~Liveness()
{
    m_ledger.setControl(nullptr);
    (void)zmq_socket_monitor(m_router.handle(), nullptr, 0);
    m_monitor.close();
}

void Liveness::tune(zmq::socket_t& router, const Settings& settings)
{
    // The kernel probes a connection that has been quiet for a quarter of the silence allowed,
    // then every twelfth of it, and gives it up itself once the probes have gone unanswered
    // till then; a connection whose own bytes go unanswered is shut down by watch.
    const long silence = std::max<long>(1, static_cast<long>(settings.peerSilence.count() / 1000));
    const int idle = static_cast<int>(std::max<long>(1, silence / 4));
    const int interval = static_cast<int>(std::max<long>(1, silence / 12));
    const int count = static_cast<int>(std::max<long>(1, (silence - idle) / interval));
    router.set(zmq::sockopt::tcp_keepalive, 1);
    router.set(zmq::sockopt::tcp_keepalive_idle, idle);
    router.set(zmq::sockopt::tcp_keepalive_intvl, interval);
    router.set(zmq::sockopt::tcp_keepalive_cnt, count);
}

void Liveness::readEvents(bool evenPaused)
{
    m_unread = false;
    if (m_pausedUntil != Clock::time_point()) {
        if (!evenPaused && Clock::now() < m_pausedUntil) {
            return;
        }
        m_pausedUntil = Clock::time_point();
    }
    bool outOfFiles = false;
    bool drained = false;
    const std::int64_t readFrom = detail::ServerClock::now();
    // What came meanwhile, within a bound: the loop's other work goes on.
    for (int n = 0; n < 100000; ++n) {
        const auto event = util::readMonitorEvent(m_monitor);
        if (!event) {
            drained = true;
            // An accept told by a later read came after this one began.
            m_acceptReference.drained(readFrom);
            break;
        }
        if (event->number == ZMQ_EVENT_ACCEPTED) {
            accepted(event->value);
        } else if (event->number == ZMQ_EVENT_DISCONNECTED) {
            disconnected(event->value);
        } else if (event->number == ZMQ_EVENT_ACCEPT_FAILED &&
                   (event->value == EMFILE || event->value == ENFILE)) {
            // ZeroMQ tries again as long as the connection waits: it is taken once a descriptor
            // is free.
            ++m_acceptFailures;
            m_acceptError = event->value;
            outOfFiles = true;
        }
    }
    if (!outOfFiles) {
        m_unread = !drained;
        return;
    }
    const auto now = Clock::now();
    if (m_acceptLineAt == Clock::time_point() || now - m_acceptLineAt >= OUT_OF_FILES_INTERVAL) {
        writeAcceptFailures(now);
    }
    // ZeroMQ's I/O thread tries to accept the waiting connections again and again, each try an
    // event: they are taken in a batch a while later, not one by one as they come. A connection
    // that goes meanwhile is seen then.
    m_pausedUntil = now + OUT_OF_FILES_PAUSE;
}

void Liveness::accepted(int fd)
{
    if (fd < 0) {
        return;
    }
    Descriptor& descriptor = m_descriptors[fd];
    if (descriptor.serial != 0) {
        // Its connection's end was not told: it went all the same.
        disconnected(fd);
    }
    descriptor.serial = ++m_serials;
    descriptor.ids.clear();
    // Not when its event is read: no later than the start of the last read that did not find it.
    descriptor.acceptedAt = m_acceptReference.latest();
}

void Liveness::disconnected(int fd)
{
    const auto it = m_descriptors.find(fd);
    if (it == m_descriptors.end() || it->second.serial == 0) {
        return;
    }
    Descriptor& descriptor = it->second;
    if (descriptor.ids.empty()) {
        // It went before any message of it was read: those it left may come yet.
        if (!descriptor.unresolved) {
            m_unresolved.push_back(fd);
        }
        descriptor.unresolved = true;
        descriptor.unresolvedAt = Clock::now();
    }
    for (const auto& id : descriptor.ids) {
        depart(id, descriptor.serial);
    }
    descriptor.serial = 0;
    descriptor.ids.clear();
    if (!descriptor.unresolved) {
        m_descriptors.erase(it);
    }
}

void Liveness::depart(const std::string& id, std::uint64_t serial)
{
    if (const auto* connection = m_ledger.find(id)) {
        if ((*connection)->serial == serial) {
            m_ledger.depart(**connection);
        }
    }
}

const std::shared_ptr<ServerConnection>* Liveness::connectionOf(const std::string& id, int fd)
{
    // The events until now first: one about an earlier connection on the descriptor is not
    // taken for one about this one's.
    readEvents(true);
    const std::shared_ptr<ServerConnection>* known = m_ledger.find(id);
    if (known && (*known)->present()) {
        if (fd < 0 || fd == (*known)->tcp.fd) {
            return known;
        }
        if ((*known)->tcp.fd < 0) {
            // Its first message told no descriptor: this one does.
            return bind(*known, fd) ? m_ledger.find(id) : nullptr;
        }
    }
    // A routing id of ZeroMQ's own is never another connection's: once gone, gone. A client
    // that names itself may come again, on a connection of its own.
    if (known && madeByZeroMq(id)) {
        return (*known)->present() ? known : nullptr;
    }
    const std::shared_ptr<ServerConnection> made = m_ledger.make(id);
    if (fd < 0) {
        return m_ledger.find(id);
    }
    return bind(made, fd) ? m_ledger.find(id) : nullptr;
}

bool Liveness::bind(const std::shared_ptr<ServerConnection>& connection, int fd)
{
    const auto it = m_descriptors.find(fd);
    if (it == m_descriptors.end() || it->second.serial == 0) {
        // The connection it came on has gone: what it left reaches no service.
        m_ledger.depart(*connection);
        return false;
    }
    Descriptor& descriptor = it->second;
    connection->serial = descriptor.serial;
    connection->tcp = tcpOn(fd);
    if (descriptor.unresolved || !descriptor.ids.empty()) {
        // Perhaps left behind by a connection that went before it was read: the accept known
        // on the descriptor may be another's.
        connection->unconfirmed();
        connection->acceptedAt.reset();
    } else {
        connection->acceptedAt = descriptor.acceptedAt;
    }
    descriptor.ids.push_back(connection->id());
    m_watched.push_back(connection);
    if (!descriptor.unresolved && descriptor.ids.size() > 1) {
        resolve(descriptor);
    }
    return connection->present();
}

bool Liveness::drainDue(Clock::time_point now) const
{
    for (const int fd : m_unresolved) {
        const auto it = m_descriptors.find(fd);
        if (it != m_descriptors.end() && it->second.unresolved &&
            it->second.unresolvedAt + LEFT_BEHIND_MARGIN <= now &&
            m_drainedAt < it->second.unresolvedAt + LEFT_BEHIND_MARGIN) {
            return true;
        }
    }
    return false;
}

void Liveness::resolve(Descriptor& descriptor)
{
    // Once its present connection has gone, so have all that came on it (disconnected).
    if (descriptor.ids.empty() || descriptor.serial == 0) {
        return;
    }
    // The connections that went left their messages before the present one came, and ZeroMQ
    // counted up their routing ids as they came: the latest is the present one's. A routing id
    // a client chose tells nothing of the order: each is taken for the present one's.
    const std::string* latest = &descriptor.ids.front();
    bool ordered = true;
    for (const auto& id : descriptor.ids) {
        ordered = ordered && madeByZeroMq(id);
        if (ordered && static_cast<std::int32_t>(counterOf(id) - counterOf(*latest)) > 0) {
            latest = &id;
        }
    }
    if (!ordered) {
        for (const auto& id : descriptor.ids) {
            if (const auto* connection = m_ledger.find(id)) {
                (*connection)->confirm();
            }
        }
        return;
    }
    const std::string present = *latest;
    for (const auto& id : descriptor.ids) {
        if (id != present) {
            depart(id, descriptor.serial);
        }
    }
    descriptor.ids.assign(1, present);
    if (const auto* connection = m_ledger.find(present)) {
        (*connection)->confirm();
        // The descriptor's present connection: the accept known on it is its own.
        if ((*connection)->serial == descriptor.serial) {
            (*connection)->acceptedAt = descriptor.acceptedAt;
        }
    }
}

void Liveness::reached(ServerConnection& connection)
{
    connection.confirm();
}

void Liveness::unreachable(ServerConnection& connection)
{
    m_ledger.depart(connection);
}

bool Liveness::takesNothing(ServerConnection& connection, Clock::time_point now)
{
    if (!connection.present() || connection.queuedBytes() == 0 || connection.tcp.fd < 0 ||
        tcpOn(connection.tcp.fd) != connection.tcp) {
        return false;
    }
    if (const auto progress = util::readTcpProgress(connection.tcp.fd)) {
        if (progress->bytesAcked != connection.bytesAcked) {
            connection.bytesAcked = progress->bytesAcked;
            connection.progressAt = now;
        }
    }
    return now - connection.progressAt >= STALL_TIME;
}

bool Liveness::tookReplies(ServerConnection& connection)
{
    if (connection.tcp.fd < 0 || tcpOn(connection.tcp.fd) != connection.tcp) {
        return true;
    }
    const auto progress = util::readTcpProgress(connection.tcp.fd);
    if (!progress) {
        return true;
    }
    connection.ackedSeen = progress->bytesAcked;
    return connection.ackedSeen != connection.ackedAtHand;
}

bool Liveness::shutDown(ServerConnection& connection, const std::string& why)
{
    // Only a connection sure to be its own, on the TCP connection it came on: its descriptor
    // may serve another by now.
    if (connection.state() != ServerConnection::State::Live || connection.tcp.fd < 0 ||
        tcpOn(connection.tcp.fd) != connection.tcp ||
        ::shutdown(connection.tcp.fd, SHUT_RDWR) != 0) {
        return false;
    }
    // Shut down only: the descriptor stays ZeroMQ's, which closes it once its engine has seen
    // the end, and then frees all it held for the connection. The client sees the connection
    // go and fails its calls, those that wait in the server too.
    m_log.closed(connection.id(), why);
    return true;
}

std::chrono::milliseconds Liveness::watch(Clock::time_point now)
{
    std::chrono::milliseconds wait(-1);
    if (m_pausedUntil == Clock::time_point()) {
        // However idle the server, an accept's reference is no older than this.
        if (m_acceptReference.untilRead(detail::ServerClock::now()).count() == 0) {
            readEvents();
        }
        wait = m_acceptReference.untilRead(detail::ServerClock::now());
    }
    if (m_pausedUntil != Clock::time_point()) {
        if (now >= m_pausedUntil) {
            readEvents(true);
        }
        if (m_pausedUntil != Clock::time_point()) {
            wait = untilThen(m_pausedUntil, now);
        }
    }
    // Descriptors whose connections that went can have left nothing more.
    for (auto it = m_unresolved.begin(); it != m_unresolved.end();) {
        const auto found = m_descriptors.find(*it);
        if (found == m_descriptors.end() || !found->second.unresolved) {
            it = m_unresolved.erase(it);
            continue;
        }
        Descriptor& descriptor = found->second;
        const auto resolvedAt = descriptor.unresolvedAt + LEFT_BEHIND_MARGIN;
        if (m_drainedAt >= resolvedAt) {
            descriptor.unresolved = false;
            resolve(descriptor);
            if (descriptor.serial == 0) {
                m_descriptors.erase(found);
            }
            it = m_unresolved.erase(it);
            continue;
        }
        wait = sooner(wait, untilThen(resolvedAt, now));
        ++it;
    }
    // Connections that went before the ROUTER was last read to the end can send nothing more.
    m_ledger.forgetGone(m_drainedAt - LEFT_BEHIND_MARGIN);
    // Silent peers, looked for ten times within the silence allowed.
    const auto lookEvery = std::max<std::chrono::milliseconds>(std::chrono::milliseconds(100),
                                                               m_settings.peerSilence / 10);
    if (now >= m_nextSilenceLook) {
        m_nextSilenceLook = now + lookEvery;
        for (auto it = m_watched.begin(); it != m_watched.end();) {
            ServerConnection& connection = **it;
            if (!connection.present()) {
                it = m_watched.erase(it);
                continue;
            }
            if (connection.state() == ServerConnection::State::Live &&
                tcpOn(connection.tcp.fd) == connection.tcp) {
                const auto progress = util::readTcpProgress(connection.tcp.fd);
                if (progress && progress->sinceAckReceived >= m_settings.peerSilence &&
                    progress->sinceDataReceived >= m_settings.peerSilence &&
                    (progress->unansweredProbes > 0 || progress->retransmits > 0)) {
                    if (m_ledger.close(connection,
                                       "its host has answered nothing for " +
                                           std::to_string(std::min(progress->sinceAckReceived,
                                                                   progress->sinceDataReceived)
                                                              .count()) +
                                           " ms")) {
                        it = m_watched.erase(it);
                        continue;
                    }
                }
            }
            ++it;
        }
    }
    if (!m_watched.empty()) {
        wait = sooner(wait, untilThen(m_nextSilenceLook, now));
    }
    return wait;
}

void Liveness::writeAcceptFailures(Clock::time_point now)
{
    if (m_acceptFailures == 0) {
        return;
    }
    rlimit limit{};
    (void)::getrlimit(RLIMIT_NOFILE, &limit);
    LOG4CPLUS_WARN(logger(), "KavuServer: out of files ("
                                 << std::strerror(m_acceptError) << ", limit " << limit.rlim_cur
                                 << "): " << m_acceptFailures
                                 << " attempts to accept a connection on " << m_uri
                                 << " failed since the last warning; new clients wait until "
                                    "descriptors are free");
    m_acceptFailures = 0;
    m_acceptLineAt = now;
}

} // namespace vexa::nimbe::rr::server

/*
 * Shares one bound PUB socket among the publishers of an address by counting them: acquire() adds
 * one, release() takes one away and closes the socket at zero. The time of that close is what
 * later lets bind() wait for an address still in use instead of failing at once.
 */
#include "PubEndpoints.hpp"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <thread>

#include <log4cplus/loggingmacros.h>

#include "PollerLog.hpp"
#include "WholeMessage.hpp"

namespace vexa::nimbe::kavu
{

namespace
{

// ZeroMQ ends a closed socket on its own thread: its listener may hold the address a little
// longer. A bind of an address closed here within CLOSE_UNDER_WAY is tried again, with pauses
// of 1, 2, 4 ... ms, for BIND_RETRIES at most (the poller waits meanwhile).
constexpr std::chrono::milliseconds CLOSE_UNDER_WAY{1000};
constexpr std::chrono::milliseconds BIND_RETRIES{500};
constexpr std::chrono::milliseconds LONGEST_PAUSE{32};

} // namespace

PubEndpoint* PubEndpoints::acquire(const std::string& bindAddress, const std::string& identity)
{
    auto it = m_endpoints.find(bindAddress);
    if (it == m_endpoints.end()) {
        PubEndpoint endpoint;
        try {
            endpoint.socket = std::make_unique<zmq::socket_t>(m_context, zmq::socket_type::pub);
            endpoint.socket->set(zmq::sockopt::linger, 0);
            endpoint.socket->set(zmq::sockopt::sndhwm, 100000);
            bind(*endpoint.socket, bindAddress);
        } catch (const zmq::error_t& e) {
            // The cause, on a line of its own: the publisher fails with its own text.
            LOG4CPLUS_ERROR(pollerLogger(), "KavuNimbe: cannot bind publisher "
                                                << identity << " to " << bindAddress
                                                << " code:" << e.num() << " msg:" << e.what());
            return nullptr;
        }
        // Stored only once bound, so a failed bind leaves no entry behind. The pointer returned
        // below stays valid while other addresses come and go, as an unordered_map does not move
        // its elements.
        it = m_endpoints.emplace(bindAddress, std::move(endpoint)).first;
    }
    ++it->second.publishers;
    return &it->second;
}

void PubEndpoints::bind(zmq::socket_t& socket, const std::string& bindAddress)
{
    const auto now = std::chrono::steady_clock::now();
    for (auto it = m_closedAt.begin(); it != m_closedAt.end();) {
        // An address closed 300 ms ago stays and earns retries; one closed 1500 ms ago is dropped.
        it = now - it->second > CLOSE_UNDER_WAY ? m_closedAt.erase(it) : std::next(it);
    }
    const bool closedLately = m_closedAt.count(bindAddress) > 0;
    const auto giveUpAt = now + BIND_RETRIES;
    std::chrono::milliseconds pause{1};
    for (;;) {
        try {
            socket.bind(bindAddress);
            return;
        } catch (const zmq::error_t& e) {
            // Waiting helps only while a socket closed here still holds the address; other
            // failures are passed on at once.
            if (!closedLately || e.num() != EADDRINUSE ||
                std::chrono::steady_clock::now() >= giveUpAt) {
                throw;
            }
        }
        std::this_thread::sleep_for(pause);
        // The limit is looked at only after a failed bind, so the last pause, up to 32 ms, may run
        // past it.
        pause = std::min(2 * pause, LONGEST_PAUSE);
    }
}

void PubEndpoints::release(const std::string& bindAddress, PubEndpoint& endpoint)
{
    if (--endpoint.publishers == 0) {
        endpoint.socket->close();
        // This destroys endpoint, so no pointer to it may be used afterwards; bindAddress is still
        // read below and must not be the map's own key.
        m_endpoints.erase(bindAddress);
        m_closedAt[bindAddress] = std::chrono::steady_clock::now();
    }
}

void PubEndpoints::publish(PubEndpoint& endpoint, const std::string& identity,
                           zmq::message_t* frames, std::size_t count)
{
    if (sendWhole(*endpoint.socket, frames, count) == SendResult::WouldBlock) {
        LOG4CPLUS_WARN(pollerLogger(),
                       "KavuNimbe: send queue of " << identity << " is full, message dropped");
    }
}

// Leaves m_closedAt alone, so these closes earn a later bind no retries.
void PubEndpoints::closeAll()
{
    for (auto& [address, endpoint] : m_endpoints) {
        endpoint.socket->close();
    }
    m_endpoints.clear();
}

} // namespace vexa::nimbe::kavu

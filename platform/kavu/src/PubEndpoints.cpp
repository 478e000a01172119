#include "PubEndpoints.hpp"

#include <log4cplus/loggingmacros.h>

#include "PollerLog.hpp"
#include "WholeMessage.hpp"

namespace vexa::nimbe::kavu
{

PubEndpoint* PubEndpoints::acquire(const std::string& bindAddress, const std::string& identity)
{
    auto it = m_endpoints.find(bindAddress);
    if (it == m_endpoints.end()) {
        PubEndpoint endpoint;
        try {
            endpoint.socket = std::make_unique<zmq::socket_t>(m_context, zmq::socket_type::pub);
            endpoint.socket->set(zmq::sockopt::linger, 0);
            endpoint.socket->set(zmq::sockopt::sndhwm, 100000);
            endpoint.socket->bind(bindAddress);
        } catch (const zmq::error_t& e) {
            // The cause, on a line of its own: the publisher fails with its own text.
            LOG4CPLUS_ERROR(pollerLogger(), "KavuNimbe: cannot bind publisher "
                                                << identity << " to " << bindAddress
                                                << " code:" << e.num() << " msg:" << e.what());
            return nullptr;
        }
        it = m_endpoints.emplace(bindAddress, std::move(endpoint)).first;
    }
    ++it->second.publishers;
    return &it->second;
}

void PubEndpoints::release(const std::string& bindAddress, PubEndpoint& endpoint)
{
    if (--endpoint.publishers == 0) {
        endpoint.socket->close();
        m_endpoints.erase(bindAddress);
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

void PubEndpoints::closeAll()
{
    for (auto& [address, endpoint] : m_endpoints) {
        endpoint.socket->close();
    }
    m_endpoints.clear();
}

} // namespace vexa::nimbe::kavu

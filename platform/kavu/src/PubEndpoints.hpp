// The PUB sockets of the middleware's publishers, one per bound address.
#ifndef KAVU_PUBENDPOINTS_HPP
#define KAVU_PUBENDPOINTS_HPP

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

#include <zmq.hpp>

namespace vexa::nimbe::kavu
{

/// One bound PUB socket and the number of publishers that share it.
struct PubEndpoint
{
    std::unique_ptr<zmq::socket_t> socket;
    int publishers = 0;
};

/// The publishers' endpoints by bound address: made with the first publisher of an address,
/// closed with its last. Poller thread only.
class PubEndpoints
{
public:
    explicit PubEndpoints(zmq::context_t& context) : m_context(context) {}

    /// The endpoint bound on \p bindAddress, made (and bound) when there is none, with one
    /// publisher more; null when it cannot be bound (the cause is logged at ERROR, naming the
    /// publisher \p identity). An address whose endpoint was closed here a moment ago may still
    /// be in use while ZeroMQ ends that socket: its bind is tried again for a short while.
    PubEndpoint* acquire(const std::string& bindAddress, const std::string& identity);
    /// One publisher of \p endpoint (on \p bindAddress) is gone: closed with its last.
    void release(const std::string& bindAddress, PubEndpoint& endpoint);

    /// Sends one sample of publisher \p identity on \p endpoint; a full send queue drops it
    /// (logged).
    static void publish(PubEndpoint& endpoint, const std::string& identity,
                        zmq::message_t* frames, std::size_t count);

    /// Closes every endpoint.
    void closeAll();

private:
    // Binds \p socket to \p bindAddress, again for a while should it be one closed here lately.
    void bind(zmq::socket_t& socket, const std::string& bindAddress);

    zmq::context_t& m_context;
    std::unordered_map<std::string, PubEndpoint> m_endpoints;
    // When the endpoints closed here lately were closed, by address.
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> m_closedAt;
};

} // namespace vexa::nimbe::kavu

#endif // KAVU_PUBENDPOINTS_HPP

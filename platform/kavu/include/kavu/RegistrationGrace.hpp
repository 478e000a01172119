// The requests a starting server holds for services that are not registered yet.
#ifndef KAVU_REGISTRATIONGRACE_HPP
#define KAVU_REGISTRATIONGRACE_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <zmq.hpp>

namespace vexa::nimbe::rr::server
{
struct Peer;
}

namespace vexa::nimbe::rr::detail
{

/// A request held for a service not registered yet.
struct HeldRequest
{
    std::string id; // its peer's routing id
    std::uint32_t topicId = 0;
    std::string f0;
    std::string f1;
    // Its payload frame; none when the request had none.
    std::optional<zmq::message_t> payload;
    // What it counts in the server's bounds while it is held.
    std::size_t bytes = 0;
    // From when no service may be handed it, on the server's clock (ServerClock::decide, in
    // microseconds); none when its call has no time-out.
    std::optional<std::int64_t> deadline;
    // Its peer, as the server holds it.
    std::shared_ptr<server::Peer> peer;
};

/// A program binds its server first and registers its services later, once it is set up: a
/// client that connects in between (it was waiting for the server, or it is a program's peer
/// that restarts) would be told there is no such service. For a grace after the server's start
/// its requests for services not registered are held instead, in the order they came, until
/// their service is registered (then they go on as any request), their deadline comes (then
/// they are dropped, as a request past its deadline is) or the grace ends (then they are
/// answered that there is no such service, as any is after the grace). Times are microseconds
/// on the server's clock. Holds nothing of the server's bounds itself: the server counts what
/// it holds as it counts waiting requests (count, bytes). Server loop only.
class RegistrationGrace
{
public:
    /// Requests are held until \p end; none when it is not after the server's start.
    explicit RegistrationGrace(std::int64_t end) : m_end(end) {}

    /// Whether a request for a service that is not registered is held at \p now: the grace
    /// has not ended.
    bool open(std::int64_t now) const noexcept { return now < m_end; }
    /// When the grace ends.
    std::int64_t end() const noexcept { return m_end; }

    /// Holds \p request, after those held before it.
    void hold(HeldRequest request);

    /// Whether none is held.
    bool empty() const noexcept { return m_held.empty(); }
    /// The requests held, and their bytes.
    std::size_t size() const noexcept { return m_held.size(); }
    std::size_t bytes() const noexcept { return m_bytes; }
    /// The requests of peer \p id held, and their bytes.
    std::size_t sizeOf(const std::string& id) const;
    std::size_t bytesOf(const std::string& id) const;
    /// The topics of the requests held, each once.
    std::vector<std::uint32_t> topics() const;

    /// The requests held for topic \p topicId, taken out, in the order they came.
    std::vector<HeldRequest> take(std::uint32_t topicId);

    /// What expire took out.
    struct Expired
    {
        /// Their deadline came: each with how long ago, in microseconds.
        std::vector<std::pair<HeldRequest, std::int64_t>> late;
        /// The grace ended before their service was registered.
        std::vector<HeldRequest> unregistered;
    };
    /// Takes out the requests whose deadline came by \p now and, once the grace has ended by
    /// then, all the others.
    Expired expire(std::int64_t now);
    /// Takes out every request held, as if the grace had ended (the server closes).
    std::vector<HeldRequest> takeAll();

    /// How long until expire has something to take, at \p now: rounded up to whole
    /// milliseconds; negative when none is held.
    std::chrono::milliseconds untilDue(std::int64_t now) const;

private:
    struct Count
    {
        std::size_t requests = 0;
        std::size_t bytes = 0;
    };
    void counted(const HeldRequest& request, bool in);
    void findNextDue();

    const std::int64_t m_end;
    std::deque<HeldRequest> m_held;
    std::size_t m_bytes = 0;
    std::unordered_map<std::string, Count> m_byPeer;
    // The earliest deadline held, or the end when none is earlier; max when none is held.
    std::int64_t m_nextDue = std::numeric_limits<std::int64_t>::max();
};

} // namespace vexa::nimbe::rr::detail

#endif // KAVU_REGISTRATIONGRACE_HPP

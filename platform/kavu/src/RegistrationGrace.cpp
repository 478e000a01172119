/*
 * Holds requests in arrival order until their topic is taken, their own deadline passes or the
 * grace period ends. m_byPeer and m_bytes are running totals over m_held, and m_nextDue is the
 * earliest moment at which something in it falls due, so a change of m_held has to bring all three
 * along. Times are in microseconds.
 */
#include "kavu/RegistrationGrace.hpp"

#include <algorithm>

#include "nimbe/rr/Deadline.hpp"

namespace vexa::nimbe::rr::detail
{

// Reads the request's id and bytes, so it has to run before the request is moved from. A peer is
// erased with its last request, which keeps the map to peers that hold something.
void RegistrationGrace::counted(const HeldRequest& request, bool in)
{
    if (in) {
        m_bytes += request.bytes;
        Count& count = m_byPeer[request.id];
        ++count.requests;
        count.bytes += request.bytes;
        return;
    }
    m_bytes -= request.bytes;
    auto it = m_byPeer.find(request.id);
    if (it != m_byPeer.end()) {
        it->second.bytes -= request.bytes;
        if (--it->second.requests == 0) {
            m_byPeer.erase(it);
        }
    }
}

void RegistrationGrace::hold(HeldRequest request)
{
    counted(request, true);
    // A deadline beyond the grace period is cut to its end: with m_end at 5000, a deadline of 3000
    // makes 3000 due, while one of 8000, or none, makes 5000.
    m_nextDue = std::min({m_nextDue, m_end, request.deadline.value_or(m_end)});
    m_held.push_back(std::move(request));
}

std::size_t RegistrationGrace::sizeOf(const std::string& id) const
{
    const auto it = m_byPeer.find(id);
    return it == m_byPeer.end() ? 0 : it->second.requests;
}

std::size_t RegistrationGrace::bytesOf(const std::string& id) const
{
    const auto it = m_byPeer.find(id);
    return it == m_byPeer.end() ? 0 : it->second.bytes;
}

std::vector<std::uint32_t> RegistrationGrace::topics() const
{
    std::vector<std::uint32_t> topics;
    for (const HeldRequest& request : m_held) {
        if (std::find(topics.begin(), topics.end(), request.topicId) == topics.end()) {
            topics.push_back(request.topicId);
        }
    }
    return topics;
}

void RegistrationGrace::findNextDue()
{
    // Stays at the maximum when nothing is held, so that expire() returns early.
    m_nextDue = std::numeric_limits<std::int64_t>::max();
    for (const HeldRequest& request : m_held) {
        m_nextDue = std::min({m_nextDue, m_end, request.deadline.value_or(m_end)});
    }
}

std::vector<HeldRequest> RegistrationGrace::take(std::uint32_t topicId)
{
    std::vector<HeldRequest> taken;
    std::deque<HeldRequest> kept;
    for (HeldRequest& request : m_held) {
        if (request.topicId == topicId) {
            counted(request, false);
            taken.push_back(std::move(request));
        } else {
            kept.push_back(std::move(request));
        }
    }
    m_held.swap(kept);
    findNextDue();
    return taken;
}

RegistrationGrace::Expired RegistrationGrace::expire(std::int64_t now)
{
    Expired expired;
    if (now < m_nextDue) {
        return expired;
    }
    const bool over = !open(now);
    std::deque<HeldRequest> kept;
    for (HeldRequest& request : m_held) {
        const std::optional<std::int64_t> late =
            request.deadline ? deadlinePassedBy(*request.deadline, now) : std::nullopt;
        // The deadline is looked at before the end of the grace period: a request past both is
        // reported late, not unregistered.
        if (late) {
            counted(request, false);
            expired.late.emplace_back(std::move(request), *late);
        } else if (over) {
            counted(request, false);
            expired.unregistered.push_back(std::move(request));
        } else {
            kept.push_back(std::move(request));
        }
    }
    m_held.swap(kept);
    findNextDue();
    return expired;
}

std::vector<HeldRequest> RegistrationGrace::takeAll()
{
    std::vector<HeldRequest> all;
    for (HeldRequest& request : m_held) {
        all.push_back(std::move(request));
    }
    m_held.clear();
    m_byPeer.clear();
    m_bytes = 0;
    m_nextDue = std::numeric_limits<std::int64_t>::max();
    return all;
}

std::chrono::milliseconds RegistrationGrace::untilDue(std::int64_t now) const
{
    if (m_held.empty()) {
        return std::chrono::milliseconds(-1);
    }
    if (m_nextDue <= now) {
        return std::chrono::milliseconds(0);
    }
    const std::int64_t left = m_nextDue - now;
    // Rounded up: 1500 microseconds left give 2 ms. Rounded down, a wait of this length could end
    // before m_nextDue, and expire() would find nothing to do.
    return std::chrono::milliseconds(left / 1000 + (left % 1000 != 0 ? 1 : 0));
}

} // namespace vexa::nimbe::rr::detail

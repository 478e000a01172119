#include "kavu/ServerInputLog.hpp"

#include <log4cplus/loggingmacros.h>

#include "kavu.pb.h"
#include "kavu/KavuUtil.hpp"
#include "nimbe/rr/Deadline.hpp"

namespace vexa::nimbe::rr::detail
{

namespace
{

// Peers counted one by one; beyond them, together.
constexpr std::size_t PEER_BOUND = 1024;
constexpr std::chrono::seconds INTERVAL(10);

enum Kind : std::size_t
{
    MALFORMED,
    LATE
};

std::string peerName(const std::string& id)
{
    return id.empty() ? std::string("other peers") : "peer " + util::hexStr(id);
}

} // namespace

ServerInputLog::ServerInputLog(log4cplus::Logger logger)
    : m_lines(INTERVAL, PEER_BOUND,
              {[logger](const std::string& id, std::uint64_t count, const std::string& last) {
                   LOG4CPLUS_WARN(logger, "KavuServer: " << count << " malformed messages of "
                                                         << peerName(id)
                                                         << " dropped since the last warning, "
                                                            "the last: "
                                                         << last);
               },
               [logger](const std::string& id, std::uint64_t count, const std::string& last) {
                   LOG4CPLUS_WARN(logger, "KavuServer: " << count << " requests of "
                                                         << peerName(id)
                                                         << " dropped since the last warning, "
                                                            "their deadlines had passed (the "
                                                            "last's by "
                                                         << last << " by this host's clock)");
               }})
{
}

void ServerInputLog::malformed(const std::string& id, const char* what)
{
    m_lines.note(MALFORMED, id, what, Clock::now());
}

bool ServerInputLog::pastDeadline(const std::string& id,
                                  const vexa::nimbe::kavu::rr::KavuHeader& header)
{
    if (!header.has_deadline()) {
        return false;
    }
    const auto late = deadlinePassedBy(header.deadline(), deadlineClockNow());
    if (!late) {
        return false;
    }
    m_lines.note(LATE, id, std::to_string(*late / 1000) + " ms", Clock::now());
    return true;
}

} // namespace vexa::nimbe::rr::detail

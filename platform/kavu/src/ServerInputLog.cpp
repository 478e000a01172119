#include "kavu/ServerInputLog.hpp"

#include <log4cplus/loggingmacros.h>

#include "kavu/KavuUtil.hpp"

namespace vexa::nimbe::rr::detail
{

namespace
{

constexpr std::chrono::seconds INTERVAL(10);
// All connections are counted together: one count per kind.
const std::string ALL;

enum Kind : std::size_t
{
    MALFORMED,
    LATE,
    REFUSED,
    CLOSED
};

std::string peerName(const std::string& id)
{
    return "peer " + util::hexStr(id);
}

} // namespace

ServerInputLog::ServerInputLog(log4cplus::Logger logger, const Bounds& bounds)
    : m_lines(INTERVAL, 1,
              {[logger](const std::string&, std::uint64_t count, const std::string& last) {
                   LOG4CPLUS_WARN(logger, "KavuServer: " << count
                                                         << " malformed messages dropped since "
                                                            "the last warning; the last, of "
                                                         << last);
               },
               [logger](const std::string&, std::uint64_t count, const std::string& last) {
                   LOG4CPLUS_WARN(logger, "KavuServer: " << count
                                                         << " requests dropped since the last "
                                                            "warning, their deadlines had passed; "
                                                            "the last, of "
                                                         << last << " by this host's clock");
               },
               [logger, bounds](const std::string&, std::uint64_t count, const std::string& last) {
                   LOG4CPLUS_WARN(logger, "KavuServer: " << count
                                                         << " requests refused since the last "
                                                            "warning; the last, of "
                                                         << last << " (bounds "
                                                         << bounds.requestLimit << " requests, "
                                                         << bounds.requestBytes
                                                         << " bytes of requests; all clients "
                                                            "together "
                                                         << bounds.serverBytes << " bytes)");
               },
               [logger](const std::string&, std::uint64_t count, const std::string& last) {
                   LOG4CPLUS_WARN(logger, "KavuServer: " << count
                                                         << " connections closed since the last "
                                                            "warning; the last: connection of "
                                                         << last);
               }})
{
}

void ServerInputLog::malformed(const std::string& id, const char* what)
{
    m_lines.note(MALFORMED, ALL, peerName(id) + ": " + what, Clock::now());
}

void ServerInputLog::late(const std::string& id, std::int64_t byMicros)
{
    m_lines.note(LATE, ALL, peerName(id) + ", by " + std::to_string(byMicros / 1000) + " ms",
                 Clock::now());
}

void ServerInputLog::refused(const std::string& id, std::size_t requests, std::size_t bytes,
                             std::size_t serverBytes)
{
    m_lines.note(REFUSED, ALL,
                 peerName(id) + ", which had " + std::to_string(requests) + " requests and " +
                     std::to_string(bytes) + " bytes in progress while the server held " +
                     std::to_string(serverBytes) + " bytes",
                 Clock::now());
}

void ServerInputLog::closed(const std::string& id, const std::string& why)
{
    m_lines.note(CLOSED, ALL, peerName(id) + " closed: " + why, Clock::now());
}

} // namespace vexa::nimbe::rr::detail

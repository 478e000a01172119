// Test support: request/reply clients of the middleware, for tests that call a server they
// started. Header only: the tests that include it link the middleware.
#ifndef SKOPA_TESTSUPPORT_CLIENTS_HPP
#define SKOPA_TESTSUPPORT_CLIENTS_HPP

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "nimbe/Future.hpp"
#include "nimbe/Nimbe.hpp"
#include "nimbe/Qos.hpp"

namespace skopa::testsupport
{

/// The quality of service of a client whose calls wait at most \p limit for their reply.
inline vexa::nimbe::Nimbe::RrQosList replyTime(std::chrono::milliseconds limit)
{
    return {std::make_shared<vexa::nimbe::rr::qos::ReplyTime>(limit)};
}

/// A client of form T (StdCmdsSync, CommandsAsync ...) of \p uri whose calls wait at most
/// \p limit for their reply, once its connection is made.
/// \throws std::runtime_error "no connection to <uri>" when the connection does not come
///         within 5 s.
template <typename T>
std::unique_ptr<T> connectedClient(vexa::nimbe::Nimbe& nimbe, const std::string& uri,
                                   std::chrono::milliseconds limit)
{
    auto client = nimbe.getClient<T>(vexa::nimbe::Uri(uri), replyTime(limit));
    if (client->asyncConnect().wait_for(boost::chrono::seconds(5)) != boost::future_status::ready) {
        throw std::runtime_error("no connection to " + uri);
    }
    return client;
}

} // namespace skopa::testsupport

#endif // SKOPA_TESTSUPPORT_CLIENTS_HPP

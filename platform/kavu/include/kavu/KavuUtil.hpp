// Frame, socket and URI helpers of the kavu middleware.
#ifndef KAVU_KAVUUTIL_HPP
#define KAVU_KAVUUTIL_HPP

#include <chrono>
#include <cstdint>
#include <string>

#include <zmq.hpp>

#include "nimbe/Nimbe.hpp"
#include "nimbe/NimbeUtil.hpp"

namespace vexa::nimbe::util {

/// Checks that \p uri can serve an entity: a request/reply entity (\p requestReply) needs the
/// "kavu.rr" scheme, a publish/subscribe entity (\p publishSubscribe) "kavu.ps"; both need a
/// host, a port and a path naming the service or topic.
/// \throws NimbeException saying what is wrong.
void checkUri(const Uri& uri, bool requestReply, bool publishSubscribe);

/// 32-bit FNV-1a of the text: the same in every process and build.
std::uint32_t topicNameHash(const std::string& text);

/// Frame 0: the topic id, then the protocol version, each a big-endian uint32 (8 bytes).
std::string createFrame0(std::uint32_t topicId);
/// Readers have checked that frame 0 holds at least 8 bytes.
std::uint32_t getFrame0TopicId(const std::string& frame0);
std::uint32_t getFrame0Version(const std::string& frame0);
/// Printable identifier of a topic frame, for log lines ("topic=<id>/v<version>").
std::string getSubscriberId(const std::string& frame0);

/// The next frame, received without waiting. Call it only when a frame is known to be there
/// (a readable event, or RCVMORE). \throws zmq::error_t, also when no frame is there, so that a
/// spurious event can never block the poller thread.
std::string readFrame(zmq::socket_t& socket);
/// Whether another frame of the current message follows the last one received.
bool getSocketHasRcvMore(zmq::socket_t& socket);
/// \throws NimbeException "Malformed message received, missing frames." unless another frame
/// of the current message follows.
void requireMoreFrames(zmq::socket_t& socket);
/// Receives and drops the rest of the current message; does nothing when none is left.
void discardFrames(zmq::socket_t& socket);
/// The routing identity of the socket.
std::string getSocketIdentity(zmq::socket_t& socket);

/// Name of the poller spin setting, as a property and as an environment variable.
inline constexpr const char* POLLER_SPIN_PROPERTY = "kavu.pollerSpinUs";
inline constexpr const char* POLLER_SPIN_ENVIRONMENT = "KAVU_POLLER_SPIN_US";

/// How long a poller keeps polling without waiting, after it had work, before it parks in a
/// blocking poll: the property "kavu.pollerSpinUs" of \p properties when set, else the
/// environment variable KAVU_POLLER_SPIN_US, else 0 (off), in microseconds. The default is off:
/// spinning trades CPU time for the 30-40 us a parked thread takes to wake, which pays only
/// while replies come back within the budget. A value that is not a whole number of at least 0
/// counts as 0; values above one second count as one second.
std::chrono::microseconds pollerSpinBudget(const Nimbe::Properties& properties);

/// Name of the environment variable that gives a request/reply server properties from outside.
inline constexpr const char* SERVER_PROPERTIES_ENVIRONMENT = "KAVU_PROPERTIES";

/// \p properties, and under them (where \p properties has no value of the key) the
/// whitespace-separated "key=value" pairs of the environment variable KAVU_PROPERTIES, so that
/// the server of a program that gives it no properties can be set from outside. A later pair
/// of the same key wins over an earlier one.
/// \throws NimbeException naming the variable when one of its words is not "key=value" with a
///         key of at least one character.
Nimbe::Properties withEnvironmentProperties(const Nimbe::Properties& properties);

/// Raises the process's soft limit of open files to its hard limit, once per process: a server
/// or middleware does not run short of descriptors where the machine allows more. Any thread.
void raiseFileLimit();

} // namespace vexa::nimbe::util

namespace vexa::nimbe {

class KavuUriHelper
{
public:
    /// Whether \p uri is of the publish/subscribe profile ("kavu.ps").
    static bool isPubSubUri(const Uri& uri) { return uri.scheme() == "kavu.ps"; }
    /// Whether \p uri is of the request/reply profile ("kavu.rr").
    static bool isReqRepUri(const Uri& uri) { return uri.scheme() == "kavu.rr"; }
    /// "tcp://host:port" to connect to the endpoint of \p uri; a wildcard host ("*",
    /// "0.0.0.0") means this machine.
    static std::string connectAddress(const Uri& uri);
    /// "tcp://host:port" to bind the endpoint of \p uri.
    static std::string bindAddress(const Uri& uri);
};

} // namespace vexa::nimbe

#endif // KAVU_KAVUUTIL_HPP

/*
 * Checks URIs and turns them into socket addresses, packs and parses frame 0, reads multipart
 * messages without waiting, and derives settings from properties, the environment and process
 * limits. The receive helpers share one kept frame per thread: begin stores it, readFrame takes it
 * before asking the socket, and end drops what is left, so these must run on the same thread. The
 * socket's RCVMORE flag describes the frame last received, so it stays right for a kept frame too.
 */
#include "kavu/KavuUtil.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "kavu/KavuNimbeObject.hpp"
#include "kavu/ReadAhead.hpp"
#include "nimbe/NimbeException.hpp"

namespace vexa::nimbe::util {

// With both flags set either profile passes; with neither, the profile is not checked and only
// host, port and path are.
void checkUri(const Uri& uri, bool requestReply, bool publishSubscribe)
{
    const std::string text = uri.string();
    if (requestReply && !publishSubscribe && !KavuUriHelper::isReqRepUri(uri)) {
        throw NimbeException("Uri " + text + " is not Kavu RR profile");
    }
    if (publishSubscribe && !requestReply && !KavuUriHelper::isPubSubUri(uri)) {
        throw NimbeException("Uri " + text + " is not Kavu PubSub profile");
    }
    if (requestReply && publishSubscribe && !KavuUriHelper::isPubSubUri(uri) &&
        !KavuUriHelper::isReqRepUri(uri)) {
        throw NimbeException("Uri " + text + " is not a Kavu URI");
    }
    if (!uri.has_host() || uri.host().empty()) {
        throw NimbeException("Uri " + text + " has no host");
    }
    if (!uri.has_port() || uri.port().empty()) {
        throw NimbeException("Uri " + text + " has no port");
    }
    try {
        // Called just for its exception; the number itself is not used.
        uri.port_number();
    } catch (const std::exception&) {
        throw NimbeException("Uri " + text + " has an invalid port");
    }
    // A bare "/" has size 1 and is refused, while "/a" passes.
    if (uri.path().size() < 2 || uri.path().front() != '/') {
        throw NimbeException("Uri " + text + " names no service or topic");
    }
}

// 32-bit FNV-1a: xor first, then multiply, wrapping modulo 2^32. Empty text gives the start value.
// Both ends must hash the same text, leading slash included, or their topic ids differ.
std::uint32_t topicNameHash(const std::string& text)
{
    std::uint32_t hash = 2166136261u;
    // Unsigned, so that bytes above 127 hash alike whether or not char is signed.
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 16777619u;
    }
    return hash;
}

namespace {

void putBigEndian(std::string& out, std::uint32_t v)
{
    out.push_back(static_cast<char>((v >> 24) & 0xff));
    out.push_back(static_cast<char>((v >> 16) & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
    out.push_back(static_cast<char>(v & 0xff));
}

// The caller ensures that four bytes exist from \p at on.
std::uint32_t getBigEndian(const std::string& in, std::size_t at)
{
    // Without the inner cast a byte such as 0x80 could sign-extend to 0xffffff80 and spoil the
    // higher bytes.
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[at + i])); };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

} // namespace

// Eight bytes: topic id in 0-3, version in 4-7, each most significant byte first, so id 0x01020304
// starts the frame with 01 02 03 04.
std::string createFrame0(std::uint32_t topicId)
{
    std::string frame;
    frame.reserve(8);
    putBigEndian(frame, topicId);
    putBigEndian(frame, KavuNimbe::KAVU_VERSION);
    return frame;
}

// A frame too short gives 0, which a caller cannot tell from a real id of 0.
std::uint32_t getFrame0TopicId(const std::string& frame0)
{
    return frame0.size() >= 4 ? getBigEndian(frame0, 0) : 0;
}

std::uint32_t getFrame0Version(const std::string& frame0)
{
    // A frame of 4 to 7 bytes still yields a topic id, but version 0.
    return frame0.size() >= 8 ? getBigEndian(frame0, 4) : 0;
}

std::string getSubscriberId(const std::string& frame0)
{
    if (frame0.size() < 8) {
        // Too short to parse in full, so the raw bytes are shown in hex.
        return "topic=<" + hexStr(frame0) + ">";
    }
    return "topic=" + std::to_string(getFrame0TopicId(frame0)) + "/v" +
           std::to_string(getFrame0Version(frame0));
}

namespace readahead
{

namespace
{

struct Kept
{
    void* socket = nullptr; // the libzmq handle the frame was received on; null: none kept
    zmq::message_t frame;
};

thread_local Kept t_kept;

} // namespace

// Marks the frame as kept only after a successful receive; the handle ties it to this socket.
bool begin(zmq::socket_t& socket)
{
    if (!socket.recv(t_kept.frame, zmq::recv_flags::dontwait)) {
        return false;
    }
    t_kept.socket = socket.handle();
    return true;
}

bool take(zmq::socket_t& socket, zmq::message_t& frame)
{
    if (!t_kept.socket || t_kept.socket != socket.handle()) {
        return false;
    }
    // Cleared before the move, so a second take goes to the socket and end finds nothing to
    // discard.
    t_kept.socket = nullptr;
    frame.move(t_kept.frame);
    return true;
}

void end(zmq::socket_t& socket) noexcept
{
    if (!t_kept.socket) {
        return;
    }
    // Compared before the mark is cleared. A frame kept for another handle is released, but this
    // socket's remaining frames are left alone.
    const bool untaken = t_kept.socket == socket.handle();
    t_kept.socket = nullptr;
    t_kept.frame.rebuild();
    if (!untaken || !socket) {
        return;
    }
    // RCVMORE still tells of the kept frame's message, or of the last frame the handler read
    // of it by other means.
    try {
        discardFrames(socket);
    } catch (const zmq::error_t&) {
        // The context ends: the socket is read no more.
    }
}

} // namespace readahead

std::string readFrame(zmq::socket_t& socket)
{
    zmq::message_t frame;
    if (!readahead::take(socket, frame) && !socket.recv(frame, zmq::recv_flags::dontwait)) {
        // error_t picks up the current errno, which is EAGAIN when no frame was waiting.
        throw zmq::error_t();
    }
    return frame.to_string();
}

bool getSocketHasRcvMore(zmq::socket_t& socket)
{
    return socket.get(zmq::sockopt::rcvmore) != 0;
}

// To be called between reading one frame and the next, as the flag tells of the frame just read.
void requireMoreFrames(zmq::socket_t& socket)
{
    if (!getSocketHasRcvMore(socket)) {
        throw NimbeException("Malformed message received, missing frames.");
    }
}

void discardFrames(zmq::socket_t& socket)
{
    // After the first of three frames is read, this receives two more and stops, leaving the next
    // message untouched.
    while (getSocketHasRcvMore(socket)) {
        zmq::message_t frame;
        if (!socket.recv(frame, zmq::recv_flags::dontwait)) {
            return;
        }
    }
}

std::string getSocketIdentity(zmq::socket_t& socket)
{
    return socket.get(zmq::sockopt::routing_id);
}

std::chrono::microseconds pollerSpinBudget(const Nimbe::Properties& properties)
{
    std::string text;
    // A property that is present hides the environment variable even when its text is empty.
    if (auto it = properties.find(POLLER_SPIN_PROPERTY); it != properties.end()) {
        text = it->second;
    } else if (const char* env = std::getenv(POLLER_SPIN_ENVIRONMENT)) {
        text = env;
    }
    if (text.empty()) {
        return std::chrono::microseconds(0);
    }
    char* end = nullptr;
    // strtoll reports overflow through errno but does not reset it on success, so an old value
    // would look like a failure.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // The whole text must be a number: "250" is accepted, "250us" and "-1" give 0.
    if (errno != 0 || end == text.c_str() || *end != '\0' || value < 0) {
        return std::chrono::microseconds(0);
    }
    constexpr long long maxBudget = 1000000;
    // Capped at one second: 2000000 becomes 1000000.
    return std::chrono::microseconds(value > maxBudget ? maxBudget : value);
}

Nimbe::Properties withEnvironmentProperties(const Nimbe::Properties& properties)
{
    const char* text = std::getenv(SERVER_PROPERTIES_ENVIRONMENT);
    if (!text) {
        return properties;
    }
    Nimbe::Properties merged;
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
        // Split at the first equals sign: "b=x=y" sets b to "x=y", "b=" sets it empty, and "=x"
        // throws. Words end at whitespace, so a value cannot contain any.
        const auto equals = word.find('=');
        if (equals == std::string::npos || equals == 0) {
            throw NimbeException(std::string(SERVER_PROPERTIES_ENVIRONMENT) + ": \"" + word +
                                 "\" is not key=value");
        }
        merged[word.substr(0, equals)] = word.substr(equals + 1);
    }
    // Copied last, so that the caller's properties override those from the environment.
    for (const auto& [key, value] : properties) {
        merged[key] = value;
    }
    return merged;
}

void raiseFileLimit()
{
    static std::once_flag once;
    // Runs once per process; an early return inside counts as done and is not repeated.
    std::call_once(once, [] {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) {
            return;
        }
        rlim_t wanted = limit.rlim_max;
        if (wanted == RLIM_INFINITY) {
            // No process may have more than the kernel's own bound.
            std::ifstream bound("/proc/sys/fs/nr_open");
            unsigned long most = 0;
            if (!(bound >> most) || most <= limit.rlim_cur) {
                return;
            }
            wanted = static_cast<rlim_t>(most);
        }
        // Only the soft limit is raised. The result is ignored, so a refusal leaves the old limit
        // in force.
        limit.rlim_cur = wanted;
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    });
}

} // namespace vexa::nimbe::util

namespace vexa::nimbe {

std::string KavuUriHelper::connectAddress(const Uri& uri)
{
    std::string host(uri.host());
    if (host == "*" || host == "0.0.0.0") {
        host = "127.0.0.1";
    }
    return "tcp://" + host + ":" + std::string(uri.port());
}

// Keeps the host as given, so a wildcard still binds every interface.
std::string KavuUriHelper::bindAddress(const Uri& uri)
{
    return "tcp://" + std::string(uri.host()) + ":" + std::string(uri.port());
}

} // namespace vexa::nimbe


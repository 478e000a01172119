/*
 * Turns property texts, quality-of-service lists, clock values and raw bytes into plain values.
 * Both property readers follow one pattern: an absent key gives the default silently, an
 * unreadable text gives the default and a warning on the shared logger. Times are whole
 * milliseconds on one side and seconds as a double on the other. Apart from the logger and one
 * random generator per thread, no state outlives a call.
 */
#include "nimbe/NimbeUtil.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <mutex>
#include <random>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

namespace vexa::nimbe::rr::qos {
// Holds no entry, so getReplyTimeQoS finds no ReplyTime in it and returns its no-limit value.
const std::vector<std::shared_ptr<QoS>> QoS::DEFAULT{};
}
namespace vexa::nimbe::ps::qos {
const std::vector<std::shared_ptr<QoS>> QoS::DEFAULT{};
}

namespace vexa::nimbe::util {

namespace {

log4cplus::Logger& logger()
{
    static log4cplus::Logger instance = log4cplus::Logger::getInstance("nimbe");
    return instance;
}

} // namespace

long getLongProperty(const PropertyMap& properties, const std::string& key, long defaultValue)
{
    auto it = properties.find(key);
    if (it == properties.end()) {
        return defaultValue;
    }
    const std::string& text = it->second;
    long value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // std::from_chars accepts neither leading spaces nor a plus sign, so both are stepped over
    // first: " 12 " leaves "12 " and "+4" leaves "4".
    while (first != last && std::isspace(static_cast<unsigned char>(*first))) {
        ++first;
    }
    if (first != last && *first == '+') {
        ++first;
    }
    auto [end, ec] = std::from_chars(first, last, value);
    while (end != last && std::isspace(static_cast<unsigned char>(*end))) {
        ++end;
    }
    // Overflow shows in ec and left-over text in end, so "1.5" is refused at the point instead of
    // being read as 1.
    if (ec != std::errc() || end != last || first == last) {
        LOG4CPLUS_WARN(logger(), "Property " << key << "='" << text
                                             << "' is not a whole number; using " << defaultValue);
        return defaultValue;
    }
    return value;
}

bool getNimbeBoolProperty(const PropertyMap& properties, const std::string& key, bool defaultValue)
{
    auto it = properties.find(key);
    if (it == properties.end()) {
        return defaultValue;
    }
    // Only this copy is lower-cased; the warning prints the text as configured. Spaces are not
    // trimmed, so " true" gives the default.
    std::string text = it->second;
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (text == "true" || text == "1" || text == "yes" || text == "on") {
        return true;
    }
    if (text == "false" || text == "0" || text == "no" || text == "off") {
        return false;
    }
    LOG4CPLUS_WARN(logger(), "Property " << key << "='" << it->second
                                         << "' is not a flag; using "
                                         << (defaultValue ? "true" : "false"));
    return defaultValue;
}

long getReplyTimeQoS(const std::vector<std::shared_ptr<rr::qos::QoS>>& qos)
{
    // The first ReplyTime decides. Null entries and other kinds fail the cast and are passed over.
    for (const auto& entry : qos) {
        if (auto replyTime = std::dynamic_pointer_cast<rr::qos::ReplyTime>(entry)) {
            return static_cast<long>(replyTime->getTimeout().count());
        }
    }
    return 2147483647L;
}

std::int64_t currentTimeMillis()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t timestampFromDouble(double seconds)
{
    // Rounds to the nearest millisecond, since the product can fall just below a whole number and
    // truncation would then lose one.
    return static_cast<std::int64_t>(std::llround(seconds * 1000.0));
}

double timestampToDouble(std::int64_t milliseconds)
{
    return static_cast<double>(milliseconds) / 1000.0;
}

std::string newUUID()
{
    // One generator per thread: no lock on the hot path, seeded from the system's entropy.
    thread_local std::mt19937_64 generator([] {
        std::random_device device;
        std::seed_seq seq{device(), device(), device(), device()};
        return std::mt19937_64(seq);
    }());
    std::uint64_t hi = generator();
    std::uint64_t lo = generator();
    hi = (hi & 0xffffffffffff0fffULL) | 0x0000000000004000ULL; // version 4
    lo = (lo & 0x3fffffffffffffffULL) | 0x8000000000000000ULL; // RFC 4122 variant
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    // Writes the lowest hex digits of v, highest first, and ignores the bits above them, so
    // callers shift without masking: put(hi, 4) starts with the version digit 4.
    auto put = [&](std::uint64_t v, int nibbles) {
        for (int i = nibbles - 1; i >= 0; --i) {
            text.push_back(digits[(v >> (i * 4)) & 0xf]);
        }
    };
    put(hi >> 32, 8);
    text.push_back('-');
    put(hi >> 16, 4);
    text.push_back('-');
    put(hi, 4);
    text.push_back('-');
    put(lo >> 48, 4);
    text.push_back('-');
    put(lo, 12);
    return text;
}

std::string hexStr(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    // The unsigned type keeps bytes from 0x80 up from becoming negative table indexes: 0xab gives
    // 'a', then 'b'.
    for (unsigned char c : bytes) {
        text.push_back(digits[c >> 4]);
        text.push_back(digits[c & 0xf]);
    }
    return text;
}

} // namespace vexa::nimbe::util

// The shared store: a Redis server reached with hiredis. Values, slices and configuration are
// keys of the server; announcements go out on its publish/subscribe channels.
#include "Store.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <poll.h>

#include <hiredis/hiredis.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <dorsk/DorskTirelUtil.hpp>

namespace vexa::dorsk {
namespace {

const std::string kPoints = "dorsk:tirel:points";
const std::string kValue = "dorsk:tirel:value:";
// Per (space|uri): the slices of each value (a hash per key), the keys no record has named yet
// (a sorted set scored by the time they were stored) and the keys a record has named (a set).
// Per uri: the spaces that hold values of the point, so that deleting the point finds them all.
const std::string kBlob = "dorsk:tirel:blob:";
const std::string kBlobUnnamed = "dorsk:tirel:blobs-unnamed:";
const std::string kBlobNamed = "dorsk:tirel:blobs-named:";
const std::string kBlobSpaces = "dorsk:tirel:blob-spaces:";
const std::string kLock = "dorsk:tirel:lock:";
const std::string kMetadata = "dorsk:config:metadata:";
const std::string kConfig = "dorsk:config:node:";

// Appends only when the list is empty: the atomic "create if absent" of versioned records.
const char* const kPushIfEmpty =
    "if redis.call('LLEN', KEYS[1]) == 0 then redis.call('RPUSH', KEYS[1], ARGV[1]) return 1 end return 0";
// Stores one value's slices as a value no record names yet. KEYS: blob, unnamed, spaces;
// ARGV: space, key, stored ms, expire ms, slices...
const char* const kPutBlob = R"lua(
redis.call('DEL', KEYS[1])
for i = 5, #ARGV do redis.call('HSET', KEYS[1], tostring(i - 5), ARGV[i]) end
if tonumber(ARGV[4]) > 0 then redis.call('PEXPIRE', KEYS[1], ARGV[4]) end
redis.call('ZADD', KEYS[2], ARGV[3], ARGV[2])
redis.call('SADD', KEYS[3], ARGV[1])
return 1
)lua";
// Clears the old values (see Store::ExpireOldBlobs). KEYS: unnamed, named; ARGV: blob key
// prefix, current key, expire ms, cut-off ms of the unnamed.
const char* const kExpireOldBlobs = R"lua(
local current = ARGV[2]
if current ~= '' then
  redis.call('ZREM', KEYS[1], current)
  redis.call('SADD', KEYS[2], current)
end
local old = {}
for _, k in ipairs(redis.call('SMEMBERS', KEYS[2])) do
  if k ~= current then table.insert(old, k) end
end
for _, k in ipairs(redis.call('ZRANGEBYSCORE', KEYS[1], '-inf', ARGV[4])) do
  if k ~= current then table.insert(old, k) end
end
for _, k in ipairs(old) do
  if tonumber(ARGV[3]) > 0 then
    local ttl = redis.call('PTTL', ARGV[1] .. k)
    if ttl < 0 or ttl > tonumber(ARGV[3]) then redis.call('PEXPIRE', ARGV[1] .. k, ARGV[3]) end
  else
    redis.call('DEL', ARGV[1] .. k)
  end
  redis.call('SREM', KEYS[2], k)
  redis.call('ZREM', KEYS[1], k)
end
return #old
)lua";
// Deletes a point with everything stored for it. KEYS: points, value, spaces; ARGV: uri and the
// key prefixes of blobs, unnamed and named keys.
const char* const kDeletePoint = R"lua(
local existed = redis.call('HDEL', KEYS[1], ARGV[1])
redis.call('DEL', KEYS[2])
for _, space in ipairs(redis.call('SMEMBERS', KEYS[3])) do
  local id = space .. '|' .. ARGV[1]
  for _, k in ipairs(redis.call('ZRANGE', ARGV[3] .. id, 0, -1)) do redis.call('DEL', ARGV[2] .. id .. '|' .. k) end
  for _, k in ipairs(redis.call('SMEMBERS', ARGV[4] .. id)) do redis.call('DEL', ARGV[2] .. id .. '|' .. k) end
  redis.call('DEL', ARGV[3] .. id, ARGV[4] .. id)
end
redis.call('DEL', KEYS[3])
return existed
)lua";
// Records a point and its configuration node together. KEYS: points, node; ARGV: uri, type,
// the node's record.
const char* const kCreatePointWithConfig = R"lua(
if redis.call('HSETNX', KEYS[1], ARGV[1], ARGV[2]) == 0 then return 0 end
redis.call('DEL', KEYS[2])
redis.call('RPUSH', KEYS[2], ARGV[3])
return 1
)lua";
// Deletes the lock only when it is still ours.
const char* const kUnlock =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end return 0";

using ReplyPtr = std::unique_ptr<redisReply, decltype(&freeReplyObject)>;

std::int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void Put32(std::string& out, std::uint32_t n)
{
    char raw[4];
    for (int i = 0; i < 4; ++i) {
        raw[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    }
    out.append(raw, 4);
}
void Put64(std::string& out, std::uint64_t n)
{
    char raw[8];
    for (int i = 0; i < 8; ++i) {
        raw[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    }
    out.append(raw, 8);
}
void PutText(std::string& out, const std::string& text)
{
    Put32(out, static_cast<std::uint32_t>(text.size()));
    out += text;
}

class Decoder
{
public:
    explicit Decoder(const std::string& s) : m_s(s) {}
    std::uint64_t Get(int bytes)
    {
        Need(static_cast<std::size_t>(bytes));
        std::uint64_t n = 0;
        for (int i = 0; i < bytes; ++i) {
            n |= static_cast<std::uint64_t>(static_cast<unsigned char>(m_s[m_at + static_cast<std::size_t>(i)])) << (8 * i);
        }
        m_at += static_cast<std::size_t>(bytes);
        return n;
    }
    std::string Text()
    {
        auto n = static_cast<std::size_t>(Get(4));
        Need(n);
        std::string out = m_s.substr(m_at, n);
        m_at += n;
        return out;
    }

private:
    void Need(std::size_t n) const
    {
        if (n > m_s.size() - m_at) {
            throw std::runtime_error("malformed record in the Redis store");
        }
    }
    const std::string& m_s;
    std::size_t m_at = 0;
};

std::string EncodeValue(const ValueRecord& r)
{
    std::string out;
    out.reserve(40 + r.key.size() + r.trace.size() + r.bytes.size());
    Put32(out, static_cast<std::uint32_t>(r.type));
    Put32(out, r.location);
    Put64(out, static_cast<std::uint64_t>(r.timestamp));
    Put32(out, static_cast<std::uint32_t>(static_cast<std::uint8_t>(r.quality)));
    Put32(out, static_cast<std::uint32_t>(r.slices));
    PutText(out, r.key);
    PutText(out, r.trace);
    PutText(out, r.bytes);
    return out;
}

ValueRecord DecodeValue(const std::string& s)
{
    Decoder d(s);
    ValueRecord r;
    r.type = static_cast<std::int32_t>(d.Get(4));
    r.location = static_cast<std::uint8_t>(d.Get(4));
    r.timestamp = static_cast<std::int64_t>(d.Get(8));
    r.quality = static_cast<std::int8_t>(static_cast<std::uint8_t>(d.Get(4)));
    r.slices = static_cast<std::int32_t>(d.Get(4));
    r.key = d.Text();
    r.trace = d.Text();
    r.bytes = d.Text();
    return r;
}

std::string EncodeVersioned(const VersionedRecord& r)
{
    std::string out;
    PutText(out, r.class_name);
    PutText(out, r.registration_name);
    PutText(out, r.body);
    return out;
}

VersionedRecord DecodeVersioned(const std::string& s, int version)
{
    Decoder d(s);
    VersionedRecord r;
    r.version = version;
    r.class_name = d.Text();
    r.registration_name = d.Text();
    r.body = d.Text();
    return r;
}

struct Address
{
    std::string host;
    int port = 6379;
    /// "host:port", an IPv6 address in brackets ("[::1]:6379").
    std::string Text() const
    {
        const bool v6 = host.find(':') != std::string::npos;
        return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
    }
};

/// "host", "host:port", "[v6 address]", "[v6 address]:port" or a bare v6 address, each maybe
/// after "redis://" and before "/". \throws std::runtime_error naming the setting and the text.
Address ParseAddress(const std::string& given)
{
    std::string text = given;
    const std::string scheme = "redis://";
    if (text.compare(0, scheme.size(), scheme) == 0) {
        text = text.substr(scheme.size());
    }
    while (!text.empty() && text.back() == '/') {
        text.pop_back();
    }
    const auto refuse = [&given](const std::string& why) {
        return std::runtime_error("the Redis address (DORSK_TIREL_REDIS) '" + given + "' " + why +
                                  " (host:port expected; [address]:port for an IPv6 address)");
    };
    Address a;
    std::string port;
    bool has_port = false;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos) {
            throw refuse("has no ']' after its IPv6 address");
        }
        a.host = text.substr(1, close - 1);
        const std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                throw refuse("has '" + rest + "' after its IPv6 address");
            }
            has_port = true;
            port = rest.substr(1);
        }
    } else if (std::count(text.begin(), text.end(), ':') > 1) {
        a.host = text; // a bare IPv6 address: no port can follow it
    } else {
        const auto colon = text.find(':');
        a.host = text.substr(0, colon);
        if (colon != std::string::npos) {
            has_port = true;
            port = text.substr(colon + 1);
        }
    }
    if (a.host.empty()) {
        throw refuse("names no host");
    }
    if (has_port) {
        const bool digits =
            !port.empty() && port.size() <= 5 &&
            std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
        a.port = digits ? std::stoi(port) : 0;
        if (a.port < 1 || a.port > 65535) {
            throw refuse("has the port '" + port + "', which is no number from 1 to 65535");
        }
    }
    return a;
}

timeval Duration(int ms)
{
    return timeval{ms / 1000, (ms % 1000) * 1000};
}

/// A connection on which every read and write waits at most \p reply_timeout_ms: a server that
/// accepts and then does not answer (stopped, or its packets dropped) fails the command then.
redisContext* Connect(const Address& a, int connect_timeout_ms, int reply_timeout_ms)
{
    redisContext* c = redisConnectWithTimeout(a.host.c_str(), a.port, Duration(connect_timeout_ms));
    if (!c || c->err || redisSetTimeout(c, Duration(reply_timeout_ms)) != REDIS_OK) {
        std::string reason = c ? c->errstr : "out of memory";
        redisFree(c);
        throw std::runtime_error("cannot connect to Redis at " + a.Text() + ": " + reason);
    }
    return c;
}

/// Why a blocking read or write of \p c failed, right after it failed: a reply time-out is named
/// as one (the socket's time-out ends the wait with EAGAIN).
std::string FailureOf(const redisContext* c, int error, int reply_timeout_ms)
{
    if (c->err == REDIS_ERR_IO && (error == EAGAIN || error == EWOULDBLOCK)) {
        return "no reply within " + std::to_string(reply_timeout_ms) + " ms (the server does not answer)";
    }
    return c->errstr[0] ? c->errstr : "closed by the server";
}

/// One command with binary-safe arguments.
class Command
{
public:
    Command& Arg(const std::string& s)
    {
        m_args.push_back(s);
        return *this;
    }
    Command& Arg(std::int64_t n) { return Arg(std::to_string(n)); }
    /// The command's name, for error texts.
    const std::string& Name() const { return m_args.front(); }
    std::vector<const char*> Pointers() const
    {
        std::vector<const char*> p;
        for (const auto& a : m_args) {
            p.push_back(a.data());
        }
        return p;
    }
    std::vector<std::size_t> Lengths() const
    {
        std::vector<std::size_t> n;
        for (const auto& a : m_args) {
            n.push_back(a.size());
        }
        return n;
    }

private:
    std::vector<std::string> m_args;
};

Command Cmd(std::initializer_list<std::string> args)
{
    Command c;
    for (const auto& a : args) {
        c.Arg(a);
    }
    return c;
}

/// A channel of the server on a connection of its own. The connection is watched with TCP
/// keep-alive, so that a server that went silently is found out too. Subscribing waits at most
/// the reply time-out for the server's answer, and less when the subscription is ending.
class ChannelSource : public SubscriptionSource
{
public:
    ChannelSource(const Address& address, std::string channel, int reply_timeout_ms)
        : m_address(address), m_channel(std::move(channel)), m_reply_timeout_ms(reply_timeout_ms)
    {
        Open(5000);
    }
    ~ChannelSource() override { redisFree(m_context); }

    void Receive(const std::function<void(const std::string&)>& deliver) override
    {
        for (bool waited = false;;) {
            void* raw = nullptr;
            if (redisGetReplyFromReader(m_context, &raw) != REDIS_OK) {
                throw std::runtime_error(std::string("redis: unreadable reply: ") + m_context->errstr);
            }
            if (raw) {
                ReplyPtr reply(static_cast<redisReply*>(raw), freeReplyObject);
                if (reply->type == REDIS_REPLY_ARRAY && reply->elements == 3 &&
                    reply->element[0]->type == REDIS_REPLY_STRING &&
                    std::strcmp(reply->element[0]->str, "message") == 0) {
                    deliver(std::string(reply->element[2]->str, reply->element[2]->len));
                }
                continue;
            }
            if (waited) {
                return;
            }
            waited = true;
            // Short steps, so that the subscription ends promptly when it is destroyed.
            pollfd p{m_context->fd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0 && redisBufferRead(m_context) != REDIS_OK) {
                throw std::runtime_error(std::string("redis: connection lost: ") +
                                         (m_context->errstr[0] ? m_context->errstr : "closed by the server"));
            }
        }
    }
    void Reopen() override
    {
        redisFree(m_context);
        m_context = nullptr;
        // A short connect time-out: the subscription's destruction may wait for it.
        Open(1000);
    }
    void Stop() override { m_stopping.store(true); }

private:
    void Open(int connect_timeout_ms)
    {
        m_context = Connect(m_address, connect_timeout_ms, m_reply_timeout_ms);
        redisEnableKeepAlive(m_context);
        try {
            Subscribe();
        } catch (const std::exception& e) {
            redisFree(m_context);
            m_context = nullptr;
            throw std::runtime_error("redis: cannot subscribe to " + m_channel + ": " + e.what());
        }
    }

    // Sends SUBSCRIBE and waits for its answer in short steps: at most the reply time-out, and
    // no longer once Stop was called.
    void Subscribe()
    {
        if (redisAppendCommand(m_context, "SUBSCRIBE %b", m_channel.data(), m_channel.size()) != REDIS_OK) {
            throw std::runtime_error(m_context->errstr);
        }
        for (int done = 0; !done;) {
            // The socket's own time-out bounds a write that the server does not take.
            if (redisBufferWrite(m_context, &done) != REDIS_OK) {
                throw std::runtime_error(FailureOf(m_context, errno, m_reply_timeout_ms));
            }
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_reply_timeout_ms);
        for (;;) {
            void* raw = nullptr;
            if (redisGetReplyFromReader(m_context, &raw) != REDIS_OK) {
                throw std::runtime_error(std::string("unreadable reply: ") + m_context->errstr);
            }
            if (raw) {
                ReplyPtr reply(static_cast<redisReply*>(raw), freeReplyObject);
                if (reply->type == REDIS_REPLY_ERROR) {
                    throw std::runtime_error(std::string(reply->str, reply->len));
                }
                return; // the confirmation; messages follow it
            }
            if (m_stopping.load()) {
                throw std::runtime_error("the subscription ends");
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) {
                throw std::runtime_error("no reply within " + std::to_string(m_reply_timeout_ms) +
                                         " ms (the server does not answer)");
            }
            pollfd p{m_context->fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(std::min<long long>(left, 50))) > 0 &&
                redisBufferRead(m_context) != REDIS_OK) {
                throw std::runtime_error(std::string("connection lost: ") +
                                         (m_context->errstr[0] ? m_context->errstr : "closed by the server"));
            }
        }
    }

    const Address m_address;
    const std::string m_channel;
    const int m_reply_timeout_ms;
    std::atomic<bool> m_stopping{false};
    redisContext* m_context = nullptr;
};

class RedisStore : public Store
{
public:
    RedisStore(const std::string& address, int reply_timeout_ms)
        : m_address(ParseAddress(address)), m_reply_timeout_ms(reply_timeout_ms)
    {
        if (m_reply_timeout_ms <= 0) {
            throw std::runtime_error("the Redis reply time-out must be at least 1 ms");
        }
        m_context = Connect(m_address, 5000, m_reply_timeout_ms);
        Run(Cmd({"PING"}));
    }
    ~RedisStore() override { redisFree(m_context); }

    std::string Describe() const override { return "redis:" + m_address.Text(); }

    bool CreatePoint(const std::string& uri, std::int32_t type) override
    {
        return Run(Cmd({"HSETNX", kPoints, uri}).Arg(std::int64_t{type}))->integer == 1;
    }
    bool CreatePointWithConfig(const std::string& uri, std::int32_t type, const std::string& path,
                               const VersionedRecord& record) override
    {
        auto c = Cmd({"EVAL", kCreatePointWithConfig, "2", kPoints, kConfig + path, uri});
        c.Arg(std::int64_t{type}).Arg(EncodeVersioned(record));
        return Run(c)->integer == 1;
    }
    std::optional<std::int32_t> GetPointType(const std::string& uri) override
    {
        return TypeIn(*Run(Cmd({"HGET", kPoints, uri})));
    }
    std::optional<std::int32_t> CreatePointAndGetType(const std::string& uri,
                                                      std::int32_t type) override
    {
        auto replies = RunAll(
            {Cmd({"HSETNX", kPoints, uri}).Arg(std::int64_t{type}), Cmd({"HGET", kPoints, uri})});
        return TypeIn(*replies.back());
    }
    std::vector<std::pair<std::string, std::int32_t>> ListPoints(const std::string& prefix) override
    {
        auto r = Run(Cmd({"HGETALL", kPoints}));
        std::vector<std::pair<std::string, std::int32_t>> out;
        for (std::size_t i = 0; i + 1 < r->elements; i += 2) {
            std::string uri(r->element[i]->str, r->element[i]->len);
            if (uri.compare(0, prefix.size(), prefix) == 0) {
                out.emplace_back(uri, static_cast<std::int32_t>(std::stol(std::string(r->element[i + 1]->str, r->element[i + 1]->len))));
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    bool DeletePoint(const std::string& uri) override
    {
        return Run(Cmd({"EVAL", kDeletePoint, "3", kPoints, kValue + uri, kBlobSpaces + uri, uri,
                        kBlob, kBlobUnnamed, kBlobNamed}))
                   ->integer == 1;
    }

    void PutValue(const std::string& uri, const ValueRecord& record, std::int64_t expire_ms) override
    {
        auto c = Cmd({"SET", kValue + uri, EncodeValue(record)});
        if (expire_ms > 0) {
            c.Arg("PX").Arg(expire_ms);
        }
        Run(c);
    }
    bool PutValueIfNone(const std::string& uri, const ValueRecord& record, std::int64_t expire_ms) override
    {
        // The server lets an expired key go on its own: NX finds none then.
        auto c = Cmd({"SET", kValue + uri, EncodeValue(record), "NX"});
        if (expire_ms > 0) {
            c.Arg("PX").Arg(expire_ms);
        }
        return Run(c)->type == REDIS_REPLY_STATUS;
    }
    std::optional<ValueRecord> GetValue(const std::string& uri) override
    {
        auto r = Run(Cmd({"GET", kValue + uri}));
        if (r->type != REDIS_REPLY_STRING) {
            return std::nullopt;
        }
        return DecodeValue(std::string(r->str, r->len));
    }

    void PutBlob(const std::string& space, const std::string& uri, const std::string& key,
                 const std::vector<std::string>& slices, std::int64_t expire_ms) override
    {
        const std::string id = space + "|" + uri;
        auto c = Cmd({"EVAL", kPutBlob, "3", kBlob + id + "|" + key, kBlobUnnamed + id,
                      kBlobSpaces + uri, space, key});
        c.Arg(NowMs()).Arg(expire_ms);
        for (const auto& slice : slices) {
            c.Arg(slice);
        }
        Run(c);
    }
    std::optional<std::string> GetBlob(const std::string& space, const std::string& uri, const std::string& key) override
    {
        // One command: the slices are read together or not at all.
        auto r = Run(Cmd({"HGETALL", kBlob + space + "|" + uri + "|" + key}));
        if (r->type != REDIS_REPLY_ARRAY || r->elements == 0) {
            return std::nullopt;
        }
        const std::size_t count = r->elements / 2;
        std::vector<const redisReply*> slices(count, nullptr);
        for (std::size_t i = 0; i + 1 < r->elements; i += 2) {
            const std::string field(r->element[i]->str, r->element[i]->len);
            const std::size_t index = std::stoul(field);
            if (index >= count || slices[index]) {
                return std::nullopt;
            }
            slices[index] = r->element[i + 1];
        }
        std::string out;
        for (const auto* slice : slices) {
            out.append(slice->str, slice->len);
        }
        return out;
    }
    void ExpireOldBlobs(const std::string& space, const std::string& uri,
                        const std::string& current, std::int64_t expire_ms) override
    {
        const std::string id = space + "|" + uri;
        auto c = Cmd({"EVAL", kExpireOldBlobs, "2", kBlobUnnamed + id, kBlobNamed + id,
                      kBlob + id + "|", current});
        c.Arg(expire_ms).Arg(NowMs() - kUnnamedValueGraceMs);
        Run(c);
    }

    bool TryLock(const std::string& uri, const std::string& id, std::int64_t validity_ms) override
    {
        return Run(Cmd({"SET", kLock + uri, id, "NX", "PX"}).Arg(validity_ms))->type == REDIS_REPLY_STATUS;
    }
    bool Unlock(const std::string& uri, const std::string& id) override
    {
        return Run(Cmd({"EVAL", kUnlock, "1", kLock + uri, id}))->integer == 1;
    }

    void Publish(const std::string& channel, const std::string& message) override
    {
        Run(Cmd({"PUBLISH", channel, message}));
    }
    std::unique_ptr<StoreSubscription> Subscribe(const std::string& channel, SubscriptionHandlers handlers) override
    {
        return StartSubscription(channel, Describe(), std::make_unique<ChannelSource>(m_address, channel, m_reply_timeout_ms),
                                 std::move(handlers));
    }

    int SaveMetadata(const std::string& storage, const std::string& name, const VersionedRecord& record) override
    {
        return static_cast<int>(Run(Cmd({"RPUSH", kMetadata + storage + "|" + name, EncodeVersioned(record)}))->integer);
    }
    bool SeedMetadata(const std::string& storage, const std::string& name, const VersionedRecord& record) override
    {
        return Run(Cmd({"EVAL", kPushIfEmpty, "1", kMetadata + storage + "|" + name, EncodeVersioned(record)}))->integer == 1;
    }
    void SeedAllMetadata(const std::string& storage,
                         const std::vector<std::pair<std::string, VersionedRecord>>& seeds) override
    {
        std::vector<Command> commands;
        for (const auto& [name, record] : seeds) {
            commands.push_back(Cmd({"EVAL", kPushIfEmpty, "1", kMetadata + storage + "|" + name,
                                    EncodeVersioned(record)}));
        }
        if (!commands.empty()) {
            RunAll(commands);
        }
    }
    std::optional<VersionedRecord> GetMetadata(const std::string& storage, const std::string& name, int version) override
    {
        return GetVersioned(kMetadata + storage + "|" + name, version);
    }

    bool PutConfig(const std::string& path, const VersionedRecord& record, bool create_only) override
    {
        if (create_only) {
            return Run(Cmd({"EVAL", kPushIfEmpty, "1", kConfig + path, EncodeVersioned(record)}))->integer == 1;
        }
        Run(Cmd({"RPUSH", kConfig + path, EncodeVersioned(record)}));
        return true;
    }
    std::optional<VersionedRecord> GetConfig(const std::string& path, int version) override
    {
        return GetVersioned(kConfig + path, version);
    }
    std::vector<RecordRead> GetConfigs(const std::vector<std::string>& paths) override
    {
        std::vector<RecordRead> out;
        if (paths.empty()) {
            return out;
        }
        std::vector<Command> commands{Cmd({"MULTI"})};
        for (const auto& path : paths) {
            commands.push_back(Cmd({"LLEN", kConfig + path}));
            commands.push_back(Cmd({"LINDEX", kConfig + path}).Arg(IndexOf(-1)));
        }
        commands.push_back(Cmd({"EXEC"}));
        auto replies = RunAll(commands);
        const redisReply& all = *replies.back();
        if (all.type != REDIS_REPLY_ARRAY || all.elements != 2 * paths.size()) {
            throw std::runtime_error(
                "redis: the transaction of the configuration reads was not done");
        }
        for (std::size_t i = 0; i < paths.size(); ++i) {
            RecordRead read;
            try {
                read.record = Versioned(*all.element[2 * i], *all.element[2 * i + 1], -1);
            } catch (const std::exception& e) {
                read.failure = e.what();
            }
            out.push_back(std::move(read));
        }
        return out;
    }
    bool RemoveConfig(const std::string& path) override { return Run(Cmd({"DEL", kConfig + path}))->integer == 1; }

private:
    using Clock = std::chrono::steady_clock;

    // One round trip: the length of the list at \p key and the element of \p version (-1: the
    // last one) together, as one transaction of the server.
    std::optional<VersionedRecord> GetVersioned(const std::string& key, int version)
    {
        auto replies = RunAll({Cmd({"MULTI"}), Cmd({"LLEN", key}),
                               Cmd({"LINDEX", key}).Arg(IndexOf(version)), Cmd({"EXEC"})});
        const redisReply& both = *replies.back();
        if (both.type != REDIS_REPLY_ARRAY || both.elements != 2) {
            throw std::runtime_error("redis: the transaction of LLEN and LINDEX was not done");
        }
        return Versioned(*both.element[0], *both.element[1], version);
    }
    // The type of a point in the reply to HGET of the points' hash.
    static std::optional<std::int32_t> TypeIn(const redisReply& r)
    {
        if (r.type != REDIS_REPLY_STRING) {
            return std::nullopt;
        }
        return static_cast<std::int32_t>(std::stol(std::string(r.str, r.len)));
    }
    static std::int64_t IndexOf(int version)
    {
        return version < 0 ? -1 : std::int64_t{version} - 1;
    }
    // The record of \p version from the replies to LLEN and LINDEX of its list.
    static std::optional<VersionedRecord> Versioned(const redisReply& length, const redisReply& at,
                                                    int version)
    {
        for (const redisReply* r : {&length, &at}) {
            if (r->type == REDIS_REPLY_ERROR) {
                throw std::runtime_error(std::string("redis: ") + std::string(r->str, r->len));
            }
        }
        const long long n = length.integer;
        if (n == 0 || version == 0 || version > n || at.type != REDIS_REPLY_STRING) {
            return std::nullopt;
        }
        return DecodeVersioned(std::string(at.str, at.len),
                               version < 0 ? static_cast<int>(n) : version);
    }

    ReplyPtr Run(const Command& c)
    {
        auto replies = RunAll({c});
        return std::move(replies.front());
    }

    /// Runs \p commands on the shared connection: sent together and answered in order, in one
    /// round trip. A command is sent once and never again: when the connection breaks before
    /// its reply, the server may have applied it, and sending it again could save a metadata
    /// version or announce a value twice. So the failure is reported, and the connection is
    /// renewed before the next command, as it is when the server closed an idle connection (a
    /// restart, a time-out). An answer is waited for until the server was silent for the reply
    /// time-out, and at most kStoppingWaitMs once the process stops (StopsWaiting); a wait
    /// longer than kSlowAnswerMs is said (SlowAnswer). \returns the replies; \throws
    /// std::runtime_error for the first error reply, once every reply was read.
    std::vector<ReplyPtr> RunAll(const std::vector<Command>& commands)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!Usable()) {
            // The connection made again is a new socket: it gets the reply time-out again.
            if (redisReconnect(m_context) != REDIS_OK || m_context->err ||
                redisSetTimeout(m_context, Duration(m_reply_timeout_ms)) != REDIS_OK) {
                throw std::runtime_error(std::string("redis: cannot reconnect: ") +
                                         m_context->errstr);
            }
            m_renew = false;
        }
        for (const auto& c : commands) {
            auto pointers = c.Pointers();
            auto lengths = c.Lengths();
            if (redisAppendCommandArgv(m_context, static_cast<int>(pointers.size()),
                                       pointers.data(), lengths.data()) != REDIS_OK) {
                m_renew = true;
                throw std::runtime_error("redis: cannot send " + c.Name() + ": " +
                                         m_context->errstr);
            }
        }
        // Named in texts by its first command besides the transaction's frame.
        const auto named = std::find_if(commands.begin(), commands.end(),
                                        [](const Command& c) { return c.Name() != "MULTI"; });
        const std::string& what = (named == commands.end() ? commands.front() : *named).Name();
        errno = 0;
        for (int done = 0; !done;) {
            // The socket's own time-out bounds a write that the server does not take.
            if (redisBufferWrite(m_context, &done) != REDIS_OK) {
                throw Broke(what, errno);
            }
        }
        const auto asked = Clock::now();
        std::vector<ReplyPtr> replies;
        for (std::size_t i = 0; i < commands.size(); ++i) {
            replies.push_back(Await(what, asked));
        }
        for (const auto& r : replies) {
            if (r->type == REDIS_REPLY_ERROR) {
                throw std::runtime_error(std::string("redis: ") + std::string(r->str, r->len));
            }
        }
        return replies;
    }

    // m_mutex held. The next reply, to the command \p name sent at \p asked.
    ReplyPtr Await(const std::string& name, Clock::time_point asked)
    {
        auto heard = asked; // the last bytes from the server
        std::optional<Clock::time_point> stopping;
        for (;;) {
            void* raw = nullptr;
            if (redisGetReplyFromReader(m_context, &raw) != REDIS_OK) {
                m_renew = true;
                throw std::runtime_error("redis: unreadable reply to " + name + ": " +
                                         m_context->errstr);
            }
            if (raw) {
                Answered(asked);
                return ReplyPtr(static_cast<redisReply*>(raw), freeReplyObject);
            }
            const auto now = Clock::now();
            if (StopsWaiting()) {
                if (!stopping) {
                    stopping = now;
                }
                if (now - *stopping >= std::chrono::milliseconds(kStoppingWaitMs)) {
                    m_renew = true;
                    throw std::runtime_error(
                        "redis: the process stops and no longer waits for the answer to " + name +
                        ", which may or may not have been applied");
                }
            }
            if (now - heard >= std::chrono::milliseconds(m_reply_timeout_ms)) {
                m_renew = true;
                throw std::runtime_error(
                    "redis: the connection broke during " + name +
                    ", which may or may not have been applied: no reply within " +
                    std::to_string(m_reply_timeout_ms) + " ms (the server does not answer)");
            }
            if (!m_slow && now - asked >= std::chrono::milliseconds(kSlowAnswerMs)) {
                SlowAnswer(name, asked);
            }
            pollfd p{m_context->fd, POLLIN, 0};
            const int ready = poll(&p, 1, 50);
            if (ready > 0) {
                errno = 0;
                if (redisBufferRead(m_context) != REDIS_OK) {
                    throw Broke(name, errno);
                }
                heard = Clock::now();
            } else if (ready < 0 && errno != EINTR) {
                m_renew = true;
                throw std::runtime_error("redis: cannot wait for the answer to " + name + ": " +
                                         std::strerror(errno));
            }
        }
    }

    // m_mutex held. What the server's closing the connection, or a failed read or write of it
    // with \p error, means for the command \p name.
    std::runtime_error Broke(const std::string& name, int error) const
    {
        return std::runtime_error("redis: the connection broke during " + name +
                                  ", which may or may not have been applied: " +
                                  FailureOf(m_context, error, m_reply_timeout_ms));
    }

    // m_mutex held. One WARN for the spell of slow answers that a wait for \p name begins.
    void SlowAnswer(const std::string& name, Clock::time_point asked)
    {
        m_slow = true;
        m_slow_since = asked;
        LOG4CPLUS_WARN(
            log4cplus::Logger::getInstance(kLibraryLogger),
            "Online database "
                << Describe() << " is slow: this process waits for redis " << m_address.Text()
                << " to answer " << name << ", " << kSlowAnswerMs / 1000
                << " s now, and what needs the store waits with it (a command fails after "
                << m_reply_timeout_ms << " ms without an answer)");
    }

    // m_mutex held. The answer to a command sent at \p asked came: the end of a spell of slow
    // answers when it came within a second (one INFO).
    void Answered(Clock::time_point asked)
    {
        const auto now = Clock::now();
        if (m_slow && now - asked < std::chrono::seconds(1)) {
            m_slow = false;
            LOG4CPLUS_INFO(
                log4cplus::Logger::getInstance(kLibraryLogger),
                "Online database "
                    << Describe() << " answers within a second again, after "
                    << std::chrono::duration_cast<std::chrono::seconds>(now - m_slow_since).count()
                    << " s of slow answers");
        }
    }

    /// Whether the connection can take a command: no error so far, and nothing to read between
    /// commands (a server only sends there when it closes the connection).
    bool Usable() const
    {
        if (m_context->err || m_renew) {
            return false;
        }
        pollfd p{m_context->fd, POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }

    Address m_address;
    const int m_reply_timeout_ms;
    redisContext* m_context = nullptr;
    bool m_renew =
        false; // a reply was not read: the connection is made again before the next command
    bool m_slow = false; // in a spell of slow answers, begun by the command sent at m_slow_since
    Clock::time_point m_slow_since;
    std::mutex m_mutex;
};

} // namespace

std::shared_ptr<Store> OpenRedisStore(const std::string& address, int reply_timeout_ms)
{
    return std::make_shared<RedisStore>(address, reply_timeout_ms);
}

} // namespace vexa::dorsk

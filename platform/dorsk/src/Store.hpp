// Internal: the storage under the providers and the configuration client. Two implementations:
// SQLite (embedded, one file per machine) and Redis (a server shared by several hosts).
#ifndef DORSK_SRC_STORE_HPP
#define DORSK_SRC_STORE_HPP

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vexa::dorsk {

/// The current value record of a point.
struct ValueRecord
{
    std::int32_t type = 0;
    std::uint8_t location = 0;
    std::string key;
    std::int64_t timestamp = 0;
    std::int8_t quality = 0;
    std::int32_t slices = 0;
    std::string trace;
    std::string bytes;
};

/// One stored version of a metadata instance or configuration node.
struct VersionedRecord
{
    int version = 0;
    std::string class_name;
    std::string registration_name;
    std::string body;
};

/// What a subscription tells its owner about its link to the store.
enum class SubscriptionState
{
    LOST,     ///< it stopped receiving; the cause comes with it
    RESTORED, ///< it receives again
};

/// Where a subscription hands what it receives and what becomes of it. Both run on the
/// subscription's thread, one call at a time; \c state may be empty.
struct SubscriptionHandlers
{
    std::function<void(const std::string&)> message;
    std::function<void(SubscriptionState, const std::string& cause)> state;
};

/// A live subscription to one channel of a store. The rule for both stores:
/// - Ownership: a subscription holds what it reads from. On SQLite it shares the ownership of
///   its store, so the store (and its connection to the file) lives as long as the
///   subscription, even when the process's client was configured on another store meanwhile;
///   on Redis it has a connection of its own. It stays on the store it was made on.
/// - Failure: when it cannot read (SQLite: the journal cannot be read; Redis: the connection
///   broke or cannot be made again), it logs one WARN naming the channel, the store and the
///   cause, tells its owner LOST with the cause, and tries again after 20 ms, then after twice
///   as long each time up to 1 s, for as long as it lives. Once it reads again it logs INFO,
///   tells its owner RESTORED and delivers again: on SQLite every message the journal kept
///   meanwhile, on Redis the messages announced from then on (those of the outage are lost).
/// - A message handler that throws is logged at WARN; the next message is delivered.
/// - Destruction stops it: no handler runs once the destructor returns. It must not be
///   destroyed from one of its own handlers.
class StoreSubscription
{
public:
    virtual ~StoreSubscription() = default;
};

/// Where a subscription reads one channel's messages from (one per store kind).
class SubscriptionSource
{
public:
    virtual ~SubscriptionSource() = default;
    /// Waits a short while (at most about 50 ms) for messages and hands each to \p deliver,
    /// in order. \throws std::runtime_error with the cause when the store cannot be read.
    virtual void Receive(const std::function<void(const std::string&)>& deliver) = 0;
    /// Makes the source readable again after Receive failed (Redis: connects and subscribes
    /// again). \throws std::runtime_error with the cause when it cannot yet.
    virtual void Reopen() = 0;
    /// Asks a Reopen under way to give up soon, as the subscription ends. Any thread.
    virtual void Stop() {}
};

/// Runs \p source on a thread of its own by the rule of StoreSubscription; \p store names the
/// store in log lines.
std::unique_ptr<StoreSubscription> StartSubscription(const std::string& channel, const std::string& store,
                                                     std::unique_ptr<SubscriptionSource> source,
                                                     SubscriptionHandlers handlers);

/// The pause before each new try after a failure: 20 ms, doubled each time up to 1 s.
class Backoff
{
public:
    static constexpr std::int64_t kFirstMs = 20;
    static constexpr std::int64_t kMostMs = 1000;
    /// The pause before the next try.
    std::int64_t NextMs();
    void Reset() { m_next_ms = kFirstMs; }

private:
    std::int64_t m_next_ms = kFirstMs;
};

/// Every operation is thread-safe and synchronous: it returns once the store has done it, and
/// what it stored survives the calling process. Every key and value is passed as data (bound
/// SQL parameters, binary-safe command arguments), never spliced into a statement. Failures
/// throw std::runtime_error with the store's reason.
class Store
{
public:
    virtual ~Store() = default;
    virtual std::string Describe() const = 0;

    /// Records that the point exists with \p type; false (nothing changed) when it exists.
    virtual bool CreatePoint(const std::string& uri, std::int32_t type) = 0;
    virtual std::optional<std::int32_t> GetPointType(const std::string& uri) = 0;
    /// CreatePoint, then the type the point has (\p type, or the one it had already); Redis: in
    /// one round trip.
    virtual std::optional<std::int32_t> CreatePointAndGetType(const std::string& uri,
                                                              std::int32_t type);
    virtual std::vector<std::pair<std::string, std::int32_t>> ListPoints(const std::string& prefix) = 0;
    /// Records the point with \p type and its configuration node at \p config_path (as the
    /// node's only version) together: both are stored or neither. A node found at the path
    /// without its point, left by a creation that stopped half-way, is replaced. false, and
    /// nothing changed, when the point exists.
    virtual bool CreatePointWithConfig(const std::string& uri, std::int32_t type,
                                       const std::string& config_path,
                                       const VersionedRecord& config) = 0;
    /// Removes the point, its value record and its slices; false when it did not exist.
    virtual bool DeletePoint(const std::string& uri) = 0;

    /// Replaces the value record; \p expire_ms > 0 lets it expire after that many ms.
    virtual void PutValue(const std::string& uri, const ValueRecord& record, std::int64_t expire_ms) = 0;
    virtual std::optional<ValueRecord> GetValue(const std::string& uri) = 0;
    /// PutValue in one step of the store, done only while the point has no value record (none,
    /// or an expired one): a record that any process stores meanwhile stays. Whether it stored.
    virtual bool PutValueIfNone(const std::string& uri, const ValueRecord& record, std::int64_t expire_ms) = 0;

    /// Stores \p slices under (space, uri, key): a value that no record names yet.
    virtual void PutBlob(const std::string& space, const std::string& uri, const std::string& key,
                         const std::vector<std::string>& slices, std::int64_t expire_ms) = 0;
    virtual std::optional<std::string> GetBlob(const std::string& space, const std::string& uri,
                                               const std::string& key) = 0;
    /// Clears the old values of (space, uri); \p current is the key the point's record names now
    /// ("" when it names none of them). Removes (or lets expire after \p expire_ms) every value
    /// that the record named before \p current, and every value that no record was seen to name
    /// for kUnnamedValueGraceMs. Keeps \p current, and the younger values that no record named
    /// yet: a concurrent writer's, stored before its record.
    virtual void ExpireOldBlobs(const std::string& space, const std::string& uri,
                                const std::string& current, std::int64_t expire_ms) = 0;

    /// A lock on \p uri valid for \p validity_ms; empty when not obtained within \p timeout_ms
    /// (tried again every 5 ms meanwhile). The same for both stores, over TryLock.
    std::string Lock(const std::string& uri, std::int64_t validity_ms, std::int64_t timeout_ms);
    virtual bool Unlock(const std::string& uri, const std::string& id) = 0;

    virtual void Publish(const std::string& channel, const std::string& message) = 0;
    /// Hands each later message of \p channel to the handlers, on a thread of the subscription,
    /// by the rule of StoreSubscription. \throws std::runtime_error when the store cannot be
    /// read now.
    virtual std::unique_ptr<StoreSubscription> Subscribe(const std::string& channel,
                                                         SubscriptionHandlers handlers) = 0;

    /// Saves a new version of metadata (storage, name); returns its version number.
    virtual int SaveMetadata(const std::string& storage, const std::string& name,
                             const VersionedRecord& record) = 0;
    /// Saves version 1 only when no version exists; true when saved.
    virtual bool SeedMetadata(const std::string& storage, const std::string& name,
                              const VersionedRecord& record) = 0;
    /// SeedMetadata of each (name, record) of \p seeds, in order (Redis: in one round trip).
    virtual void SeedAllMetadata(const std::string& storage,
                                 const std::vector<std::pair<std::string, VersionedRecord>>& seeds);
    /// The version \p version (-1: latest) of metadata (storage, name).
    virtual std::optional<VersionedRecord> GetMetadata(const std::string& storage,
                                                       const std::string& name, int version) = 0;

    /// Saves a configuration node as a new version; with \p create_only, false and nothing
    /// stored when a node exists at \p path.
    virtual bool PutConfig(const std::string& path, const VersionedRecord& record, bool create_only) = 0;
    virtual std::optional<VersionedRecord> GetConfig(const std::string& path, int version) = 0;
    /// What a read of one of several records found: the record (none when there is none), or
    /// why that one could not be read (\c failure not empty).
    struct RecordRead
    {
        std::optional<VersionedRecord> record;
        std::string failure;
    };
    /// The latest version of the configuration node at each of \p paths, in order, read
    /// together (Redis: in one round trip). \throws std::runtime_error when the store cannot be
    /// asked at all.
    virtual std::vector<RecordRead> GetConfigs(const std::vector<std::string>& paths);
    virtual bool RemoveConfig(const std::string& path) = 0;

protected:
    /// One try of Lock: takes the lock \p id on \p uri for \p validity_ms when nobody holds
    /// it (or the holder's lock expired); whether it did.
    virtual bool TryLock(const std::string& uri, const std::string& id, std::int64_t validity_ms) = 0;
};

/// With \p create false a missing file (or folder) is no database: nothing is made, and the open
/// fails with "no database at <path>". A file whose write-ahead log is another file's (the one
/// before it at the path, still open in another process) is not opened: using the log with this
/// file would damage it. Once the file that was opened leaves its path (deleted, or replaced by
/// another one), which every write looks at before it commits and a watch ten times a second, the
/// store empties its write-ahead log into that file, closes it (one ERROR) and fails every
/// operation from then on.
std::shared_ptr<Store> OpenSqliteStore(const std::string& path, int busy_timeout_ms,
                                       bool create = true);
/// Every read and write of a connection to the server waits at most \p reply_timeout_ms. A
/// command that waits longer than kSlowAnswerMs for its answer logs one WARN for the spell of
/// slow answers it begins (naming the store and the command waited for), and the first answer
/// within a second after it one INFO.
std::shared_ptr<Store> OpenRedisStore(const std::string& address, int reply_timeout_ms = 15000);

/// How long a stored value that no value record was seen to name is kept: long enough for any
/// writer between storing its value and its record, short enough not to keep a failed write's.
constexpr std::int64_t kUnnamedValueGraceMs = 10 * 60 * 1000;

/// The text of a failure of \p store during \p action ("Storing value of dorsk.tirel:/a"):
/// "<action> in <store>: <cause>", so that a reader knows what failed where.
std::string StoreFailure(const Store& store, const std::string& action, const std::exception& cause);

/// Whether the process stops (DorskTirelFactory::StopWaiting): from then on no Redis command
/// waits more than kStoppingWaitMs for its answer, nor an SQLite statement for another process's
/// lock. Reading and setting it is async-signal-safe.
bool StopsWaiting();
void SetStopsWaiting(bool stops);
constexpr int kStoppingWaitMs = 100;
/// How long a Redis command waits for its answer before a WARN says that the store is slow.
constexpr int kSlowAnswerMs = 2000;

/// The store the process's client uses; opened on first use from the environment.
std::shared_ptr<Store> CurrentStore();
/// Newest first: the process's log of the library.
const char* const kLibraryLogger = "dorsk.tirel";

} // namespace vexa::dorsk

#endif // DORSK_SRC_STORE_HPP

// The process's online-database client and the store behind it.
#ifndef DORSK_DORSKTIRELFACTORY_HPP
#define DORSK_DORSKTIRELFACTORY_HPP

#include <memory>
#include <string>

namespace vexa::tirel {

class DorskTirel;

/// Where the online database and the configuration service keep their data.
///
/// From the environment:
/// - DORSK_TIREL_REDIS: "host:port" (or "redis://host:port") selects a Redis server, which
///   several hosts can share; unset selects the embedded SQLite store.
/// - DORSK_TIREL_DB: the SQLite database file, shared by every process of the user on this
///   machine; default "$XDG_STATE_HOME/dorsk/tirel.db" (XDG_STATE_HOME defaults to
///   "$HOME/.local/state"; without HOME, "/tmp/dorsk-<uid>/tirel.db").
/// - DORSK_TIREL_REMOTEFS: the folder of the remote file system; default "remotefs" beside the
///   database file (or "$XDG_STATE_HOME/dorsk/remotefs" with Redis).
/// - DORSK_TIREL_EXTERNAL_ALIASES: comma-separated server aliases served by the store itself.
/// - DORSK_TIREL_BUSY_TIMEOUT_MS: how long an SQLite statement waits for another connection's
///   lock on the file before it fails ("database is locked"); default 10000.
/// - DORSK_TIREL_REDIS_TIMEOUT_MS: how long a Redis command waits for the server's reply (and a
///   subscription for the answer to subscribing) before it fails; default 15000.
struct DorskTirelSettings
{
    std::string redis_address;
    std::string sqlite_path;
    std::string remotefs_root;
    std::string external_aliases;
    int busy_timeout_ms = 10000;
    int redis_timeout_ms = 15000;
    /// Whether opening the SQLite store makes its file (and the folders on its path) when there
    /// is none. A process that only reads sets it false: a mistyped path then makes nothing and
    /// fails with "no database at <path>".
    bool create = true;

    /// The settings the environment gives (defaults for what it leaves unset).
    /// \throws DorskTirelStorageError when DORSK_TIREL_BUSY_TIMEOUT_MS is no number of
    ///         milliseconds, or DORSK_TIREL_REDIS_TIMEOUT_MS none of at least 1.
    static DorskTirelSettings FromEnvironment();
};

/// Makes the process's client. Thread-safe.
class DorskTirelFactory
{
public:
    /// The process's client, the same on every call, never empty; the first call opens the
    /// store of DorskTirelSettings::FromEnvironment() unless Configure came first. Until a
    /// store is open every call tries to open it again.
    /// \throws DorskTirelStorageError when the store cannot be opened.
    static std::shared_ptr<DorskTirel> GetInstance();
    static std::shared_ptr<DorskTirel> GetInstanceInternal() { return GetInstance(); }
    /// Opens the store of \p settings, seeds the default metadata instances that it lacks and
    /// registers its providers (replacing earlier ones). Points and subscriptions made before
    /// keep their store, which lives on as long as they do.
    /// Opening a file that has its tables and metadata writes nothing, so that it succeeds
    /// while another process holds the file's write lock.
    /// \throws DorskTirelStorageError naming the store and the cause when the store cannot be
    ///         opened or seeded; the process's store is then left as it was.
    static void Configure(const DorskTirelSettings& settings);
    /// A one-line description of the store in use ("sqlite:/path" or "redis:host:port").
    static std::string DescribeStore();
    /// Tells the store that the process stops: from then on a Redis command waits at most
    /// 100 ms more for its answer (then fails: "the process stops and no longer waits for the
    /// answer to ..."), and an SQLite statement no longer waits for another process's lock, so
    /// that a stop asked for while the store is slow or locked ends soon. For good: what the
    /// process stores after it gets the same short waits. Async-signal-safe (a signal handler
    /// may call it); any thread.
    static void StopWaiting();
};

} // namespace vexa::tirel

#endif // DORSK_DORSKTIRELFACTORY_HPP

// The embedded store: one SQLite database file in WAL mode, shared by the processes of a machine.
#include "Store.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <sqlite3.h>
#include <sys/stat.h>

#include "SqliteLogOwners.hpp"

#include <dorsk/DorskTirelUtil.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

namespace vexa::dorsk {
namespace {

std::int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS points(uri TEXT PRIMARY KEY, type INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS vals(uri TEXT PRIMARY KEY, type INTEGER NOT NULL, location INTEGER NOT NULL,
    key TEXT NOT NULL, ts INTEGER NOT NULL, quality INTEGER NOT NULL, slices INTEGER NOT NULL,
    trace TEXT NOT NULL, bytes BLOB, expires INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS blobs(space TEXT NOT NULL, uri TEXT NOT NULL, key TEXT NOT NULL,
    idx INTEGER NOT NULL, data BLOB, expires INTEGER NOT NULL, PRIMARY KEY(space, uri, key, idx));
CREATE TABLE IF NOT EXISTS blob_keys(space TEXT NOT NULL, uri TEXT NOT NULL, key TEXT NOT NULL,
    stored INTEGER NOT NULL, named INTEGER NOT NULL, PRIMARY KEY(space, uri, key));
CREATE TABLE IF NOT EXISTS locks(uri TEXT PRIMARY KEY, id TEXT NOT NULL, expires INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS announcements(id INTEGER PRIMARY KEY AUTOINCREMENT, channel TEXT NOT NULL,
    body BLOB);
CREATE INDEX IF NOT EXISTS announcements_channel ON announcements(channel, id);
CREATE TABLE IF NOT EXISTS metadata(storage TEXT NOT NULL, name TEXT NOT NULL, version INTEGER NOT NULL,
    class TEXT NOT NULL, registration TEXT NOT NULL, body TEXT NOT NULL,
    PRIMARY KEY(storage, name, version));
CREATE TABLE IF NOT EXISTS config(path TEXT NOT NULL, version INTEGER NOT NULL, class TEXT NOT NULL,
    body TEXT NOT NULL, PRIMARY KEY(path, version));
)sql";

/// A prepared statement; reset and unbound on every use.
class Stmt
{
public:
    Stmt(sqlite3* db, const char* sql) : m_db(db)
    {
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &m_stmt, nullptr) != SQLITE_OK) {
            throw std::runtime_error(std::string("sqlite prepare: ") + sqlite3_errmsg(db));
        }
    }
    ~Stmt() { sqlite3_finalize(m_stmt); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    Stmt& Reset()
    {
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
        m_index = 0;
        return *this;
    }
    Stmt& Bind(const std::string& text)
    {
        Check(sqlite3_bind_text(m_stmt, ++m_index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Stmt& BindBlob(const std::string& bytes)
    {
        Check(sqlite3_bind_blob(m_stmt, ++m_index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC));
        return *this;
    }
    Stmt& Bind(std::int64_t n)
    {
        Check(sqlite3_bind_int64(m_stmt, ++m_index, n));
        return *this;
    }
    /// Steps once; true when a row is available.
    bool Step()
    {
        int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW) {
            return true;
        }
        if (rc == SQLITE_DONE) {
            return false;
        }
        throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(m_db));
    }
    void Run()
    {
        Step();
        sqlite3_reset(m_stmt);
    }
    std::int64_t Int(int col) const { return sqlite3_column_int64(m_stmt, col); }
    std::string Text(int col) const
    {
        auto p = static_cast<const char*>(sqlite3_column_blob(m_stmt, col));
        int n = sqlite3_column_bytes(m_stmt, col);
        return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
    }

private:
    void Check(int rc)
    {
        if (rc != SQLITE_OK) {
            throw std::runtime_error(std::string("sqlite bind: ") + sqlite3_errmsg(m_db));
        }
    }
    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
    int m_index = 0;
};

/// The path of a file as a later change of the working folder leaves it.
std::string Absolute(const std::string& path)
{
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path, ec);
    return ec ? path : absolute.string();
}

/// What became of the file that was opened at a path: "" while the path leads to it, else
/// "deleted" or "replaced".
class FileAtPath
{
public:
    /// The file now at \p absolute is the one to compare with; none when there is no file there
    /// (an in-memory database), which is never found gone.
    explicit FileAtPath(std::string absolute) : m_absolute(std::move(absolute))
    {
        struct stat opened
        {
        };
        if (::stat(m_absolute.c_str(), &opened) == 0) {
            m_known = true;
            m_device = opened.st_dev;
            m_inode = opened.st_ino;
        }
    }
    bool Known() const { return m_known; }
    /// One stat of the path (about a microsecond).
    const char* Change() const
    {
        if (!m_known) {
            return "";
        }
        struct stat now
        {
        };
        if (::stat(m_absolute.c_str(), &now) != 0) {
            return errno == ENOENT || errno == ENOTDIR ? "deleted" : "";
        }
        return now.st_dev != m_device || now.st_ino != m_inode ? "replaced" : "";
    }

private:
    const std::string m_absolute;
    bool m_known = false;
    dev_t m_device = 0;
    ino_t m_inode = 0;
};

/// Looks ten times a second whether a database file is still at its path (a stat), for a
/// process that only reads (its writes look themselves) and to keep short the time in which the
/// file's write-ahead log lies at the path of another file, and calls \p gone with what became
/// of it, once.
class FileWatch
{
public:
    static constexpr std::chrono::milliseconds kPeriod{100};

    FileWatch(const FileAtPath& file, std::function<void(const char*)> gone)
        : m_file(file), m_gone(std::move(gone))
    {
        if (m_file.Known()) {
            m_thread = std::thread([this] { Run(); });
        }
    }
    ~FileWatch()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

private:
    void Run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_wake.wait_for(lock, kPeriod, [this] { return m_stop; })) {
            const char* change = m_file.Change();
            if (*change) {
                lock.unlock();
                m_gone(change);
                return;
            }
        }
    }

    const FileAtPath& m_file;
    const std::function<void(const char*)> m_gone;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread; // last: started once everything above is set
};

class SqliteStore;

/// The stores of this process, so that one opened on a path first retires the process's own
/// stores of a file no longer at that path (their write-ahead log is the one at the path).
class OpenStores
{
public:
    static OpenStores& Get()
    {
        static OpenStores stores;
        return stores;
    }
    void Add(SqliteStore* store)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stores.push_back(store);
    }
    void Remove(SqliteStore* store)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stores.erase(std::remove(m_stores.begin(), m_stores.end(), store), m_stores.end());
    }
    /// Retires the stores of \p absolute whose file is no longer at that path.
    void RetireMoved(const std::string& absolute);

private:
    std::mutex m_mutex; // taken before a store's own
    std::vector<SqliteStore*> m_stores;
};

class SqliteStore : public Store, public std::enable_shared_from_this<SqliteStore>
{
public:
    SqliteStore(const std::string& path, int busy_timeout_ms, bool create)
        : m_path(path), m_absolute(Absolute(path)), m_busy_timeout_ms(busy_timeout_ms)
    {
        // Never pair another file's write-ahead log with this one: the process's own stores of
        // a file that left the path let it go first, and another process's stop the open.
        OpenStores::Get().RetireMoved(m_absolute);
        const std::string problem = LogOwnerProblem(m_absolute);
        if (!problem.empty()) {
            throw std::runtime_error("cannot open database '" + path + "': " + problem);
        }
        struct stat existing
        {
        };
        if (!create && ::stat(m_absolute.c_str(), &existing) != 0) {
            throw std::runtime_error("no database at " + path + " (nothing was made there)");
        }
        std::error_code ec;
        auto dir = std::filesystem::path(path).parent_path();
        if (create && !dir.empty()) {
            std::filesystem::create_directories(dir, ec);
        }
        const int flags =
            SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
        if (sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr) != SQLITE_OK) {
            std::string reason = m_db ? sqlite3_errmsg(m_db) : "out of memory";
            sqlite3_close(m_db);
            throw std::runtime_error("cannot open database '" + path + "': " + reason);
        }
        sqlite3_busy_handler(m_db, &SqliteStore::Busy, this);
        try {
            // On a file in WAL mode with its tables none of these writes: they need no lock
            // that another process's write transaction holds.
            Exec("PRAGMA journal_mode=WAL");
            // NORMAL in WAL mode: a commit survives the death of the process that made it.
            Exec("PRAGMA synchronous=NORMAL");
            Exec(kSchema);
            m_insertPoint = std::make_unique<Stmt>(m_db, "INSERT OR IGNORE INTO points(uri, type) VALUES(?, ?)");
            m_getPoint = std::make_unique<Stmt>(m_db, "SELECT type FROM points WHERE uri = ?");
            m_putValue = std::make_unique<Stmt>(
                m_db, "INSERT OR REPLACE INTO vals(uri, type, location, key, ts, quality, slices, trace, bytes, "
                      "expires) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
            // An expired record counts as none, as GetValue has it.
            m_putValueIfNone = std::make_unique<Stmt>(
                m_db, "INSERT INTO vals(uri, type, location, key, ts, quality, slices, trace, bytes, expires) "
                      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT(uri) DO UPDATE SET "
                      "type = excluded.type, location = excluded.location, key = excluded.key, ts = excluded.ts, "
                      "quality = excluded.quality, slices = excluded.slices, trace = excluded.trace, "
                      "bytes = excluded.bytes, expires = excluded.expires "
                      "WHERE vals.expires <> 0 AND vals.expires <= ?11");
            m_getValue = std::make_unique<Stmt>(
                m_db, "SELECT type, location, key, ts, quality, slices, trace, bytes, expires FROM vals WHERE uri = ?");
            m_publish = std::make_unique<Stmt>(m_db, "INSERT INTO announcements(channel, body) VALUES(?, ?)");
            m_file = std::make_unique<FileAtPath>(m_absolute);
            m_watch =
                std::make_unique<FileWatch>(*m_file, [this](const char* change) { Gone(change); });
        } catch (const std::exception& e) {
            // The destructor does not run for a store that was never made.
            Close();
            throw std::runtime_error("cannot open database '" + path + "': " + e.what());
        }
        OpenStores::Get().Add(this);
    }
    ~SqliteStore() override
    {
        OpenStores::Get().Remove(this);
        Close();
    }

    /// Retires the store when its file is no longer at its path. Any thread.
    void RetireIfMoved()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const char* change = m_db && m_file ? m_file->Change() : "";
        if (*change) {
            m_retire = change;
            Retire();
        }
    }
    const std::string& AbsolutePath() const { return m_absolute; }

    std::string Describe() const override { return "sqlite:" + m_path; }

    // The creations look the point up before they write: creating a point that exists (a
    // program attaching to the points of its earlier run) is a read, which another process's
    // write transaction does not hold up.
    bool CreatePoint(const std::string& uri, std::int32_t type) override
    {
        Op op(*this);
        if (PointExists(uri)) {
            return false;
        }
        CheckWrite();
        m_insertPoint->Reset().Bind(uri).Bind(std::int64_t{type}).Run();
        return sqlite3_changes(m_db) == 1;
    }
    bool CreatePointWithConfig(const std::string& uri, std::int32_t type, const std::string& path,
                               const VersionedRecord& r) override
    {
        Op op(*this);
        if (PointExists(uri)) {
            return false;
        }
        Transaction tx(*this);
        m_insertPoint->Reset().Bind(uri).Bind(std::int64_t{type}).Run();
        if (sqlite3_changes(m_db) != 1) {
            return false; // rolled back: nothing changed
        }
        Stmt(m_db, "DELETE FROM config WHERE path = ?").Bind(path).Run();
        Stmt(m_db, "INSERT INTO config(path, version, class, body) VALUES(?, 1, ?, ?)")
            .Bind(path)
            .Bind(r.class_name)
            .Bind(r.body)
            .Run();
        tx.Commit();
        return true;
    }
    std::optional<std::int32_t> GetPointType(const std::string& uri) override
    {
        Op op(*this);
        auto& s = m_getPoint->Reset().Bind(uri);
        std::optional<std::int32_t> type;
        if (s.Step()) {
            type = static_cast<std::int32_t>(s.Int(0));
        }
        s.Reset();
        return type;
    }
    std::vector<std::pair<std::string, std::int32_t>> ListPoints(const std::string& prefix) override
    {
        Op op(*this);
        Stmt s(m_db, "SELECT uri, type FROM points WHERE substr(uri, 1, length(?1)) = ?1 ORDER BY uri");
        s.Bind(prefix);
        std::vector<std::pair<std::string, std::int32_t>> out;
        while (s.Step()) {
            out.emplace_back(s.Text(0), static_cast<std::int32_t>(s.Int(1)));
        }
        return out;
    }
    bool DeletePoint(const std::string& uri) override
    {
        Op op(*this);
        Transaction tx(*this);
        Stmt(m_db, "DELETE FROM vals WHERE uri = ?").Bind(uri).Run();
        Stmt(m_db, "DELETE FROM blobs WHERE uri = ?").Bind(uri).Run();
        Stmt(m_db, "DELETE FROM blob_keys WHERE uri = ?").Bind(uri).Run();
        Stmt del(m_db, "DELETE FROM points WHERE uri = ?");
        del.Bind(uri).Run();
        bool existed = sqlite3_changes(m_db) == 1;
        tx.Commit();
        return existed;
    }

    void PutValue(const std::string& uri, const ValueRecord& r, std::int64_t expire_ms) override
    {
        Op op(*this);
        CheckWrite();
        BindValue(*m_putValue, uri, r, expire_ms).Run();
    }
    bool PutValueIfNone(const std::string& uri, const ValueRecord& r, std::int64_t expire_ms) override
    {
        Op op(*this);
        // One statement: no other connection's write comes between the look and the store.
        CheckWrite();
        BindValue(*m_putValueIfNone, uri, r, expire_ms).Bind(NowMs()).Run();
        return sqlite3_changes(m_db) == 1;
    }
    std::optional<ValueRecord> GetValue(const std::string& uri) override
    {
        Op op(*this);
        auto& s = m_getValue->Reset().Bind(uri);
        std::optional<ValueRecord> out;
        if (s.Step()) {
            std::int64_t expires = s.Int(8);
            if (expires == 0 || expires > NowMs()) {
                ValueRecord r;
                r.type = static_cast<std::int32_t>(s.Int(0));
                r.location = static_cast<std::uint8_t>(s.Int(1));
                r.key = s.Text(2);
                r.timestamp = s.Int(3);
                r.quality = static_cast<std::int8_t>(s.Int(4));
                r.slices = static_cast<std::int32_t>(s.Int(5));
                r.trace = s.Text(6);
                r.bytes = s.Text(7);
                out = std::move(r);
            }
        }
        s.Reset();
        return out;
    }

    void PutBlob(const std::string& space, const std::string& uri, const std::string& key,
                 const std::vector<std::string>& slices, std::int64_t expire_ms) override
    {
        Op op(*this);
        Transaction tx(*this);
        Stmt(m_db, "DELETE FROM blobs WHERE space = ? AND uri = ? AND key = ?")
            .Bind(space)
            .Bind(uri)
            .Bind(key)
            .Run();
        Stmt put(m_db,
                 "INSERT INTO blobs(space, uri, key, idx, data, expires) VALUES(?, ?, ?, ?, ?, ?)");
        const std::int64_t now = NowMs();
        const std::int64_t expires = expire_ms > 0 ? now + expire_ms : 0;
        for (std::size_t i = 0; i < slices.size(); ++i) {
            put.Reset().Bind(space).Bind(uri).Bind(key).Bind(static_cast<std::int64_t>(i)).BindBlob(slices[i]).Bind(expires).Run();
        }
        Stmt(m_db, "INSERT OR REPLACE INTO blob_keys(space, uri, key, stored, named) VALUES(?, ?, "
                   "?, ?, 0)")
            .Bind(space)
            .Bind(uri)
            .Bind(key)
            .Bind(now)
            .Run();
        tx.Commit();
    }
    std::optional<std::string> GetBlob(const std::string& space, const std::string& uri,
                                       const std::string& key) override
    {
        Op op(*this);
        Stmt s(m_db, "SELECT data, expires FROM blobs WHERE space = ? AND uri = ? AND key = ? ORDER BY idx");
        s.Bind(space).Bind(uri).Bind(key);
        std::string out;
        bool any = false;
        const auto now = NowMs();
        while (s.Step()) {
            auto expires = s.Int(1);
            if (expires != 0 && expires <= now) {
                return std::nullopt;
            }
            out += s.Text(0);
            any = true;
        }
        if (!any) {
            return std::nullopt;
        }
        return out;
    }
    void ExpireOldBlobs(const std::string& space, const std::string& uri,
                        const std::string& current, std::int64_t expire_ms) override
    {
        Op op(*this);
        Transaction tx(*this);
        const std::int64_t now = NowMs();
        if (!current.empty()) {
            Stmt(m_db, "UPDATE blob_keys SET named = 1 WHERE space = ? AND uri = ? AND key = ?")
                .Bind(space)
                .Bind(uri)
                .Bind(current)
                .Run();
        }
        Stmt old(m_db, "SELECT key FROM blob_keys WHERE space = ? AND uri = ? AND key <> ? AND "
                       "(named = 1 OR stored <= ?)");
        old.Bind(space).Bind(uri).Bind(current).Bind(now - kUnnamedValueGraceMs);
        std::vector<std::string> keys;
        while (old.Step()) {
            keys.push_back(old.Text(0));
        }
        for (const auto& key : keys) {
            if (expire_ms > 0) {
                Stmt(m_db,
                     "UPDATE blobs SET expires = ?1 WHERE space = ?2 AND uri = ?3 AND key = ?4 AND "
                     "(expires = 0 OR expires > ?1)")
                    .Bind(now + expire_ms)
                    .Bind(space)
                    .Bind(uri)
                    .Bind(key)
                    .Run();
            } else {
                Stmt(m_db, "DELETE FROM blobs WHERE space = ? AND uri = ? AND key = ?")
                    .Bind(space)
                    .Bind(uri)
                    .Bind(key)
                    .Run();
            }
            Stmt(m_db, "DELETE FROM blob_keys WHERE space = ? AND uri = ? AND key = ?")
                .Bind(space)
                .Bind(uri)
                .Bind(key)
                .Run();
        }
        Stmt(m_db, "DELETE FROM blobs WHERE expires <> 0 AND expires <= ?").Bind(now).Run();
        // Values that expired by their own time leave no bookkeeping behind.
        Stmt(m_db, "DELETE FROM blob_keys WHERE space = ?1 AND uri = ?2 AND NOT EXISTS (SELECT 1 "
                   "FROM blobs b "
                   "WHERE b.space = ?1 AND b.uri = ?2 AND b.key = blob_keys.key)")
            .Bind(space)
            .Bind(uri)
            .Run();
        tx.Commit();
    }

    bool TryLock(const std::string& uri, const std::string& id, std::int64_t validity_ms) override
    {
        Op op(*this);
        Transaction tx(*this);
        Stmt(m_db, "DELETE FROM locks WHERE uri = ? AND expires <= ?").Bind(uri).Bind(NowMs()).Run();
        Stmt(m_db, "INSERT OR IGNORE INTO locks(uri, id, expires) VALUES(?, ?, ?)")
            .Bind(uri).Bind(id).Bind(NowMs() + validity_ms).Run();
        const bool got = sqlite3_changes(m_db) == 1;
        tx.Commit();
        return got;
    }
    bool Unlock(const std::string& uri, const std::string& id) override
    {
        Op op(*this);
        CheckWrite();
        Stmt(m_db, "DELETE FROM locks WHERE uri = ? AND id = ?").Bind(uri).Bind(id).Run();
        return sqlite3_changes(m_db) == 1;
    }

    void Publish(const std::string& channel, const std::string& message) override
    {
        Op op(*this);
        CheckWrite();
        m_publish->Reset().Bind(channel).BindBlob(message).Run();
        // The journal is a window, not an archive: keep the newest messages only.
        if (++m_published % 1024 == 0) {
            Stmt(m_db, "DELETE FROM announcements WHERE id < (SELECT MAX(id) FROM announcements) - 20000").Run();
        }
    }
    std::unique_ptr<StoreSubscription> Subscribe(const std::string& channel, SubscriptionHandlers handlers) override;

    int SaveMetadata(const std::string& storage, const std::string& name, const VersionedRecord& r) override
    {
        Op op(*this);
        Transaction tx(*this);
        Stmt next(m_db, "SELECT COALESCE(MAX(version), 0) + 1 FROM metadata WHERE storage = ? AND name = ?");
        next.Bind(storage).Bind(name);
        next.Step();
        int version = static_cast<int>(next.Int(0));
        Stmt(m_db, "INSERT INTO metadata(storage, name, version, class, registration, body) VALUES(?, ?, ?, ?, ?, ?)")
            .Bind(storage).Bind(name).Bind(std::int64_t{version}).Bind(r.class_name).Bind(r.registration_name).Bind(r.body).Run();
        tx.Commit();
        return version;
    }
    bool SeedMetadata(const std::string& storage, const std::string& name, const VersionedRecord& r) override
    {
        Op op(*this);
        // Looked up first: a file that has its metadata is opened without a write, so that a
        // process starts and reads while another one holds the write lock (WAL: readers go on).
        Stmt seeded(m_db, "SELECT 1 FROM metadata WHERE storage = ? AND name = ? LIMIT 1");
        if (seeded.Bind(storage).Bind(name).Step()) {
            return false;
        }
        CheckWrite();
        Stmt(m_db, "INSERT OR IGNORE INTO metadata(storage, name, version, class, registration, body) "
                   "VALUES(?, ?, 1, ?, ?, ?)")
            .Bind(storage).Bind(name).Bind(r.class_name).Bind(r.registration_name).Bind(r.body).Run();
        return sqlite3_changes(m_db) == 1;
    }
    std::optional<VersionedRecord> GetMetadata(const std::string& storage, const std::string& name, int version) override
    {
        Op op(*this);
        Stmt s(m_db, version < 0
                         ? "SELECT version, class, registration, body FROM metadata WHERE storage = ? AND name = ? "
                           "ORDER BY version DESC LIMIT 1"
                         : "SELECT version, class, registration, body FROM metadata WHERE storage = ? AND name = ? "
                           "AND version = ?");
        s.Bind(storage).Bind(name);
        if (version >= 0) {
            s.Bind(std::int64_t{version});
        }
        if (!s.Step()) {
            return std::nullopt;
        }
        return VersionedRecord{static_cast<int>(s.Int(0)), s.Text(1), s.Text(2), s.Text(3)};
    }

    bool PutConfig(const std::string& path, const VersionedRecord& r, bool create_only) override
    {
        Op op(*this);
        Transaction tx(*this);
        Stmt next(m_db, "SELECT COALESCE(MAX(version), 0) FROM config WHERE path = ?");
        next.Bind(path);
        next.Step();
        int latest = static_cast<int>(next.Int(0));
        if (create_only && latest != 0) {
            return false;
        }
        Stmt(m_db, "INSERT INTO config(path, version, class, body) VALUES(?, ?, ?, ?)")
            .Bind(path).Bind(std::int64_t{latest + 1}).Bind(r.class_name).Bind(r.body).Run();
        tx.Commit();
        return true;
    }
    std::optional<VersionedRecord> GetConfig(const std::string& path, int version) override
    {
        Op op(*this);
        Stmt s(m_db, version < 0 ? "SELECT version, class, body FROM config WHERE path = ? ORDER BY version DESC LIMIT 1"
                                 : "SELECT version, class, body FROM config WHERE path = ? AND version = ?");
        s.Bind(path);
        if (version >= 0) {
            s.Bind(std::int64_t{version});
        }
        if (!s.Step()) {
            return std::nullopt;
        }
        return VersionedRecord{static_cast<int>(s.Int(0)), s.Text(1), std::string(), s.Text(2)};
    }
    bool RemoveConfig(const std::string& path) override
    {
        Op op(*this);
        CheckWrite();
        Stmt(m_db, "DELETE FROM config WHERE path = ?").Bind(path).Run();
        return sqlite3_changes(m_db) > 0;
    }

    /// Messages of \p channel after \p after; updates \p after once they are all read (a read
    /// that fails half-way leaves it, so that they are read again).
    std::vector<std::string> Poll(const std::string& channel, std::int64_t& after)
    {
        Op op(*this);
        Stmt s(m_db, "SELECT id, body FROM announcements WHERE channel = ? AND id > ? ORDER BY id");
        s.Bind(channel).Bind(after);
        std::vector<std::string> out;
        std::int64_t last = after;
        while (s.Step()) {
            last = s.Int(0);
            out.push_back(s.Text(1));
        }
        after = last;
        return out;
    }
    std::int64_t LastAnnouncement()
    {
        Op op(*this);
        Stmt s(m_db, "SELECT COALESCE(MAX(id), 0) FROM announcements");
        s.Step();
        return s.Int(0);
    }

private:
    /// BEGIN IMMEDIATE .. COMMIT, rolled back when not committed. Taken under m_mutex.
    class Transaction
    {
    public:
        explicit Transaction(SqliteStore& s) : m_store(s) { m_store.Exec("BEGIN IMMEDIATE"); }
        /// Commits, unless the file left its path meanwhile (rolled back then, and thrown).
        void Commit()
        {
            m_store.CheckWrite();
            m_store.Exec("COMMIT");
            m_done = true;
        }
        ~Transaction()
        {
            if (!m_done) {
                sqlite3_exec(m_store.m_db, "ROLLBACK", nullptr, nullptr, nullptr);
            }
        }

    private:
        SqliteStore& m_store;
        bool m_done = false;
    };

    /// Every operation holds one of these from its start to its end: the store's lock, and the
    /// check that the store still uses its file. Made first in the operation, it goes last, once
    /// the operation's statements are finalised, and retires the store then when the operation
    /// found its file gone.
    class Op
    {
    public:
        explicit Op(SqliteStore& s) : m_lock(s.m_mutex), m_store(s)
        {
            if (!m_store.m_gone.empty()) {
                throw std::runtime_error(m_store.GoneText());
            }
        }
        ~Op()
        {
            if (!m_store.m_retire.empty()) {
                m_store.Retire();
            }
        }
        Op(const Op&) = delete;
        Op& operator=(const Op&) = delete;

    private:
        std::lock_guard<std::mutex> m_lock;
        SqliteStore& m_store;
    };

    // m_mutex held. Before a write commits: once the path no longer leads to the file that was
    // opened, nothing more goes into its write-ahead log, which another file at the path would
    // be paired with; the store is retired as the operation ends.
    void CheckWrite()
    {
        const char* change = m_file ? m_file->Change() : "";
        if (*change) {
            m_retire = change;
            throw std::runtime_error(GoneText());
        }
    }

    // m_mutex held.
    std::string GoneText() const
    {
        const std::string& change = m_gone.empty() ? m_retire : m_gone;
        return "the database file was " +
               std::string(change == "replaced" ? "replaced by another one" : "deleted") +
               " while this process had it open; the process no longer uses it (restart it to "
               "use " +
               (change == "replaced" ? "the file now at the path)" : "a new file at the path)");
    }

    // The file watch's thread.
    void Gone(const char* change)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_gone.empty()) {
            m_retire = change;
            Retire();
        }
    }

    // m_mutex held; no statement of an operation under way. Empties the write-ahead log into the
    // file that was opened (the log at the path is that file's, and must not hold a frame once
    // another file is there) and closes the file, once; says so at ERROR.
    void Retire()
    {
        if (!m_gone.empty() || !m_db) {
            return;
        }
        m_gone = m_retire;
        const int rc =
            sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        const std::string unemptied = rc == SQLITE_OK ? std::string() : sqlite3_errmsg(m_db);
        ReleaseStatements();
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        std::string report = "Online database sqlite:" + m_path + ": the file was " +
                             (m_gone == "replaced" ? "replaced by another one" : "deleted") +
                             " while in use; this process ";
        if (unemptied.empty()) {
            report += "emptied its write-ahead log into the file it had open and stopped using "
                      "that file, so that "
                      "no other file is read or written with that log; ";
        } else {
            report +=
                "stopped using the file it had open, but could not empty its write-ahead log (" +
                unemptied +
                "): stop every process that uses it before a file is used at the path; ";
        }
        report += "its reads and writes fail from now on: restart it to use " +
                  std::string(m_gone == "replaced" ? "the file now at the path"
                                                   : "a new file at the path");
        LOG4CPLUS_ERROR(log4cplus::Logger::getInstance(kLibraryLogger), report);
    }

    // m_mutex held, or the store going. Waits for another connection's lock on the file as
    // SQLite's own busy time-out does, in the same steps, and no more once the process stops.
    static int Busy(void* self, int count)
    {
        static const int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
        constexpr int kSteps = static_cast<int>(sizeof(kDelays) / sizeof(kDelays[0]));
        int waited = 0;
        for (int i = 0; i < std::min(count, kSteps); ++i) {
            waited += kDelays[i];
        }
        waited += std::max(0, count - kSteps) * kDelays[kSteps - 1];
        int delay = kDelays[std::min(count, kSteps - 1)];
        const int timeout = static_cast<SqliteStore*>(self)->m_busy_timeout_ms;
        if (waited + delay > timeout) {
            delay = timeout - waited;
        }
        if (delay <= 0 || StopsWaiting()) {
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        return 1;
    }

    // m_mutex held. Binds the ten columns of a value record, in the order of the vals table.
    Stmt& BindValue(Stmt& s, const std::string& uri, const ValueRecord& r, std::int64_t expire_ms)
    {
        return s.Reset()
            .Bind(uri)
            .Bind(std::int64_t{r.type})
            .Bind(std::int64_t{r.location})
            .Bind(r.key)
            .Bind(r.timestamp)
            .Bind(std::int64_t{r.quality})
            .Bind(std::int64_t{r.slices})
            .Bind(r.trace)
            .BindBlob(r.bytes)
            .Bind(expire_ms > 0 ? NowMs() + expire_ms : std::int64_t{0});
    }

    // m_mutex held.
    bool PointExists(const std::string& uri)
    {
        auto& s = m_getPoint->Reset().Bind(uri);
        const bool found = s.Step();
        s.Reset();
        return found;
    }

    void ReleaseStatements()
    {
        m_insertPoint.reset();
        m_getPoint.reset();
        m_putValue.reset();
        m_putValueIfNone.reset();
        m_getValue.reset();
        m_publish.reset();
    }

    void Close()
    {
        m_watch.reset();
        ReleaseStatements();
        sqlite3_close(m_db);
        m_db = nullptr;
    }

    void Exec(const char* sql)
    {
        char* error = nullptr;
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
            std::string reason = error ? error : "unknown error";
            sqlite3_free(error);
            throw std::runtime_error("sqlite: " + reason);
        }
    }
    const std::string m_path;     // as the store was opened with it, for the reports
    const std::string m_absolute; // what is looked at
    const int m_busy_timeout_ms;
    sqlite3* m_db = nullptr;
    std::mutex m_mutex;
    std::unique_ptr<Stmt> m_insertPoint, m_getPoint, m_putValue, m_putValueIfNone, m_getValue, m_publish;
    std::uint64_t m_published = 0;
    std::string m_retire; // under m_mutex: what an operation found ("deleted", "replaced")
    std::string m_gone;   // under m_mutex: set once the store has let its file go
    std::unique_ptr<FileAtPath> m_file;
    std::unique_ptr<FileWatch> m_watch; // after m_file, which it looks at
};

void OpenStores::RetireMoved(const std::string& absolute)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto* store : m_stores) {
        if (store->AbsolutePath() == absolute) {
            store->RetireIfMoved();
        }
    }
}

/// The journal of one channel, read every 20 ms from where the last read ended. Shares the
/// ownership of its store.
class JournalSource : public SubscriptionSource
{
public:
    JournalSource(std::shared_ptr<SqliteStore> store, std::string channel)
        : m_store(std::move(store)), m_channel(std::move(channel)), m_last(m_store->LastAnnouncement())
    {
    }
    void Receive(const std::function<void(const std::string&)>& deliver) override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (const auto& message : m_store->Poll(m_channel, m_last)) {
            deliver(message);
        }
    }
    // The journal is read where it was left: the messages it kept meanwhile are delivered.
    void Reopen() override {}

private:
    const std::shared_ptr<SqliteStore> m_store;
    const std::string m_channel;
    std::int64_t m_last;
};

std::unique_ptr<StoreSubscription> SqliteStore::Subscribe(const std::string& channel, SubscriptionHandlers handlers)
{
    return StartSubscription(channel, Describe(), std::make_unique<JournalSource>(shared_from_this(), channel),
                             std::move(handlers));
}

} // namespace

std::shared_ptr<Store> OpenSqliteStore(const std::string& path, int busy_timeout_ms, bool create)
{
    return std::make_shared<SqliteStore>(path, busy_timeout_ms, create);
}

} // namespace vexa::dorsk

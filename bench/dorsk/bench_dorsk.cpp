// bench_dorsk: one run, printing rates and the ratio of the client to the raw store.
//
//   SQLite: the client's WriteValue / ReadValue of a double point against the statements the
//           store runs for them (value upsert and announcement insert; value select), prepared
//           and run straight on a database file with the same settings.
//   Redis:  the client against a raw hiredis client that pipelines the same commands (SET and
//           PUBLISH; GET). A private redis-server is started on a free loopback port.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <hiredis/hiredis.h>
#include <log4cplus/logger.h>
#include <sqlite3.h>

#include <tirel/DorskTirel.hpp>
#include "skopa/bench/Usage.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace vexa::tirel;

// Measures how many writes and reads per second the client library reaches, and sets them against
// direct use of the same kind of store. Each measuring function returns a pair with the write rate
// first and the read rate second, and main prints the pairs side by side. The client side is one
// routine used for both stores; the Configure call made just before it decides which store it
// meets. SQLite runs first, then a redis-server started as a child process, and the Redis part is
// skipped if that server does not come up.
double Rate(int n, const std::function<void(int)>& body)
{
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        body(i);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // 20000 passes in half a second give 40000 per second; the cost of calling through
    // std::function is included.
    return n / seconds;
}

// The ratio is client over raw, so a client at 40000/s against 50000/s prints 0.80, and a value
// above 1 means that the client was faster.
void Report(const char* what, double client, double raw)
{
    std::printf("%-28s client %10.0f/s   raw %10.0f/s   ratio %.2f\n", what, client, raw, client / raw);
}

// Accepts the three codes that mean success here: OK for plain calls, DONE for a finished
// statement and ROW for a fetched row. Any other code ends the program.
void Check(int rc, sqlite3* db)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
}

std::pair<double, double> RawSqlite(const std::string& path, int n)
{
    sqlite3* db = nullptr;
    Check(sqlite3_open(path.c_str(), &db), db);
    sqlite3_busy_timeout(db, 10000);
    // In WAL mode, synchronous=NORMAL does not sync the log at every commit, so the write rate is
    // not tied to one disk flush per insert.
    Check(sqlite3_exec(db,
                       "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                       "CREATE TABLE IF NOT EXISTS vals(uri TEXT PRIMARY KEY, type INTEGER NOT NULL, location "
                       "INTEGER NOT NULL, key TEXT NOT NULL, ts INTEGER NOT NULL, quality INTEGER NOT NULL, slices "
                       "INTEGER NOT NULL, trace TEXT NOT NULL, bytes BLOB, expires INTEGER NOT NULL);"
                       "CREATE TABLE IF NOT EXISTS announcements(id INTEGER PRIMARY KEY AUTOINCREMENT, channel TEXT "
                       "NOT NULL, body BLOB);",
                       nullptr, nullptr, nullptr),
          db);
    sqlite3_stmt* put = nullptr;
    sqlite3_stmt* pub = nullptr;
    sqlite3_stmt* get = nullptr;
    // Prepared once, so the loops pay only for binding and running. The uri is the primary key, so
    // repeated writes replace a single row, while the announcements table grows by one row per
    // pass.
    sqlite3_prepare_v2(db,
                       "INSERT OR REPLACE INTO vals(uri, type, location, key, ts, quality, slices, trace, bytes, "
                       "expires) VALUES(?, 9, 0, '', ?, 0, 0, '', ?, 0)",
                       -1, &put, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO announcements(channel, body) VALUES(?, ?)", -1, &pub, nullptr);
    sqlite3_prepare_v2(db, "SELECT type, location, key, ts, quality, slices, trace, bytes, expires FROM vals WHERE uri = ?",
                       -1, &get, nullptr);
    const std::string uri = "dorsk.tirel:/bench/raw";
    char message[64] = {};
    double write = Rate(n, [&](int i) {
        double v = i;
        // A statement that has been stepped must be reset before new values can be bound; on the
        // first pass this has no effect.
        sqlite3_reset(put);
        sqlite3_bind_text(put, 1, uri.data(), static_cast<int>(uri.size()), SQLITE_STATIC);
        sqlite3_bind_int64(put, 2, i);
        // SQLITE_STATIC makes SQLite use the address of v without copying, which holds because the
        // step below runs while v is still in scope.
        sqlite3_bind_blob(put, 3, &v, sizeof(v), SQLITE_STATIC);
        // No transaction is open around the loop, so this insert and the announcement below commit
        // separately, two commits per pass.
        Check(sqlite3_step(put), db);
        sqlite3_reset(pub);
        sqlite3_bind_text(pub, 1, uri.data(), static_cast<int>(uri.size()), SQLITE_STATIC);
        sqlite3_bind_blob(pub, 2, message, 45, SQLITE_STATIC);
        Check(sqlite3_step(pub), db);
    });
    double sum = 0;
    double read = Rate(n, [&](int) {
        sqlite3_reset(get);
        sqlite3_bind_text(get, 1, uri.data(), static_cast<int>(uri.size()), SQLITE_STATIC);
        Check(sqlite3_step(get), db);
        double v;
        // Columns count from 0, so 7 is bytes in the select list. The blob holds the raw double
        // from the last write, 19999 when n is 20000.
        std::memcpy(&v, sqlite3_column_blob(get, 7), sizeof(v));
        sum += v;
    });
    // Statements must be finalized before the close; sqlite3_close refuses a connection that still
    // has some.
    sqlite3_finalize(put);
    sqlite3_finalize(pub);
    sqlite3_finalize(get);
    sqlite3_close(db);
    // Adds nothing to the rate, but makes the result depend on the sum, so the values read count
    // as used.
    return {write, read + sum * 0};
}

std::pair<double, double> Client(const std::string& name, int n)
{
    auto client = DorskTirelFactory::GetInstance();
    network::uri uri("dorsk.tirel:/bench/" + name);
    std::shared_ptr<DorskTirelDataPoint<double>> point;
    // Creation throws when the point already exists; the existing one is then fetched and reused.
    try {
        point = client->CreateDataPoint<double>(uri, DorskTirelGlobal::MDI_DOUBLE);
    } catch (const DorskTirelDpExistsException&) {
        point = client->GetDataPoint<double>(uri);
    }
    double write = Rate(n, [&](int i) { point->WriteValue(static_cast<double>(i), i); });
    double sum = 0;
    double read = Rate(n, [&](int) { sum += point->ReadValue(true)->GetValue(); });
    return {write, read + sum * 0};
}

int FreePort()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port field is still zero, so the system assigns a free port, and getsockname reads it
    // back in network byte order.
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    // Releases the port so that redis-server can bind it.
    close(s);
    return port;
}

std::pair<double, double> RawRedis(int port, int n)
{
    redisContext* c = redisConnect("127.0.0.1", port);
    const std::string key = "bench:raw:value";
    const std::string channel = "dorsk.tirel:/bench/raw";
    std::string record(60, 'x');
    std::string message(45, 'm');
    const int batch = 256;
    // Appending only queues a command; the first redisGetReply of a batch sends them all. per is
    // the number of replies each operation produces, and exactly that many must be read, or later
    // reads would pick up answers to earlier commands. For 20000 operations there are 78 batches
    // of 256 and a last one of 32.
    auto pipelined = [&](int count, int per, const std::function<void(int)>& append) {
        auto start = Clock::now();
        for (int i = 0; i < count; i += batch) {
            int m = std::min(batch, count - i);
            for (int j = 0; j < m; ++j) {
                append(i + j);
            }
            for (int j = 0; j < m * per; ++j) {
                void* reply = nullptr;
                redisGetReply(c, &reply);
                freeReplyObject(reply);
            }
        }
        return count / std::chrono::duration<double>(Clock::now() - start).count();
    };
    double write = pipelined(n, 2, [&](int) {
        // Each %b takes a pointer and a length, so the data may hold any bytes. Two commands are
        // queued here, which is why per is 2 for writes.
        redisAppendCommand(c, "SET %b %b", key.data(), key.size(), record.data(), record.size());
        redisAppendCommand(c, "PUBLISH %b %b", channel.data(), channel.size(), message.data(), message.size());
    });
    double read = pipelined(n, 1, [&](int) { redisAppendCommand(c, "GET %b", key.data(), key.size()); });
    redisFree(c);
    return {write, read};
}

// The same commands, one round trip each (what a synchronous write or read must wait for).
std::pair<double, double> RawRedisRoundTrips(int port, int n)
{
    redisContext* c = redisConnect("127.0.0.1", port);
    const std::string key = "bench:raw:value";
    const std::string channel = "dorsk.tirel:/bench/raw";
    std::string record(60, 'x');
    std::string message(45, 'm');
    double write = Rate(n, [&](int) {
        // redisCommand blocks until the answer arrives, and the caller owns the reply and has to
        // free it.
        freeReplyObject(redisCommand(c, "SET %b %b", key.data(), key.size(), record.data(), record.size()));
        freeReplyObject(redisCommand(c, "PUBLISH %b %b", channel.data(), channel.size(), message.data(), message.size()));
    });
    double read = Rate(n, [&](int) { freeReplyObject(redisCommand(c, "GET %b", key.data(), key.size())); });
    redisFree(c);
    return {write, read};
}

} // namespace

int main(int argc, char** argv)
{
    if (skopa::bench::AnswerHelp(
            argc, argv,
            "usage: bench_dorsk\n"
            "  Write and read rates of the online-database client against the raw store, on\n"
            "  SQLite and on a private redis-server. No arguments.\n")) {
        return 0;
    }
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::WARN_LOG_LEVEL);
    const int n = 20000;
    // The process id in the name keeps two runs at the same time out of each other's files.
    auto folder =
        std::filesystem::temp_directory_path() / ("bench-dorsk-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);

    DorskTirelSettings sqlite;
    sqlite.sqlite_path = (folder / "client.db").string();
    sqlite.remotefs_root = (folder / "remotefs").string();
    // Must come before Client(), which takes the factory's instance as it is configured by then.
    DorskTirelFactory::Configure(sqlite);
    auto [cw, cr] = Client("sqlite", n);
    auto [rw, rr] = RawSqlite((folder / "raw.db").string(), n);
    std::printf("dorsk online database, double point, %d operations each\n", n);
    Report("SQLite write (value+announce)", cw, rw);
    Report("SQLite read", cr, rr);

    const int port = FreePort();
    pid_t redis = fork();
    if (redis == 0) {
        execlp("redis-server", "redis-server", "--port", std::to_string(port).c_str(), "--bind", "127.0.0.1", "--save",
               "", "--appendonly", "no", "--dir", folder.c_str(), "--logfile", (folder / "redis.log").c_str(),
               static_cast<char*>(nullptr));
        // Reached only if exec fails. _exit skips the stdio flush, which could otherwise print the
        // parent's buffered SQLite results a second time.
        _exit(127);
    }
    bool up = false;
    // The server needs time to start listening, so up to 200 attempts are made with 20 ms between
    // them, about four seconds of waiting.
    for (int i = 0; i < 200 && !up; ++i) {
        redisContext* c = redisConnect("127.0.0.1", port);
        // A refused connection still yields a context, with err set, so each attempt frees its
        // own.
        up = c && !c->err;
        redisFree(c);
        if (!up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (up) {
        DorskTirelSettings settings;
        settings.redis_address = "127.0.0.1:" + std::to_string(port);
        settings.remotefs_root = (folder / "remotefs").string();
        // Points the factory at the Redis server for the second client run; the address has to
        // carry the port chosen above.
        DorskTirelFactory::Configure(settings);
        auto [qw, qr] = Client("redis", n);
        auto [pw, pr] = RawRedis(port, n);
        auto [sw, sr] = RawRedisRoundTrips(port, n);
        // The same client figures are reported twice, first against the pipelined raw client and
        // then against one that waits for each answer.
        Report("Redis write, raw pipelined", qw, pw);
        Report("Redis read, raw pipelined", qr, pr);
        Report("Redis write, raw round trips", qw, sw);
        Report("Redis read, raw round trips", qr, sr);
    } else {
        std::printf("Redis: redis-server could not be started; skipped\n");
    }
    // A failed fork leaves -1 here, and kill with -1 would signal every process this user is
    // allowed to signal.
    if (redis > 0) {
        kill(redis, SIGTERM);
        // Waiting for the server to exit means it no longer writes to the folder when that is
        // removed.
        waitpid(redis, nullptr, 0);
    }
    // With an error code, remove_all reports a failure there instead of throwing, so leftover
    // files do not change the exit status.
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return 0;
}

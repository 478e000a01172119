// bench_skopanimbe_tirel: one run, printing rates and their ratio to raw SQLite.
//
//   raw SQLite:  the two statements the store runs for one state written to "ctr/status" (the
//                value upsert and the announcement insert), prepared and run straight on a
//                database file with the store's settings.
//   data point:  the client's synchronous write of the state (what each writer task does).
//   writer, one at a time: DorskTirelDataPointAsync::WriteValue, waiting for each future (the
//                hop to the pool thread included).
//   writer, burst: states handed over as fast as the caller can; the rate is that of the states
//                that reached the store (the others are dropped by design, the last one never).
#include "dorskTirelDataPointAsync.hpp"

#include <dorsk/DorskTirelFactory.hpp>
#include <tirel/DorskTirel.hpp>

#include <boost/asio/thread_pool.hpp>

#include <log4cplus/logger.h>
#include <sqlite3.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include "skopa/bench/Usage.hpp"

namespace
{

using Clock = std::chrono::steady_clock;
using Writer = quorin::skopa::DorskTirelDataPointAsync<std::string>;

double Seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double Rate(int n, const std::function<void(int)>& body)
{
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        body(i);
    }
    return n / Seconds(start);
}

std::string State(int i)
{
    return "On::Operational::Tracking" + std::to_string(i % 16);
}

void Report(const char* what, double rate, double raw)
{
    std::printf("%-44s %10.0f/s   raw %10.0f/s   ratio %.2f\n", what, rate, raw, rate / raw);
}

void Check(int rc, sqlite3* db)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
}

double RawSqlite(const std::string& path, int n)
{
    sqlite3* db = nullptr;
    Check(sqlite3_open(path.c_str(), &db), db);
    sqlite3_busy_timeout(db, 10000);
    Check(
        sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                     "CREATE TABLE IF NOT EXISTS vals(uri TEXT PRIMARY KEY, type INTEGER NOT NULL, "
                     "location INTEGER NOT NULL, key TEXT NOT NULL, ts INTEGER NOT NULL, quality "
                     "INTEGER NOT NULL, slices INTEGER NOT NULL, trace TEXT NOT NULL, bytes BLOB, "
                     "expires INTEGER NOT NULL);"
                     "CREATE TABLE IF NOT EXISTS announcements(id INTEGER PRIMARY KEY "
                     "AUTOINCREMENT, channel TEXT NOT NULL, body BLOB);",
                     nullptr, nullptr, nullptr),
        db);
    sqlite3_stmt* put = nullptr;
    sqlite3_stmt* pub = nullptr;
    Check(
        sqlite3_prepare_v2(db,
                           "INSERT OR REPLACE INTO vals(uri, type, location, key, ts, quality, "
                           "slices, trace, bytes, expires) VALUES(?, 11, 0, '', ?, 0, 0, '', ?, 0)",
                           -1, &put, nullptr),
        db);
    Check(sqlite3_prepare_v2(db, "INSERT INTO announcements(channel, body) VALUES(?, ?)", -1, &pub,
                             nullptr),
          db);
    const std::string uri = "dorsk.tirel:/bench/raw/ctr/status";
    const std::string message(64, 'm');
    const double rate = Rate(n, [&](int i) {
        const std::string state = State(i);
        sqlite3_reset(put);
        sqlite3_bind_text(put, 1, uri.data(), static_cast<int>(uri.size()), SQLITE_STATIC);
        sqlite3_bind_int64(put, 2, i);
        sqlite3_bind_blob(put, 3, state.data(), static_cast<int>(state.size()), SQLITE_STATIC);
        Check(sqlite3_step(put), db);
        sqlite3_reset(pub);
        sqlite3_bind_text(pub, 1, uri.data(), static_cast<int>(uri.size()), SQLITE_STATIC);
        sqlite3_bind_blob(pub, 2, message.data(), static_cast<int>(message.size()), SQLITE_STATIC);
        Check(sqlite3_step(pub), db);
    });
    sqlite3_finalize(put);
    sqlite3_finalize(pub);
    sqlite3_close(db);
    return rate;
}

} // namespace

int main(int argc, char** argv)
{
    if (skopa::bench::AnswerHelp(
            argc, argv,
            "usage: bench_skopanimbe_tirel\n"
            "  Rates of the server's state writes (the data point, the buffered writer one at\n"
            "  a time and in a burst) against raw SQLite. No arguments.\n")) {
        return 0;
    }
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::WARN_LOG_LEVEL);
    constexpr int kUpdates = 5000;
    const auto folder = std::filesystem::temp_directory_path() /
                        ("bench-skopanimbe-tirel-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);

    vexa::tirel::DorskTirelSettings settings;
    settings.sqlite_path = (folder / "client.db").string();
    settings.remotefs_root = (folder / "remotefs").string();
    vexa::tirel::DorskTirelFactory::Configure(settings);
    auto point = vexa::tirel::DorskTirelFactory::GetInstance()->CreateDataPointByValue<std::string>(
        network::uri("dorsk.tirel:/bench/skopanimbe/ctr/status"), std::string());

    boost::asio::thread_pool pool(10);
    auto writer = std::make_shared<Writer>("status", point, pool, 1);

    // Warm both paths up (first-use caches, WAL files) before measuring.
    RawSqlite((folder / "raw.db").string(), kUpdates / 10);
    for (int i = 0; i < kUpdates / 10; ++i) {
        writer->WriteValue(State(i), i, false).get();
    }
    const double raw = RawSqlite((folder / "raw.db").string(), kUpdates);
    const double sync = Rate(kUpdates, [&](int i) { point->WriteValue(State(i), i, false); });
    const double waited =
        Rate(kUpdates, [&](int i) { writer->WriteValue(State(i), i, false).get(); });

    // The burst: states handed over for one second as fast as one caller can, the way the
    // status publisher would in a storm of transitions. Futures that are done are counted and
    // let go as the run goes, so that memory stays flat.
    std::deque<boost::future<Writer::TirelData>> open;
    long handed = 0;
    long stored = 0;
    const auto count = [&](bool all) {
        while (!open.empty() && (all || open.front().is_ready())) {
            stored += open.front().get_exception_ptr() ? 0 : 1;
            open.pop_front();
        }
    };
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(1);
    while (Clock::now() < end) {
        for (int i = 0; i < 256; ++i, ++handed) {
            open.push_back(writer->WriteValue(State(int(handed)), handed, false));
        }
        count(false);
    }
    const double handedOver = Seconds(start);
    auto last = writer->WriteValue("Off", handed++, false);
    if (!writer->Drain(std::chrono::seconds(60))) {
        std::fprintf(stderr, "the writer did not drain\n");
        return 1;
    }
    const double elapsed = Seconds(start);
    count(true);
    const bool lastStored = !last.get_exception_ptr();
    stored += lastStored ? 1 : 0;
    const bool inStore = point->ReadValue(false)->GetValue() == "Off";

    std::printf("control-state updates to \"ctr/status\" (SQLite, %s)\n",
                vexa::tirel::DorskTirelFactory::DescribeStore().c_str());
    Report("data point, synchronous write", sync, raw);
    Report("writer, one at a time (future waited)", waited, raw);
    Report("writer, burst: updates reaching the store", stored / elapsed, raw);
    std::printf(
        "  burst: %ld handed over at %.0f/s, %ld stored, %ld dropped, last one stored: %s\n",
        handed, handed / handedOver, stored, handed - stored, lastStored && inStore ? "yes" : "no");

    pool.join();
    writer.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return lastStored && inStore ? 0 : 1;
}

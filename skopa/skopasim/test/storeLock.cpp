// Holds the write lock of an online-database file (made when missing), as another process of the
// machine does in an open transaction or a backup: BEGIN EXCLUSIVE on the file, "LOCKED" on
// standard output, then the lock is held until a line comes on standard input (or it closes),
// and let go: "RELEASED".
//
// Usage: skopasim_store_lock <database file>
#include <sqlite3.h>

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: skopasim_store_lock <database file>\n");
        return 2;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "cannot open %s: %s\n", argv[1], db ? sqlite3_errmsg(db) : "");
        sqlite3_close(db);
        return 1;
    }
    // The programs' own writes take the lock for a moment only: wait for them.
    sqlite3_busy_timeout(db, 10000);
    char* error = nullptr;
    if (sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "BEGIN EXCLUSIVE: %s\n", error ? error : "");
        sqlite3_free(error);
        sqlite3_close(db);
        return 1;
    }
    std::printf("LOCKED\n");
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    std::printf("RELEASED\n");
    std::fflush(stdout);
    return 0;
}

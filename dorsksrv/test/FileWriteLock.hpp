// Test support: the write lock of an SQLite store file, held from a connection of the test's own
// as another process holds it in an open transaction or a backup. A test that includes this links
// sqlite3.
#ifndef DORSKSRV_TEST_FILEWRITELOCK_HPP
#define DORSKSRV_TEST_FILEWRITELOCK_HPP

#include <sqlite3.h>

#include <stdexcept>
#include <string>

namespace dorsktest
{

/// BEGIN EXCLUSIVE on \p file (made when missing) from construction until Release: another
/// connection, of this process or another, can read a file in WAL mode meanwhile, but not write.
class FileWriteLock
{
public:
    /// \throws std::runtime_error when the lock cannot be taken.
    explicit FileWriteLock(const std::string& file)
    {
        if (sqlite3_open(file.c_str(), &m_db) != SQLITE_OK ||
            sqlite3_exec(m_db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
            const std::string reason = sqlite3_errmsg(m_db);
            sqlite3_close(m_db);
            m_db = nullptr;
            throw std::runtime_error("cannot lock " + file + ": " + reason);
        }
    }
    ~FileWriteLock() { Release(); }
    FileWriteLock(const FileWriteLock&) = delete;
    FileWriteLock& operator=(const FileWriteLock&) = delete;

    /// Lets the lock go (nothing was written under it); a second call does nothing.
    void Release()
    {
        if (m_db != nullptr) {
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(m_db);
            m_db = nullptr;
        }
    }

private:
    sqlite3* m_db = nullptr;
};

} // namespace dorsktest

#endif // DORSKSRV_TEST_FILEWRITELOCK_HPP

// Internal: whose write-ahead log lies beside an SQLite database file. A process that opens a
// file in WAL mode reads and writes the "-wal" and "-shm" files at the file's path; when the file
// was deleted or replaced by another one while a process still had it open, those belong to the
// file that process has, and pairing them with the file now at the path damages it. The owners
// are found in the system's table of file locks: every connection in WAL mode holds a lock on
// its database file and one on the "-shm" file for as long as it is open.
#ifndef DORSK_SRC_SQLITELOGOWNERS_HPP
#define DORSK_SRC_SQLITELOGOWNERS_HPP

#include <string>

namespace vexa::dorsk {

/// Why the "-wal" and "-shm" files beside \p path must not be opened with the file at \p path
/// (or with a new file made there), or "" when they may:
/// - a process holds the "-shm" file but no lock on the file at the path: the log is that of a
///   file deleted or replaced while the process had it open ("... process 1234 still has ...");
/// - there is no file at the path and the "-wal" file holds frames: the log of a deleted file
///   that a process left behind.
/// What cannot be looked at (no lock table) counts as no owner. Looks again a few times over
/// some 50 ms before it answers with a problem, so that a process that opens or closes the file
/// meanwhile is not taken for an owner of another file.
std::string LogOwnerProblem(const std::string& path);

} // namespace vexa::dorsk

#endif // DORSK_SRC_SQLITELOGOWNERS_HPP

/*
 * Decides whether the "-wal" and "-shm" files beside a database path belong to another file, by
 * comparing who holds locks on what. LogOwnerProblem repeats LookOnce, which turns the paths into
 * FileId values, has Holders collect the pids locking each, and subtracts one set from the other.
 * A pid left over gives the problem text; failing that, a filled log with no database file does.
 * Nothing is kept between calls.
 */
#include "SqliteLogOwners.hpp"

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace vexa::dorsk {
namespace {

/// A file as the lock table names it: device and inode.
struct FileId
{
    unsigned major = 0;
    unsigned minor = 0;
    unsigned long long inode = 0;
    bool operator==(const FileId& o) const
    {
        return major == o.major && minor == o.minor && inode == o.inode;
    }
};

bool IdOf(const std::string& path, FileId& id)
{
    struct stat s
    {
    };
    if (::stat(path.c_str(), &s) != 0) {
        return false;
    }
    // The device number is split because the lock table prints its two halves as separate fields.
    id = FileId{::major(s.st_dev), ::minor(s.st_dev), static_cast<unsigned long long>(s.st_ino)};
    return true;
}

/// The processes that hold a lock on each of \p files, by index; none when the table cannot be
/// read. The file is read, not the files opened: a process that closes a file descriptor of a
/// database file loses every lock it holds on that file, its SQLite connections' included.
std::vector<std::set<long>> Holders(const std::vector<FileId>& files)
{
    std::vector<std::set<long>> out(files.size());
    std::ifstream table("/proc/locks");
    std::string line;
    while (std::getline(table, line)) {
        // "1: POSIX  ADVISORY  READ 4242 fe:00:1234 128 128"; a waiter's line holds "->".
        if (line.find("->") != std::string::npos) {
            continue;
        }
        std::istringstream in(line);
        std::string number, kind, mode, access, id;
        long pid = 0;
        // The first field is read as text since it carries a colon; a line of another shape is
        // skipped and the reading goes on.
        if (!(in >> number >> kind >> mode >> access >> pid >> id)) {
            continue;
        }
        FileId file;
        char colon1 = 0, colon2 = 0;
        std::istringstream fields(id);
        // Device numbers are hexadecimal but the inode is decimal, hence the switch of base:
        // "fe:00:1234" gives 254, 0 and 1234.
        fields >> std::hex >> file.major >> colon1 >> file.minor >> colon2 >> std::dec >>
            file.inode;
        if (!fields || colon1 != ':' || colon2 != ':') {
            continue;
        }
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (files[i] == file) {
                // A process with several locks on one file has a line for each; the set keeps its
                // pid once.
                out[i].insert(pid);
            }
        }
    }
    return out;
}

std::string Names(const std::set<long>& pids)
{
    std::string text = pids.size() == 1 ? "process" : "processes";
    bool first = true;
    for (long pid : pids) {
        text += (first ? " " : ", ") + std::to_string(pid);
        first = false;
    }
    return text;
}

std::string LookOnce(const std::string& path)
{
    const std::string wal = path + "-wal";
    const std::string shm = path + "-shm";
    FileId file, log;
    const bool exists = IdOf(path, file);
    if (IdOf(shm, log)) {
        // One pass over the table serves both files; index 0 is the "-shm" file, index 1 the
        // database.
        const auto holders = Holders({log, file});
        std::set<long> foreign;
        for (long pid : holders[0]) {
            // With "-shm" held by 10 and 20 and the database by 20, only 10 is foreign. Without a
            // database file its id is still all zeros, so each holder counts.
            if (!exists || holders[1].count(pid) == 0) {
                foreign.insert(pid);
            }
        }
        if (!foreign.empty()) {
            return std::string(exists ? "the database file was replaced by another one"
                                      : "the database file was deleted") +
                   " while " + Names(foreign) + " had it open, and " + wal + " and " + shm +
                   " are still that file's write-ahead log: using them with " +
                   (exists ? "the file now at the path" : "a new file") +
                   " would damage it; stop that process, or wait until it lets the file go";
        }
    }
    struct stat w
    {
    };
    // Reached when no foreign holder was found; an empty log has no frames to do damage.
    if (!exists && ::stat(wal.c_str(), &w) == 0 && w.st_size > 0) {
        return wal +
               " holds the write-ahead log of a database file that is no longer at the path "
               "(deleted while in use); a new file made there would be damaged by it: move " +
               wal + " and " + shm + " away first";
    }
    return std::string();
}

} // namespace

std::string LogOwnerProblem(const std::string& path)
{
    std::string problem = LookOnce(path);
    // At most four looks, 45 ms of sleep in all; the first one without a problem ends the loop.
    for (int again = 0; again < 3 && !problem.empty(); ++again) {
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        problem = LookOnce(path);
    }
    return problem;
}

} // namespace vexa::dorsk

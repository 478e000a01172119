// What a stretch of commands costs one process, counted rather than timed: the wake-ups of its
// threads (context switches, voluntary and involuntary), its system calls (the kernel's
// sys_enter tracepoint, one counter per thread) and its allocations (the counting allocator).
// Counts hold on a loaded machine where times do not.
#ifndef SKOPA_BENCH_COUNTERS_HPP
#define SKOPA_BENCH_COUNTERS_HPP

#include <dirent.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "skopa/bench/AllocationSlots.hpp"

namespace skopa::bench
{

/// The thread ids of process \p pid.
inline std::vector<pid_t> threadsOf(pid_t pid)
{
    std::vector<pid_t> threads;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* dir = opendir(tasks.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') {
                threads.push_back(static_cast<pid_t>(std::stol(entry->d_name)));
            }
        }
        closedir(dir);
    }
    return threads;
}

/// The name of thread \p tid of process \p pid.
inline std::string threadName(pid_t pid, pid_t tid)
{
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) +
                               "/comm"),
                 name);
    return name;
}

/// Context switches so far of each running thread of process \p pid, by thread name (threads
/// of one name summed); with \p preemptedOnly only those where the thread was preempted rather
/// than waiting.
inline std::map<std::string, std::uint64_t> switchesByThreadName(pid_t pid,
                                                                 bool preemptedOnly = false)
{
    std::map<std::string, std::uint64_t> byName;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
    for (pid_t tid : threadsOf(pid)) {
        const std::string task = tasks + std::to_string(tid);
        const std::string name = threadName(pid, tid);
        std::ifstream status(task + "/status");
        std::string line;
        std::uint64_t switches = 0;
        while (std::getline(status, line)) {
            for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
                if (line.rfind(key, 0) == 0 && (!preemptedOnly || key[0] == 'n')) {
                    switches += std::stoull(line.substr(std::string(key).size()));
                }
            }
        }
        byName[name] += switches;
    }
    return byName;
}

/// Context switches so far of the running threads of process \p pid.
inline std::uint64_t threadSwitches(pid_t pid)
{
    std::uint64_t total = 0;
    for (const auto& [name, switches] : switchesByThreadName(pid)) {
        total += switches;
    }
    return total;
}

/// The system calls of one process's threads from start() to count(): a counter of the
/// kernel's sys_enter tracepoint on each thread that runs at start() (threads made later are
/// not counted). Needs the tracepoint (tracefs) and the right to count another process
/// (perf_event_paranoid, or root); without them, unknown.
class SyscallCounter
{
public:
    SyscallCounter() = default;
    SyscallCounter(const SyscallCounter&) = delete;
    SyscallCounter& operator=(const SyscallCounter&) = delete;
    ~SyscallCounter() { closeAll(); }

    /// Starts counting the threads of \p pid. \returns false when they cannot be counted.
    bool start(pid_t pid)
    {
        closeAll();
        m_pid = pid;
        const std::optional<std::uint64_t> id = tracepointId();
        if (!id) {
            return false;
        }
        for (pid_t tid : threadsOf(pid)) {
            perf_event_attr attr{};
            attr.type = PERF_TYPE_TRACEPOINT;
            attr.size = sizeof(attr);
            attr.config = *id;
            const long fd = ::syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC);
            if (fd < 0) {
                continue; // ended meanwhile, or not ours to count
            }
            m_fds.push_back(static_cast<int>(fd));
            m_tids.push_back(tid);
        }
        if (m_fds.empty()) {
            return false;
        }
        m_start = read();
        return true;
    }

    /// System calls since start() by thread name (threads of one name summed); empty when
    /// start() failed.
    std::map<std::string, std::uint64_t> countByThreadName()
    {
        std::map<std::string, std::uint64_t> byName;
        for (std::size_t i = 0; i < m_fds.size(); ++i) {
            std::uint64_t value = 0;
            if (::read(m_fds[i], &value, sizeof(value)) == static_cast<ssize_t>(sizeof(value))) {
                byName[threadName(m_pid, m_tids[i])] += value - m_starts[i];
            }
        }
        return byName;
    }

    /// System calls since start(), or nothing when start() failed.
    std::optional<std::uint64_t> count()
    {
        if (m_fds.empty()) {
            return std::nullopt;
        }
        return read() - m_start;
    }

private:
    static std::optional<std::uint64_t> tracepointId()
    {
        for (const char* path : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                                 "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
            std::uint64_t id = 0;
            if (std::ifstream(path) >> id) {
                return id;
            }
        }
        return std::nullopt;
    }

    // The sum of the counters; the first time, each one's start too.
    std::uint64_t read()
    {
        const bool first = m_starts.empty();
        std::uint64_t total = 0;
        for (int fd : m_fds) {
            std::uint64_t value = 0;
            if (::read(fd, &value, sizeof(value)) == static_cast<ssize_t>(sizeof(value))) {
                total += value;
            }
            if (first) {
                m_starts.push_back(value);
            }
        }
        return total;
    }

    void closeAll()
    {
        for (int fd : m_fds) {
            ::close(fd);
        }
        m_fds.clear();
        m_tids.clear();
        m_starts.clear();
    }

    pid_t m_pid = 0;
    std::vector<int> m_fds;
    std::vector<pid_t> m_tids;
    std::vector<std::uint64_t> m_starts;
    std::uint64_t m_start = 0;
};

/// The allocation counters of one process: this one's (when the counting allocator is linked
/// in), or another's kept in a file (see AllocationSlots).
class AllocationReader
{
public:
    /// This process's counters; none without the counting allocator.
    AllocationReader()
        : m_slots(skopa_bench_allocation_slots ? skopa_bench_allocation_slots() : nullptr)
    {
    }
    /// The counters in \p path; none when it cannot be read.
    explicit AllocationReader(const std::string& path)
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return;
        }
        void* mapped = ::mmap(nullptr, sizeof(AllocationSlots), PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        if (mapped != MAP_FAILED) {
            m_slots = static_cast<const AllocationSlots*>(mapped);
            m_mapped = true;
        }
    }
    AllocationReader(AllocationReader&& other) noexcept
        : m_slots(other.m_slots), m_mapped(other.m_mapped)
    {
        other.m_slots = nullptr;
        other.m_mapped = false;
    }
    AllocationReader& operator=(AllocationReader&&) = delete;
    ~AllocationReader()
    {
        if (m_mapped) {
            ::munmap(const_cast<AllocationSlots*>(m_slots), sizeof(AllocationSlots));
        }
    }

    /// Allocations so far, or nothing without counters.
    std::optional<std::uint64_t> total() const
    {
        if (!m_slots) {
            return std::nullopt;
        }
        return m_slots->total();
    }

private:
    const AllocationSlots* m_slots = nullptr;
    bool m_mapped = false;
};

/// What a stretch of commands cost one process, per command; a negative figure: not known.
struct SideCounts
{
    double switches = 0;
    double syscalls = -1;
    double allocations = -1;
};

/// The counters of one process over a stretch: start(), the commands, then stop().
class SideCounter
{
public:
    SideCounter(pid_t pid, AllocationReader allocations)
        : m_pid(pid), m_allocations(std::move(allocations))
    {
    }

    void start()
    {
        m_syscallsKnown = m_syscalls.start(m_pid);
        m_allocationsAtStart = m_allocations.total();
        m_switchesAtStart = threadSwitches(m_pid);
    }

    /// The figures since start(), per command of \p commands.
    SideCounts stop(int commands)
    {
        const std::uint64_t switches = threadSwitches(m_pid);
        const std::optional<std::uint64_t> allocations = m_allocations.total();
        const std::optional<std::uint64_t> syscalls = m_syscalls.count();
        SideCounts counts;
        counts.switches = static_cast<double>(switches - m_switchesAtStart) / commands;
        if (m_syscallsKnown && syscalls) {
            counts.syscalls = static_cast<double>(*syscalls) / commands;
        }
        if (allocations && m_allocationsAtStart) {
            counts.allocations = static_cast<double>(*allocations - *m_allocationsAtStart) / commands;
        }
        return counts;
    }

    pid_t pid() const noexcept { return m_pid; }

private:
    const pid_t m_pid;
    AllocationReader m_allocations;
    SyscallCounter m_syscalls;
    bool m_syscallsKnown = false;
    std::optional<std::uint64_t> m_allocationsAtStart;
    std::uint64_t m_switchesAtStart = 0;
};

} // namespace skopa::bench

#endif // SKOPA_BENCH_COUNTERS_HPP

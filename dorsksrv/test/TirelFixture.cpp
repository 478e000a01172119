#include "TirelFixture.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dorsk/DorskTirelFactory.hpp>

namespace dorsktest {
namespace {

pid_t Spawn(const std::vector<std::string>& args, int& out_fd, int* err_fd)
{
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        std::vector<char*> argv;
        std::string tool = DORSK_TOOL;
        argv.push_back(tool.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        execv(tool.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_fd = out[0];
    if (err_fd) {
        *err_fd = err[0];
    } else {
        close(err[0]);
    }
    return pid;
}

int WaitPid(pid_t pid, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(2000);
    }
}

void Drain(int fd, std::string& into, std::chrono::steady_clock::time_point deadline)
{
    char buffer[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return;
        }
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r <= 0) {
            return;
        }
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0) {
            return;
        }
        into.append(buffer, static_cast<std::size_t>(n));
    }
}

} // namespace

ToolResult RunTool(const std::vector<std::string>& args, std::chrono::milliseconds timeout)
{
    int out = -1;
    int err = -1;
    pid_t pid = Spawn(args, out, &err);
    ToolResult result;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    Drain(out, result.out, deadline);
    Drain(err, result.err, deadline);
    close(out);
    close(err);
    result.rc = WaitPid(pid, std::chrono::seconds(5));
    return result;
}

Peer::Peer(const std::vector<std::string>& args) { m_pid = Spawn(args, m_out, nullptr); }

Peer::~Peer()
{
    if (m_pid > 0) {
        Kill();
    }
    if (m_out >= 0) {
        close(m_out);
    }
}

std::string Peer::ReadLine(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto nl = m_buffer.find('\n');
        if (nl != std::string::npos) {
            std::string line = m_buffer.substr(0, nl);
            m_buffer.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::string();
        }
        pollfd p{m_out, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return std::string();
        }
        char buffer[1024];
        ssize_t n = read(m_out, buffer, sizeof(buffer));
        if (n <= 0) {
            return std::string();
        }
        m_buffer.append(buffer, static_cast<std::size_t>(n));
    }
}

void Peer::Kill()
{
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        int status;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
}

int Peer::Wait(std::chrono::milliseconds timeout)
{
    int rc = WaitPid(m_pid, timeout);
    m_pid = -1;
    return rc;
}

std::string Field(const std::string& out, const std::string& key)
{
    const std::string tag = key + ": ";
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        if (end == std::string::npos) {
            end = out.size();
        }
        if (out.compare(at, tag.size(), tag) == 0) {
            return out.substr(at + tag.size(), end - at - tag.size());
        }
        at = end + 1;
    }
    return "<missing " + key + ">";
}

std::vector<std::filesystem::path>& Folders()
{
    static std::vector<std::filesystem::path> folders;
    return folders;
}

void RemoveFolders()
{
    std::error_code ec;
    for (const auto& f : Folders()) {
        std::filesystem::remove_all(f, ec);
    }
}

bool UseFreshStore(bool redis)
{
    static std::atomic<int> counter{0};
    auto folder = std::filesystem::temp_directory_path() /
                  ("dorsk-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(folder);
    if (Folders().empty()) {
        std::atexit(RemoveFolders);
    }
    Folders().push_back(folder);
    vexa::tirel::DorskTirelSettings settings;
    settings.remotefs_root = (folder / "remotefs").string();
    settings.external_aliases = "extdb";
    if (redis) {
        const char* address = std::getenv("DORSK_TEST_REDIS_ADDRESS");
        if (!address || !*address) {
            return false;
        }
        settings.redis_address = address;
        setenv("DORSK_TIREL_REDIS", address, 1);
    } else {
        settings.sqlite_path = (folder / "tirel.db").string();
        setenv("DORSK_TIREL_DB", settings.sqlite_path.c_str(), 1);
        unsetenv("DORSK_TIREL_REDIS");
    }
    setenv("DORSK_TIREL_REMOTEFS", settings.remotefs_root.c_str(), 1);
    setenv("DORSK_TIREL_EXTERNAL_ALIASES", settings.external_aliases.c_str(), 1);
    vexa::tirel::DorskTirelFactory::Configure(settings);
    return true;
}

std::string UniquePath(const std::string& name)
{
    static const std::string run = [] {
        std::random_device rd;
        return "/t" + std::to_string(getpid()) + "x" + std::to_string(rd() % 1000000);
    }();
    return run + "/" + name;
}

} // namespace dorsktest

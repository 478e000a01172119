/*
 * Gives tests a store of their own and runs the command-line tool against it as a child process.
 * UseFreshStore comes first: it configures the library in this process and puts the same settings
 * in the environment for children started later. RunTool then runs the tool to its end, while Peer
 * keeps one running that a test can read from, kill or wait for.
 */
#include "TirelFixture.hpp"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dorsk/DorskTirelFactory.hpp>

namespace dorsktest
{

ToolResult RunTool(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                   const std::vector<std::string>& env)
{
    skopa::testsupport::ChildOptions options;
    options.env = env;
    const auto run = skopa::testsupport::runProgram(DORSK_TOOL, args, options, timeout);
    // A missing exit code becomes -1, which no normal exit gives, as those lie in 0 to 255.
    return ToolResult{run.exitCode.value_or(-1), run.out, run.err};
}

Peer::Peer(const std::vector<std::string>& args, const std::vector<std::string>& env)
    : m_child(DORSK_TOOL, args, skopa::testsupport::ChildOptions{env, "", false, "", ""})
{
}

std::string Peer::ReadLine(std::chrono::milliseconds timeout)
{
    return m_child.readLine(timeout).value_or("");
}

void Peer::Kill()
{
    m_child.kill(SIGKILL);
    // Waiting after the kill collects the ended child.
    m_child.wait(std::chrono::seconds(20));
}

int Peer::Wait(std::chrono::milliseconds timeout)
{
    const auto status = m_child.wait(timeout);
    if (!status) {
        Kill();
        return -1;
    }
    // Follows the shell convention: a child ended by SIGKILL (9) gives 137.
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

std::string Field(const std::string& out, const std::string& key)
{
    // A missing key yields visible text such as "<missing id>", so a failed comparison names the
    // key.
    return skopa::testsupport::outputField(out, key).value_or("<missing " + key + ">");
}

std::vector<std::filesystem::path>& Folders()
{
    static std::vector<std::filesystem::path> folders;
    return folders;
}

void RemoveFolders()
{
    // The error_code overload keeps a failed removal from throwing during exit.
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
    // Calling Folders() before atexit matters: the vector is built first, so it is destroyed only
    // after RemoveFolders has run.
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
        // Clears an address left by an earlier Redis call.
        unsetenv("DORSK_TIREL_REDIS");
    }
    setenv("DORSK_TIREL_REMOTEFS", settings.remotefs_root.c_str(), 1);
    setenv("DORSK_TIREL_EXTERNAL_ALIASES", settings.external_aliases.c_str(), 1);
    vexa::tirel::DorskTirelFactory::Configure(settings);
    return true;
}

std::string UniquePath(const std::string& name)
{
    // Fixed per process, so the same name gives the same path again.
    static const std::string run = [] {
        std::random_device rd;
        return "/t" + std::to_string(getpid()) + "x" + std::to_string(rd() % 1000000);
    }();
    return run + "/" + name;
}

} // namespace dorsktest

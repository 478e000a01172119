/*
 * Runs a redis-server as a ChildProcess and speaks to it over plain loopback sockets. Start
 * launches it and repeats a PING through Command until it answers or the time is up. Command opens
 * a new connection for each call, so nothing has to be reconnected after Kill and another Start.
 * Port and folder are chosen once, in the constructor, and stay the same for every start.
 */
#include "skopa/testsupport/RedisServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "skopa/testsupport/Eventually.hpp"

namespace skopa::testsupport
{

int ConnectLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int ListenLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // SO_REUSEADDR allows the bind while old connections on this port are still in TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot listen on loopback port " + std::to_string(port));
    }
    return fd;
}

bool RedisInstalled()
{
    return std::system("command -v redis-server > /dev/null 2>&1") == 0;
}

RedisServer::RedisServer() : m_folder("redis-server"), m_port(freeTcpPort())
{
    m_ready = Start();
}

bool RedisServer::Start()
{
    // env finds redis-server through PATH and then becomes it, so signals sent through m_server
    // reach the server itself. The new process starts before the assignment destroys the old
    // ChildProcess, so a running server must be ended with Kill first, or it still holds the port.
    // The append-only file in m_folder carries the data over a restart.
    m_server = std::make_unique<ChildProcess>(
        "/usr/bin/env",
        std::vector<std::string>{"redis-server", "--port", std::to_string(m_port), "--bind",
                                 "127.0.0.1", "--dir", m_folder.path(), "--save", "",
                                 "--appendonly", "yes"});
    return eventually([&] { return Command("PING").rfind("+PONG", 0) == 0; },
                                          std::chrono::seconds(10));
}

void RedisServer::Kill()
{
    m_server->kill(SIGKILL);
    m_server->wait(std::chrono::seconds(10));
}

void RedisServer::Pause()
{
    m_server->kill(SIGSTOP);
}

std::string RedisServer::StoreSetting() const
{
    return "DORSK_TIREL_REDIS=127.0.0.1:" + std::to_string(m_port);
}

std::string RedisServer::Command(const std::string& command) const
{
    const int fd = ConnectLoopback(m_port);
    if (fd < 0) {
        return "";
    }
    const std::string line = command + "\r\n";
    std::string reply;
    if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
        // One reply line, within a bounded wait.
        pollfd readable{fd, POLLIN, 0};
        char buffer[256];
        // The 5000 ms bound each wait for more data, not the whole reply.
        while (reply.find("\r\n") == std::string::npos && ::poll(&readable, 1, 5000) == 1) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            reply.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    // A bulk reply, as GET gives, is cut to its length line: "$5" for the value "hello".
    return reply.substr(0, reply.find("\r\n"));
}

} // namespace skopa::testsupport

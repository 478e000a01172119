/*
 * Passes bytes between clients and a server on one thread, which stays in Run until the destructor
 * sets m_stop. Each pass sends the held replies that are due, polls the sockets, reads what came,
 * drops finished connections and accepts at most one new one. Requests are written to the server
 * at once, while replies wait in their connection's queue with the time they are due. m_stop,
 * m_delayMs and m_delayed are atomic because other threads use them while Run works.
 */
#include "skopa/testsupport/SlowRelay.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "skopa/testsupport/ChildProcess.hpp"
#include "skopa/testsupport/RedisServer.hpp"

namespace skopa::testsupport
{

namespace
{

using Clock = std::chrono::steady_clock;

// What the server sent, due at the client at `due`.
struct Held
{
    Clock::time_point due;
    std::string data;
};

struct Connection
{
    int client;
    int server;
    std::deque<Held> replies;
    // Once false, neither socket is read again, but replies still queued are sent before the
    // connection goes.
    bool open = true;
};

bool WriteAll(int fd, const std::string& data)
{
    std::size_t done = 0;
    // write may take only part of the data, so the loop goes on from done.
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

SlowRelay::SlowRelay(int serverPort, std::chrono::milliseconds delay)
    : m_serverPort(serverPort), m_delayMs(delay.count()), m_port(freeTcpPort()),
      m_listen(ListenLoopback(m_port))
{
    // Started in the body, when the members that Run uses are all built.
    m_thread = std::thread([this] { Run(); });
}

SlowRelay::~SlowRelay()
{
    m_stop = true;
    // Run polls m_listen until it returns, so the socket is closed only after the join.
    m_thread.join();
    ::close(m_listen);
}

std::string SlowRelay::StoreSetting() const
{
    return "DORSK_TIREL_REDIS=127.0.0.1:" + std::to_string(m_port);
}

void SlowRelay::Run()
{
    std::vector<Connection> connections;
    while (!m_stop) {
        // Replies that are due go out first.
        const auto now = Clock::now();
        // Caps the poll at 20 ms, so that m_stop is noticed soon even without traffic.
        auto next = now + std::chrono::milliseconds(20);
        for (auto& c : connections) {
            // Only the front is checked, which keeps the order when SetDelay shortens the delay: a
            // reply that came at 0 ms with a delay of 2000 is due at 2000, and one that comes at
            // 100 with a delay of 0 still waits behind it until 2000.
            while (!c.replies.empty() && c.replies.front().due <= now) {
                if (!WriteAll(c.client, c.replies.front().data)) {
                    c.open = false;
                    c.replies.clear(); // the client is gone: nothing more reaches it
                    break;
                }
                c.replies.pop_front();
            }
            if (!c.replies.empty()) {
                next = std::min(next, c.replies.front().due);
            }
        }
        // fds[0] is the listener; connection i has its client at 1 + 2 * i and its server at 2 + 2
        // * i, so 3 and 4 for i = 1. connections must not change until the loop that reads revents
        // is done, which is why erasing and accepting come after it.
        std::vector<pollfd> fds{{m_listen, POLLIN, 0}};
        for (const auto& c : connections) {
            // A closed connection is read no more: only its held replies wait.
            const short events = c.open ? POLLIN : 0;
            fds.push_back({c.client, events, 0});
            fds.push_back({c.server, events, 0});
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now);
        ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(0, wait.count())));
        for (std::size_t i = 0; i < connections.size(); ++i) {
            auto& c = connections[i];
            char buffer[65536];
            if (!c.open) {
                continue;
            }
            if (fds[1 + 2 * i].revents != 0) { // a request: through at once
                const ssize_t n = ::read(c.client, buffer, sizeof buffer);
                if (n <= 0) {
                    c.open = false;
                    c.replies.clear(); // the client closed: nothing more reaches it
                    continue;
                }
                c.open = WriteAll(c.server, std::string(buffer, static_cast<std::size_t>(n)));
            }
            if (c.open && fds[2 + 2 * i].revents != 0) { // a reply: held back
                const ssize_t n = ::read(c.server, buffer, sizeof buffer);
                if (n > 0) {
                    c.replies.push_back({Clock::now() + std::chrono::milliseconds(m_delayMs.load()),
                                         std::string(buffer, static_cast<std::size_t>(n))});
                    ++m_delayed;
                } else {
                    // The server's side has ended, but replies already held still go out when they
                    // are due.
                    c.open = false;
                }
            }
        }
        // A connection goes once it is closed and its held replies are out (or cannot be).
        connections.erase(std::remove_if(connections.begin(), connections.end(),
                                         [](const Connection& c) {
                                             // remove_if applies the predicate exactly once to
                                             // each element, so closing the sockets in it closes
                                             // each one once.
                                             const bool gone = !c.open && c.replies.empty();
                                             if (gone) {
                                                 ::close(c.client);
                                                 ::close(c.server);
                                             }
                                             return gone;
                                         }),
                          connections.end());
        if (fds[0].revents & POLLIN) {
            const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            const int server = client >= 0 ? ConnectLoopback(m_serverPort) : -1;
            if (server >= 0) {
                connections.push_back(Connection{client, server, {}, true});
            } else if (client >= 0) {
                ::close(client);
            }
        }
    }
    for (const auto& c : connections) {
        ::close(c.client);
        ::close(c.server);
    }
}

} // namespace skopa::testsupport

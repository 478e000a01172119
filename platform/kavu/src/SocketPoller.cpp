#include "kavu/SocketPoller.hpp"

#include <cerrno>
#include <cstdint>
#include <thread>

namespace vexa::nimbe::util
{

void SocketPoller::reset(const zmq::pollitem_t* items, std::size_t count)
{
    reset(items, count, nullptr);
}

void SocketPoller::reset(const zmq::pollitem_t* items, std::size_t count,
                         std::mutex* const* guards)
{
    if (guards) {
        m_guards.assign(guards, guards + count);
    } else {
        m_guards.assign(count, nullptr);
    }
    m_items.assign(items, items + count);
    m_fds.resize(count);
    m_used.assign(count, 1);
    for (std::size_t i = 0; i < count; ++i) {
        zmq::pollitem_t& item = m_items[i];
        item.revents = 0;
        pollfd& fd = m_fds[i];
        fd.revents = 0;
        if (item.socket) {
            int descriptor = -1;
            std::size_t size = sizeof(descriptor);
            std::unique_lock<std::mutex> guard;
            if (m_guards[i]) {
                guard = std::unique_lock<std::mutex>(*m_guards[i]);
            }
            if (zmq_getsockopt(item.socket, ZMQ_FD, &descriptor, &size) != 0) {
                throw zmq::error_t();
            }
            // Readable whenever the socket's state may have changed, whatever was asked for.
            fd.fd = descriptor;
            fd.events = POLLIN;
        } else {
            fd.fd = item.fd;
            fd.events = static_cast<short>(((item.events & ZMQ_POLLIN) ? POLLIN : 0) |
                                           ((item.events & ZMQ_POLLOUT) ? POLLOUT : 0));
        }
    }
}

void SocketPoller::readState(std::size_t index)
{
    zmq::pollitem_t& item = m_items[index];
    std::uint32_t events = 0;
    std::size_t size = sizeof(events);
    std::unique_lock<std::mutex> guard;
    if (m_guards[index]) {
        guard = std::unique_lock<std::mutex>(*m_guards[index]);
    }
    if (zmq_getsockopt(item.socket, ZMQ_EVENTS, &events, &size) != 0) {
        throw zmq::error_t();
    }
    m_used[index] = 0;
    item.revents = static_cast<short>(events & static_cast<std::uint32_t>(item.events));
}

int SocketPoller::poll(std::chrono::microseconds spin, std::chrono::milliseconds timeout)
{
    const std::size_t count = m_items.size();
    bool ready = false;
    for (std::size_t i = 0; i < count; ++i) {
        m_items[i].revents = 0;
        if (m_items[i].socket && m_used[i]) {
            readState(i);
            ready = ready || m_items[i].revents != 0;
        }
    }
    int fired = 0;
    if (ready) {
        // The descriptors are looked at without waiting: a busy socket must not hide them.
        fired = ::poll(m_fds.data(), count, 0);
    } else {
        if (spin.count() > 0) {
            // Polling without waiting keeps this thread on its core while a reply is on its
            // way; a blocking poll would park it and the reply would wait for the wake-up.
            const auto end = std::chrono::steady_clock::now() + spin;
            do {
                fired = ::poll(m_fds.data(), count, 0);
                if (fired != 0) {
                    break;
                }
                // The thread this one just woke is often put on this very core: without the
                // yield it would wait for the spin to end.
                std::this_thread::yield();
            } while (std::chrono::steady_clock::now() < end);
        }
        if (fired == 0) {
            fired = ::poll(m_fds.data(), count,
                           timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()));
        }
    }
    if (fired < 0) {
        if (errno != EINTR) {
            throw zmq::error_t();
        }
        fired = 0;
    }
    int readyItems = 0;
    for (std::size_t i = 0; i < count; ++i) {
        zmq::pollitem_t& item = m_items[i];
        const short seen = fired > 0 ? m_fds[i].revents : 0;
        if (item.socket) {
            if (seen) {
                readState(i);
            }
        } else {
            item.revents = static_cast<short>(((seen & POLLIN) ? ZMQ_POLLIN : 0) |
                                              ((seen & POLLOUT) ? ZMQ_POLLOUT : 0) |
                                              ((seen & (POLLERR | POLLHUP)) ? ZMQ_POLLERR : 0));
            item.revents = static_cast<short>(item.revents & (item.events | ZMQ_POLLERR));
        }
        readyItems += item.revents != 0;
    }
    return readyItems;
}

} // namespace vexa::nimbe::util

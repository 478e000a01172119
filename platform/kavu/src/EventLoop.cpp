/*
 * Polls a loop's sockets, spinning first when there was recent work, and offers an eventfd that
 * any thread can write to make a poll return. A failed wait is logged at most once per interval
 * and followed by a growing sleep, so that a lasting error floods neither the log nor the
 * processor. A wait that succeeds resets the sleep, and failures left unwritten are tallied into
 * the next line that is due.
 */
#include "kavu/EventLoop.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <log4cplus/loggingmacros.h>

#include "nimbe/NimbeException.hpp"

namespace vexa::nimbe::util
{

namespace
{

constexpr std::chrono::milliseconds FIRST_BACKOFF(1);
constexpr std::chrono::milliseconds LAST_BACKOFF(128);

int makeEventFd(const std::string& owner)
{
    // Nonblocking, so that reset() returns at once when nobody has woken the loop.
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        throw NimbeException(owner + ": eventfd failed: " + std::strerror(errno));
    }
    return fd;
}

} // namespace

LoopWaker::LoopWaker(const std::string& owner) : m_fd(makeEventFd(owner)) {}

LoopWaker::~LoopWaker()
{
    ::close(m_fd);
}

// Wakes add up in the eventfd's counter: three of them leave it at 3, and one read takes it back
// to 0. A wake after that read makes it readable again, so work looked for after the reset is not
// missed.
void LoopWaker::wake() noexcept
{
    std::uint64_t one = 1;
    (void)::write(m_fd, &one, sizeof(one));
}

void LoopWaker::reset() noexcept
{
    std::uint64_t count = 0;
    (void)::read(m_fd, &count, sizeof(count));
}

EventLoop::EventLoop(std::string name, log4cplus::Logger logger,
                     std::chrono::microseconds spinBudget,
                     std::chrono::milliseconds errorInterval)
    : m_name(std::move(name)), m_logger(std::move(logger)), m_spinBudget(spinBudget),
      m_errorInterval(errorInterval)
{
}

EventLoop::Wait EventLoop::wait(std::chrono::milliseconds timeout)
{
    const auto spin = m_active ? m_spinBudget : std::chrono::microseconds(0);
    // The spin is earned anew: unless m_active is set again, the next wait blocks without
    // spinning.
    m_active = false;
    try {
        if (m_pollFunction) {
            (void)m_pollFunction(spin, timeout);
        } else {
            (void)m_poller.poll(spin, timeout);
        }
    } catch (const zmq::error_t& e) {
        if (e.num() == ETERM) {
            return Wait::Ended;
        }
        // A wait interrupted by a signal is neither logged nor slept on, but still returns Failed,
        // as the poll did not complete.
        if (e.num() != EINTR) {
            failed(e);
        }
        return Wait::Failed;
    }
    m_backoff = std::chrono::milliseconds(0);
    // Once waits succeed again, after one failed wait or many: one line, no sooner than the
    // interval after the line before, so that errors that come and go make no more lines.
    if (m_failing && std::chrono::steady_clock::now() - m_lastLine >= m_errorInterval) {
        if (m_unwritten > 0) {
            LOG4CPLUS_WARN(m_logger, m_name << ": " << m_unwritten
                                            << " more waits failed (the last with code "
                                            << m_lastError << "); waits succeed again");
        } else {
            LOG4CPLUS_WARN(m_logger, m_name << ": waits succeed again (the last failed with code "
                                            << m_lastError << ")");
        }
        m_lastLine = std::chrono::steady_clock::now();
        m_unwritten = 0;
        m_failing = false;
    }
    return Wait::Ready;
}

void EventLoop::failed(const zmq::error_t& error)
{
    const auto now = std::chrono::steady_clock::now();
    m_lastError = error.num();
    m_failing = true;
    // The first failure is written at once, as m_lastLine means nothing before it.
    if (!m_anyLine || now - m_lastLine >= m_errorInterval) {
        if (m_unwritten > 0) {
            LOG4CPLUS_ERROR(m_logger, m_name << ": poll failed code:" << error.num()
                                             << " msg:" << error.what() << " (and "
                                             << m_unwritten << " times since the last line)");
        } else {
            LOG4CPLUS_ERROR(m_logger,
                            m_name << ": poll failed code:" << error.num() << " msg:" << error.what());
        }
        m_anyLine = true;
        m_lastLine = now;
        m_unwritten = 0;
    } else {
        ++m_unwritten;
    }
    // A plain sleep: the waker may be readable already, for work that waits for the next
    // successful wait, and would end every back-off at once. A close waits one back-off at most.
    m_backoff = m_backoff.count() == 0 ? FIRST_BACKOFF : std::min(2 * m_backoff, LAST_BACKOFF);
    // Failures in a row sleep 1, 2, 4 ms and so on up to 128, until a successful wait sets
    // m_backoff to 0.
    std::this_thread::sleep_for(m_backoff);
}

} // namespace vexa::nimbe::util

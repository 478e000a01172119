/*
 * Shared helpers for the tests: an event whose origin can be checked after it went through the
 * queue, a log4cplus appender that keeps errors for inspection, and a way to run a loop on the
 * test's own thread. A test typically posts what `event` makes, reads it back in an action with
 * `lastEvent`, and lets `runUntil` drive the loop until the effect shows.
 */
#pragma once

#include <fenno/fenno.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chartix/event.hpp>

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fenno::test
{

/// A command event carrying the posting thread's index and a sequence number.
class TestEvent : public AnyEvent
{
public:
    TestEvent(const char* id, int thread = 0, int seq = 0) : AnyEvent(id), thread(thread), seq(seq)
    {
    }
    TestEvent(const TestEvent&) = default;
    // The copy keeps thread and seq; the caller owns it.
    AnyEvent* Clone() const override { return new TestEvent(*this); }

    int thread;
    int seq;
};

inline std::shared_ptr<const AnyEvent> event(const char* id, int thread = 0, int seq = 0)
{
    return std::make_shared<TestEvent>(id, thread, seq);
}

/// The TestEvent being processed, or null.
inline const TestEvent* lastEvent(chartix::Context* c)
{
    // The engine's event is first seen as an SMEvent, then its payload as a TestEvent; a null
    // context, no current event or another type gives null. The pointer does not keep the event
    // alive.
    auto* sme = c != nullptr ? dynamic_cast<const SMEvent*>(c->getLastEvent()) : nullptr;
    return sme != nullptr ? dynamic_cast<const TestEvent*>(&sme->GetEv()) : nullptr;
}

/// Collects the messages logged at ERROR and above.
class CaptureAppender : public log4cplus::Appender
{
public:
    CaptureAppender() { setName(LOG4CPLUS_TEXT("capture")); }
    // log4cplus wants this call in the most derived destructor, since it calls the virtual
    // close().
    ~CaptureAppender() override { destructorImpl(); }
    void close() override {}

    std::vector<std::string> errors()
    {
        // Returns a copy, so that callers can walk it while other threads go on logging.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_errors;
    }
    bool contains(const std::string& text)
    {
        for (const auto& e : errors()) {
            if (e.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& e) override
    {
        if (e.getLogLevel() >= log4cplus::ERROR_LOG_LEVEL) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_errors.push_back(e.getMessage());
        }
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_errors;
};

/// The test temporary directory without a trailing '/'.
inline std::string tempDir()
{
    std::string d = ::testing::TempDir();
    // "/tmp/" becomes "/tmp", while a lone "/" stays as it is.
    while (d.size() > 1 && d.back() == '/') {
        d.pop_back();
    }
    return d;
}

/// Runs `loop` on the calling thread until `done` holds or `timeout` passes; returns `done()`.
template <typename Done>
bool runUntil(boost::asio::io_context& loop, Done done,
              std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A loop that was stopped or ran out of work returns at once from every run until it is
    // restarted, hence also after each slice.
    loop.restart();
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        // Short slices let `done` be checked between handlers, on this same thread; a handler that
        // blocks can overrun the timeout.
        loop.run_for(std::chrono::milliseconds(5));
        loop.restart();
    }
    // Asked once more, so that a condition met in the last slice still counts.
    return done();
}

} // namespace fenno::test

#pragma once

#include <exception>
#include <functional>
#include <utility>
#include <vector>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

namespace vexa::nimbe::util
{

/// A stretch of work on one thread that completes many futures in a row, such as the
/// middleware's poller reading every reply that is ready. Executors that are given closures on
/// that thread while the round is open may hold them and enlist a flush, which the round runs
/// when it ends: each executor's thread is then woken once per round rather than once per reply.
///
/// Threading: a round belongs to the thread that opened it. Rounds do not nest: one opened
/// while another is open on the thread does nothing.
class DeferralRound
{
public:
    static constexpr const char* LOGGER_NAME = "nimbeDeferralRound";

    DeferralRound()
    {
        if (slot() == nullptr) {
            slot() = this;
            m_open = true;
        }
    }

    /// Runs every flush enlisted, including those enlisted by a flush.
    ~DeferralRound()
    {
        if (!m_open) {
            return;
        }
        while (!m_flushes.empty()) {
            std::vector<std::function<void()>> flushes;
            flushes.swap(m_flushes);
            for (auto& flush : flushes) {
                try {
                    flush();
                } catch (const std::exception& e) {
                    LOG4CPLUS_ERROR(log4cplus::Logger::getInstance(LOGGER_NAME),
                                    "Held closures could not be handed over: " << e.what());
                }
            }
        }
        slot() = nullptr;
    }

    DeferralRound(const DeferralRound&) = delete;
    DeferralRound& operator=(const DeferralRound&) = delete;

    /// The round open on the calling thread, or null.
    static DeferralRound* current() { return slot(); }

    /// Runs \p flush when the round ends, after the flushes enlisted before it.
    void enlist(std::function<void()> flush) { m_flushes.push_back(std::move(flush)); }

private:
    static DeferralRound*& slot()
    {
        static thread_local DeferralRound* round = nullptr;
        return round;
    }

    bool m_open = false;
    std::vector<std::function<void()>> m_flushes;
};

} // namespace vexa::nimbe::util

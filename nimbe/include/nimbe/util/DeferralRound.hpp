#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace vexa::nimbe::util
{

/// A stretch of work on one thread that completes many futures in a row, such as the
/// middleware's poller reading every reply that is ready. An executor that is given closures on
/// that thread while the round is open may put off waking its own thread and enlist itself, to
/// be told when the round ends: each executor's thread is then woken once per round rather than
/// once per reply.
///
/// Threading: a round belongs to the thread that opened it. Rounds do not nest: one opened
/// while another is open on the thread does nothing. A warm round allocates nothing.
class DeferralRound
{
public:
    /// What puts work off until the round ends.
    class Holder
    {
    public:
        /// The round it enlisted in has ended, on the round's thread.
        virtual void roundEnded() noexcept = 0;

    protected:
        virtual ~Holder() = default;
    };

    DeferralRound()
    {
        if (slot() == nullptr) {
            slot() = this;
            m_open = true;
        }
    }

    /// Tells every holder enlisted that the round has ended, including those enlisted meanwhile;
    /// one that is gone by then is skipped.
    ~DeferralRound()
    {
        if (!m_open) {
            return;
        }
        std::vector<std::weak_ptr<Holder>>& holders = enlisted();
        for (std::size_t i = 0; i < holders.size(); ++i) {
            const std::weak_ptr<Holder> holder = std::move(holders[i]);
            if (const auto alive = holder.lock()) {
                alive->roundEnded();
            }
        }
        holders.clear();
        slot() = nullptr;
    }

    DeferralRound(const DeferralRound&) = delete;
    DeferralRound& operator=(const DeferralRound&) = delete;

    /// The round open on the calling thread, or null.
    static DeferralRound* current() { return slot(); }

    /// Tells \p holder when the round ends, after the holders enlisted before it.
    void enlist(std::weak_ptr<Holder> holder) { enlisted().push_back(std::move(holder)); }

private:
    static DeferralRound*& slot()
    {
        static thread_local DeferralRound* round = nullptr;
        return round;
    }

    // The thread's one open round's holders, kept with their storage from round to round.
    static std::vector<std::weak_ptr<Holder>>& enlisted()
    {
        static thread_local std::vector<std::weak_ptr<Holder>> holders;
        return holders;
    }

    bool m_open = false;
};

} // namespace vexa::nimbe::util

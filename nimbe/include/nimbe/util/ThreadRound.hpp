#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace vexa::nimbe::util
{

/// A stretch of work on one thread in which others put work off and enlist themselves, to be
/// told when it ends. \p Kind tells the kinds of round apart: a round of one kind does not hold
/// back work put off for another.
///
/// Threading: a round belongs to the thread that opened it. Rounds of one kind do not nest:
/// one opened while another is open on the thread does nothing. A warm round allocates nothing.
template <typename Kind> class ThreadRound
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

    ThreadRound()
    {
        if (slot() == nullptr) {
            slot() = this;
            m_open = true;
        }
    }

    /// Tells every holder enlisted that the round has ended, including those enlisted meanwhile;
    /// one that is gone by then is skipped.
    ~ThreadRound()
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

    ThreadRound(const ThreadRound&) = delete;
    ThreadRound& operator=(const ThreadRound&) = delete;

    /// The round of this kind open on the calling thread, or null.
    static ThreadRound* current() { return slot(); }

    /// Tells \p holder when the round ends, after the holders enlisted before it.
    void enlist(std::weak_ptr<Holder> holder) { enlisted().push_back(std::move(holder)); }

private:
    static ThreadRound*& slot()
    {
        static thread_local ThreadRound* round = nullptr;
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

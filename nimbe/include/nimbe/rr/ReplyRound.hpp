// A stretch of work on one thread that completes many calls of request/reply servers in a row.
#ifndef NIMBE_RR_REPLYROUND_HPP
#define NIMBE_RR_REPLYROUND_HPP

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace vexa::nimbe::rr
{

/// A stretch of work on one thread that answers many calls of request/reply servers in a row,
/// such as a program's main thread taking the events of one turn: a server whose continuations
/// are queued on that thread meanwhile wakes its loop once, as the round ends, rather than once
/// for each reply, and then sends them together. Only servers' executors put work off for it:
/// a thread that waits, within a round, for what a client's executor does (a blocking call)
/// is not held up by it. Whatever the thread waits for within a round must not need the
/// replies it gave in that round to have gone out.
///
/// Threading: a round belongs to the thread that opened it. Rounds do not nest: one opened
/// while another is open on the thread does nothing. A warm round allocates nothing.
class ReplyRound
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

    ReplyRound()
    {
        if (slot() == nullptr) {
            slot() = this;
            m_open = true;
        }
    }

    /// Tells every holder enlisted that the round has ended, including those enlisted
    /// meanwhile; one that is gone by then is skipped.
    ~ReplyRound()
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

    ReplyRound(const ReplyRound&) = delete;
    ReplyRound& operator=(const ReplyRound&) = delete;

    /// The round open on the calling thread, or null.
    static ReplyRound* current() { return slot(); }

    /// Tells \p holder when the round ends, after the holders enlisted before it.
    void enlist(std::weak_ptr<Holder> holder) { enlisted().push_back(std::move(holder)); }

private:
    static ReplyRound*& slot()
    {
        static thread_local ReplyRound* round = nullptr;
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

} // namespace vexa::nimbe::rr

#endif // NIMBE_RR_REPLYROUND_HPP

// Frames whose bytes are lent to ZeroMQ, each charged to a budget of its sender until ZeroMQ
// lets it go: so a loop knows how many bytes its sockets still hold for a peer.
#ifndef KAVU_LENTFRAME_HPP
#define KAVU_LENTFRAME_HPP

#include <cstddef>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include <zmq.hpp>

#include "nimbe/util/Spares.hpp"

// Under ThreadSanitizer: ZeroMQ, not built with it, hands a frame from our thread to its own
// through queues the sanitizer cannot see; the hand-off is told to it here, so that what the
// frame's release does on ZeroMQ's thread is ordered after what the lender did before.
#if defined(__SANITIZE_THREAD__)
#define KAVU_LENT_FRAME_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KAVU_LENT_FRAME_TSAN 1
#endif
#endif
#ifdef KAVU_LENT_FRAME_TSAN
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace vexa::nimbe::util
{

// A Charge is what a lent frame charges its bytes to, held (copied) by the frame until ZeroMQ
// gives it back: a type with
//   void charge(std::size_t bytes);            // the loop's thread, as the frame is lent
//   void returned(std::size_t bytes) noexcept; // any thread: ZeroMQ's own as it lets the frame go
// It keeps what it charges alive (a std::shared_ptr, say): the frame may outlive its sender.

namespace lent_detail
{

/// The lender hands the frame at \p address over to ZeroMQ: what it did so far happens before
/// the frame is given back.
inline void handedOver([[maybe_unused]] void* address) noexcept
{
#ifdef KAVU_LENT_FRAME_TSAN
    __tsan_release(address);
#endif
}

/// ZeroMQ gives the frame at \p address back, on whatever thread.
inline void givenBack([[maybe_unused]] void* address) noexcept
{
#ifdef KAVU_LENT_FRAME_TSAN
    __tsan_acquire(address);
#endif
}

// Blocks of frames up to this size (accounting and bytes) are kept once ZeroMQ gives them back,
// up to this many, for the frames lent next: a server answering small calls allocates none for
// them. Given back on ZeroMQ's thread, taken on the lender's.
constexpr std::size_t POOLED_BLOCK_BYTES = 512;
constexpr std::size_t POOLED_BLOCKS = 256;

using BlockPool = vexa::nimbe::util::Spares<void*, POOLED_BLOCKS>;

inline BlockPool& blockPool()
{
    // Never destroyed: ZeroMQ may give a frame back as the process ends.
    static BlockPool* const pool = new BlockPool();
    return *pool;
}

/// Memory for a block of \p bytes; \returns how many bytes it has in \p capacity.
inline void* takeBlock(std::size_t bytes, std::size_t& capacity)
{
    if (bytes > POOLED_BLOCK_BYTES) {
        capacity = bytes;
        return ::operator new(bytes);
    }
    capacity = POOLED_BLOCK_BYTES;
    if (const std::optional<void*> block = blockPool().take()) {
        return *block;
    }
    return ::operator new(POOLED_BLOCK_BYTES);
}

/// Gives back memory that takeBlock returned with \p capacity. Never throws.
inline void giveBlock(void* block, std::size_t capacity) noexcept
{
    if (capacity == POOLED_BLOCK_BYTES && blockPool().give(std::move(block))) {
        return;
    }
    ::operator delete(block);
}

template <typename Charge> struct CopyBlock
{
    Charge charge;
    std::size_t charged;
    std::size_t capacity;
};

template <typename Charge> void releaseCopy(void* /*data*/, void* hint)
{
    auto* block = static_cast<CopyBlock<Charge>*>(hint);
    givenBack(block);
    block->charge.returned(block->charged);
    const std::size_t capacity = block->capacity;
    block->~CopyBlock<Charge>();
    giveBlock(block, capacity);
}

} // namespace lent_detail

/// A frame of \p size bytes that \p write (void(char* data)) fills, in one block with its
/// accounting: \p charged bytes are charged to \p charge now and returned once ZeroMQ lets the
/// frame go (sent, or dropped with its peer). So a reply is made where it is sent from, with no
/// copy of it in between.
/// \throws std::bad_alloc, zmq::error_t or what \p write throws: then nothing is charged.
template <typename Charge, typename Write>
zmq::message_t lendWritten(Charge charge, std::size_t charged, std::size_t size, Write&& write)
{
    using Block = lent_detail::CopyBlock<Charge>;
    std::size_t capacity = 0;
    void* memory = lent_detail::takeBlock(sizeof(Block) + size, capacity);
    Block* block = nullptr;
    try {
        block = new (memory) Block{std::move(charge), charged, capacity};
    } catch (...) {
        lent_detail::giveBlock(memory, capacity);
        throw;
    }
    char* data = static_cast<char*>(memory) + sizeof(Block);
    zmq::message_t frame;
    try {
        write(data);
        frame.rebuild(data, size, &lent_detail::releaseCopy<Charge>, block);
    } catch (...) {
        block->~Block();
        lent_detail::giveBlock(memory, capacity);
        throw;
    }
    block->charge.charge(charged);
    lent_detail::handedOver(block);
    return frame;
}

/// A frame of a copy of \p bytes, in one block with its accounting, as lendWritten.
/// \throws std::bad_alloc or zmq::error_t: then nothing is charged.
template <typename Charge>
zmq::message_t lendCopy(Charge charge, std::size_t charged, const std::string& bytes)
{
    return lendWritten(std::move(charge), charged, bytes.size(),
                       [&bytes](char* data) { std::memcpy(data, bytes.data(), bytes.size()); });
}

/// A frame lent to ZeroMQ as it is, without a copy: the frame handed over refers to the bytes
/// of the original, which the lent frame keeps until ZeroMQ lets it go.
template <typename Charge> class LentFrame
{
public:
    /// Replaces \p frame by a frame over its bytes and charges \p bytes to \p charge. Returns
    /// null, with \p frame unchanged and nothing charged, when ZeroMQ cannot make the frame.
    /// The frame's bytes must stay where they are when it moves (not a very small frame).
    static LentFrame* lend(zmq::message_t& frame, Charge charge, std::size_t bytes)
    {
        auto* lent = new LentFrame(std::move(frame), std::move(charge), bytes);
        try {
            frame = zmq::message_t(lent->m_original.data(), lent->m_original.size(), &release,
                                   lent);
        } catch (const zmq::error_t&) {
            frame = std::move(lent->m_original);
            delete lent;
            return nullptr;
        }
        lent->m_charge.charge(bytes);
        lent->m_charged = true;
        lent_detail::handedOver(lent);
        return lent;
    }

    /// The socket did not take \p frame (the frame lend made): it is the original again, and
    /// its bytes are no longer charged. The lent frame is gone once this returns.
    void takeBack(zmq::message_t& frame) noexcept
    {
        m_charged = false;
        m_charge.returned(m_bytes);
        zmq::message_t handedBack(std::move(frame));
        frame = std::move(m_original);
        // handedBack goes here, and this with it.
    }

private:
    LentFrame(zmq::message_t original, Charge charge, std::size_t bytes)
        : m_original(std::move(original)), m_charge(std::move(charge)), m_bytes(bytes)
    {
    }

    static void release(void* /*data*/, void* hint)
    {
        auto* lent = static_cast<LentFrame*>(hint);
        lent_detail::givenBack(lent);
        if (lent->m_charged) {
            lent->m_charge.returned(lent->m_bytes);
        }
        delete lent;
    }

    zmq::message_t m_original;
    Charge m_charge;
    std::size_t m_bytes;
    bool m_charged = false;
};

} // namespace vexa::nimbe::util

#endif // KAVU_LENTFRAME_HPP

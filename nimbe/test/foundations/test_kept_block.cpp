// The block kept from one object to the next: the next take of its size gets it back, a larger
// one is neither served from it nor kept, and blocks passed between threads are handed over
// whole. A promise whose state takes a kept block answers as any other.
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nimbe/util/KeptBlock.hpp"
#include "nimbe/util/KeptPromise.hpp"

namespace
{

using vexa::nimbe::util::KeptBlock;
using vexa::nimbe::util::KeptBlockAllocator;

struct ReuseTag;
struct LargeTag;
struct ThreadsTag;
struct SharedTag;
struct SlotsTag;

TEST(KeptBlock, theNextTakeOfItsSizeGetsTheBlockBackAndALargerOneIsNotKept)
{
    using Kept = KeptBlock<ReuseTag, 128>;
    void* first = Kept::take(100);
    Kept::give(first, 100);
    void* second = Kept::take(128);
    EXPECT_EQ(second, first) << "the block given back is taken again";
    std::memset(second, 0xab, 128); // it has the room of the largest size kept
    void* third = Kept::take(16);
    EXPECT_NE(third, second) << "one block is kept at a time, and this one is in use";
    Kept::give(second, 128);
    Kept::give(third, 16); // the slot is taken: this one goes to the allocator

    using Large = KeptBlock<LargeTag, 64>;
    void* kept = Large::take(64);
    Large::give(kept, 64);
    void* large = Large::take(65);
    EXPECT_NE(large, kept) << "a larger take is not served from the kept block";
    std::memset(large, 0, 65);
    Large::give(large, 65);
    void* again = Large::take(64);
    EXPECT_EQ(again, kept) << "a larger block given back does not take the kept one's place";
    Large::give(again, 64);
}

TEST(KeptBlock, upToItsNumberOfBlocksAreKeptAndTakenAgain)
{
    using Kept = KeptBlock<SlotsTag, 64, 2>;
    void* blocks[3] = {Kept::take(64), Kept::take(64), Kept::take(64)};
    for (void* block : blocks) {
        Kept::give(block, 64); // the third goes to the allocator
    }
    void* again[2] = {Kept::take(64), Kept::take(64)};
    EXPECT_TRUE((again[0] == blocks[0] && again[1] == blocks[1]) ||
                (again[0] == blocks[1] && again[1] == blocks[0]));
    for (void* block : again) {
        Kept::give(block, 64);
    }
}

TEST(KeptBlock, blocksTakenOnOneThreadAndGivenBackOnAnotherAreHandedOverWhole)
{
    using Kept = KeptBlock<ThreadsTag, 256, 2>;
    // Each side writes the whole block it takes and checks what it wrote: a block taken by both
    // at once would mix their bytes (and ThreadSanitizer would see the race).
    auto side = [](unsigned char mark) {
        for (int i = 0; i < 20000; ++i) {
            auto* block = static_cast<unsigned char*>(Kept::take(256));
            std::memset(block, mark, 256);
            for (int b = 0; b < 256; b += 64) {
                ASSERT_EQ(block[b], mark);
            }
            Kept::give(block, 256);
        }
    };
    std::thread other(side, 0x5a);
    side(0xa5);
    other.join();
}

TEST(KeptBlock, anObjectMadeWithTheAllocatorReusesTheBlockOnceItsLastOwnerLetItGo)
{
    struct Object
    {
        std::vector<int> parts{1, 2, 3};
    };
    using Allocator = KeptBlockAllocator<Object, SharedTag, sizeof(Object) + 64>;
    auto first = std::allocate_shared<Object>(Allocator());
    const void* where = first.get();
    auto owner = first; // a second owner, on another thread: its release lets the block go
    first.reset();
    std::thread([o = std::move(owner)]() mutable { o.reset(); }).join();
    auto second = std::allocate_shared<Object>(Allocator());
    EXPECT_EQ(static_cast<const void*>(second.get()), where);
    EXPECT_EQ(second->parts, (std::vector<int>{1, 2, 3}));
}

struct Answer
{
    int value = 0;
};

TEST(KeptPromise, answersAsAnyPromiseAndItsStateTakesAndLeavesAKeptBlock)
{
    using vexa::nimbe::util::keptPromise;
    {
        auto promise = keptPromise<Answer>();
        auto future = promise.get_future();
        promise.set_value(Answer{7});
        EXPECT_EQ(future.get().value, 7);
    }
    {
        auto promise = keptPromise<Answer>();
        auto future = promise.get_future();
        promise.set_exception(boost::copy_exception(std::runtime_error("failed")));
        EXPECT_THROW(future.get(), std::runtime_error);
    }
    {
        boost::future<Answer> future;
        {
            auto promise = keptPromise<Answer>();
            future = promise.get_future();
        }
        EXPECT_THROW(future.get(), boost::broken_promise) << "a promise let go unanswered";
    }
    // The block that a state let go is the next state's: none other is free meanwhile.
    using State = vexa::nimbe::util::KeptPromiseAllocator<Answer>::value_type;
    using Kept = vexa::nimbe::util::KeptPromiseAllocator<Answer>::Kept;
    std::vector<void*> free;
    for (std::size_t i = 0; i < vexa::nimbe::util::KEPT_PROMISE_STATES; ++i) {
        free.push_back(Kept::take(sizeof(State)));
    }
    void* const kept = free.back();
    free.pop_back();
    Kept::give(kept, sizeof(State));
    auto promise = keptPromise<Answer>();
    void* const other = Kept::take(sizeof(State));
    EXPECT_NE(other, kept) << "the state of the promise in use is in the kept block";
    free.push_back(other);
    promise = boost::promise<Answer>(); // its state goes, and leaves its block
    EXPECT_EQ(Kept::take(sizeof(State)), kept);
    free.push_back(kept);
    for (void* block : free) {
        Kept::give(block, sizeof(State));
    }
}

TEST(KeptPromise, promisesAnsweredOnAnotherThreadWhoseFuturesGoThereLeaveWholeStates)
{
    // The caller's road: the promise is made here, answered and its future let go on another
    // thread, and the next promise takes the block it left.
    for (int round = 0; round < 2000; ++round) {
        auto promise = vexa::nimbe::util::keptPromise<Answer>();
        auto future = promise.get_future();
        std::thread answer([p = std::move(promise), f = std::move(future), round]() mutable {
            p.set_value(Answer{round});
            ASSERT_EQ(f.get().value, round);
        });
        answer.join();
    }
}

} // namespace

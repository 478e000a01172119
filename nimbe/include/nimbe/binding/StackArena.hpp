// Messages that live for one call or one request, made on an arena whose first block is the
// caller's: building them costs no allocation while they fit.
#ifndef NIMBE_BINDING_STACKARENA_HPP
#define NIMBE_BINDING_STACKARENA_HPP

#include <cstddef>

#include <google/protobuf/arena.h>

namespace vexa::nimbe::binding
{

/// An arena whose first block is Bytes of its own: the parts of its messages (sub-messages,
/// strings, repeated fields) take no allocation until they outgrow it, and then the arena takes
/// more blocks as any arena does. Its messages go with it. Not to be moved; one thread.
template <std::size_t Bytes> class StackArena
{
public:
    StackArena() : m_arena(m_block, sizeof m_block) {}
    StackArena(const StackArena&) = delete;
    StackArena& operator=(const StackArena&) = delete;

    /// A new message of type T, made on the arena.
    template <typename T> T& make() { return *google::protobuf::Arena::CreateMessage<T>(&m_arena); }

private:
    alignas(std::max_align_t) char m_block[Bytes];
    google::protobuf::Arena m_arena;
};

} // namespace vexa::nimbe::binding

#endif // NIMBE_BINDING_STACKARENA_HPP

// How a command service turns one call into a state-chart event and returns its reply future.
#ifndef SKOPA_SKELETON_COMMANDPOST_HPP
#define SKOPA_SKELETON_COMMANDPOST_HPP

#include <fenno/nimbe/rejectHandler.hpp>
#include <fenno/nimbe/request.hpp>
#include <fenno/smAdapter.hpp>

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "Braskinsif.hpp"
#include "nimbe/Future.hpp"
#include "nimbe/util/KeptBlock.hpp"

namespace quorin::skopa
{

/// Whether a command registers the default reject handler for its event before posting it.
enum class Reject
{
    Default,
    None
};

/// Builds event E around a new request made from `args`, registers the default reject handler
/// of E when asked, posts the event and returns the request's future. Never blocks: the reply
/// comes later from the loop thread. Exceptions (clone, posting) reach the caller and the
/// request is released unanswered, except that a command refused because the program stops
/// fails its future with fenno::dorsk::RequestAbandoned and the program's reason, as the
/// commands it dropped do. The program's server thread.
template <typename E, typename... Args>
vexa::nimbe::future<std::string> PostCommand(fenno::SMAdapter& sm, Reject reject, Args&&... args)
{
    // Made here, let go on the loop thread once the next event has replaced it: the blocks of
    // the events of its kind in flight (16, say, from one busy client) are kept for the next.
    using EventAllocator =
        vexa::nimbe::util::KeptBlockAllocator<E, E, sizeof(E) + 4 * sizeof(void*), 16>;
    auto event = std::allocate_shared<E>(EventAllocator(), std::forward<Args>(args)...);
    if (reject == Reject::Default) {
        sm.RegisterDefaultRequestRejectHandler<E>();
    }
    try {
        sm.PostEvent(event);
    } catch (const std::exception&) {
        const std::string* reason = fenno::dorsk::AbandonedRequestsReason();
        if (reason == nullptr || !sm.IsClosed()) {
            throw;
        }
        return boost::make_exceptional_future<std::string>(fenno::dorsk::RequestAbandoned(*reason));
    }
    // Taken while the event is still held here, so that an answer given at once on the loop
    // thread is kept for this future rather than lost with the event.
    return event->GetPayload().GetReplyFuture();
}

/// As PostCommand for a struct argument, which is cloned: the caller's object is a view of the
/// received request that ends with the call. A missing argument (the binding always passes
/// one, a local caller might not) fails the request with braskinsif::GeneralException
/// "<command> without argument", code 0, instead of crashing here. The program's server thread.
template <typename E, typename T>
vexa::nimbe::future<std::string> PostStruct(fenno::SMAdapter& sm, Reject reject,
                                            const std::shared_ptr<T>& argument, const char* command)
{
    if (!argument) {
        return boost::make_exceptional_future<std::string>(
            braskinsif::GeneralException(std::string(command) + " without argument", 0));
    }
    return PostCommand<E>(sm, reject, argument->clone());
}

/// PostCommand for \p command, whatever its argument: PostStruct for a struct (held by a shared
/// pointer), the value itself otherwise, nothing for a command without one. The program's server
/// thread.
template <typename E, typename T>
vexa::nimbe::future<std::string> Post(fenno::SMAdapter& sm, Reject reject, const char* command,
                                      const std::shared_ptr<T>& argument)
{
    return PostStruct<E>(sm, reject, argument, command);
}
template <typename E, typename T>
vexa::nimbe::future<std::string> Post(fenno::SMAdapter& sm, Reject reject,
                                      const char* /*command*/, const T& argument)
{
    return PostCommand<E>(sm, reject, argument);
}
template <typename E>
vexa::nimbe::future<std::string> Post(fenno::SMAdapter& sm, Reject reject, const char* /*command*/)
{
    return PostCommand<E>(sm, reject);
}

} // namespace quorin::skopa

#endif // SKOPA_SKELETON_COMMANDPOST_HPP

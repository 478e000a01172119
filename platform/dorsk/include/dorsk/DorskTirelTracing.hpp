// The active span of a thread, from which data-point writes start their child spans.
#ifndef DORSK_DORSKTIRELTRACING_HPP
#define DORSK_DORSKTIRELTRACING_HPP

#include <memory>

#include <opentracing/span.h>

namespace vexa::tirel {

/// The calling thread's active span: that of the middleware's scope manager.
class DorskTirelTracing
{
public:
    /// The calling thread's active span, or null.
    static std::shared_ptr<opentracing::Span> ActiveSpan();
    /// Makes \p span the calling thread's active span (null clears it).
    static void SetActiveSpan(std::shared_ptr<opentracing::Span> span);
};

} // namespace vexa::tirel

#endif // DORSK_DORSKTIRELTRACING_HPP

// The middleware's tracing scope: one active span per thread.
#ifndef NIMBE_UTIL_NIMBETRACINGUTIL_HPP
#define NIMBE_UTIL_NIMBETRACINGUTIL_HPP

#include <memory>

#include <opentracing/span.h>

#include "nimbe/tracing/ScopeManager.hpp"

namespace vexa::nimbe::util::tracing {

/// Keeps the calling thread's active span. activate replaces it (no scope object, nothing is
/// restored later); other threads are not affected. Never blocks.
class ThreadLocalScopeManager : public ScopeManager
{
public:
    ~ThreadLocalScopeManager() override = default;

    void activate(const std::shared_ptr<opentracing::Span>& span) override { m_activeSpan = span; }

    std::shared_ptr<opentracing::Span> activeSpan() override { return m_activeSpan; }

    /// Defined once, in the middleware layer's library.
    static thread_local std::shared_ptr<opentracing::Span> m_activeSpan;
};

} // namespace vexa::nimbe::util::tracing

#endif // NIMBE_UTIL_NIMBETRACINGUTIL_HPP

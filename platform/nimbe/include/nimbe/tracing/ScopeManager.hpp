// Tracing helpers of the middleware layer over the OpenTracing API.
#ifndef NIMBE_TRACING_SCOPEMANAGER_HPP
#define NIMBE_TRACING_SCOPEMANAGER_HPP

#include <initializer_list>
#include <memory>
#include <string>

#include <opentracing/span.h>
#include <opentracing/tracer.h>

namespace vexa::nimbe::util::tracing {

/// Holds the span that is active on a thread.
class ScopeManager
{
public:
    virtual ~ScopeManager() = default;
    /// Makes \p span the calling thread's active span.
    virtual void activate(const std::shared_ptr<opentracing::Span>& span) = 0;
    /// The calling thread's active span, or null.
    virtual std::shared_ptr<opentracing::Span> activeSpan() = 0;
};

class ThreadLocalScopeManager;

class ScopeManagerFactory
{
public:
    /// The process's scope manager (thread-local active spans).
    static ThreadLocalScopeManager& getScopeManager();
};

/// Server form: a new span named \p name that continues the trace whose context \p traceContext
/// carries (as made by serializeSpan), of kind \p spanKind. A context the tracer cannot read
/// starts a new trace.
std::unique_ptr<opentracing::Span> createSpan(const std::string& name,
                                              const std::string& traceContext,
                                              opentracing::string_view spanKind);

/// Client form: a new span named \p name with the given start options.
std::unique_ptr<opentracing::Span>
createSpan(const std::string& name,
           std::initializer_list<opentracing::option_wrapper<opentracing::StartSpanOption>> options);

/// A child of the calling thread's active span (a root span when none is active).
std::unique_ptr<opentracing::Span> startSpan(const std::string& name);

/// The span's context as text, for the trace field of a message header; empty when the global
/// tracer writes nothing (the no-op tracer).
std::string serializeSpan(const opentracing::Span& span);

} // namespace vexa::nimbe::util::tracing

#endif // NIMBE_TRACING_SCOPEMANAGER_HPP

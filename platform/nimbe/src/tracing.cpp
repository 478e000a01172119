#include "nimbe/tracing/ScopeManager.hpp"

#include <sstream>

#include <opentracing/ext/tags.h>

#include "nimbe/rr/ServerContextProvider.hpp"
#include "nimbe/util/NimbeTracingUtil.hpp"

namespace vexa::nimbe::util::tracing {

// The one definition of each thread-local of the middleware layer, shared by every library
// and program of the process.
thread_local std::shared_ptr<opentracing::Span> ThreadLocalScopeManager::m_activeSpan;

ThreadLocalScopeManager& ScopeManagerFactory::getScopeManager()
{
    static ThreadLocalScopeManager manager;
    return manager;
}

std::unique_ptr<opentracing::Span> createSpan(const std::string& name,
                                              const std::string& traceContext,
                                              opentracing::string_view spanKind)
{
    auto tracer = opentracing::Tracer::Global();
    std::unique_ptr<opentracing::SpanContext> parent;
    if (!traceContext.empty()) {
        std::istringstream carrier(traceContext);
        auto extracted = tracer->Extract(carrier);
        if (extracted) {
            parent = std::move(*extracted);
        }
    }
    if (parent) {
        return tracer->StartSpan(name, {opentracing::ChildOf(parent.get()),
                                        opentracing::SetTag(opentracing::ext::span_kind, spanKind)});
    }
    return tracer->StartSpan(name, {opentracing::SetTag(opentracing::ext::span_kind, spanKind)});
}

std::unique_ptr<opentracing::Span>
createSpan(const std::string& name,
           std::initializer_list<opentracing::option_wrapper<opentracing::StartSpanOption>> options)
{
    return opentracing::Tracer::Global()->StartSpan(name, options);
}

std::unique_ptr<opentracing::Span> startSpan(const std::string& name)
{
    auto tracer = opentracing::Tracer::Global();
    auto active = ScopeManagerFactory::getScopeManager().activeSpan();
    if (active) {
        return tracer->StartSpan(name, {opentracing::ChildOf(&active->context())});
    }
    return tracer->StartSpan(name);
}

std::string serializeSpan(const opentracing::Span& span)
{
    // One stream per thread, emptied for each span: a stream made anew costs its locale and
    // buffers on every call, a tracer that writes nothing (the no-op one) included.
    thread_local std::ostringstream carrier;
    carrier.str(std::string());
    carrier.clear();
    auto& tracer = span.tracer();
    if (!tracer.Inject(span.context(), carrier)) {
        return std::string();
    }
    return carrier.str();
}

} // namespace vexa::nimbe::util::tracing

namespace vexa::nimbe::rr {
thread_local std::unique_ptr<ServerContextBase> ServerContextProvider::instance;
}

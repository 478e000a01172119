/*
 * Turns the exception that ends the program into text and a log record, and checks at the start
 * that the online database can be read. AnyInChain walks the nested exceptions; the failure text
 * and both classifications are built on it, and LogEndingFailure combines them. The two checks let
 * a failure pass unless it names a lasting fault; then they throw with the cause nested, so that a
 * later walk still finds it.
 */
#include "skeleton/startFailure.hpp"

#include <fenno/exception.hpp>

#include <dorsk/DorskConfigClient.hpp>
#include <dorsk/DorskException.hpp>
#include <dorsk/DorskTirelDataPointProvider.hpp>
#include <dorsk/DorskTirelFactory.hpp>
#include <dorsk/DorskTirelUtil.hpp>
#include <tirel/DorskTirelGlobal.hpp>

#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <functional>

#include "quorin/tirelmux/newestValueWriter.hpp"
#include "skeleton/logger.hpp"

namespace quorin::skopa
{

namespace
{

// Calls \p visit with \p failure and each failure nested in it, outermost first; stops when
// \p visit returns true. \returns whether it did.
bool AnyInChain(const std::exception_ptr& failure,
                const std::function<bool(const std::exception_ptr&)>& visit)
{
    // A null failure ends the loop before the first visit, and the result is false.
    for (std::exception_ptr at = failure; at;) {
        if (visit(at)) {
            return true;
        }
        // An exception_ptr can only be looked into by rethrowing it. What std::throw_with_nested
        // throws also derives from std::nested_exception, so the first handler catches it.
        try {
            std::rethrow_exception(at);
        } catch (const std::nested_exception& nested) {
            // Null when nothing was being handled at the time of the throw; the walk then ends.
            at = nested.nested_ptr();
        } catch (...) {
            at = nullptr;
        }
    }
    return false;
}

std::string TextOf(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

} // namespace

std::string FailureText(const std::exception_ptr& failure)
{
    std::string text;
    AnyInChain(failure, [&text](const std::exception_ptr& at) {
        const std::string part = TextOf(at);
        // With "disk full" nested in "start failed", the text becomes "start failed: disk full";
        // nested in "start failed: disk full", it adds nothing.
        if (text.empty()) {
            text = part;
        } else if (!part.empty() && text.find(part) == std::string::npos) {
            text += ": " + part;
        }
        // False keeps the walk going down to the innermost failure.
        return false;
    });
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text.empty() ? std::string("unknown exception") : text;
}

bool IsStoreFailure(const std::exception_ptr& failure)
{
    return AnyInChain(failure, [](const std::exception_ptr& at) {
        try {
            std::rethrow_exception(at);
        } catch (const vexa::error::DorskException&) {
            return true;
        } catch (...) {
            return false;
        }
    });
}

bool IsLastingStoreFault(const std::exception_ptr& failure)
{
    return AnyInChain(failure, [](const std::exception_ptr& at) {
        // Judges the text of each failure, not its type, so any exception class that carries the
        // words counts.
        return tirelmux::NewestValueWriter::NamesLastingFault(TextOf(at));
    });
}

void LogEndingFailure(const std::string& text, const std::exception_ptr& failure,
                      const std::string& store)
{
    std::string record = text;
    while (!record.empty() && record.back() == '\n') {
        record.pop_back(); // Boost's diagnostic text ends its last line
    }
    // What the text does not say yet: the causes nested in the failure, and which store failed.
    std::string cause = FailureText(failure);
    // Dropped only when the record holds the text of the whole chain; otherwise all of it is kept.
    if (record.find(cause) != std::string::npos) {
        cause.clear();
    }
    // The store is named once: not again when the text names it already ("sqlite:<file>", or
    // the file or address alone).
    const std::string where = store.substr(store.find(':') + 1);
    // For "sqlite:/a/b.db" the part looked for is "/a/b.db"; a store without a colon is looked for
    // whole, because npos + 1 wraps to 0.
    if (!store.empty() && IsStoreFailure(failure) &&
        (record + cause).find(where) == std::string::npos) {
        cause = "Online database " + store + (cause.empty() ? "" : ": " + cause);
    }
    if (!cause.empty()) {
        record += (record.empty() ? "" : "\n") + cause;
    }
    LOG4CPLUS_ERROR(GetLogger(), record);
}

void CheckStoreMetadata(const std::vector<std::string>& instances)
{
    for (const auto& name : instances) {
        try {
            vexa::config::DorskConfigClient::RetrieveMetadata(
                vexa::tirel::DorskTirelGlobal::GetTargetConfigStorage(), name,
                vexa::tirel::DorskTirelGlobal::CONFIG_LATEST_VERSION);
        } catch (const std::exception& e) {
            // Any other failure is dropped here, and the loop goes on with the next instance.
            if (IsLastingStoreFault(std::current_exception())) {
                std::throw_with_nested(
                    fenno::Exception("Metadata instance " + name + " cannot be read: " + e.what()));
            }
        }
    }
}

void CheckStorePoints(const std::string& prefix)
{
    try {
        std::string folder = prefix;
        // Strips all trailing slashes, so that exactly one follows the converted address below,
        // whether the prefix came with none or several.
        while (!folder.empty() && folder.back() == '/') {
            folder.pop_back();
        }
        const std::string under =
            vexa::tirel::DorskTirelUtil::MakeTirelUri(network::uri(folder)).string() + "/";
        auto provider = vexa::tirel::DorskTirelProviderFactory::GetFactory()
                            .GetRegularDataPointProviderInternal(network::uri(under));
        std::vector<std::string> points;
        std::vector<network::uri> records;
        // Both lists grow in step: the record at an index belongs to the point at the same index,
        // which the lookup below relies on.
        for (const auto& point : provider->ListDataPoints(under)) {
            points.push_back(point.first);
            records.emplace_back(
                vexa::tirel::DorskTirelGlobal::GetTargetConfigDataPointsUriPrefix() +
                std::string(network::uri(point.first).path()));
        }
        const auto unreadable = vexa::config::DorskConfigClient::UnreadableConfigs(records);
        for (const auto& [record, cause] : unreadable) {
            if (!tirelmux::NewestValueWriter::NamesLastingFault(cause)) {
                continue;
            }
            // Maps the record back to its point for the message; a record not found in the list is
            // named by its own address.
            const auto at = std::find(records.begin(), records.end(), record);
            const std::string point = at == records.end()
                                          ? record.string()
                                          : points[static_cast<std::size_t>(at - records.begin())];
            // The cause arrives as plain text. Throwing it first gives std::throw_with_nested a
            // current exception to nest, and the final report a store failure to find.
            try {
                throw vexa::config::DorskConfigStoreException(cause);
            } catch (const std::exception&) {
                std::throw_with_nested(fenno::Exception(
                    "Data point " + point + " cannot be used: its configuration record " +
                    record.string() + " in " + vexa::tirel::DorskTirelFactory::DescribeStore() +
                    " cannot be read: " + cause));
            }
        }
    } catch (const fenno::Exception&) {
        // Leaves with its message unchanged, without the more general wording of the next handler.
        throw;
    } catch (const std::exception& e) {
        // Covers the listing and the reading as a whole; a failure that is not lasting ends the
        // check quietly and the start goes on.
        if (IsLastingStoreFault(std::current_exception())) {
            std::throw_with_nested(fenno::Exception("The data points under " + prefix +
                                                    " cannot be read: " + e.what()));
        }
    }
}

} // namespace quorin::skopa

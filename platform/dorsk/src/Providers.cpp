// The data-point providers: the store provider (regular and external aliases) and the remote
// file system.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <log4cplus/loggingmacros.h>

#include <dorsk/DorskLogManager.hpp>
#include <dorsk/DorskTirelDataPointProvider.hpp>
#include <dorsk/DorskTirelSerializationUtil.hpp>
#include <error/DorskExceptions.hpp>
#include <tirel/DorskTirelDataPoint.hpp>

#include "ConfigRecords.hpp"
#include "PathCheck.hpp"
#include "Providers.hpp"
#include "Store.hpp"

namespace vexa::tirel {

using vexa::common::DorskBasicDataType;

// Reads, writes, locks and expires data points through two kinds of provider. The base class
// rejects most operations and falls back on the process's store for the others;
// StoreDataPointProvider passes its operations to the one store it was given, and
// RemoteFsDataPointProvider keeps values as files, one for each key. A point's record either holds
// the value itself or names a location and a key. In the second case the bytes have to be stored
// with StoreSliced before the record names them, and ExpireOldSliced later relies on that record
// to decide which old bytes may go.
void DorskTirelDataPointProvider::Unsupported(const char* operation) const
{
    DORSK_THROW(DorskTirelIllegalOperationException, std::string("This provider does not support ") + operation);
}

// This and the other operations that only call Unsupported are defaults, which a derived provider
// replaces where it can do the work. Those with a return type need no return statement, because
// Unsupported always throws.
std::shared_ptr<DorskTirelTypedDataBase> DorskTirelDataPointProvider::CreateTypedDataPoint(
    const network::uri&, const std::shared_ptr<vexa::config::DorskDataPointMetadataBase>&,
    const std::shared_ptr<vexa::config::classes::DorskTirelDataPointInfo>&)
{
    Unsupported("CreateTypedDataPoint");
}
std::shared_ptr<DorskTirelDpValueBase> DorskTirelDataPointProvider::ReadDataPointValue(const network::uri&)
{
    Unsupported("ReadDataPointValue");
}
void DorskTirelDataPointProvider::StoreValue(const network::uri&, DorskBasicDataType, const void*, std::size_t,
                                             std::int64_t, DorskTirelDpQuality, DorskTirelDataLocation,
                                             const std::string&, const ExpirePolicy&)
{
    Unsupported("StoreValue");
}
void DorskTirelDataPointProvider::StoreDataLocation(const network::uri&, const std::string&, std::int64_t,
                                                    DorskTirelDpQuality, DorskBasicDataType, DorskTirelDataLocation,
                                                    const std::string&, int)
{
    Unsupported("StoreDataLocation");
}
int DorskTirelDataPointProvider::StoreSliced(const network::uri&, const std::string&, const void*, std::size_t,
                                             std::size_t, const ExpirePolicy&)
{
    Unsupported("StoreSliced");
}
std::string DorskTirelDataPointProvider::ReadSliced(const network::uri&, const std::string&, std::int32_t)
{
    Unsupported("ReadSliced");
}
void DorskTirelDataPointProvider::ExpireOldSliced(const network::uri&, const ExpirePolicy&)
{
    Unsupported("ExpireOldSliced");
}
std::string DorskTirelDataPointProvider::Lock(const network::uri&, int, int) { Unsupported("Lock"); }
bool DorskTirelDataPointProvider::Unlock(const network::uri&, const std::string&) { Unsupported("Unlock"); }
std::shared_ptr<DorskTirelTypedDataBase> DorskTirelDataPointProvider::GetTypedDataPoint(const network::uri&)
{
    Unsupported("GetTypedDataPoint");
}
std::vector<std::pair<std::string, DorskBasicDataType>> DorskTirelDataPointProvider::ListDataPoints(const std::string&)
{
    Unsupported("ListDataPoints");
}
bool DorskTirelDataPointProvider::DeleteDataPoint(const network::uri&) { Unsupported("DeleteDataPoint"); }

namespace {

/// Runs \p f on \p store; a failure of the store is raised as DorskTirelStoreError naming
/// the action (with its point) and the store.
template <class F>
auto Guard(const vexa::dorsk::Store& store, const std::string& action, F&& f)
{
    // An exception of the library passes with its own type and text, so callers can still tell the
    // cases apart; other standard exceptions get wrapped. The handler for DorskException must stay
    // first, because a try block uses the first handler that matches.
    try {
        return f();
    } catch (const vexa::error::DorskException&) {
        throw;
    } catch (const std::exception& e) {
        DORSK_THROW(DorskTirelStoreError, vexa::dorsk::StoreFailure(store, action, e));
    }
}

// The message is copied by its size and not up to a NUL, so binary content passes whole.
void Publish(vexa::dorsk::Store& store, const std::string& channel, const char* bytes, std::size_t size)
{
    Guard(store, "Publishing on " + channel, [&] {
        store.Publish(channel, std::string(bytes, size));
        return 0;
    });
}

} // namespace

// A provider without a store of its own: the process's.
void DorskTirelDataPointProvider::Publish(const std::string& channel, const char* bytes, std::size_t size)
{
    // The qualified name picks the free function above; a plain Publish would find the member
    // functions first and hide it.
    vexa::tirel::Publish(*vexa::dorsk::CurrentStore(), channel, bytes, size);
}
std::shared_ptr<DorskTirelDataPointProvider> DorskTirelDataPointProvider::GetExternalProvider(const std::string& alias)
{
    // A provider without aliases of its own relies on the registry of the process, and this call
    // may open the store on first use.
    return DorskTirelProviderFactory::GetFactory().GetExternalDataPointProviderInternal(alias);
}
std::shared_ptr<vexa::config::DorskNodeContainer> DorskTirelDataPointProvider::RetrieveConfig(const network::uri& uri,
                                                                                            int version)
{
    // The null pointer is passed in the place where StoreDataPointProvider passes its own store.
    return vexa::config::records::RetrieveConfig(nullptr, uri, version);
}
std::shared_ptr<vexa::config::DorskDataPointMetadataBase>
DorskTirelDataPointProvider::RetrieveMetadata(const std::string& storage, const std::string& name, int version)
{
    return vexa::config::records::RetrieveMetadata(nullptr, storage, name, version);
}

// The space goes with each blob call to the store: it is empty for the regular provider and the
// alias for an external one. The externals are the provider's own map, so later changes of the
// registry do not reach it.
StoreDataPointProvider::StoreDataPointProvider(std::shared_ptr<vexa::dorsk::Store> store, std::string space,
                                               ExternalProviders externals)
    : m_store(std::move(store)), m_space(std::move(space)), m_externals(std::move(externals)),
      m_logger(vexa::log::DorskLogManager::GetLogger(vexa::dorsk::kLibraryLogger))
{
}

void StoreDataPointProvider::Publish(const std::string& channel, const char* bytes, std::size_t size)
{
    // Uses the provider's own store, unlike the base class, so the messages of its points stay
    // with the store that holds their values even after the process is configured again.
    vexa::tirel::Publish(*m_store, channel, bytes, size);
}

std::shared_ptr<DorskTirelDataPointProvider> StoreDataPointProvider::GetExternalProvider(const std::string& alias)
{
    // An alias in the provider's own map is answered without the registry, so what is registered
    // later under the same alias makes no difference to this provider's points.
    const auto own = m_externals.find(alias);
    if (own != m_externals.end()) {
        return own->second;
    }
    // The library's providers of the registry keep another store's values (the process was
    // configured again): a value of this store's point must not go there.
    auto registered = DorskTirelProviderFactory::GetFactory().GetExternalDataPointProviderInternal(alias);
    // Only a provider of another type gets past this check, since such a one is not bound to a
    // store by Configure.
    if (std::dynamic_pointer_cast<StoreDataPointProvider>(registered) ||
        std::dynamic_pointer_cast<RemoteFsDataPointProvider>(registered)) {
        DORSK_THROW(DorskTirelStorageError,
                    "no data point provider is registered for server alias " + alias + " in " + m_store->Describe());
    }
    return registered;
}

std::shared_ptr<vexa::config::DorskNodeContainer> StoreDataPointProvider::RetrieveConfig(const network::uri& uri,
                                                                                       int version)
{
    return vexa::config::records::RetrieveConfig(m_store, uri, version);
}

std::shared_ptr<vexa::config::DorskDataPointMetadataBase>
StoreDataPointProvider::RetrieveMetadata(const std::string& storage, const std::string& name, int version)
{
    return vexa::config::records::RetrieveMetadata(m_store, storage, name, version);
}

// Builds the object only and neither reads nor writes the store here. shared_from_this needs the
// provider to be owned by a shared_ptr already, as Configure arranges with make_shared; otherwise
// it throws bad_weak_ptr.
std::shared_ptr<DorskTirelTypedDataBase> StoreDataPointProvider::MakePoint(const network::uri& uri,
                                                                           DorskBasicDataType type)
{
    auto self = shared_from_this();
    switch (type) {
    case vexa::common::DOUBLE:
        return std::make_shared<DorskTirelDataPoint<double>>(uri, self, type, m_logger);
    case vexa::common::STRING:
        return std::make_shared<DorskTirelDataPoint<std::string>>(uri, self, type, m_logger);
    case vexa::common::BOOLEAN:
        return std::make_shared<DorskTirelDataPoint<bool>>(uri, self, type, m_logger);
    // A matrix uses the same flat element vector as the vector type; the type argument passed
    // along is what tells the two apart.
    case vexa::common::VECTOR_DOUBLE:
    case vexa::common::MATRIX2D_DOUBLE:
        return std::make_shared<DorskTirelDataPoint<std::vector<double>>>(uri, self, type, m_logger);
    case vexa::common::VECTOR_INT32:
    case vexa::common::MATRIX2D_INT32:
        return std::make_shared<DorskTirelDataPoint<std::vector<int>>>(uri, self, type, m_logger);
    case vexa::common::VECTOR_STRING:
        return std::make_shared<DorskTirelDataPoint<std::vector<std::string>>>(uri, self, type, m_logger);
    default:
        break;
    }
    // Reached for each type without a case above. GetTypedDataPoint casts a stored number to the
    // enum unchecked, so an unknown number from a record ends here too.
    DORSK_THROW(DorskTirelInvalidTypeException,
                "Data points of type " + vexa::common::ToString(type) + " are not supported: " + uri.string());
}

std::shared_ptr<DorskTirelTypedDataBase> StoreDataPointProvider::CreateTypedDataPoint(
    const network::uri& uri, const std::shared_ptr<vexa::config::DorskDataPointMetadataBase>& metadata,
    const std::shared_ptr<vexa::config::classes::DorskTirelDataPointInfo>&)
{
    const auto type = metadata->getType();
    // Check the type before anything is stored: a point of a type nobody can read is no point.
    MakePoint(uri, type);
    // The point was registered with its information record (CreateDataPointConfiguration), which
    // is where an existing point is detected; a caller that went another way registers it here.
    auto stored = Guard(*m_store, "Creating data point " + uri.string(),
                        [&] { return m_store->CreatePointAndGetType(uri.string(), type); });
    // A point that exists with the same type is accepted, so creating it twice is no error. An
    // empty answer from the store is handled like a type conflict.
    if (!stored || *stored != type) {
        DORSK_THROW(DorskTirelDpExistsException,
                    "The data point " + uri.string() + " exists already with another type.");
    }
    return MakePoint(uri, type);
}

// The stored type decides which handle is built, so the caller need not know it. A point without a
// stored type is reported as undefined, while a stored type that MakePoint does not know gives
// DorskTirelInvalidTypeException.
std::shared_ptr<DorskTirelTypedDataBase> StoreDataPointProvider::GetTypedDataPoint(const network::uri& uri)
{
    auto type = Guard(*m_store, "Looking up data point " + uri.string(), [&] { return m_store->GetPointType(uri.string()); });
    if (!type) {
        DORSK_THROW(DorskTirelDpUndefinedException, uri.string());
    }
    return MakePoint(uri, static_cast<DorskBasicDataType>(*type));
}

// A record with the location VALUE carries its bytes, and they are decoded here. For another
// location nothing more is fetched: the result holds the key and the slice count, and the bytes
// have to be read separately with ReadSliced.
std::shared_ptr<DorskTirelDpValueBase> StoreDataPointProvider::ReadDataPointValue(const network::uri& uri)
{
    auto record = Guard(*m_store, "Reading value of " + uri.string(), [&] { return m_store->GetValue(uri.string()); });
    if (!record) {
        DORSK_THROW(DorskTirelDpUndefinedException, uri.string());
    }
    const auto type = static_cast<DorskBasicDataType>(record->type);
    const auto quality = static_cast<DorskTirelDpQuality>(record->quality);
    const auto location = static_cast<DorskTirelDataLocation>(record->location);
    if (location == DorskTirelDataLocation::VALUE) {
        return DorskTirelDataPointValueUtil::MakeValueRecord(type, record->bytes.data(), record->bytes.size(),
                                                             record->timestamp, quality, record->trace);
    }
    auto out = std::make_shared<DorskTirelDpValueBase>(record->timestamp, quality, type, location, record->key,
                                                       record->slices);
    out->SetTrace(record->trace);
    return out;
}

namespace {

vexa::dorsk::ValueRecord ValueRecordOf(const network::uri& uri, DorskBasicDataType type, const void* value,
                                       std::size_t size, std::int64_t timestamp, DorskTirelDpQuality quality,
                                       DorskTirelDataLocation location, const std::string& trace)
{
    // Checked before the copy below, so an oversized value is refused without a second buffer
    // being allocated and before the store is called.
    if (size > StoreDataPointProvider::kMaxValueBytes) {
        DORSK_THROW(DorskTirelStorageError, "a value of " + std::to_string(size) + " bytes exceeds the store's limit of " +
                                                std::to_string(StoreDataPointProvider::kMaxValueBytes) +
                                                " bytes: " + uri.string());
    }
    vexa::dorsk::ValueRecord record;
    record.type = type;
    record.location = static_cast<std::uint8_t>(location);
    record.timestamp = timestamp;
    record.quality = static_cast<std::int8_t>(quality);
    record.trace = trace;
    // Copies exactly size bytes, NUL bytes included, so the record no longer depends on the
    // caller's buffer.
    record.bytes.assign(static_cast<const char*>(value), size);
    return record;
}

// The bytes stay unset here; key and slices say where to find the value. Both kinds of value share
// one record type, so the same store calls write either of them.
vexa::dorsk::ValueRecord LocationRecordOf(const std::string& key, std::int64_t timestamp,
                                          DorskTirelDpQuality quality, DorskBasicDataType type,
                                          DorskTirelDataLocation location, const std::string& trace, int slices)
{
    vexa::dorsk::ValueRecord record;
    record.type = type;
    record.location = static_cast<std::uint8_t>(location);
    record.key = key;
    record.timestamp = timestamp;
    record.quality = static_cast<std::int8_t>(quality);
    record.slices = slices;
    record.trace = trace;
    return record;
}

// With expire_new set and a time of 5000 the result is 5000; without expire_new the time is
// ignored and the result is 0.
std::int64_t NewValueExpiry(const ExpirePolicy& policy)
{
    return policy.expire_new ? static_cast<std::int64_t>(policy.expire_new_time_ms) : 0;
}

} // namespace

// Without a store of its own a provider cannot store in one step: it looks, then stores.
bool DorskTirelDataPointProvider::StoreValueIfNone(const network::uri& uri, DorskBasicDataType type,
                                                   const void* value, std::size_t size, std::int64_t timestamp,
                                                   DorskTirelDpQuality quality, DorskTirelDataLocation location,
                                                   const std::string& trace, const ExpirePolicy& policy)
{
    // Only the exception for an undefined point counts as "no value" and leads to storing. Another
    // failure, such as a provider that cannot read, goes to the caller, and nothing is stored.
    // StoreDataPointProvider replaces these two steps by one store call.
    try {
        ReadDataPointValue(uri);
        return false;
    } catch (const DorskTirelDpUndefinedException&) {
    }
    StoreValue(uri, type, value, size, timestamp, quality, location, trace, policy);
    return true;
}
bool DorskTirelDataPointProvider::StoreDataLocationIfNone(const network::uri& uri, const std::string& key,
                                                          std::int64_t timestamp, DorskTirelDpQuality quality,
                                                          DorskBasicDataType type, DorskTirelDataLocation location,
                                                          const std::string& trace, int slices)
{
    // The same test as in StoreValueIfNone: false means that a value was there and was left alone,
    // true that the location was stored.
    try {
        ReadDataPointValue(uri);
        return false;
    } catch (const DorskTirelDpUndefinedException&) {
    }
    StoreDataLocation(uri, key, timestamp, quality, type, location, trace, slices);
    return true;
}

void StoreDataPointProvider::StoreValue(const network::uri& uri, DorskBasicDataType type, const void* value,
                                        std::size_t size, std::int64_t timestamp, DorskTirelDpQuality quality,
                                        DorskTirelDataLocation location, const std::string& trace,
                                        const ExpirePolicy& policy)
{
    const auto record = ValueRecordOf(uri, type, value, size, timestamp, quality, location, trace);
    Guard(*m_store, "Storing value of " + uri.string(), [&] {
        m_store->PutValue(uri.string(), record, NewValueExpiry(policy));
        return 0;
    });
}

bool StoreDataPointProvider::StoreValueIfNone(const network::uri& uri, DorskBasicDataType type, const void* value,
                                              std::size_t size, std::int64_t timestamp, DorskTirelDpQuality quality,
                                              DorskTirelDataLocation location, const std::string& trace,
                                              const ExpirePolicy& policy)
{
    const auto record = ValueRecordOf(uri, type, value, size, timestamp, quality, location, trace);
    // The test and the write are one call to the store, so there is no gap on this side in which
    // another writer could step in. The result tells whether this record was the one written.
    return Guard(*m_store, "Storing value of " + uri.string(),
                 [&] { return m_store->PutValueIfNone(uri.string(), record, NewValueExpiry(policy)); });
}

void StoreDataPointProvider::StoreDataLocation(const network::uri& uri, const std::string& key,
                                               std::int64_t timestamp, DorskTirelDpQuality quality,
                                               DorskBasicDataType type, DorskTirelDataLocation location,
                                               const std::string& trace, int slices)
{
    const auto record = LocationRecordOf(key, timestamp, quality, type, location, trace, slices);
    Guard(*m_store, "Storing data location of " + uri.string(), [&] {
        // The expiry is 0, the same number that NewValueExpiry gives for a policy without an
        // expiry: this method gets no policy. How long the bytes behind the key live is settled in
        // StoreSliced and ExpireOldSliced.
        m_store->PutValue(uri.string(), record, 0);
        return 0;
    });
}

bool StoreDataPointProvider::StoreDataLocationIfNone(const network::uri& uri, const std::string& key,
                                                     std::int64_t timestamp, DorskTirelDpQuality quality,
                                                     DorskBasicDataType type, DorskTirelDataLocation location,
                                                     const std::string& trace, int slices)
{
    const auto record = LocationRecordOf(key, timestamp, quality, type, location, trace, slices);
    return Guard(*m_store, "Storing data location of " + uri.string(),
                 [&] { return m_store->PutValueIfNone(uri.string(), record, 0); });
}

int StoreDataPointProvider::StoreSliced(const network::uri& uri, const std::string& key, const void* bytes,
                                        std::size_t size, std::size_t slice_limit, const ExpirePolicy& policy)
{
    // A sliced value may be 16 times as large as one held in the record itself. The check comes
    // before the slices are copied.
    if (size > kMaxValueBytes * 16) {
        DORSK_THROW(DorskTirelStorageError, "a value of " + std::to_string(size) + " bytes is too large: " + uri.string());
    }
    std::vector<std::string> slices;
    const char* p = static_cast<const char*>(bytes);
    // A limit of 0 means a single slice, which also keeps the loop below from standing still. A
    // value of size 0 gives one empty slice, so the list has at least one entry.
    if (slice_limit == 0 || size <= slice_limit) {
        slices.emplace_back(p, size);
    } else {
        // With 10 bytes and a limit of 4 the slices hold 4, 4 and 2 bytes; min cuts the last one
        // to what is left.
        for (std::size_t at = 0; at < size; at += slice_limit) {
            slices.emplace_back(p + at, std::min(slice_limit, size - at));
        }
    }
    const std::int64_t expire = policy.expire_new ? static_cast<std::int64_t>(policy.expire_new_time_ms) : 0;
    Guard(*m_store, "Storing slices of " + uri.string(), [&] {
        m_store->PutBlob(m_space, uri.string(), key, slices, expire);
        return 0;
    });
    return static_cast<int>(slices.size());
}

// The third argument is ignored, because the store returns the blob in one piece. A blob that is
// gone is reported with the same exception as a point without a value.
std::string StoreDataPointProvider::ReadSliced(const network::uri& uri, const std::string& key, std::int32_t)
{
    auto blob = Guard(*m_store, "Reading slices of " + uri.string(), [&] { return m_store->GetBlob(m_space, uri.string(), key); });
    if (!blob) {
        DORSK_THROW(DorskTirelDpUndefinedException, uri.string());
    }
    return *blob;
}

void StoreDataPointProvider::ExpireOldSliced(const network::uri& uri, const ExpirePolicy& policy)
{
    if (!policy.expire_old) {
        return;
    }
    Guard(*m_store, "Expiring slices of " + uri.string(), [&] {
        // What goes is decided by the point's record, never by which value was stored last: that
        // may be a concurrent writer's that its record does not name yet. The writer holds the
        // point's lock here, so the record keeps naming this key until the writer switches it.
        auto record = m_store->GetValue(uri.string());
        // Stays empty when the point has no record, or when its value is held in the record or
        // under another space. No blob of this space is then the current one.
        std::string current;
        if (record &&
            record->location == static_cast<std::uint8_t>(DorskTirelDataLocation::EXTERNALDB)) {
            const auto bar = record->key.find('|');
            // The record's key consists of the space, a bar and the blob's key. For the space
            // "ext" the key "ext|k1" gives k1. For the space "ex" the bar is at position 3 and not
            // 2, so nothing matches. The regular provider's empty space matches "|k1".
            if (bar == m_space.size() && record->key.compare(0, bar, m_space) == 0) {
                current = record->key.substr(bar + 1);
            }
        }
        // A value the record stopped naming is still fetched by whoever read the record just
        // before: it is never removed at once, whatever the configured expiry time.
        const auto expire_ms =
            std::max<std::int64_t>(static_cast<std::int64_t>(policy.expire_old_time_ms),
                                   DorskTirelGlobal::EXTERNALDB_KEY_EXPIRE_TIME_MS);
        // The time passed is the larger of the policy's and the library's minimum: a configured
        // time of 0 still becomes EXTERNALDB_KEY_EXPIRE_TIME_MS.
        m_store->ExpireOldBlobs(m_space, uri.string(), current, expire_ms);
        return 0;
    });
}

std::string StoreDataPointProvider::Lock(const network::uri& uri, int validity_s, int timeout_s)
{
    auto id = Guard(*m_store, "Locking " + uri.string(), [&] {
        // The seconds are widened to 64 bits before they become milliseconds. As an int, 2147484 s
        // times 1000 would already exceed the largest value, 2147483647.
        return m_store->Lock(uri.string(), std::int64_t{validity_s} * 1000, std::int64_t{timeout_s} * 1000);
    });
    // An empty id is taken as "not locked in time", so the caller gets either an id to pass to
    // Unlock or an exception.
    if (id.empty()) {
        DORSK_THROW(DorskTirelStorageError, "could not lock " + uri.string() + " within " + std::to_string(timeout_s) + " s");
    }
    return id;
}

// The lock_id is to be the one that Lock returned for the same point; the result is the store's
// own answer.
bool StoreDataPointProvider::Unlock(const network::uri& uri, const std::string& lock_id)
{
    return Guard(*m_store, "Unlocking " + uri.string(), [&] { return m_store->Unlock(uri.string(), lock_id); });
}

std::vector<std::pair<std::string, DorskBasicDataType>> StoreDataPointProvider::ListDataPoints(const std::string& prefix)
{
    auto points = Guard(*m_store, "Listing data points under " + prefix, [&] { return m_store->ListPoints(prefix); });
    std::vector<std::pair<std::string, DorskBasicDataType>> out;
    out.reserve(points.size());
    for (auto& [uri, type] : points) {
        // The cast does not check the number, so the list may contain a point whose type MakePoint
        // refuses.
        out.emplace_back(uri, static_cast<DorskBasicDataType>(type));
    }
    return out;
}

bool StoreDataPointProvider::DeleteDataPoint(const network::uri& uri)
{
    return Guard(*m_store, "Deleting data point " + uri.string(), [&] { return m_store->DeletePoint(uri.string()); });
}

// ---- remote file system ------------------------------------------------------------------------

RemoteFsDataPointProvider::RemoteFsDataPointProvider(std::filesystem::path root,
                                                     CurrentKey current_key)
    : m_root(std::move(root)), m_current_key(std::move(current_key))
{
    // The folder is made with the first value stored there: a process that only reads makes
    // nothing.
    std::error_code ec;
    // Resolves links and dots in the part of the path that exists; the root itself may still be
    // missing. Folder compares its result with this path, so both need the same form. If resolving
    // fails, the root is used as it was given.
    auto canonical = std::filesystem::weakly_canonical(m_root, ec);
    if (!ec) {
        m_root = canonical;
    }
}

// Maps a point to its folder below the root: the path /plant/a under the root /data/r gives
// /data/r/plant/a. PathProblem already refuses ".." segments, and the check of the relative path
// is a second hold against a result outside the root.
std::filesystem::path RemoteFsDataPointProvider::Folder(const network::uri& uri) const
{
    const std::string problem = vexa::dorsk::PathProblem(uri.path());
    if (!problem.empty()) {
        DORSK_THROW(DorskTirelStorageError, "refusing remote file system path for " + uri.string() + ": " + problem);
    }
    // The leading '/' has to go, because joining an absolute path would replace the root.
    // PathProblem has made sure that it is there, so substr(1) stays within the text.
    auto folder = (m_root / std::string(uri.path()).substr(1)).lexically_normal();
    auto rel = folder.lexically_relative(m_root);
    if (rel.empty() || *rel.begin() == "..") {
        DORSK_THROW(DorskTirelStorageError, "refusing a path outside the remote file system: " + uri.string());
    }
    return folder;
}

namespace
{

// The characters allowed are hexadecimal digits and '-', which covers a UUID in its usual form.
// Without '/' and '.' a key can neither leave its folder nor bring a suffix of its own. The limit
// of 64 also bounds the size of the retention file.
bool IsFileKey(const std::string& key)
{
    return !key.empty() && key.size() <= 64 && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
               c == '-';
    });
}

// The retention state of one point's folder: the key its record named when last looked at and
// the one it named before. Held under an exclusive lock of the file, so that the writers of all
// processes (and hosts) sharing the folder take their turns. The name holds '#', which no point
// path segment and no key can hold.
class RetentionState
{
public:
    explicit RetentionState(const std::filesystem::path& folder)
    {
        const auto path = folder / "#retention";
        // The file is created when missing, but the folder is not: where no value was ever stored,
        // open fails and Locked() stays false.
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
        if (m_fd < 0) {
            return;
        }
        // Waits until another holder lets go. A signal can end the wait with EINTR, and it is then
        // started again. Any other error leaves the object unlocked, and ExpireOldSliced removes
        // nothing.
        while (::flock(m_fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                ::close(m_fd);
                m_fd = -1;
                return;
            }
        }
        // Two keys of at most 64 characters and a newline after each make 130 bytes, so a full
        // state fits.
        char buffer[160];
        const ssize_t n = ::pread(m_fd, buffer, sizeof(buffer), 0);
        std::string text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
        const auto newline = text.find('\n');
        // The first line is the current key and the second the previous one. A file just created,
        // or a failed read, gives an empty text and so two empty keys.
        m_keys[0] = text.substr(0, newline);
        m_keys[1] = newline == std::string::npos ? std::string() : text.substr(newline + 1);
        while (!m_keys[1].empty() && m_keys[1].back() == '\n') {
            m_keys[1].pop_back();
        }
        // A state cut short by a crash names no file: its files become the unnamed ones.
        for (auto& key : m_keys) {
            if (!IsFileKey(key)) {
                key.clear();
            }
        }
    }
    ~RetentionState()
    {
        if (m_fd >= 0) {
            ::close(m_fd); // releases the lock
        }
    }
    // A copy would close the same descriptor a second time, and the first close would already give
    // up the lock.
    RetentionState(const RetentionState&) = delete;
    RetentionState& operator=(const RetentionState&) = delete;

    bool Locked() const { return m_fd >= 0; }
    const std::string& Current() const { return m_keys[0]; }
    const std::string& Previous() const { return m_keys[1]; }
    bool Holds(const std::string& key) const { return key == m_keys[0] || key == m_keys[1]; }
    /// The record names \p key now; returns the key that stops being kept ("" for none).
    std::string Advance(const std::string& key)
    {
        // With a as the current and b as the previous key, a call with c leaves c and a, and
        // returns b. The oldest key has to be saved first, because the next two lines overwrite
        // it. The lock must be held.
        std::string dropped = m_keys[1];
        m_keys[1] = m_keys[0];
        m_keys[0] = key;
        const std::string text = m_keys[0] + "\n" + m_keys[1] + "\n";
        // The file is emptied first because the new text may be shorter than the old one, whose
        // end would otherwise remain behind it.
        if (::ftruncate(m_fd, 0) != 0 ||
            ::pwrite(m_fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
            return std::string(); // keep everything rather than act on a state not stored
        }
        // A record can go back to its previous key: from a and b, a call with b gives b and a. The
        // key pushed out is then held again, so nothing is dropped.
        return Holds(dropped) ? std::string() : dropped;
    }

private:
    // Stays at -1 without a lock, and the destructor then closes nothing.
    int m_fd = -1;
    std::string m_keys[2];
};

} // namespace

// Both parts of the name are checked before it reaches the file system: the key here and the
// point's path in Folder.
std::filesystem::path RemoteFsDataPointProvider::File(const network::uri& uri, const std::string& key) const
{
    if (!IsFileKey(key)) {
        DORSK_THROW(DorskTirelStorageError, "refusing remote file system key '" + key + "'");
    }
    return Folder(uri) / (key + ".blob");
}

// Ignores the slice limit and the expiry policy: a value is one file, whatever its size, so the
// slice count returned is 1. The record should name the key only after this call has returned, as
// the file does not exist under its final name before.
int RemoteFsDataPointProvider::StoreSliced(const network::uri& uri, const std::string& key, const void* bytes,
                                           std::size_t size, std::size_t, const ExpirePolicy&)
{
    const auto file = File(uri, key);
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) {
        DORSK_THROW(DorskTirelStorageError, "cannot make folder " + file.parent_path().string() + ": " + ec.message());
    }
    // Write beside, flush, then rename: a reader sees the whole file or none.
    const auto temp = file.string() + ".tmp";
    // O_TRUNC empties what an interrupted earlier write may have left under the same name.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0) {
        DORSK_THROW(DorskTirelStorageError, "cannot write " + temp + ": " + std::strerror(errno));
    }
    const char* p = static_cast<const char*>(bytes);
    std::size_t left = size;
    while (left > 0) {
        // write may take fewer bytes than asked, so the loop moves on by n until nothing is left.
        // A value of size 0 skips the loop and gives an empty file.
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // The text is taken before close and unlink, which may change errno.
            std::string reason = std::strerror(errno);
            ::close(fd);
            ::unlink(temp.c_str());
            DORSK_THROW(DorskTirelStorageError, "cannot write " + temp + ": " + reason);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
    // Both names are in the same folder, so the rename does not cross file systems and replaces an
    // existing target in one step.
    std::filesystem::rename(temp, file, ec);
    if (ec) {
        ::unlink(temp.c_str());
        DORSK_THROW(DorskTirelStorageError, "cannot store " + file.string() + ": " + ec.message());
    }
    return 1;
}

std::string RemoteFsDataPointProvider::ReadSliced(const network::uri& uri, const std::string& key, std::int32_t)
{
    const auto file = File(uri, key);
    std::ifstream in(file, std::ios::binary);
    // A file that cannot be opened is reported like a point without a value, the same as a missing
    // blob in StoreDataPointProvider.
    if (!in) {
        DORSK_THROW(DorskTirelDpUndefinedException, uri.string());
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Suppose the record names a, then b, then c, with a call after each change. After the third call
// the state holds c and b, and the file of a is removed at once, however new it is. A file d that
// the state never held stays until it is older than the grace time.
void RemoteFsDataPointProvider::ExpireOldSliced(const network::uri& uri, const ExpirePolicy& policy)
{
    if (!policy.expire_old) {
        return;
    }
    // Which files go is decided by the point's value record, never by file times (writes within
    // the file system's time granularity carry them in any order). The record's file stays, and
    // the one it named before, which a reader of the previous record may still be fetching. A
    // file that no record was seen to name is a concurrent writer's, about to be named, until it
    // is old enough to be a failed write's. The write is stored already: a failure here only
    // leaves files for the next write to remove.
    const auto folder = Folder(uri);
    try {
        RetentionState state(folder);
        if (!state.Locked()) {
            return;
        }
        // Read only after the lock is held. Of two writers taking turns, the later one then sees
        // the record at least as new as the earlier one did, and the state does not go back to an
        // older key.
        const std::string current = m_current_key(uri);
        std::string dropped;
        // A second call for the same key must not advance the state: it would fill both places
        // with that key and drop the previous file too early. When the point names no file now,
        // the state stays as it is, and so do the files it holds.
        if (IsFileKey(current) && current != state.Current()) {
            dropped = state.Advance(current);
        }
        const auto cutoff = std::filesystem::file_time_type::clock::now() -
                            std::chrono::milliseconds(vexa::dorsk::kUnnamedValueGraceMs);
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
            const auto& path = entry.path();
            const std::string name = path.filename().string();
            const bool blob = path.extension() == ".blob";
            // The suffix ".blob.tmp" has 9 characters, and the name must be longer than that. The
            // extension of such a name is only ".tmp", hence the separate test. The retention file
            // matches neither test and is skipped.
            const bool temp = name.size() > 9 && name.compare(name.size() - 9, 9, ".blob.tmp") == 0;
            if (!entry.is_regular_file(ec) || (!blob && !temp)) {
                continue;
            }
            // The stem of a1.blob is the key a1. A temporary file gets an empty key, because its
            // age alone decides.
            const std::string key = blob ? path.stem().string() : std::string();
            if (blob && state.Holds(key)) {
                continue;
            }
            // The test for blob matters when nothing was dropped: dropped is then empty and would
            // equal the empty key of a temporary file, so one that is still being written would be
            // removed.
            if ((blob && key == dropped) || entry.last_write_time(ec) < cutoff) {
                std::filesystem::remove(path, ec);
            }
        }
    } catch (const std::exception& e) {
        // Folder is called before the try block, so a refused path still reaches the caller as an
        // exception; failures after it only end up in the log.
        LOG4CPLUS_WARN(vexa::log::DorskLogManager::GetLogger(vexa::dorsk::kLibraryLogger),
                       "Clearing old remote file system values of " << uri.string()
                                                                    << " failed: " << e.what());
    }
}

// Counts finished values only, since temporary files end in ".tmp". A folder that does not exist
// sets ec and gives an iterator already at its end, so the result is 0.
std::size_t RemoteFsDataPointProvider::CountFiles(const network::uri& uri) const
{
    std::error_code ec;
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(Folder(uri), ec)) {
        if (entry.path().extension() == ".blob") {
            ++n;
        }
    }
    return n;
}

} // namespace vexa::tirel

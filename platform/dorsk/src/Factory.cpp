// The process's client: settings, the store, provider registration and the default metadata.
#include <climits>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include <unistd.h>

#include <boost/thread/executors/basic_thread_pool.hpp>
#include <boost/thread/executors/executor_adaptor.hpp>
#include <log4cplus/loggingmacros.h>

#include <dorsk/DorskConfigClient.hpp>
#include <dorsk/DorskLogManager.hpp>
#include <dorsk/DorskTirelFactory.hpp>
#include <error/DorskExceptions.hpp>
#include <meta/MdTirel.hpp>
#include <tirel/DorskTirel.hpp>

#include "ConfigRecords.hpp"
#include "Providers.hpp"
#include "Store.hpp"

namespace vexa::tirel {
namespace {

// Builds the state that the rest of the process shares: one open store, one client object and a
// registry that maps URI schemes and aliases to data point providers. The first call that needs a
// store reads the settings from environment variables and runs Configure, which opens the store,
// seeds it and then fills the registry. A caller may also run Configure itself to switch stores.
// Two recursive mutexes guard this state, one for the backend and one for the registry. Configure
// takes the backend's first and the registry's inside it, so code that holds the registry lock
// must not call into the backend.
std::string Env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// Tries XDG_STATE_HOME, then HOME, then a folder under /tmp. A variable that is set but empty
// counts as unset, because Env returns an empty string for both. The folder is only named here,
// not created.
std::string StateFolder()
{
    std::string state = Env("XDG_STATE_HOME");
    if (!state.empty()) {
        return state + "/dorsk";
    }
    std::string home = Env("HOME");
    if (!home.empty()) {
        return home + "/.local/state/dorsk";
    }
    // The user id keeps the fallback folders of different users apart: uid 1000 gets
    // /tmp/dorsk-1000.
    return "/tmp/dorsk-" + std::to_string(getuid());
}

// The mutex guards the other three members. It is recursive because GetInstance and CurrentStore
// hold it while they call Configure, which locks it again.
struct Backend
{
    std::recursive_mutex mutex;
    std::shared_ptr<vexa::dorsk::Store> store;
    std::shared_ptr<DorskTirel> client;
    std::string description;
};

Backend& GetBackend()
{
    static Backend backend;
    return backend;
}

// The first three members are the arguments of getNewMetadataInstance; a max_size of 0 means that
// setMaxSize is not called.
struct Seed
{
    const char* name;
    const char* class_name;
    const char* registration;
    std::uint64_t max_size;
};

// The default instances by value type, seeded into the configuration service when missing.
const Seed kSeeds[] = {
    {DorskTirelGlobal::MDI_DOUBLE, "MdTirel", "double", 0},
    {DorskTirelGlobal::MDI_STRING, "MdTirel", "string", 1u << 20},
    {DorskTirelGlobal::MDI_BOOLEAN, "MdTirelBoolean", "boolean", 0},
    {DorskTirelGlobal::MDI_VECTOR_INT16, "MdTirelArray", "vector_int16", 1u << 20},
    {DorskTirelGlobal::MDI_VECTOR_INT32, "MdTirelArray", "vector_int32", 1u << 20},
    {DorskTirelGlobal::MDI_VECTOR_INT64, "MdTirelArray", "vector_int64", 1u << 20},
    {DorskTirelGlobal::MDI_VECTOR_SINGLE, "MdTirelArray", "vector_single", 1u << 20},
    {DorskTirelGlobal::MDI_VECTOR_DOUBLE, "MdTirelArray", "vector_double", 1u << 20},
    {DorskTirelGlobal::MDI_VECTOR_STRING, "MdTirelArray", "vector_string", 1u << 16},
    {DorskTirelGlobal::MDI_MATRIX_INT16, "MdTirelMatrix", "vector_int16", 1u << 20},
    {DorskTirelGlobal::MDI_MATRIX_INT32, "MdTirelMatrix", "vector_int32", 1u << 20},
    {DorskTirelGlobal::MDI_MATRIX_INT64, "MdTirelMatrix", "vector_int64", 1u << 20},
    {DorskTirelGlobal::MDI_MATRIX_SINGLE, "MdTirelMatrix", "vector_single", 1u << 20},
    {DorskTirelGlobal::MDI_MATRIX_DOUBLE, "MdTirelMatrix", "vector_double", 1u << 20},
    {DorskTirelGlobal::MDI_BINARY, "MdTirelBinary", "binary", 16u << 20},
};

// Seeds the default instances into \p store, which the process does not use yet: a store that
// cannot take them is not taken at all. Writes nothing when every instance is there.
void SeedDefaults(vexa::dorsk::Store& store)
{
    const std::string storage = DorskTirelGlobal::GetTargetConfigStorage();
    // The records are all built before the store is touched, so a failure while building one
    // leaves the store unchanged. The store then gets the whole batch in one call.
    std::vector<std::pair<std::string, vexa::dorsk::VersionedRecord>> seeds;
    for (const auto& seed : kSeeds) {
        auto md = vexa::config::DorskDataPointMetadataFactory::getNewMetadataInstance(seed.name, seed.class_name,
                                                                                     seed.registration);
        md->setComment("default metadata of " + std::string(seed.registration) + " values");
        if (seed.max_size != 0) {
            md->setMaxSize(seed.max_size);
        }
        seeds.emplace_back(seed.name, vexa::config::records::MetadataRecord(*md));
    }
    store.SeedAllMetadata(storage, seeds);
}

// Drops empty items, so "a,,b," gives a and b, and an empty text gives an empty list. Blanks are
// kept: the second item of "a, b" begins with a blank.
std::vector<std::string> Split(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (!item.empty()) {
            out.push_back(item);
        }
    }
    return out;
}

// The setting \p name in milliseconds (at least \p least), \p fallback when it is unset.
int Milliseconds(const char* name, int fallback, long least)
{
    const std::string text = Env(name);
    if (text.empty()) {
        return fallback;
    }
    // stol stops at the first character it cannot use and puts the count of characters read in
    // used. For "250ms" it returns 250 with used 3, and the size of 5 shows that the rest is no
    // number.
    std::size_t used = 0;
    long ms = -1;
    try {
        ms = std::stol(text, &used);
    } catch (const std::exception&) {
    }
    // When stol throws, on a text without digits or a number outside long, used is still 0. The
    // text is not empty here, so the size comparison alone rejects it. INT_MAX bounds the cast
    // below.
    if (used != text.size() || ms < least || ms > INT_MAX) {
        DORSK_THROW(DorskTirelStorageError,
                    std::string(name) + " must be a number of milliseconds, not '" + text + "'");
    }
    return static_cast<int>(ms);
}

} // namespace

DorskTirelSettings DorskTirelSettings::FromEnvironment()
{
    DorskTirelSettings s;
    s.redis_address = Env("DORSK_TIREL_REDIS");
    s.sqlite_path = Env("DORSK_TIREL_DB");
    if (s.sqlite_path.empty()) {
        s.sqlite_path = StateFolder() + "/tirel.db";
    }
    s.remotefs_root = Env("DORSK_TIREL_REMOTEFS");
    if (s.remotefs_root.empty()) {
        if (s.redis_address.empty()) {
            // With SQLite the files go beside the database: /data/t/tirel.db gives
            // /data/t/remotefs, and a bare tirel.db gives ./remotefs. A Redis store has no local
            // folder to follow, so the state folder is used for it.
            auto slash = s.sqlite_path.find_last_of('/');
            s.remotefs_root = (slash == std::string::npos ? std::string(".") : s.sqlite_path.substr(0, slash)) + "/remotefs";
        } else {
            s.remotefs_root = StateFolder() + "/remotefs";
        }
    }
    s.external_aliases = Env("DORSK_TIREL_EXTERNAL_ALIASES");
    // The value already in the member is the fallback. The busy timeout may be 0, while the Redis
    // timeout must be at least 1.
    s.busy_timeout_ms = Milliseconds("DORSK_TIREL_BUSY_TIMEOUT_MS", s.busy_timeout_ms, 0);
    s.redis_timeout_ms = Milliseconds("DORSK_TIREL_REDIS_TIMEOUT_MS", s.redis_timeout_ms, 1);
    return s;
}

// Opens and seeds the new store in a local variable and replaces the shared state only after both
// have worked. An empty Redis address selects SQLite. A later call switches the process to another
// store: the registry is emptied and filled again, while the client object stays the same.
void DorskTirelFactory::Configure(const DorskTirelSettings& settings)
{
    auto& backend = GetBackend();
    std::lock_guard<std::recursive_mutex> lock(backend.mutex);
    std::shared_ptr<vexa::dorsk::Store> store;
    try {
        store =
            settings.redis_address.empty()
                ? vexa::dorsk::OpenSqliteStore(settings.sqlite_path, settings.busy_timeout_ms,
                                               settings.create)
                : vexa::dorsk::OpenRedisStore(settings.redis_address, settings.redis_timeout_ms);
    } catch (const std::exception& e) {
        DORSK_THROW(DorskTirelStorageError, std::string("cannot open the online database: ") + e.what());
    }
    // Before the store is taken: one that cannot be seeded (a new file under another process's
    // write lock) leaves the process as it was, and the next GetInstance tries again.
    try {
        SeedDefaults(*store);
    } catch (const std::exception& e) {
        DORSK_THROW(DorskTirelStorageError, "cannot open the online database: Seeding metadata of " +
                                                store->Describe() + ": " + e.what());
    }
    backend.store = store;
    backend.description = store->Describe();
    // The remote file system keeps what the points' records name; the records live in the store.
    auto current_file = [store](const network::uri& uri) {
        // The lambda holds its own reference to the store, so the file provider keeps asking the
        // store it was made with, even after a later Configure. The key is empty when the point
        // has no value or when its value is not in the remote file system.
        auto record = store->GetValue(uri.string());
        const bool named = record && record->location == static_cast<std::uint8_t>(
                                                             DorskTirelDataLocation::REMOTEFS);
        return named ? record->key : std::string();
    };
    StoreDataPointProvider::ExternalProviders externals;
    externals[DorskTirelProviderFactory::remotefs_alias] =
        std::make_shared<RemoteFsDataPointProvider>(settings.remotefs_root, current_file);
    // Each alias becomes the space name of its own provider over the same store; the regular
    // provider below uses the empty space.
    for (const auto& alias : Split(settings.external_aliases)) {
        externals[alias] = std::make_shared<StoreDataPointProvider>(store, alias);
    }
    auto& registry = DorskTirelProviderFactory::GetFactory();
    // Clearing comes first because registering a regular provider does not replace an entry with
    // the same key: the old store's provider would stay in use. A thread that looks for a regular
    // provider and finds the registry empty meanwhile waits in GetInstance for the backend mutex
    // until Configure is done.
    registry.ClearAllDataPointProvidersInternal();
    // The points of the regular provider keep its external providers, whatever is registered
    // later.
    registry.RegisterRegularDataPointProviderInternal(DorskTirelProviderFactory::Hash("dorsk.tirel"),
                                                      std::make_shared<StoreDataPointProvider>(store, "", externals));
    for (const auto& [alias, provider] : externals) {
        registry.RegisterExternalDataPointProviderInternal(alias, provider);
    }
    registry.RegisterDirectoryProviderInternal(std::make_shared<DorskTirelDirectoryProvider>());
    if (!backend.client) {
        backend.client = std::make_shared<DorskTirel>(vexa::log::DorskLogManager::GetLogger(vexa::dorsk::kLibraryLogger),
                                                      std::make_shared<vexa::config::classes::DorskTirelConfigClass>());
    }
}

// The lock is held across the check and Configure, so of several threads that arrive first only
// one opens the store, and the others find it open.
std::shared_ptr<DorskTirel> DorskTirelFactory::GetInstance()
{
    auto& backend = GetBackend();
    std::lock_guard<std::recursive_mutex> lock(backend.mutex);
    if (!backend.store) {
        Configure(DorskTirelSettings::FromEnvironment());
    }
    return backend.client;
}

// Takes no lock here, so it does not have to wait for a thread that is inside Configure with the
// backend mutex held.
void DorskTirelFactory::StopWaiting()
{
    vexa::dorsk::SetStopsWaiting(true);
}

std::string DorskTirelFactory::DescribeStore()
{
    // Called for its side effect: the description is set together with the store, so a store has
    // to be open before it is read.
    GetInstance();
    auto& backend = GetBackend();
    std::lock_guard<std::recursive_mutex> lock(backend.mutex);
    return backend.description;
}

std::shared_ptr<vexa::config::DorskDataPointMetadataBase>
DorskTirel::GetMetaDataByInstanceName(const std::string& name) const
{
    return vexa::config::DorskConfigClient::RetrieveMetadata(DorskTirelGlobal::GetTargetConfigStorage(), name,
                                                             DorskTirelGlobal::CONFIG_LATEST_VERSION);
}

// ---- provider registry ------------------------------------------------------------------------

std::size_t DorskTirelProviderFactory::Hash(const std::string& text) { return std::hash<std::string>()(text); }

// The pool of 2 threads is made on the first call and shared by all later ones, so further tasks
// queue up while both threads are busy.
boost::executors::executor& DorskTirelProviderFactory::GetExecutor()
{
    static boost::executors::executor_adaptor<boost::executors::basic_thread_pool> executor(2);
    return executor;
}

std::shared_ptr<DorskTirelDataPointProvider>
DorskTirelProviderFactory::GetRegularDataPointProviderInternal(const network::uri& uri)
{
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex_factory);
        if (m_regular_data_point_providers.empty()) {
            // fall through to open the store without holding the registry lock
        } else {
            // A scheme without an entry of its own gets the first provider of the map. With only
            // Configure's entry registered, each scheme therefore leads to that one.
            auto it = m_regular_data_point_providers.find(Hash(std::string(uri.scheme())));
            return it != m_regular_data_point_providers.end() ? it->second
                                                              : m_regular_data_point_providers.begin()->second;
        }
    }
    // The registry lock is released before this call. Configure locks the backend and then the
    // registry; taking them the other way round here could leave two threads waiting for each
    // other.
    DorskTirelFactory::GetInstance();
    std::lock_guard<std::recursive_mutex> lock(m_mutex_factory);
    // Still empty when the store was open already and the registry was cleared afterwards, since
    // GetInstance then registers nothing.
    if (m_regular_data_point_providers.empty()) {
        DORSK_THROW(DorskTirelStorageError, "no data point provider is registered for " + uri.string());
    }
    return m_regular_data_point_providers.begin()->second;
}

std::shared_ptr<DorskTirelDataPointProvider>
DorskTirelProviderFactory::GetExternalDataPointProviderInternal(const std::string& alias)
{
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex_factory);
        auto it = m_external_data_point_providers.find(alias);
        if (it != m_external_data_point_providers.end()) {
            return it->second;
        }
        // A regular provider in the map is taken as the sign that the registry is filled, so an
        // alias unknown now is an error and the store is not opened for it.
        if (!m_regular_data_point_providers.empty()) {
            DORSK_THROW(DorskTirelStorageError, "no data point provider is registered for server alias " + alias);
        }
    }
    DorskTirelFactory::GetInstance();
    std::lock_guard<std::recursive_mutex> lock(m_mutex_factory);
    auto it = m_external_data_point_providers.find(alias);
    if (it == m_external_data_point_providers.end()) {
        DORSK_THROW(DorskTirelStorageError, "no data point provider is registered for server alias " + alias);
    }
    return it->second;
}

void DorskTirelProviderFactory::RegisterRegularDataPointProviderInternal(std::size_t key,
                                                                         std::shared_ptr<DorskTirelDataPointProvider> p)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex_factory);
    // emplace leaves an existing entry for the key as it is, so a provider is replaced only after
    // the registry has been cleared.
    m_regular_data_point_providers.emplace(key, std::move(p));
}
void DorskTirelProviderFactory::RegisterExternalDataPointProviderInternal(const std::string& alias,
                                                                          std::shared_ptr<DorskTirelDataPointProvider> p)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex_factory);
    // Erasing first lets the new provider replace one under the same alias; emplace alone would
    // keep the old one.
    m_external_data_point_providers.erase(alias);
    m_external_data_point_providers.emplace(alias, std::move(p));
}
void DorskTirelProviderFactory::RegisterPubSubDataPointProviderInternal(std::shared_ptr<DorskTirelDataPointProvider> p)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex_factory);
    m_pub_sub_data_provider = std::move(p);
}
void DorskTirelProviderFactory::RegisterDirectoryProviderInternal(std::shared_ptr<DorskTirelDirectoryProvider> p)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex_factory);
    m_directory_provider = std::move(p);
}
// Null until a provider has been registered; Configure clears this one and registers none.
std::shared_ptr<DorskTirelDataPointProvider> DorskTirelProviderFactory::GetPubSubDataPointProviderInternal()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex_factory);
    return m_pub_sub_data_provider;
}
std::shared_ptr<DorskTirelDirectoryProvider> DorskTirelProviderFactory::GetDirectoryProviderInternal()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex_factory);
    return m_directory_provider;
}
// Only the registry's references go: a caller that already holds a provider's shared_ptr can
// finish its work with it.
void DorskTirelProviderFactory::ClearAllDataPointProvidersInternal()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex_factory);
    m_directory_provider.reset();
    m_pub_sub_data_provider.reset();
    m_external_data_point_providers.clear();
    m_regular_data_point_providers.clear();
}

} // namespace vexa::tirel

namespace vexa::dorsk {

// Opens the store on first use just as GetInstance does. The returned pointer keeps that store
// alive even if Configure replaces it meanwhile.
std::shared_ptr<Store> CurrentStore()
{
    auto& backend = vexa::tirel::GetBackend();
    std::lock_guard<std::recursive_mutex> lock(backend.mutex);
    if (!backend.store) {
        vexa::tirel::DorskTirelFactory::Configure(vexa::tirel::DorskTirelSettings::FromEnvironment());
    }
    return backend.store;
}

} // namespace vexa::dorsk

#pragma once

#include <tirel/DorskTirel.hpp>
#include <tirel/DorskTirelDataPoint.hpp>

#include <map>
#include <memory>
#include <string>

namespace fenno::dorsk
{

/// The framework's online-database adapter: the process's online-database client once
/// connected, and a cache of the data points written through it, by key.
///
/// The `Set` templates are declared here and defined by the programs' framework header
/// `fenno/dorsk/tirelAdapterSet.hpp`, which a program includes where it instantiates them.
///
/// Threading: not thread-safe; a program uses its adapter from its main thread only.
class TirelAdapter
{
public:
    using Cache = std::map<std::string, std::shared_ptr<vexa::tirel::DorskTirelTypedDataBase>>;

    /// An adapter without a client; Connect makes one.
    TirelAdapter();
    virtual ~TirelAdapter();
    TirelAdapter(const TirelAdapter&) = delete;
    TirelAdapter& operator=(const TirelAdapter&) = delete;

    /// Takes the process's online-database client (vexa::tirel::DorskTirelFactory) when its
    /// store can be opened; otherwise logs a WARN line on "fenno" with the reason and leaves the
    /// adapter without a client. Never throws.
    virtual void Connect();

    /// As Connect, but a store that cannot be opened is not logged here: its failure (the
    /// client's vexa::tirel::DorskTirelStorageError, naming the store and the cause) is thrown,
    /// for a program that does not start without its database. One attempt: a store under
    /// another process's lock costs one busy time-out.
    void ConnectOrThrow();

    /// The store of the client ("sqlite:<file>" or "redis:<host:port>"); empty until a Connect
    /// succeeded.
    const std::string& GetStoreDescription() const { return m_store; }

    /// The client; empty until a Connect succeeded.
    const std::shared_ptr<vexa::tirel::DorskTirel>& GetTirel() const { return m_tirel; }
    bool IsConnected() const { return static_cast<bool>(m_tirel); }

    /// The points written so far, by key.
    const Cache& GetCache() const { return m_cache; }

    /// Writes `value` to the point `key` (a data-point URI), creating the point with it when
    /// absent; the point is cached by key.
    template <typename T> void Set(const std::string& key, const T& value);

    /// As above, through `dp` when it is set; fills `dp` with the point it created or found.
    template <typename T>
    void Set(const std::string& key, const T& value,
             std::shared_ptr<vexa::tirel::DorskTirelDataPoint<T>>& dp);

protected:
    std::shared_ptr<vexa::tirel::DorskTirel> m_tirel;
    Cache m_cache;
    std::string m_store;
};

} // namespace fenno::dorsk

// The data shared by the server's actions, and the status publisher that writes every new state.
#ifndef SKOPA_SKOPANIMBE_DATACONTEXT_HPP
#define SKOPA_SKOPANIMBE_DATACONTEXT_HPP

#include <functional>
#include <string>

namespace quorin::skopa
{

class Config;
class TirelInterface;

/// The program configuration and the online-database interface, handed to the actions. Built
/// once at start-up after the interface, it mirrors the configuration into the online database.
/// Owns neither; both outlive it.
///
/// Threading: main thread only (start-up, actions, the status publisher).
class DataContext
{
public:
    /// Stores both references and mirrors the configuration (UpdateDb).
    /// \throws what UpdateDb lets through
    DataContext(Config& config, TirelInterface& tirel);
    virtual ~DataContext();
    DataContext(const DataContext&) = delete;
    DataContext& operator=(const DataContext&) = delete;

    /// Writes the seven configuration values under the program's prefix. A framework exception
    /// from the writes is logged at ERROR with its text (that of the failed write) and start-up
    /// goes on; any other exception propagates.
    void UpdateDb();

    TirelInterface& GetTirelInterface();
    Config& GetConfig();

private:
    Config& m_config;
    TirelInterface& m_tirel_interface;
};

/// The status publisher that start-up gives the state-machine adapter (SetStatusPublisher): it
/// hands every new state, with the time of the change, to the interface's "ctr/status" writer
/// and does not wait for the write. Holds a reference to `context`.
std::function<void(const std::string&)> MakeStatusPublisher(DataContext& context);

} // namespace quorin::skopa

#endif // SKOPA_SKOPANIMBE_DATACONTEXT_HPP

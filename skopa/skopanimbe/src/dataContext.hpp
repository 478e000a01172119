// The data shared by the server's actions, and the status publisher that writes every new state.
#ifndef SKOPA_SKOPANIMBE_DATACONTEXT_HPP
#define SKOPA_SKOPANIMBE_DATACONTEXT_HPP

#include <functional>
#include <string>

#include "skeleton/programParts.hpp"

namespace quorin::skopa
{

class TirelInterface;

/// The program configuration and the online-database interface, handed to the actions. Built
/// once at start-up after the interface, it mirrors the configuration into the online database.
/// Owns neither; both outlive it.
///
/// Threading: main thread only (start-up, actions, the status publisher).
class DataContext : public DataContextBase<TirelInterface>
{
public:
    /// Stores both references and mirrors the configuration (UpdateDb: the seven values under
    /// the program's prefix).
    /// \throws what UpdateDb lets through
    DataContext(Config& config, TirelInterface& tirel);
    ~DataContext() override;
};

/// The status publisher that start-up gives the state-machine adapter (SetStatusPublisher): it
/// hands every new state, with the time of the change, to the interface's "ctr/status" writer
/// and does not wait for the write. Holds a reference to `context`.
std::function<void(const std::string&)> MakeStatusPublisher(DataContext& context);

} // namespace quorin::skopa

#endif // SKOPA_SKOPANIMBE_DATACONTEXT_HPP

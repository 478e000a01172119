// What the simulator writes to the online database.
#ifndef SKOPA_SKOPASIM_TIRELINTERFACE_HPP
#define SKOPA_SKOPASIM_TIRELINTERFACE_HPP

#include <fenno/dorsk/tirelAdapter.hpp>

#include <string>

#include "skopasim.hpp"

namespace quorin::skopasim
{

/// Writes the seven configuration values and the state machine's state as text points under the
/// program's prefix ("dorsk.tirel:/vexa/skopasim/" by default), through the framework's adapter,
/// which creates each point on its first write. Writes are synchronous, on the caller's thread
/// (the main thread: start-up and the state machine's status publisher); failures leave as the
/// adapter's fenno::Exception.
class TirelInterface
{
public:
    /// Keeps the prefix and the adapter, which outlives the interface. Creates no point.
    TirelInterface(const std::string& prefix, fenno::dorsk::TirelAdapter& tirel);
    virtual ~TirelInterface();
    TirelInterface(const TirelInterface&) = delete;
    TirelInterface& operator=(const TirelInterface&) = delete;

    /// Writes each configuration key, in the order of g_tirel_cfg_keys, to prefix + key (a key
    /// without value as the empty text). The first failing key ends the loop.
    void SetConfig(Config& config);

    /// Writes \p state to prefix + "mon/state".
    void SetControlState(const std::string& state);

private:
    std::string m_prefix;
    fenno::dorsk::TirelAdapter& m_tirel;
};

} // namespace quorin::skopasim

#endif // SKOPA_SKOPASIM_TIRELINTERFACE_HPP

// What the simulator writes to the online database.
#ifndef SKOPA_SKOPASIM_TIRELINTERFACE_HPP
#define SKOPA_SKOPASIM_TIRELINTERFACE_HPP

#include <fenno/dorsk/tirelAdapter.hpp>

#include <chrono>
#include <string>

#include "quorin/tirelmux/newestValueWriter.hpp"
#include "skopasim.hpp"

namespace quorin::skopasim
{

/// Writes the seven configuration values and the state machine's state as text points under the
/// program's prefix ("dorsk.tirel:/vexa/skopasim/" by default), through the framework's adapter,
/// which creates each point on its first write.
///
/// The configuration is written at start-up on the main thread; what a locked or lost store does
/// not take then goes to the writer thread below, and a failure that no wait ends leaves as the
/// adapter's fenno::Exception. The state is written by a writer thread of its own
/// (tirelmux::NewestValueWriter): a state change hands it over and goes on, so that a locked or
/// slow online database never holds up the main thread, which serves every command; a state the
/// store does not take is written, the newest one, once it takes writes again. Its failures are
/// logged once at WARN, the recovery at INFO. From the first state on the adapter is used by the
/// writer thread only.
class TirelInterface
{
public:
    /// Keeps the prefix and the adapter, which outlives the interface. Creates no point.
    /// \throws vexa::tirel::DorskTirelStorageError naming the store and the cause when the
    ///         process's online-database store cannot be opened (no access to the file, a new
    ///         file that another process holds locked), so that the program does not run
    ///         without its database.
    TirelInterface(const std::string& prefix, fenno::dorsk::TirelAdapter& tirel);
    virtual ~TirelInterface();
    TirelInterface(const TirelInterface&) = delete;
    TirelInterface& operator=(const TirelInterface&) = delete;

    /// Writes each configuration key, in the order of g_tirel_cfg_keys, to prefix + key (a key
    /// without value as the empty text). When the store is locked, busy or away the failing key
    /// and the ones after it are handed to the writer thread, which reports that once and
    /// writes them when the store takes writes again.
    /// \throws fenno::Exception from the adapter for a failure that no wait ends (a damaged
    ///         file, unreadable metadata); the keys after it are not written.
    void SetConfig(Config& config);

    /// Hands \p state over to be written to prefix + "mon/state". Never throws.
    void SetControlState(const std::string& state);

    /// As the program stops: the values handed over are written while the store takes them;
    /// the first that it does not take ends the writing and drops the rest (one WARN). Waits
    /// at most \p bound. \returns false when a write is still under way then.
    bool EndWrites(std::chrono::milliseconds bound) { return m_writer.Finish(bound); }

private:
    std::string m_prefix;
    fenno::dorsk::TirelAdapter& m_tirel;
    // Declared last: it goes first, writing what still waits while the adapter is there.
    tirelmux::NewestValueWriter m_writer;
};

} // namespace quorin::skopasim

#endif // SKOPA_SKOPASIM_TIRELINTERFACE_HPP

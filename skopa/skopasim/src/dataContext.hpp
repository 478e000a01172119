// The simulator's data context: the last preset and the forward to the pointing-kernel simulator.
#ifndef SKOPA_SKOPASIM_DATACONTEXT_HPP
#define SKOPA_SKOPASIM_DATACONTEXT_HPP

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Braskinsif.hpp"
#include "Vexapkif.hpp"
#include "nimbe/Future.hpp"
#include "skeleton/programParts.hpp"
#include "skopasim.hpp"

namespace quorin::skopasim
{

class TirelInterface;

/// Where presets are forwarded: the pointing-kernel simulator's command service on this host.
inline constexpr const char* VEXAPKSIM_COMMANDS_URI =
    "kavu.rr://localhost:12083/vexapksim/Commands";
/// The longest one preset waits for the connection to the pointing-kernel simulator.
inline constexpr std::chrono::seconds CONNECTION_WAIT{10};
/// The longest one preset waits for the pointing-kernel simulator's answer, once sent.
inline constexpr std::chrono::milliseconds FORWARD_REPLY_TIME{5000};
/// The pointing-kernel simulator's answer to a preset it took.
inline constexpr const char* PRESET_ACCEPTED = "Preset received.";

/// Keeps the configuration and the online-database interface for the actions, the last preset
/// arguments, and the blocking client of the pointing-kernel simulator, made on the first preset
/// and kept to the end. Main thread (the actions and start-up).
class DataContext : public skopa::DataContextBase<TirelInterface>
{
public:
    /// Keeps both references and mirrors the configuration into the online database (UpdateDb).
    DataContext(Config& config, TirelInterface& tirel);
    ~DataContext() override;

    /// Keeps \p args as the last preset and forwards them to the pointing-kernel simulator
    /// (SetTargetRaDec), returning once it accepted them. Blocks for at most CONNECTION_WAIT
    /// plus FORWARD_REPLY_TIME.
    /// \throws braskinsif::GeneralException naming the cause when the preset was not accepted:
    ///         the client cannot be made, no connection came within CONNECTION_WAIT (the preset
    ///         is then not sent, so that it cannot move the telescope later; the next preset goes
    ///         on waiting for the same connection), the call failed (time-out, disconnection, a
    ///         failure of the pointing kernel), or its answer is not PRESET_ACCEPTED (the text of
    ///         the answer, for example "Request rejected in state Off").
    void SetPresetArgs(const std::shared_ptr<braskinsif::PresetArgsStruct>& args);

private:
    /// The client, made on first use. \throws what the middleware throws making it.
    vexapkif::PointingKernelCommandsSync& Client();

    /// Waits at most CONNECTION_WAIT for the client's connection; false when it did not come.
    bool WaitForConnection(vexapkif::PointingKernelCommandsSync& client);

    std::shared_ptr<braskinsif::PresetArgsStruct> m_preset_args;
    std::unique_ptr<vexapkif::PointingKernelCommandsSync> m_astrel_client;
    /// The connection a preset waited for in vain, waited for again by the next one while it is
    /// still to come: the client allows one connection request at a time.
    std::optional<vexa::nimbe::future<void>> m_connecting;
    std::mutex m_mutex;
};

} // namespace quorin::skopasim

#endif // SKOPA_SKOPASIM_DATACONTEXT_HPP

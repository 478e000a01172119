// The server's side of the online database: its data points, their writers and the
// configuration mirror.
#ifndef SKOPA_SKOPANIMBE_TIRELINTERFACE_HPP
#define SKOPA_SKOPANIMBE_TIRELINTERFACE_HPP

#include "dorskTirelDataPointAsync.hpp"

#include <fenno/dorsk/tirelAdapter.hpp>
#include <meta/MdTirel.hpp>
#include <nimbe/Nimbe.hpp>

#include <boost/asio/thread_pool.hpp>
#include <boost/thread/future.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorin::skopa
{

class Config;

/// The server's online-database interface, built once at start-up on the program's data-point
/// prefix (for example "dorsk.tirel:/vexa/skopanimbe/"). It creates or attaches the points
/// "ctr/status", "ctr/target/altaz/{alt,az}" and "ctr/current/altaz/{alt,az}" under the prefix,
/// makes sure the server's metadata types exist, writes each new control state through a
/// buffered writer and mirrors the configuration through the framework's adapter.
///
/// Threading: the constructor, SetConfig, SetControlState and the destructor run on the main
/// thread; so does the adapter, which is not guarded. The pool's ten threads run only writer
/// tasks, at most one per writer at a time.
class TirelInterface
{
public:
    static const std::string KEY_CONTROL_STATUS;        // "ctr/status"
    static const std::string KEY_CONTROL_TARGET_ALTAZ;  // "ctr/target/altaz"
    static const std::string KEY_CONTROL_CURRENT_ALTAZ; // "ctr/current/altaz"

    using DoubleWriter = DorskTirelDataPointAsync<double>;
    using TextWriter = DorskTirelDataPointAsync<std::string>;
    using WriteFuture = boost::future<DoubleWriter::TirelData>;
    using CommitFuture = boost::future<std::vector<WriteFuture>>;

    /// An altitude/azimuth pair with its time stamp; (0, 0, 0) when default-built.
    class AltAz
    {
    public:
        AltAz() = default;
        AltAz(const AltAz&) = default;
        AltAz& operator=(const AltAz&) = default;

        /// Writes the pair; the plain pair has nowhere to write it and gives a ready future
        /// holding no write.
        virtual CommitFuture Commit();
        virtual ~AltAz() = default;

        double alt = 0.0;
        double az = 0.0;
        std::int64_t timestamp = 0;
    };

    /// A pair kept in two double points, key + "/alt" and key + "/az", each written through its
    /// own buffered writer. Always owned by a std::shared_ptr.
    class AltAzTirel : public AltAz, public std::enable_shared_from_this<AltAzTirel>
    {
    public:
        /// Attaches or creates the two points under `owner`'s prefix.
        /// \throws what TirelLoadDataPoint throws
        AltAzTirel(const std::string& key, TirelInterface* owner);

        /// Reads both stored values into alt and az (the time stamp is kept) and returns this
        /// pair. A stored value of a quality other than OK is taken as it is, with a WARN line.
        /// \throws std::bad_weak_ptr when no std::shared_ptr owns the pair; what the read throws
        std::shared_ptr<AltAzTirel> Read();

        /// Hands alt and az with the time stamp to the two writers.
        /// \returns a future that is ready when both writes have finished, holding their two
        ///          futures (each with its record or error)
        CommitFuture Commit() override;
        ~AltAzTirel() override = default;

    private:
        friend class TirelInterface;
        std::shared_ptr<vexa::tirel::DorskTirelDpValue<double>> ReadOne(DoubleWriter& writer);

        std::string dp_key;
        TirelInterface* this_tirel_interface;
        std::shared_ptr<DoubleWriter> alt_dp;
        std::shared_ptr<vexa::tirel::DorskTirelDpValue<double>> alt_dp_val;
        std::shared_ptr<DoubleWriter> az_dp;
        std::shared_ptr<vexa::tirel::DorskTirelDpValue<double>> az_dp_val;
    };

    /// Starts the writer pool and sets up the server's points and metadata types.
    /// \param prefix   the data-point prefix, ending in "/"
    /// \param adapter  the framework's adapter, connected; it outlives the interface
    /// \throws network::uri_syntax_error when prefix + key is no URI; the services' exceptions
    ///         and fenno::Exception when a point or metadata type cannot be had
    TirelInterface(const std::string& prefix, fenno::dorsk::TirelAdapter& adapter);
    TirelInterface(const TirelInterface&) = delete;
    TirelInterface& operator=(const TirelInterface&) = delete;

    /// Ends the writes as EndWrites(StopWritesBound()) does (nothing is left to wait for when
    /// the program's stop did that already), then stops and joins the pool and releases the
    /// writers; values still waiting fail with boost::broken_promise.
    virtual ~TirelInterface();

    /// As the program stops: every writer writes what it holds while the store takes it, and
    /// gives up the first value that the store does not take (a WARN names the value and the
    /// cause) instead of trying it again. Waits at most \p bound; a WARN names the writers
    /// still busy then, which are closed (their values abandoned). Main thread.
    /// \returns false when a write is still under way then.
    bool EndWrites(std::chrono::milliseconds bound);

    const std::string& GetPrefix() const { return m_prefix; }
    /// The target and current pairs, as read at start-up or last committed.
    const AltAz& GetTargetAltAz() const { return *control_target_alt_az; }
    const AltAz& GetCurrentAltAz() const { return *control_current_alt_az; }
    fenno::dorsk::TirelAdapter& GetTirelAdapter() { return m_tirel; }

    /// Mirrors the seven configuration keys of the program under the prefix, through the
    /// adapter, in key order. \throws fenno::Exception (the cause nested) when a write fails;
    /// keys before it stay written
    void SetConfig(Config& config);

    /// Hands the new control state to the writer of "ctr/status"; never waits and never fails:
    /// a failed write is logged by the writer, which tries a state the store did not take again
    /// until it is written or a newer state takes its place.
    void SetControlState(const std::string& state, std::int64_t timestamp);

    /// The control state stored in "ctr/status" (not one still being written).
    std::string GetControlState();

    /// Stores the current pair and writes it.
    CommitFuture WriteCurrentAltAz(double alt, double az, std::int64_t timestamp);

    /// Replaces the prefix used for points made from now on; existing points stay where they
    /// are.
    void SetPrefix(const std::string& prefix);

private:
    void SetupTirel();
    vexa::nimbe::Uri CreateDpUri(const std::string& key);
    template <typename T>
    std::shared_ptr<DorskTirelDataPointAsync<T>>
    TirelLoadDataPoint(std::string key,
                       std::shared_ptr<vexa::config::classes::meta::MdTirel<T>> type);

    boost::asio::thread_pool asyncExec;
    std::string m_prefix;
    fenno::dorsk::TirelAdapter& m_tirel;
    std::shared_ptr<TextWriter> control_status_dp;
    std::shared_ptr<AltAz> control_target_alt_az;
    std::shared_ptr<AltAz> control_current_alt_az;
    const int async_writer_buffer_capacity = 1;
};

} // namespace quorin::skopa

#endif // SKOPA_SKOPANIMBE_TIRELINTERFACE_HPP

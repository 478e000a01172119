/*
 * Connects the server to its online-database points: construction opens the store, creates or
 * attaches the status point and two altitude/azimuth pairs, and wraps each point in a buffered
 * writer that runs on one shared thread pool. New states and positions are handed to those
 * writers, while the configuration goes through the adapter instead. The metadata types must be
 * loaded before the pairs are built, since a missing point is created from its type. Shutdown
 * keeps a fixed order: drain the writers, stop and join the pool, then release the writers.
 */
#include "tirelInterface.hpp"

#include "dataSpace.hpp"
#include "skeleton/config.hpp"
#include "skeleton/configMirror.hpp"
#include "skeleton/stopAsked.hpp"
#include "tirelSupport.hpp"

#include <dorsk/DorskConfigClient.hpp>
#include <dorsk/DorskTirelFactory.hpp>
#include <error/DorskExceptions.hpp>
#include <tirel/DorskTirel.hpp>
#include <tirel/DorskTirelGlobal.hpp>

#include <boost/stacktrace.hpp>

#include <log4cplus/loggingmacros.h>

#include <algorithm>

namespace quorin::skopa
{

const std::string TirelInterface::KEY_CONTROL_STATUS = "ctr/status";
const std::string TirelInterface::KEY_CONTROL_TARGET_ALTAZ = "ctr/target/altaz";
const std::string TirelInterface::KEY_CONTROL_CURRENT_ALTAZ = "ctr/current/altaz";

namespace
{

// Five writers share the pool: one for the status and two for each of the two pairs. As each has
// at most one task running, a write held up by a slow store leaves threads free for the others.
constexpr std::size_t kPoolThreads = 10;

// Both switches are set outside this object, on the global factory and the configuration client.
// SetupTirel and TirelLoadDataPoint call this before they create a point; a repeated call just
// sets the same values again.
void EnableWrites()
{
    vexa::tirel::DorskTirelGlobal::GetGlobalFactory().m_is_write_enabled.store(true);
    vexa::config::DorskConfigClient::SetWriteEnabled(true);
}

// The switch has no default, so a compiler can warn when an enumerator is added; a value outside
// the three falls through to "unknown".
const char* QualityName(vexa::tirel::DorskTirelDpQuality quality)
{
    switch (quality) {
    case vexa::tirel::DorskTirelDpQuality::OK:
        return "OK";
    case vexa::tirel::DorskTirelDpQuality::SUSPECT:
        return "SUSPECT";
    case vexa::tirel::DorskTirelDpQuality::BAD:
        return "BAD";
    }
    return "unknown";
}

} // namespace

// ---- AltAz -------------------------------------------------------------------------------

TirelInterface::CommitFuture TirelInterface::AltAz::Commit()
{
    return boost::make_ready_future(std::vector<WriteFuture>());
}

// The keys carry no prefix: "ctr/target/altaz" becomes "ctr/target/altaz/alt" and
// "ctr/target/altaz/az", and the owner puts its prefix in front. This runs inside the owner's
// constructor, which works because the pool, prefix and buffer capacity are initialized before
// that constructor's body. The owner is kept as a raw pointer and must outlive the pair.
TirelInterface::AltAzTirel::AltAzTirel(const std::string& key, TirelInterface* owner)
    : dp_key(key), this_tirel_interface(owner)
{
    alt_dp = owner->TirelLoadDataPoint<double>(key + "/alt", DataSpace::Types::Altitude);
    az_dp = owner->TirelLoadDataPoint<double>(key + "/az", DataSpace::Types::Azimuth);
}

std::shared_ptr<TirelInterface::AltAzTirel> TirelInterface::AltAzTirel::Read()
{
    // Both points are read before alt or az changes, so a read that throws leaves the old pair of
    // numbers in place.
    alt_dp_val = ReadOne(*alt_dp);
    az_dp_val = ReadOne(*az_dp);
    alt = alt_dp_val->GetValue();
    az = az_dp_val->GetValue();
    // Returning the owning pointer lets SetupTirel chain make_shared and Read; the temporary
    // pointer would otherwise be the sole owner and take the pair with it.
    return shared_from_this();
}

std::shared_ptr<vexa::tirel::DorskTirelDpValue<double>>
TirelInterface::AltAzTirel::ReadOne(DoubleWriter& writer)
{
    // A stored SUSPECT or BAD position is still the last one known; refusing it would keep the
    // server from starting until someone rewrote the point by hand.
    auto value = writer.ReadValue(false);
    if (value->GetQuality() != vexa::tirel::DorskTirelDpQuality::OK) {
        LOG4CPLUS_WARN(GetLogger(), "The stored value of "
                                        << this_tirel_interface->GetPrefix() << writer.GetName()
                                        << " has quality " << QualityName(value->GetQuality())
                                        << "; starting with it: " << value->GetValue());
    }
    return value;
}

// The two writes are independent, so one can fail while the other is stored. They share one time
// stamp, which shows that the two values belong together.
TirelInterface::CommitFuture TirelInterface::AltAzTirel::Commit()
{
    std::vector<WriteFuture> writes;
    writes.push_back(alt_dp->WriteValue(alt, timestamp, false));
    writes.push_back(az_dp->WriteValue(az, timestamp, false));
    return boost::when_all(writes.begin(), writes.end());
}

// ---- TirelInterface ----------------------------------------------------------------------

TirelInterface::TirelInterface(const std::string& prefix, fenno::dorsk::TirelAdapter& adapter)
    : asyncExec(kPoolThreads), m_prefix(prefix), m_tirel(adapter)
{
    SKOPA_TRACE_ENTRY_ON(GetLogger());
    // When this constructor throws, the destructor does not run, so the pool has to be ended here;
    // the members are then destroyed in reverse order of declaration, the writers before the pool.
    try {
        SetupTirel();
    } catch (...) {
        // No write has been handed to the pool yet, but the writers made so far must not
        // outlive its threads.
        asyncExec.stop();
        asyncExec.join();
        throw;
    }
}

TirelInterface::~TirelInterface()
{
    SKOPA_TRACE_ENTRY_ON(GetLogger());
    // Values handed over in the last moments (the state after Exit, for instance) are written
    // before the pool goes, within a bound, rather than abandoned.
    EndWrites(StopWritesBound());
    // Stopping drops tasks that have not begun and joining waits for those running, so no pool
    // thread can still be using a writer when the resets below release it.
    asyncExec.stop();
    asyncExec.join();
    LOG4CPLUS_TRACE(GetLogger(), "TIREL async threads finished.");
    control_current_alt_az.reset();
    control_target_alt_az.reset();
    control_status_dp.reset();
}

// Works in two passes: each writer is first told to finish, then each is waited for. The writers
// thus wind down side by side and share one deadline instead of getting the full bound one after
// another.
bool TirelInterface::EndWrites(std::chrono::milliseconds bound)
{
    std::vector<DoubleWriter*> doubles;
    for (const auto& pair : {control_target_alt_az, control_current_alt_az}) {
        // The members are typed as the plain pair, which has no writers; the cast gives null for a
        // plain or empty pair, and that pair is skipped.
        if (auto tirel = std::dynamic_pointer_cast<AltAzTirel>(pair)) {
            doubles.push_back(tirel->alt_dp.get());
            doubles.push_back(tirel->az_dp.get());
        }
    }
    for (auto* writer : doubles) {
        if (writer) {
            writer->Finish();
        }
    }
    if (control_status_dp) {
        control_status_dp->Finish();
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // Gives the time left until the common deadline. With a bound of 1000 ms and 300 ms spent on
    // the status, the next writer may wait 700 ms; once the deadline has passed the result is 0,
    // not a negative duration.
    const auto left = [&deadline] {
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now()));
    };
    std::string pending;
    if (control_status_dp && !control_status_dp->Drain(left())) {
        pending += " " + control_status_dp->GetName();
    }
    for (auto* writer : doubles) {
        if (writer && !writer->Drain(left())) {
            pending += " " + writer->GetName();
        }
    }
    if (pending.empty()) {
        return true;
    }
    LOG4CPLUS_WARN(GetLogger(), "TIREL async writes still pending after "
                                    << bound.count() << " ms at shutdown, abandoned:" << pending);
    // Reached when at least one writer is still busy; the close then goes to the writers that
    // drained in time as well.
    if (control_status_dp) {
        control_status_dp->Close();
    }
    for (auto* writer : doubles) {
        if (writer) {
            writer->Close();
        }
    }
    return false;
}

void TirelInterface::SetupTirel()
{
    SKOPA_TRACE_ENTRY_ON(GetLogger());
    // A store that cannot be opened throws here, naming the store and the cause, and start-up
    // ends with it: the server does not run without its points.
    auto tirel = vexa::tirel::DorskTirelFactory::GetInstanceInternal();
    EnableWrites();
    const auto uri = CreateDpUri(KEY_CONTROL_STATUS);
    std::shared_ptr<vexa::tirel::DorskTirelDataPoint<std::string>> status;
    // Creating first and attaching on the "exists" exception needs no separate existence check, so
    // nothing can slip in between a check and the creation. A restart takes the catch branch.
    try {
        status = tirel->CreateDataPointByValue<std::string>(uri, std::string());
        LOG4CPLUS_DEBUG(GetLogger(), "Created DP " << status->GetUri().string());
    } catch (const vexa::tirel::DorskTirelDpExistsException&) {
        status = tirel->GetDataPoint<std::string>(uri);
        LOG4CPLUS_DEBUG(GetLogger(), "Retrieved existing DP " << status->GetUri().string());
        // At DEBUG: a call stack on every restart is detail for developers, not operators.
        LOG4CPLUS_DEBUG(GetLogger(),
                        "Just an example of Stack Trace to demonstrate usage of the feature: \n"
                            << boost::stacktrace::stacktrace());
    }
    // The writer is named "status", not "ctr/status", unlike the pairs' writers, which carry their
    // whole key.
    control_status_dp = std::make_shared<TextWriter>(
        "status", status, asyncExec, static_cast<std::size_t>(async_writer_buffer_capacity));
    ContinueStart(); // each step may wait on a slow store
    // Altitude and Azimuth are passed on when the pairs are constructed, so loading them later
    // would hand over whatever they held before.
    DataSpace::Types::Load();
    control_target_alt_az = std::make_shared<AltAzTirel>(KEY_CONTROL_TARGET_ALTAZ, this)->Read();
    control_current_alt_az = std::make_shared<AltAzTirel>(KEY_CONTROL_CURRENT_ALTAZ, this)->Read();
}

// Joins the two strings with no separator: "dorsk.tirel:/vexa/skopanimbe/" and "ctr/status" give
// "dorsk.tirel:/vexa/skopanimbe/ctr/status". A prefix without its final slash would run into the
// key.
vexa::nimbe::Uri TirelInterface::CreateDpUri(const std::string& key)
{
    vexa::nimbe::Uri uri(m_prefix + key);
    LOG4CPLUS_TRACE(GetLogger(), "createDpUri: " << uri.string());
    return uri;
}

template <typename T>
std::shared_ptr<DorskTirelDataPointAsync<T>>
TirelInterface::TirelLoadDataPoint(std::string key,
                                   std::shared_ptr<vexa::config::classes::meta::MdTirel<T>> type)
{
    // Checked before each point, so a stop asked for during the start takes effect between two
    // store calls by throwing StartStopped.
    ContinueStart();
    const auto uri = CreateDpUri(key);
    auto tirel = vexa::tirel::DorskTirelFactory::GetInstanceInternal();
    std::shared_ptr<vexa::tirel::DorskTirelDataPoint<T>> point;
    try {
        point = tirel->template GetDataPoint<T>(uri);
        LOG4CPLUS_DEBUG(GetLogger(), "Retrieved existing DP " << point->GetUri().string());
    } catch (const vexa::tirel::DorskTirelDpUndefinedException&) {
        EnableWrites();
        // The type matters for creation alone: an existing point is attached even when the type is
        // null.
        if (!type) {
            SKOPA_TIREL_THROW("No metadata type to create " + uri.string() + " with");
        }
        point = tirel->template CreateDataPoint<T>(uri, type->getInstanceName());
        LOG4CPLUS_DEBUG(GetLogger(), "Created DP " << point->GetUri().string());
    }
    return std::make_shared<DorskTirelDataPointAsync<T>>(
        std::move(key), point, asyncExec, static_cast<std::size_t>(async_writer_buffer_capacity));
}

void TirelInterface::SetConfig(Config& config)
{
    SKOPA_TRACE_ENTRY_ON(GetLogger());
    // This path bypasses the pool's writers, so a failed write reaches the caller as an exception,
    // whereas SetControlState leaves it to the writer's log line.
    WriteConfigValues(m_tirel, m_prefix, config);
}

void TirelInterface::SetControlState(const std::string& state, std::int64_t timestamp)
{
    SKOPA_TRACE_ENTRY_ON(GetLogger());
    // The future is not kept: a failed write is logged (WARN) by the writer, and a state the
    // store did not take is tried again there.
    control_status_dp->WriteValue(state, timestamp, false);
}

std::string TirelInterface::GetControlState()
{
    SKOPA_TRACE_ENTRY_ON(GetLogger());
    return control_status_dp->ReadValue(true)->GetValue();
}

TirelInterface::CommitFuture TirelInterface::WriteCurrentAltAz(double alt, double az,
                                                               std::int64_t timestamp)
{
    // The pair is changed before the write is handed over, so GetCurrentAltAz shows the new
    // position even if the store later refuses it. The three fields are set one by one without a
    // lock, so calls must not overlap.
    control_current_alt_az->alt = alt;
    control_current_alt_az->az = az;
    control_current_alt_az->timestamp = timestamp;
    return control_current_alt_az->Commit();
}

// SetConfig builds on the same prefix, so a later mirroring of the configuration goes to the new
// place too.
void TirelInterface::SetPrefix(const std::string& prefix)
{
    SKOPA_TRACE_ENTRY_ON(GetLogger());
    m_prefix = prefix;
}

} // namespace quorin::skopa

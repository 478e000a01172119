/*
 * Builds a data context in the test's own process on a fresh store, and takes it down in reverse.
 * The constructor's order matters: store, working folder, configuration, adapter, publishing
 * interface, then the data context that refers to the last and to the configuration.
 */
#include "simulatorFixture.hpp"

#include <filesystem>

#include <tirel/DorskTirel.hpp>

#include <dorsk/DorskTirelFactory.hpp>
#include <network/uri.hpp>

#include "TirelFixture.hpp"
#include "skopa/testsupport/ChildProcess.hpp"

namespace vexapktest
{

namespace
{

// The point starts as an empty list, so Mirrored returns no elements until a position has been
// written.
std::string MakeMirror(const std::string& name)
{
    const std::string uri = "dorsk.tirel://" + dorsktest::UniquePath(name);
    vexa::tirel::DorskTirelFactory::GetInstance()->CreateDataPointByValue<std::vector<double>>(
        network::uri(uri), std::vector<double>{});
    return uri;
}

std::string FreeTopic(const std::string& name)
{
    return "kavu.ps://127.0.0.1:" + std::to_string(skopa::testsupport::freeTcpPort()) + "/" + name;
}

} // namespace

Simulator::Simulator(bool publish)
{
    dorsktest::UseFreshStore(false);
    m_previousDir = std::filesystem::current_path().string();
    // Changes the folder of the whole process, hence the saved path that the destructor restores.
    std::filesystem::current_path(
        std::filesystem::path(std::getenv("DORSK_TIREL_DB")).parent_path());
    m_config = std::make_unique<quorin::vexapk::Config>();
    m_adapter.Connect();
    // Keys are appended directly, as in "mon/state", so the prefix must end with a slash.
    m_prefix = "dorsk.tirel:" + dorsktest::UniquePath("vexapksim") + "/";
    m_tirel = std::make_unique<quorin::vexapk::TirelInterface>(m_prefix, m_adapter);
    if (publish) {
        m_targetTopic = FreeTopic("TRG");
        m_currentTopic = FreeTopic("CUR");
        // Init throws on a missing mirror point, so both are created first.
        m_targetMirror = MakeMirror("target_observed_altaz");
        m_currentMirror = MakeMirror("current_observed_altaz");
        m_tirel->Init(m_targetTopic, m_targetMirror, m_currentTopic, m_currentMirror);
    }
    m_data = std::make_unique<quorin::vexapk::DataContext>(*m_config, *m_tirel);
}

Simulator::~Simulator()
{
    // The data context uses the interface and goes first; the interface then writes what still
    // waits while the adapter exists.
    m_data.reset();
    m_tirel.reset();
    std::filesystem::current_path(m_previousDir);
}

std::vector<double> Simulator::Mirrored(const std::string& uri)
{
    return vexa::tirel::DorskTirelFactory::GetInstance()
        ->GetDataPoint<std::vector<double>>(network::uri(uri))
        ->ReadValue(false)
        ->GetValue();
}

} // namespace vexapktest

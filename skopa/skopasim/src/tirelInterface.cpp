#include "tirelInterface.hpp"

#include <fenno/dorsk/tirelAdapterSet.hpp>

#include <dorsk/DorskTirelFactory.hpp>

#include "skeleton/configMirror.hpp"

namespace quorin::skopasim
{

TirelInterface::TirelInterface(const std::string& prefix, fenno::dorsk::TirelAdapter& tirel)
    : m_prefix(prefix), m_tirel(tirel), m_writer(GetLogger())
{
    SKOPA_TRACE_ENTRY();
    // The process's client, which the adapter's writes use: a store that cannot be opened now
    // ends the start-up here, naming the store and the cause, rather than leaving every write
    // of the run to fail.
    vexa::tirel::DorskTirelFactory::GetInstance();
}

TirelInterface::~TirelInterface()
{
    SKOPA_TRACE_ENTRY();
}

void TirelInterface::SetConfig(Config& config)
{
    SKOPA_TRACE_ENTRY();
    // Under a lock or while the store is away the rest goes to the writer, which reports it
    // once and writes it when the store takes writes again; a failure that no wait ends leaves
    // and ends the start.
    skopa::WriteConfigValues(m_tirel, m_prefix, config, m_writer);
}

void TirelInterface::SetControlState(const std::string& state)
{
    SKOPA_TRACE_ENTRY();
    skopa::SubmitText(m_writer, m_tirel, m_prefix + KEY_MON_STATE, state);
}

} // namespace quorin::skopasim

/*
 * Obtains the online-database client and the text naming its store, and either passes a failure on
 * or turns it into a warning.
 */
#include <fenno/dorsk/tirelAdapter.hpp>
#include <fenno/logging.hpp>

#include <dorsk/DorskTirelFactory.hpp>

#include <log4cplus/loggingmacros.h>

#include <exception>

namespace fenno::dorsk
{

TirelAdapter::TirelAdapter() = default;
TirelAdapter::~TirelAdapter() = default;

void TirelAdapter::Connect()
{
    try {
        ConnectOrThrow();
    } catch (const std::exception& e) {
        LOG4CPLUS_WARN(GetLogger(), "The online database is not reachable: " << e.what());
    }
}

void TirelAdapter::ConnectOrThrow()
{
    try {
        m_tirel = vexa::tirel::DorskTirelFactory::GetInstance();
        m_store = vexa::tirel::DorskTirelFactory::DescribeStore();
    } catch (...) {
        // Both are reset together: if DescribeStore threw after GetInstance had succeeded,
        // IsConnected would otherwise stay true.
        m_tirel.reset();
        m_store.clear();
        throw;
    }
    LOG4CPLUS_DEBUG(GetLogger(), "Connected to the online database " << m_store);
}

} // namespace fenno::dorsk

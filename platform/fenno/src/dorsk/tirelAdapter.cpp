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
        m_tirel = vexa::tirel::DorskTirelFactory::GetInstance();
        LOG4CPLUS_DEBUG(GetLogger(), "Connected to the online database "
                                         << vexa::tirel::DorskTirelFactory::DescribeStore());
    } catch (const std::exception& e) {
        m_tirel.reset();
        LOG4CPLUS_WARN(GetLogger(), "The online database is not reachable: " << e.what());
    }
}

} // namespace fenno::dorsk

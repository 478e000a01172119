// The factory of multiplexed data points.
#ifndef QUORIN_TIRELMUX_DORSKTIRELMUX_HPP
#define QUORIN_TIRELMUX_DORSKTIRELMUX_HPP

#include <memory>

#include <log4cplus/logger.h>
#include <network/uri.hpp>

#include <dorsk/DorskLogManager.hpp>
#include <dorsk/DorskTirelFactory.hpp>
#include <tirel/DorskTirel.hpp>

#include "quorin/tirelmux/dorskTirelDataPointMux.hpp"

namespace quorin::tirelmux
{

/// Makes multiplexed data points on existing points of the process's online-database client.
/// Any thread.
class DorskTirelMux
{
public:
    DorskTirelMux() : logger(vexa::log::DorskLogManager::GetLogger()) {}

    /// A new multiplexed point on the existing point \p uri_main_dp, with no secondaries. The
    /// point is not created when it is missing.
    /// \throws what the online-database client throws for a missing point or a point of another
    ///         value type.
    template <class T>
    std::shared_ptr<DorskTirelDataPointMux<T>> GetDataPoint(const network::uri& uri_main_dp) const
    {
        auto mainDp = vexa::tirel::DorskTirelFactory::GetInstance()->GetDataPoint<T>(uri_main_dp);
        return std::make_shared<DorskTirelDataPointMux<T>>(std::move(mainDp));
    }

private:
    log4cplus::Logger logger;
};

} // namespace quorin::tirelmux

#endif // QUORIN_TIRELMUX_DORSKTIRELMUX_HPP

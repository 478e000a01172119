// A data point of the online database that repeats every write on further points.
#ifndef QUORIN_TIRELMUX_DORSKTIRELDATAPOINTMUX_HPP
#define QUORIN_TIRELMUX_DORSKTIRELDATAPOINTMUX_HPP

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <log4cplus/logger.h>
#include <network/uri.hpp>

#include <dorsk/DorskLogManager.hpp>
#include <dorsk/DorskTirelFactory.hpp>
#include <tirel/DorskTirel.hpp>

namespace quorin::tirelmux
{

/// Stands in for one data point (the main point) and writes every value to it and then to each
/// secondary point, in the order they were added. Holds shares of the points; the points
/// themselves stay in the online database.
///
/// Threading: no lock of its own. AddSecondary must not run while another thread writes through
/// the same object; concurrent writes are left to the data points' own guarantees.
template <class T> class DorskTirelDataPointMux
{
public:
    using DataPoint = vexa::tirel::DorskTirelDataPoint<T>;

    /// Wraps \p mainDp, with no secondaries.
    /// \throws std::invalid_argument for an empty pointer (every write would dereference it).
    explicit DorskTirelDataPointMux(std::shared_ptr<DataPoint> mainDp)
        : m_mainDp(std::move(mainDp)), logger(vexa::log::DorskLogManager::GetLogger(LOGGER_NAME))
    {
        if (!m_mainDp) {
            throw std::invalid_argument("DorskTirelDataPointMux needs a main data point");
        }
    }

    /// Attaches the existing point \p uri and appends it to the secondaries. The same point may
    /// be added twice (it is then written twice), the main point too.
    /// \throws what the online-database client throws for a missing point or a point of another
    ///         value type; the secondaries are unchanged then.
    void AddSecondary(network::uri& uri)
    {
        auto point = vexa::tirel::DorskTirelFactory::GetInstance()->GetDataPoint<T>(uri);
        m_secondaries.push_back(std::move(point));
    }

    /// Writes \p value with \p timestamp and quality OK to the main point, then to every
    /// secondary in order; announced unless \p is_disable_publishing.
    /// \throws the first write's failure unchanged; nothing is written after it (a failing main
    ///         point leaves every secondary untouched). No retry, no roll-back.
    void WriteValue(const T& value, std::int64_t timestamp, bool is_disable_publishing)
    {
        Write(*m_mainDp, value, timestamp, is_disable_publishing);
        for (const auto& secondary : m_secondaries) {
            Write(*secondary, value, timestamp, is_disable_publishing);
        }
    }

private:
    static void Write(DataPoint& point, const T& value, std::int64_t timestamp,
                      bool is_disable_publishing)
    {
        point.WriteValue(value, timestamp, vexa::tirel::DorskTirelDpQuality::OK,
                         is_disable_publishing, nullptr, nullptr);
    }

    std::shared_ptr<DataPoint> m_mainDp;
    std::vector<std::shared_ptr<DataPoint>> m_secondaries;
    const std::string LOGGER_NAME{"quorin.TirelMux"};
    log4cplus::Logger logger;
};

} // namespace quorin::tirelmux

#endif // QUORIN_TIRELMUX_DORSKTIRELDATAPOINTMUX_HPP

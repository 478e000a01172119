#include "kavu/ServerClockEstimates.hpp"

#include <map>
#include <mutex>

namespace vexa::nimbe::util
{

std::shared_ptr<vexa::nimbe::rr::ServerClockEstimate> serverClockOf(const std::string& address)
{
    // A process calls few servers: each keeps its estimate, small, for good.
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<vexa::nimbe::rr::ServerClockEstimate>> estimates;
    std::lock_guard<std::mutex> lock(mutex);
    auto& estimate = estimates[address];
    if (!estimate) {
        estimate = std::make_shared<vexa::nimbe::rr::ServerClockEstimate>();
    }
    return estimate;
}

} // namespace vexa::nimbe::util

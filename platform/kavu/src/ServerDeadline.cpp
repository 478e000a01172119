#include "ServerDeadline.hpp"

#include "kavu.pb.h"
#include "nimbe/rr/Deadline.hpp"

namespace vexa::nimbe::rr::server
{

std::optional<std::int64_t> pastItsTime(const vexa::nimbe::kavu::rr::KavuHeader& header)
{
    if (!header.has_deadline()) {
        return std::nullopt;
    }
    return deadlinePassedBy(header.deadline(), deadlineClockNow());
}

} // namespace vexa::nimbe::rr::server

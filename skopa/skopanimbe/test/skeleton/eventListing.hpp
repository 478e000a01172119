// Test support: a family's listEvents as identifiers with payload types, and the standard-command
// events that every program of the family lists.
#ifndef SKOPA_SKOPANIMBE_TEST_SKELETON_EVENTLISTING_HPP
#define SKOPA_SKOPANIMBE_TEST_SKELETON_EVENTLISTING_HPP

#include <fenno/nimbe/event.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "Braskinsif.hpp"
#include "stolp/Stolp.hpp"

namespace skopatest
{

/// One entry of a listing: its identifier and the type index of its payload.
struct Listed
{
    std::string id;
    std::type_index payload;

    bool operator==(const Listed& other) const
    {
        return id == other.id && payload == other.payload;
    }
};

/// The order of a family listing: by identifier.
inline bool ById(const Listed& a, const Listed& b)
{
    return a.id < b.id;
}

inline void PrintTo(const Listed& entry, std::ostream* os)
{
    *os << entry.id << " (" << entry.payload.name() << ")";
}

/// The payload type of an event whose request carries REQ.
template <typename REQ> std::type_index RequestOf()
{
    return typeid(fenno::dorsk::Request<std::string, REQ>);
}

/// \p events as entries, in order; every event must have the context any.
inline std::vector<Listed> Listing(const std::vector<fenno::EventInfo>& events)
{
    std::vector<Listed> entries;
    for (const auto& e : events) {
        EXPECT_EQ(e.context, fenno::EventInfo::any) << e.id;
        entries.push_back({e.id, e.payload});
    }
    return entries;
}

/// The eleven standard-command events of the skeleton, in the family's order: "StdCmds.CtrlC"
/// without request, "StdCmds.SetLogLevel" with the log-level argument, the others without
/// payload.
inline std::vector<Listed> SkeletonStdEvents()
{
    std::vector<Listed> entries{{"StdCmds.CtrlC", typeid(void)}};
    for (const char* name : {"Disable", "Enable", "Exit", "GetState", "GetStatus", "GetVersion",
                             "Init", "Reset", "SetLogLevel", "Stop"}) {
        const std::string id = std::string("StdCmds.") + name;
        entries.push_back({id, id == "StdCmds.SetLogLevel"
                                   ? RequestOf<std::shared_ptr<stolp::LogInfo>>()
                                   : RequestOf<void>()});
    }
    return entries;
}

/// Checks the listing of a family of the eighteen instrument-interface commands, each named
/// \p family, a point and the command, with its payload: in name order, from GetConfig (no
/// argument) to SetVelocityOffset.
inline void ExpectInstrumentCommands(const std::vector<fenno::EventInfo>& events,
                                     const std::string& family)
{
    const std::vector<std::pair<const char*, std::type_index>> table{
        {"GetConfig", RequestOf<void>()},
        {"GetFitsEnd", RequestOf<void>()},
        {"GetFitsNow", RequestOf<void>()},
        {"GetFitsStart", RequestOf<void>()},
        {"InsRefSetReferenceAberration", RequestOf<vexa::nimbe::shared_vector<const float>>()},
        {"InsRefSetReferenceFocus", RequestOf<float>()},
        {"LgsSetAsterism", RequestOf<std::shared_ptr<braskinsif::LgsPositionsStruct>>()},
        {"LgsSetOpsMode", RequestOf<braskinsif::LgsOperationalModeEnum>()},
        {"LgsSetTrackingMode", RequestOf<braskinsif::LgsTrackingModeEnum>()},
        {"OffsetSetFocalPlane",
         RequestOf<std::shared_ptr<braskinsif::OffsetFocalPlaneArgsStruct>>()},
        {"OffsetSetSky", RequestOf<std::shared_ptr<braskinsif::OffsetSkyArgsStruct>>()},
        {"Preset", RequestOf<std::shared_ptr<braskinsif::PresetArgsStruct>>()},
        {"ReleaseControl", RequestOf<braskinsif::ReleaseModeEnum>()},
        {"RequestControl", RequestOf<braskinsif::ControlModeEnum>()},
        {"RousDisable", RequestOf<bool>()},
        {"RousExecute", RequestOf<bool>()},
        {"SetObservingWavelength", RequestOf<float>()},
        {"SetVelocityOffset", RequestOf<std::shared_ptr<braskinsif::VelocityOffsetStruct>>()},
    };
    std::vector<Listed> expected;
    for (const auto& [name, payload] : table) {
        expected.push_back({family + "." + name, payload});
    }
    EXPECT_EQ(Listing(events), expected);
}

} // namespace skopatest

#endif // SKOPA_SKOPANIMBE_TEST_SKELETON_EVENTLISTING_HPP

// The registered names of the instrument-interface types: from them the middleware finds the
// binding library "libnimbe-kavu-braskinsif" and its factories.
#include "Braskinsif.hpp"

// Defines both strings for one specialization; Type must be the bare class name, because it is
// both qualified with braskinsif:: and stringized: AltAzTopic gives "braskinsif_AltAzTopic". These
// are ordinary definitions, not inline ones, so they belong in a single source file; expanding
// them in a second one would break the link.
#define BRASKINSIF_DEFINE_TRAITS(Type, IsSynchronousService)                                       \
    template <>                                                                                    \
    const char* const vexa::nimbe::NimbeTypeTraits<braskinsif::Type, IsSynchronousService>::name = \
        "braskinsif_" #Type;                                                                       \
    template <>                                                                                    \
    const char* const                                                                              \
        vexa::nimbe::NimbeTypeTraits<braskinsif::Type, IsSynchronousService>::libraryName =        \
            "braskinsif";

// Each pair must match a declaration in the header, flag included, since the flag selects the
// specialization. It is false only for the two asynchronous service forms; the asynchronous
// clients and the data types take true.
BRASKINSIF_DEFINE_TRAITS(AsyncLaserGuideStar, false)
BRASKINSIF_DEFINE_TRAITS(LaserGuideStarAsync, true)
BRASKINSIF_DEFINE_TRAITS(LaserGuideStarSync, true)
BRASKINSIF_DEFINE_TRAITS(LaserGuideStar, true)
BRASKINSIF_DEFINE_TRAITS(AsyncCommands, false)
BRASKINSIF_DEFINE_TRAITS(CommandsAsync, true)
BRASKINSIF_DEFINE_TRAITS(CommandsSync, true)
BRASKINSIF_DEFINE_TRAITS(Commands, true)
BRASKINSIF_DEFINE_TRAITS(AltAzTopic, true)
BRASKINSIF_DEFINE_TRAITS(LgsPositionsStruct, true)
BRASKINSIF_DEFINE_TRAITS(AxesPositionStruct, true)
BRASKINSIF_DEFINE_TRAITS(OffsetFocalPlaneArgsStruct, true)
BRASKINSIF_DEFINE_TRAITS(OffsetSkyArgsStruct, true)
BRASKINSIF_DEFINE_TRAITS(VelocityOffsetStruct, true)
BRASKINSIF_DEFINE_TRAITS(PresetArgsStruct, true)
BRASKINSIF_DEFINE_TRAITS(PresetDataStruct, true)
BRASKINSIF_DEFINE_TRAITS(GuideStarStruct, true)

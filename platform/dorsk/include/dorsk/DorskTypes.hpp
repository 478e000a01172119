// Basic enumerations shared by the online database and the configuration service.
#ifndef DORSK_DORSKTYPES_HPP
#define DORSK_DORSKTYPES_HPP

#include <cstdint>
#include <string>

namespace vexa::common {

/// Data types of metadata and data points.
enum DorskBasicDataType : std::int32_t {
    INT8 = 0,
    INT16 = 1,
    INT32 = 2,
    INT64 = 3,
    UINT8 = 4,
    UINT16 = 5,
    UINT32 = 6,
    UINT64 = 7,
    SINGLE = 8,
    DOUBLE = 9,
    BOOLEAN = 10,
    STRING = 11,
    VECTOR_INT16 = 12,
    VECTOR_INT32 = 13,
    VECTOR_INT64 = 14,
    VECTOR_SINGLE = 15,
    VECTOR_DOUBLE = 16,
    VECTOR_STRING = 17,
    MATRIX2D_INT16 = 18,
    MATRIX2D_INT32 = 19,
    MATRIX2D_INT64 = 20,
    MATRIX2D_SINGLE = 21,
    MATRIX2D_DOUBLE = 22,
    BINARY = 23,
};

/// The name of a data type ("DOUBLE"), or "UNKNOWN(n)".
std::string ToString(DorskBasicDataType type);

} // namespace vexa::common

namespace vexa::tirel {

/// Quality of a stored value.
enum class DorskTirelDpQuality : std::int8_t { OK = 0, SUSPECT = 1, BAD = 2 };

/// Where a stored value lives.
enum class DorskTirelDataLocation : std::uint8_t { VALUE = 0, REMOTEFS = 1, EXTERNALDB = 2 };

/// Kind of an announcement message.
enum class DorskTirelPublishMessageType : std::uint8_t {
    VALUE = 0,
    CALC = 1,
    DEL = 2,
    CONFIG = 3,
    NOTIFICATION = 4
};

/// The announcement channels of the online database by kind.
class DorskTirelSubscriptionChannel
{
public:
    enum ChannelType : std::uint32_t {
        DELETED_DPS = 0,
        CREATED_DPS = 1,
        METADATA_UPDATE = 2,
        CONFIGURATION = 3
    };
    /// The channel name of a kind ("tirel.channel.CREATED_DPS").
    static std::string ChannelName(ChannelType type);
};

} // namespace vexa::tirel

#endif // DORSK_DORSKTYPES_HPP

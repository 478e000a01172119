// Byte forms of stored values and announcement messages.
#ifndef DORSK_DORSKTIRELSERIALIZATIONUTIL_HPP
#define DORSK_DORSKTIRELSERIALIZATIONUTIL_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <dorsk/ByteBuffer.hpp>
#include <dorsk/DorskTypes.hpp>
#include <tirel/DorskTirelDpValue.hpp>

namespace vexa::tirel {

/// Serialises values and announcements. Formats (all numbers little-endian):
/// - value: "DV" version(1) type(i32) size(u64) bytes;
/// - message: "DM" version(1) msgType(u8) type(i32) timestamp(i64) quality(i8) location(u8)
///   slices(i32, -1 when not sent) traceSize(u32) trace valueSize(u64) value.
/// Stateless and thread-safe.
class DorskTirelSerializationUtil
{
public:
    static std::unique_ptr<epics::pvData::ByteBuffer>
    SerializeValue(vexa::common::DorskBasicDataType type, const void* value, std::size_t size);
    static std::unique_ptr<epics::pvData::ByteBuffer>
    SerializePublishMessage(DorskTirelPublishMessageType msg_type,
                            vexa::common::DorskBasicDataType type, const void* value,
                            std::size_t size, std::int64_t timestamp, DorskTirelDpQuality quality,
                            DorskTirelDataLocation location, const std::string& trace);
    static std::unique_ptr<epics::pvData::ByteBuffer> SerializePublishMessageWithNumOfSlices(
        DorskTirelPublishMessageType msg_type, vexa::common::DorskBasicDataType type,
        const void* value, std::size_t size, std::int64_t timestamp, DorskTirelDpQuality quality,
        DorskTirelDataLocation location, const std::string& trace, std::int32_t slices);
    /// Decodes a serialised value of type \p type; \throws DorskTirelInvalidTypeException when
    /// the bytes hold another type, DorskTirelStorageError when they are malformed.
    static DeserializedDpValue DeserializeValue(const char* bytes, std::size_t size,
                                                vexa::common::DorskBasicDataType type);
    /// Decodes an announcement message (the value is decoded when its type is known).
    static DeserializedDpValue DeserializePublishMessage(const char* bytes, std::size_t size);
    /// Decodes raw value bytes (as the write path hands them over) of \p type.
    static DeserializedDpValue::Value DecodeRaw(vexa::common::DorskBasicDataType type,
                                                const char* bytes, std::size_t size);
    /// The name of a data location; \throws DorskTirelException "Location not known".
    static std::string ToLocationStr(DorskTirelDataLocation location);
};

/// Makes and fills value records.
class DorskTirelDataPointValueUtil
{
public:
    /// A record of \p type holding the type's default value; \throws
    /// DorskTirelInvalidTypeException for a type that points cannot have.
    static std::shared_ptr<DorskTirelDpValueBase>
    CreateDefaultDataPointValue(vexa::common::DorskBasicDataType type);
    /// Fills \p record from \p value (time, quality, location, key, trace, slices and, when
    /// \p is_override_write_value, the value); \throws DorskTirelInvalidTypeException when the
    /// decoded value is not of the record's type.
    static void WriteDataPointValue(const std::shared_ptr<DorskTirelDpValueBase>& record,
                                    DeserializedDpValue& value, std::int32_t num_of_slices,
                                    bool is_override_write_value);
    /// A typed record for raw value bytes of \p type (location VALUE).
    static std::shared_ptr<DorskTirelDpValueBase>
    MakeValueRecord(vexa::common::DorskBasicDataType type, const char* bytes, std::size_t size,
                    std::int64_t timestamp, DorskTirelDpQuality quality, const std::string& trace);

private:
    template <class T>
    static bool Fill(DorskTirelDpValueBase& record, const DeserializedDpValue::Value& value,
                     bool override_value);
};

} // namespace vexa::tirel

#endif // DORSK_DORSKTIRELSERIALIZATIONUTIL_HPP

// Byte forms of values and announcements, and value records.
#include <cstring>

#include <dorsk/DorskTirelSerializationUtil.hpp>
#include <error/DorskExceptions.hpp>

namespace vexa::tirel {

using vexa::common::DorskBasicDataType;
namespace common = vexa::common;

namespace {

// Written by Header after the two-letter tag and compared for equality on reading, so raising it
// makes this code refuse bytes written with the old number.
constexpr std::uint8_t kVersion = 1;

/// Reads little-endian numbers and byte runs from a buffer; throws on a short buffer.
class Reader
{
public:
    Reader(const char* p, std::size_t n) : m_p(p), m_n(n) {}
    // Copies the bytes out with memcpy rather than casting the pointer, because fields follow each
    // other without padding and may sit at unaligned addresses. N has to be a plain number type.
    template <class N>
    N Get()
    {
        unsigned char raw[sizeof(N)];
        std::memcpy(raw, Take(sizeof(N)), sizeof(N));
        // The buffer is read as little-endian, so a big-endian host reverses the bytes in place.
        // For four bytes the loop swaps 0 with 3 and 1 with 2; for a single byte it does not run.
        if (!epics::pvData::ByteBuffer::IsLittleEndian()) {
            for (std::size_t i = 0; i < sizeof(N) / 2; ++i) {
                std::swap(raw[i], raw[sizeof(N) - 1 - i]);
            }
        }
        N value;
        std::memcpy(&value, raw, sizeof(N));
        return value;
    }
    // Returns a pointer into the caller's buffer, not a copy, and moves the position past the run.
    // The pointer is good only as long as that buffer lives.
    const char* Take(std::size_t n)
    {
        // Comparing with the remainder avoids the overflow that m_at + n could hit when n is a
        // huge length read from the data. The subtraction cannot wrap because m_at never passes
        // m_n. With 10 bytes and m_at at 7, Take(3) succeeds and Take(4) throws, leaving the
        // position unchanged.
        if (n > m_n - m_at) {
            DORSK_THROW(DorskTirelStorageError, "malformed stored value: truncated");
        }
        const char* p = m_p + m_at;
        m_at += n;
        return p;
    }
    std::size_t Left() const { return m_n - m_at; }

private:
    // Borrowed from the caller; the reader neither copies nor frees it.
    const char* m_p;
    std::size_t m_n;
    std::size_t m_at = 0;
};

// Turns a run of bytes into a vector with no count stored: the length follows from the size. For
// four-byte elements, 12 bytes give 3 elements and 10 bytes throw.
template <class E>
std::vector<E> Elements(const char* bytes, std::size_t size)
{
    if (size % sizeof(E) != 0) {
        DORSK_THROW(DorskTirelStorageError, "malformed stored vector: " + std::to_string(size) +
                                                " bytes for elements of " + std::to_string(sizeof(E)));
    }
    std::vector<E> out(size / sizeof(E));
    // An empty vector's data() may be null, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (size != 0) {
        std::memcpy(out.data(), bytes, size);
    }
    return out;
}

// Demands the exact size, so a value written with a narrower or wider type is refused instead of
// being cut or padded.
template <class N>
N Scalar(const char* bytes, std::size_t size)
{
    if (size != sizeof(N)) {
        DORSK_THROW(DorskTirelStorageError, "malformed stored value: " + std::to_string(size) +
                                                " bytes for a value of " + std::to_string(sizeof(N)));
    }
    N value;
    std::memcpy(&value, bytes, sizeof(N));
    return value;
}

// Puts three bytes: the two tag characters without a terminator, then the version. The tag, "DV"
// for values or "DM" for announcements, lets each deserializer refuse the other's bytes.
void Header(epics::pvData::ByteBuffer& b, const char tag[2])
{
    b.putBytes(tag, 2);
    b.put(kVersion);
}

// Shared body of both announcement serializers. The order and width of the puts must match the Get
// and Take calls in DeserializePublishMessage, as the bytes carry no field names. Trace and
// payload are variable in length, so each is preceded by its size.
std::unique_ptr<epics::pvData::ByteBuffer>
Message(DorskTirelPublishMessageType msg_type, DorskBasicDataType type, const void* value, std::size_t size,
        std::int64_t timestamp, DorskTirelDpQuality quality, DorskTirelDataLocation location,
        const std::string& trace, std::int32_t slices)
{
    // The fixed fields take 34 bytes: 3 for the header, then 1, 4, 8, 1, 1, 4, 4 and 8. The 40
    // leaves 6 spare, so a new field larger than that needs a larger constant.
    auto b = std::make_unique<epics::pvData::ByteBuffer>(40 + trace.size() + size);
    Header(*b, "DM");
    b->put(static_cast<std::uint8_t>(msg_type));
    b->put(static_cast<std::int32_t>(type));
    b->put(timestamp);
    b->put(static_cast<std::int8_t>(quality));
    b->put(static_cast<std::uint8_t>(location));
    b->put(slices);
    b->put(static_cast<std::uint32_t>(trace.size()));
    b->putBytes(trace.data(), trace.size());
    b->put(static_cast<std::uint64_t>(size));
    b->putBytes(value, size);
    return b;
}

// T is deduced from the argument and fixes the record's concrete type, which Fill later looks for
// with dynamic_cast. The record starts with quality OK and location VALUE.
template <class T>
std::shared_ptr<DorskTirelDpValueBase> Record(const T& value, DorskBasicDataType type)
{
    return std::make_shared<DorskTirelDpValue<T>>(value, DorskTirelDpQuality::OK, 0, type,
                                                  DorskTirelDataLocation::VALUE, std::string(), 0);
}

} // namespace

std::unique_ptr<epics::pvData::ByteBuffer>
DorskTirelSerializationUtil::SerializeValue(DorskBasicDataType type, const void* value, std::size_t size)
{
    // Header, type and size take 3 + 4 + 8 = 15 bytes before the payload, which fits in the 16
    // reserved.
    auto b = std::make_unique<epics::pvData::ByteBuffer>(16 + size);
    Header(*b, "DV");
    b->put(static_cast<std::int32_t>(type));
    b->put(static_cast<std::uint64_t>(size));
    b->putBytes(value, size);
    return b;
}

std::unique_ptr<epics::pvData::ByteBuffer> DorskTirelSerializationUtil::SerializePublishMessage(
    DorskTirelPublishMessageType msg_type, DorskBasicDataType type, const void* value, std::size_t size,
    std::int64_t timestamp, DorskTirelDpQuality quality, DorskTirelDataLocation location, const std::string& trace)
{
    // The -1 is written in the slice field when the caller gives no count, and a reader gets it
    // back in num_of_slices.
    return Message(msg_type, type, value, size, timestamp, quality, location, trace, -1);
}

std::unique_ptr<epics::pvData::ByteBuffer> DorskTirelSerializationUtil::SerializePublishMessageWithNumOfSlices(
    DorskTirelPublishMessageType msg_type, DorskBasicDataType type, const void* value, std::size_t size,
    std::int64_t timestamp, DorskTirelDpQuality quality, DorskTirelDataLocation location, const std::string& trace,
    std::int32_t slices)
{
    return Message(msg_type, type, value, size, timestamp, quality, location, trace, slices);
}

// Decodes a bare payload, without header or stored size, into the variant alternative for the
// type. The C++ type chosen here must equal the one CreateDefaultDataPointValue uses for the same
// type, since Fill accepts only an exact match.
DeserializedDpValue::Value DorskTirelSerializationUtil::DecodeRaw(DorskBasicDataType type, const char* bytes,
                                                                  std::size_t size)
{
    switch (type) {
    case common::INT8:
        return Scalar<signed char>(bytes, size);
    case common::UINT8:
        return Scalar<unsigned char>(bytes, size);
    case common::INT16:
        return Scalar<short>(bytes, size);
    case common::UINT16:
        return Scalar<unsigned short>(bytes, size);
    case common::INT32:
        return Scalar<int>(bytes, size);
    case common::UINT32:
        return Scalar<unsigned int>(bytes, size);
    case common::INT64:
        return Scalar<long>(bytes, size);
    case common::UINT64:
        return Scalar<unsigned long>(bytes, size);
    case common::SINGLE:
        return Scalar<float>(bytes, size);
    case common::DOUBLE:
        return Scalar<double>(bytes, size);
    case common::BOOLEAN:
        // The comparison makes the result a bool rather than a char, so the variant holds bool; a
        // nonzero byte reads as true.
        return Scalar<char>(bytes, size) != 0;
    case common::STRING:
        return std::string(bytes, size);
    // Strings are stored back to back, each after a four-byte length. "ab" followed by an empty
    // string takes 4 + 2 + 4 = 10 bytes and gives two elements; zero bytes give an empty vector. A
    // length that runs past the end throws in Take.
    case common::VECTOR_STRING: {
        std::vector<std::string> out;
        Reader r(bytes, size);
        while (r.Left() != 0) {
            auto n = r.Get<std::uint32_t>();
            out.emplace_back(r.Take(n), n);
        }
        return out;
    }
    case common::VECTOR_INT16:
    // Matrices decode to the same flat vector as the vector types; no shape is read from the
    // bytes.
    case common::MATRIX2D_INT16:
        return Elements<short>(bytes, size);
    case common::VECTOR_INT32:
    case common::MATRIX2D_INT32:
        return Elements<int>(bytes, size);
    case common::VECTOR_INT64:
    case common::MATRIX2D_INT64:
        return Elements<long>(bytes, size);
    case common::VECTOR_SINGLE:
    case common::MATRIX2D_SINGLE:
        return Elements<float>(bytes, size);
    case common::VECTOR_DOUBLE:
    case common::MATRIX2D_DOUBLE:
        return Elements<double>(bytes, size);
    case common::BINARY:
        return Elements<unsigned char>(bytes, size);
    }
    // Reached when the number matches no case, which can happen because the deserializers cast a
    // stored integer to the enum without checking it.
    DORSK_THROW(DorskTirelInvalidTypeException, "unknown data type " + common::ToString(type));
}

// Reads the layout of SerializeValue and requires the stored type to equal the expected one. Bytes
// after the payload are ignored.
DeserializedDpValue DorskTirelSerializationUtil::DeserializeValue(const char* bytes, std::size_t size,
                                                                  DorskBasicDataType type)
{
    Reader r(bytes, size);
    const char* tag = r.Take(2);
    // The version byte is consumed only when both tag letters match, which does no harm since a
    // mismatch throws anyway.
    if (tag[0] != 'D' || tag[1] != 'V' || r.Get<std::uint8_t>() != kVersion) {
        DORSK_THROW(DorskTirelStorageError, "malformed stored value: bad header");
    }
    auto stored = static_cast<DorskBasicDataType>(r.Get<std::int32_t>());
    if (stored != type) {
        DORSK_THROW(DorskTirelInvalidTypeException, "stored value is " + common::ToString(stored) +
                                                        ", expected " + common::ToString(type));
    }
    auto n = r.Get<std::uint64_t>();
    DeserializedDpValue out;
    out.basic_data_type = stored;
    out.value_size = n;
    // Points into the input buffer, so it must not be used after the caller releases those bytes.
    // The decoded value below is a copy.
    out.value = r.Take(n);
    out.deserialized_value = DecodeRaw(stored, out.value, n);
    return out;
}

// Reads the fields in the order Message puts them. As in DeserializeValue, the value member points
// into the caller's bytes, while trace and the decoded value own their data.
DeserializedDpValue DorskTirelSerializationUtil::DeserializePublishMessage(const char* bytes, std::size_t size)
{
    Reader r(bytes, size);
    const char* tag = r.Take(2);
    if (tag[0] != 'D' || tag[1] != 'M' || r.Get<std::uint8_t>() != kVersion) {
        DORSK_THROW(DorskTirelStorageError, "malformed announcement: bad header");
    }
    DeserializedDpValue out;
    out.msg_type = static_cast<DorskTirelPublishMessageType>(r.Get<std::uint8_t>());
    out.basic_data_type = static_cast<DorskBasicDataType>(r.Get<std::int32_t>());
    out.timestamp = r.Get<std::int64_t>();
    out.quality = static_cast<DorskTirelDpQuality>(r.Get<std::int8_t>());
    out.data_location = static_cast<DorskTirelDataLocation>(r.Get<std::uint8_t>());
    out.num_of_slices = r.Get<std::int32_t>();
    auto trace_size = r.Get<std::uint32_t>();
    out.trace.assign(r.Take(trace_size), trace_size);
    auto n = r.Get<std::uint64_t>();
    out.value = r.Take(n);
    out.value_size = n;
    // Other message types keep only the raw payload and its size; their deserialized_value and
    // data_location_key stay as constructed.
    if (out.msg_type == DorskTirelPublishMessageType::VALUE) {
        if (out.data_location == DorskTirelDataLocation::VALUE) {
            out.deserialized_value = DecodeRaw(out.basic_data_type, out.value, n);
        } else {
            // With a location other than VALUE the payload is a key, not the data, so it is kept
            // as a string whatever basic_data_type says.
            out.data_location_key.assign(out.value, n);
            out.deserialized_value = out.data_location_key;
        }
    }
    return out;
}

std::string DorskTirelSerializationUtil::ToLocationStr(DorskTirelDataLocation location)
{
    switch (location) {
    case DorskTirelDataLocation::VALUE:
        return "VALUE";
    case DorskTirelDataLocation::REMOTEFS:
        return "REMOTEFS";
    case DorskTirelDataLocation::EXTERNALDB:
        return "EXTERNALDB";
    }
    // A switch over an enum does not rule out other numbers, and the location read from an
    // announcement is a plain cast, so an unlisted one ends here.
    throw DorskTirelException("Location not known");
}

// Builds an empty or zero record whose C++ type follows from the data type. Fewer types are
// covered than in DecodeRaw: INT8 and SINGLE, for example, decode but throw here.
std::shared_ptr<DorskTirelDpValueBase>
DorskTirelDataPointValueUtil::CreateDefaultDataPointValue(DorskBasicDataType type)
{
    switch (type) {
    case common::DOUBLE:
        return Record(0.0, type);
    case common::STRING:
        return Record(std::string(), type);
    case common::BOOLEAN:
        return Record(false, type);
    case common::INT32:
        return Record(0, type);
    case common::INT64:
        // The L suffix matters: a plain 0 would create an int record, and Fill would then reject
        // the long that DecodeRaw yields for INT64.
        return Record(0L, type);
    case common::VECTOR_DOUBLE:
    case common::MATRIX2D_DOUBLE:
        return Record(std::vector<double>(), type);
    case common::VECTOR_INT32:
    case common::MATRIX2D_INT32:
        return Record(std::vector<int>(), type);
    case common::VECTOR_INT64:
    case common::MATRIX2D_INT64:
        return Record(std::vector<long>(), type);
    case common::VECTOR_INT16:
    case common::MATRIX2D_INT16:
        return Record(std::vector<short>(), type);
    case common::VECTOR_SINGLE:
    case common::MATRIX2D_SINGLE:
        return Record(std::vector<float>(), type);
    case common::VECTOR_STRING:
        return Record(std::vector<std::string>(), type);
    case common::BINARY:
        return Record(std::vector<unsigned char>(), type);
    default:
        break;
    }
    DORSK_THROW(DorskTirelInvalidTypeException, "no value records of type " + common::ToString(type));
}

// Tries one candidate type. False means only that the record is not of type T, so the caller goes
// on to the next; a record of type T holding a different decoded type throws.
template <class T>
bool DorskTirelDataPointValueUtil::Fill(DorskTirelDpValueBase& record, const DeserializedDpValue::Value& value, bool override_value)
{
    auto* typed = dynamic_cast<DorskTirelDpValue<T>*>(&record);
    if (!typed) {
        return false;
    }
    // The pointer form of boost::get returns null on a mismatch and does no conversion, so an int
    // is not accepted for a long record. This check runs even when override_value is false.
    const T* decoded = boost::get<T>(&value);
    if (!decoded) {
        DORSK_THROW(DorskTirelInvalidTypeException, "decoded value does not match the record's type");
    }
    if (override_value) {
        typed->m_value = *decoded;
    }
    return true;
}

// Copies the metadata and, if is_override_write_value is set, the decoded value into an existing
// record. With the flag false the record keeps its old value but takes the new timestamp, quality,
// location and trace.
void DorskTirelDataPointValueUtil::WriteDataPointValue(const std::shared_ptr<DorskTirelDpValueBase>& record,
                                                       DeserializedDpValue& value, std::int32_t num_of_slices,
                                                       bool is_override_write_value)
{
    record->m_timestamp = value.timestamp;
    record->m_quality = value.quality;
    record->m_data_location = value.data_location;
    record->m_data_location_key = value.data_location_key;
    record->m_trace = value.trace;
    // Taken from the argument, not from value.num_of_slices, so the caller decides which count the
    // record holds.
    record->m_num_of_slices = num_of_slices;
    auto& v = value.deserialized_value;
    // The || chain stops at the first Fill that recognises the record. A new record type in
    // CreateDefaultDataPointValue needs an entry here too, or writing to it ends in the throw
    // below.
    bool done = Fill<double>(*record, v, is_override_write_value) ||
                Fill<std::string>(*record, v, is_override_write_value) ||
                Fill<bool>(*record, v, is_override_write_value) || Fill<int>(*record, v, is_override_write_value) ||
                Fill<long>(*record, v, is_override_write_value) ||
                Fill<std::vector<double>>(*record, v, is_override_write_value) ||
                Fill<std::vector<int>>(*record, v, is_override_write_value) ||
                Fill<std::vector<long>>(*record, v, is_override_write_value) ||
                Fill<std::vector<short>>(*record, v, is_override_write_value) ||
                Fill<std::vector<float>>(*record, v, is_override_write_value) ||
                Fill<std::vector<std::string>>(*record, v, is_override_write_value) ||
                Fill<std::vector<unsigned char>>(*record, v, is_override_write_value);
    if (!done) {
        DORSK_THROW(DorskTirelInvalidTypeException, "value record of an unknown type");
    }
}

// Builds a record straight from payload bytes by way of a temporary DeserializedDpValue, so it
// follows the same path as a decoded announcement. The bytes must be the bare payload, without the
// "DV" header.
std::shared_ptr<DorskTirelDpValueBase>
DorskTirelDataPointValueUtil::MakeValueRecord(DorskBasicDataType type, const char* bytes, std::size_t size,
                                              std::int64_t timestamp, DorskTirelDpQuality quality,
                                              const std::string& trace)
{
    // Creating the record first means a type with no record form throws before any bytes are
    // decoded.
    auto record = CreateDefaultDataPointValue(type);
    DeserializedDpValue value;
    value.timestamp = timestamp;
    value.quality = quality;
    value.data_location = DorskTirelDataLocation::VALUE;
    value.trace = trace;
    value.deserialized_value = DorskTirelSerializationUtil::DecodeRaw(type, bytes, size);
    // The override flag must be true here, otherwise the new record would keep its default value.
    WriteDataPointValue(record, value, 0, true);
    return record;
}

} // namespace vexa::tirel

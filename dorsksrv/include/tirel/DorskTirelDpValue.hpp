// Value records of the online database.
#ifndef DORSKSRV_TIREL_DORSKTIRELDPVALUE_HPP
#define DORSKSRV_TIREL_DORSKTIRELDPVALUE_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/variant.hpp>

#include <dorsk/DorskTypes.hpp>

namespace vexa::tirel {

// Splits a stored value into a common part (time, quality, type tag, location, trace) and a
// derived template that adds the value as a T. Code that needs just the common fields can work
// through the base class; reaching the value takes a cast to the template with the right T. The
// flat struct at the end holds similar fields beside a raw byte range and a variant, for values
// whose type is known only at run time. Type tag and T are passed separately, so the creator must
// keep them matched.
class DorskTirelDataPointValueUtil;

/// A stored value record: time, quality, type, where the value lives and its trace context.
/// Immutable once handed out; safe to read from several threads.
class DorskTirelDpValueBase
{
public:
    DorskTirelDpValueBase(std::int64_t timestamp, DorskTirelDpQuality quality,
                          vexa::common::DorskBasicDataType type, DorskTirelDataLocation location,
                          const std::string& data_location_key, std::int32_t num_of_slices)
        : m_timestamp(timestamp), m_quality(quality), m_dorsk_type(type),
          m_data_location(location), m_data_location_key(data_location_key),
          m_num_of_slices(num_of_slices)
    {
    }
    // Virtual, so deleting a record through a base pointer also destroys the typed value in the
    // derived part.
    virtual ~DorskTirelDpValueBase() = default;

    std::int64_t GetTimestamp() const { return m_timestamp; }
    DorskTirelDpQuality GetQuality() const { return m_quality; }
    vexa::common::DorskBasicDataType GetType() const { return m_dorsk_type; }
    DorskTirelDataLocation GetDataLocation() const { return m_data_location; }
    const std::string& GetDataLocationKey() const { return m_data_location_key; }
    std::int32_t GetNumberOfSlices() const { return m_num_of_slices; }
    const std::string& GetTrace() const { return m_trace; }
    // Writes without a lock, so it has to be called before the record is shared between threads;
    // the constructor leaves the trace empty.
    void SetTrace(const std::string& trace) { m_trace = trace; }

private:
    friend class DorskTirelDataPointValueUtil;
    std::int64_t m_timestamp;
    DorskTirelDpQuality m_quality;
    vexa::common::DorskBasicDataType m_dorsk_type;
    DorskTirelDataLocation m_data_location;
    std::string m_data_location_key;
    std::int32_t m_num_of_slices;
    std::string m_trace;
};

/// A value record holding its value of type T.
template <class T>
class DorskTirelDpValue : public DorskTirelDpValueBase
{
public:
    // The value comes first and the timestamp third, while the base takes the timestamp first;
    // with a numeric T, swapped arguments still compile.
    DorskTirelDpValue(const T& value, DorskTirelDpQuality quality, std::int64_t timestamp,
                      vexa::common::DorskBasicDataType type, DorskTirelDataLocation location,
                      const std::string& data_location_key, std::int32_t num_of_slices)
        : DorskTirelDpValueBase(timestamp, quality, type, location, data_location_key,
                                num_of_slices),
          m_value(value)
    {
    }
    const T& GetValue() const { return m_value; }

private:
    friend class DorskTirelDataPointValueUtil;
    T m_value;
};

/// A value decoded from its stored byte form.
struct DeserializedDpValue
{
    using Value =
        boost::variant<signed char, unsigned char, short, unsigned short, int, unsigned int, long,
                       unsigned long, float, double, bool, std::string, std::vector<std::string>,
                       std::vector<short>, std::vector<int>, std::vector<long>, std::vector<float>,
                       std::vector<double>, std::vector<unsigned char>>;

    std::int64_t timestamp = 0;
    DorskTirelDpQuality quality = DorskTirelDpQuality::OK;
    DorskTirelDataLocation data_location = DorskTirelDataLocation::VALUE;
    std::int32_t num_of_slices = 0;
    std::string data_location_key;
    vexa::common::DorskBasicDataType basic_data_type = vexa::common::DOUBLE;
    std::string trace;
    DorskTirelPublishMessageType msg_type = DorskTirelPublishMessageType::VALUE;
    // Not owned: copies of this struct share the pointer, and the bytes must outlive its use.
    const char* value = nullptr;
    std::size_t value_size = 0;
    // Never empty: until it is assigned it holds the first alternative, a signed char of 0, even
    // though basic_data_type starts as DOUBLE.
    Value deserialized_value;
};

} // namespace vexa::tirel

#endif // DORSKSRV_TIREL_DORSKTIRELDPVALUE_HPP

// Test data entities: a keyless type and a keyed type over protobuf messages, each with a
// binding class of its own, and a foreign implementation that the middleware must refuse.
#ifndef SKOPA_NIMBE_TEST_SUB_TESTENTITIES_HPP
#define SKOPA_NIMBE_TEST_SUB_TESTENTITIES_HPP

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include <zmq.hpp>

#include "nimbe/ps/DataEntity.hpp"
#include "nimbe/ps/KavuDataEntity.hpp"
#include "subtest.pb.h"

namespace skopa::subtest {

/// The neutral data type: a position with a sequence number.
class TestSample
{
public:
    // Virtual because entities are owned and deleted through std::unique_ptr<TestSample>.
    virtual ~TestSample() = default;
    virtual double getAlt() const = 0;
    virtual void setAlt(double value) = 0;
    virtual double getAz() const = 0;
    virtual void setAz(double value) = 0;
    virtual std::int32_t getSeq() const = 0;
    virtual void setSeq(std::int32_t value) = 0;
};

/// The binding class of TestSample.
class TestSampleImpl : public virtual TestSample,
                       public vexa::nimbe::ps::KavuDataEntity<TestSample>
{
public:
    // The test publisher writes this hash into its headers. In decimal it is 1511506142, the
    // number that the expected mismatch texts in the subscriber tests spell out, so a change here
    // must be made there too.
    static constexpr std::int32_t TYPE_HASH = 0x5a17c0de;
    static std::int32_t typeHash() { return TYPE_HASH; }

    TestSampleImpl() = default;
    double getAlt() const override { return m_msg.alt(); }
    void setAlt(double value) override { m_msg.set_alt(value); }
    double getAz() const override { return m_msg.az(); }
    void setAz(double value) override { m_msg.set_az(value); }
    std::int32_t getSeq() const override { return m_msg.seq(); }
    void setSeq(std::int32_t value) override { m_msg.set_seq(value); }

    // Copies the whole message, so fields without an accessor in TestSample, such as the name used
    // as padding, are kept as well.
    std::unique_ptr<TestSample> clone() const override
    {
        auto copy = std::make_unique<TestSampleImpl>();
        copy->m_msg = m_msg;
        return copy;
    }
    // A keyless type has no instances to tell apart, so this is false even for a sample compared
    // with itself. A filter that names an instance therefore matches nothing.
    bool keyEquals(const TestSample& /*other*/) const override { return false; }
    // There is no key to copy, so the result is an empty sample.
    std::unique_ptr<TestSample> cloneKey() const override { return std::make_unique<TestSampleImpl>(); }
    bool hasKey() const override { return false; }

    bool toByteArray(zmq::message_t& out) const override
    {
        // The buffer must have the exact serialized size before the message is written into it;
        // rebuild() also drops whatever the frame held before.
        out.rebuild(m_msg.ByteSizeLong());
        return m_msg.SerializeToArray(out.data(), static_cast<int>(out.size()));
    }
    bool toByteArray(std::string& out) const override { return m_msg.SerializeToString(&out); }
    bool fromByteArray(const std::string& bytes) override { return m_msg.ParseFromString(bytes); }
    bool fromByteArray(const void* data, std::size_t size) override
    {
        // Protobuf takes the length as an int. A larger size would change value in the cast below,
        // so it is refused first.
        if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
            return false;
        }
        return m_msg.ParseFromArray(data, static_cast<int>(size));
    }
    // Goes through the interface, so the source may be any implementation of TestSample. Unlike
    // clone(), it leaves message fields outside the interface as they were.
    void copy(const TestSample& other) override
    {
        setAlt(other.getAlt());
        setAz(other.getAz());
        setSeq(other.getSeq());
    }

private:
    skopa::subtest::pb::TestSample m_msg;
};

/// Another implementation of TestSample, not the binding's.
class ForeignSample : public virtual TestSample
{
public:
    // The getters return constants and the setters drop their argument. What matters is that the
    // class lacks the KavuDataEntity base: a filter holding such an instance makes the read throw
    // IllegalStateException.
    double getAlt() const override { return 0; }
    void setAlt(double /*value*/) override {}
    double getAz() const override { return 0; }
    void setAz(double /*value*/) override {}
    std::int32_t getSeq() const override { return 0; }
    void setSeq(std::int32_t /*value*/) override {}
};

/// A keyed data type: samples of one id are one instance.
class KeyedSample
{
public:
    virtual ~KeyedSample() = default;
    virtual std::int32_t getId() const = 0;
    virtual void setId(std::int32_t value) = 0;
    virtual std::int32_t getValue() const = 0;
    virtual void setValue(std::int32_t value) = 0;
};

// The keyed counterpart of TestSampleImpl. The id alone is the key: samples {id 1, value 5} and
// {id 1, value 9} belong to one instance, while {id 2, value 5} belongs to another.
class KeyedSampleImpl : public virtual KeyedSample,
                        public vexa::nimbe::ps::KavuDataEntity<KeyedSample>
{
public:
    // Must differ from the hash of TestSampleImpl, as the hash is what tells the types apart on
    // the wire.
    static constexpr std::int32_t TYPE_HASH = 0x4b3ed001;
    static std::int32_t typeHash() { return TYPE_HASH; }

    std::int32_t getId() const override { return m_msg.id(); }
    void setId(std::int32_t value) override { m_msg.set_id(value); }
    std::int32_t getValue() const override { return m_msg.value(); }
    void setValue(std::int32_t value) override { m_msg.set_value(value); }

    std::unique_ptr<KeyedSample> clone() const override
    {
        auto copy = std::make_unique<KeyedSampleImpl>();
        copy->m_msg = m_msg;
        return copy;
    }
    // Leaves the value out on purpose: two samples of one instance normally differ in it.
    bool keyEquals(const KeyedSample& other) const override { return other.getId() == getId(); }
    // Carries over the id and leaves the value unset, so the result identifies the instance
    // without holding its data.
    std::unique_ptr<KeyedSample> cloneKey() const override
    {
        auto key = std::make_unique<KeyedSampleImpl>();
        key->setId(getId());
        return key;
    }
    bool hasKey() const override { return true; }

    bool toByteArray(zmq::message_t& out) const override
    {
        out.rebuild(m_msg.ByteSizeLong());
        return m_msg.SerializeToArray(out.data(), static_cast<int>(out.size()));
    }
    bool toByteArray(std::string& out) const override { return m_msg.SerializeToString(&out); }
    bool fromByteArray(const std::string& bytes) override { return m_msg.ParseFromString(bytes); }
    bool fromByteArray(const void* data, std::size_t size) override
    {
        // The same int bound as in TestSampleImpl: the size is checked before it is narrowed for
        // protobuf.
        if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
            return false;
        }
        return m_msg.ParseFromArray(data, static_cast<int>(size));
    }
    // Sets both the key and the value, so the target may change its instance.
    void copy(const KeyedSample& other) override
    {
        setId(other.getId());
        setValue(other.getValue());
    }

private:
    skopa::subtest::pb::KeyedSample m_msg;
};

} // namespace skopa::subtest

#endif // SKOPA_NIMBE_TEST_SUB_TESTENTITIES_HPP

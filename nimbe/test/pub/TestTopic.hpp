// A small data type of the publisher tests, its binding entity over pub_test.proto, and a
// foreign implementation of the type that the middleware must refuse.
#ifndef NIMBE_TEST_PUB_TESTTOPIC_HPP
#define NIMBE_TEST_PUB_TESTTOPIC_HPP

#include <cstdint>
#include <memory>
#include <string>

#include "nimbe/ps/KavuDataEntity.hpp"
#include "pub_test.pb.h"

namespace pubtest {

/// The middleware-neutral data type.
class TestTopicIntf
{
public:
    virtual ~TestTopicIntf() = default;
    virtual double getAlt() const = 0;
    virtual void setAlt(double alt) = 0;
    virtual double getAz() const = 0;
    virtual void setAz(double az) = 0;
    virtual std::string getLabel() const = 0;
    virtual void setLabel(const std::string& label) = 0;
};

/// The binding entity: owns one protobuf message.
class TestTopicImpl : public virtual TestTopicIntf,
                      public vexa::nimbe::ps::KavuDataEntity<TestTopicIntf>
{
public:
    static std::int32_t typeHash() { return static_cast<std::int32_t>(0x5eed1234u); }

    TestTopicImpl() : m_kavuObj(std::make_unique<TestTopic>()) {}
    ~TestTopicImpl() override = default;

    double getAlt() const override { return m_kavuObj->alt(); }
    void setAlt(double alt) override { m_kavuObj->set_alt(alt); }
    double getAz() const override { return m_kavuObj->az(); }
    void setAz(double az) override { m_kavuObj->set_az(az); }
    std::string getLabel() const override { return m_kavuObj->label(); }
    void setLabel(const std::string& label) override { m_kavuObj->set_label(label); }

    std::unique_ptr<TestTopicIntf> clone() const override
    {
        auto copy = std::make_unique<TestTopicImpl>();
        copy->copy(*this);
        return copy;
    }
    bool keyEquals(const TestTopicIntf&) const override { return false; }
    std::unique_ptr<TestTopicIntf> cloneKey() const override
    {
        return std::make_unique<TestTopicImpl>();
    }
    bool hasKey() const override { return false; }

    bool toByteArray(zmq::message_t& out) const override
    {
        if (m_failSerialisation) {
            return false;
        }
        out.rebuild(m_kavuObj->ByteSizeLong());
        return m_kavuObj->SerializeToArray(out.data(), static_cast<int>(out.size()));
    }
    bool toByteArray(std::string& out) const override { return m_kavuObj->SerializeToString(&out); }
    bool fromByteArray(const std::string& bytes) override
    {
        return m_kavuObj->ParseFromString(bytes);
    }
    bool fromByteArray(const void* data, std::size_t size) override
    {
        return m_kavuObj->ParseFromArray(data, static_cast<int>(size));
    }
    void copy(const TestTopicIntf& other) override
    {
        setAlt(other.getAlt());
        setAz(other.getAz());
        setLabel(other.getLabel());
    }

    /// Makes the next toByteArray calls fail, as a binding whose message cannot be encoded.
    void failSerialisation() { m_failSerialisation = true; }

private:
    std::unique_ptr<TestTopic> m_kavuObj;
    bool m_failSerialisation = false;
};

/// An implementation of the data type that is not the binding's.
class ForeignTopic : public TestTopicIntf
{
public:
    double getAlt() const override { return 0.0; }
    void setAlt(double) override {}
    double getAz() const override { return 0.0; }
    void setAz(double) override {}
    std::string getLabel() const override { return {}; }
    void setLabel(const std::string&) override {}
};

} // namespace pubtest

#endif // NIMBE_TEST_PUB_TESTTOPIC_HPP

// The binding forms of the declared exceptions: description and code live in the message.
#include "BraskinsifKavuImpl.hpp"

namespace braskinsif::kavu
{

// Generates the complete binding class of a declared exception, whose state is a message held
// through a shared pointer. Each constructor leaves m_kavuObj set, so the accessors need no null
// test: the converting ones delegate to the default constructor, which allocates the message,
// before they fill it. Building from a message or from the interface copies the values. Copying or
// assigning the class itself shares the message, so setCode(7) on one copy shows in the other. The
// conversion operator lends the raw pointer without giving up ownership; it is valid while an
// object sharing that message lives.
#define BRASKINSIF_EXCEPTION(Class, Iface)                                                         \
    Class::Class() : Iface(), m_kavuObj(std::make_shared<KavuType>()) {}                           \
    Class::Class(const KavuType& inner) : Class()                                                  \
    {                                                                                              \
        m_kavuObj->CopyFrom(inner);                                                                \
    }                                                                                              \
    Class::Class(const Iface& from) : Class()                                                      \
    {                                                                                              \
        copy(from);                                                                                \
    }                                                                                              \
    Class::Class(const Class& other) : Iface(), m_kavuObj(other.m_kavuObj) {}                      \
    Class& Class::operator=(const Class& other)                                                    \
    {                                                                                              \
        m_kavuObj = other.m_kavuObj;                                                               \
        return *this;                                                                              \
    }                                                                                              \
    Class::~Class() = default;                                                                     \
    std::string Class::getDesc() const                                                             \
    {                                                                                              \
        return m_kavuObj->desc();                                                                  \
    }                                                                                              \
    std::int32_t Class::getCode() const                                                            \
    {                                                                                              \
        return m_kavuObj->code();                                                                  \
    }                                                                                              \
    void Class::copy(const Iface& from)                                                            \
    {                                                                                              \
        setDesc(from.getDesc());                                                                   \
        setCode(from.getCode());                                                                   \
    }                                                                                              \
    void Class::setDesc(const std::string& desc)                                                   \
    {                                                                                              \
        m_kavuObj->set_desc(desc);                                                                 \
    }                                                                                              \
    void Class::setCode(std::int32_t code)                                                         \
    {                                                                                              \
        m_kavuObj->set_code(code);                                                                 \
    }                                                                                              \
    Class::operator KavuType*() const                                                              \
    {                                                                                              \
        return m_kavuObj.get();                                                                    \
    }

// An exception type used with the macro needs an interface with a default constructor, getDesc and
// getCode, and a message type KavuType with desc and code fields. Anything more that an interface
// carried would be lost, as copy moves just those two. When a service fails with description
// "busy" and code 7, the reply code builds the binding object from the caught interface, which
// stores both in a fresh message, then converts it to KavuType* and copies that message into the
// reply. The binding object may die right after, since the reply holds its own copy.
BRASKINSIF_EXCEPTION(GeneralExceptionImpl, GeneralException)
BRASKINSIF_EXCEPTION(LgsPositionStreamEnabledExceptionImpl, LgsPositionStreamEnabledException)

} // namespace braskinsif::kavu

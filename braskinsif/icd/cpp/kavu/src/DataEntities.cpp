// The nine data entities of the instrument interface over their protobuf messages.
#include <climits>
#include <stdexcept>

#include "BraskinsifKavuImpl.hpp"
#include "nimbe/util/KavuList.hpp"

namespace braskinsif::kavu
{

namespace
{

namespace gen = generated::kavu::braskinsif;
using vexa::nimbe::util::list::NoopDeleter;

// The type hashes are written as 32-bit patterns, and the cast keeps those bits while reading them
// as signed. A pattern with the top bit set turns negative: 0xcce569b9 is 3437586873 unsigned and
// becomes 3437586873 - 4294967296 = -857380423, while 0x08696f52 stays 141127506.
constexpr std::int32_t hashOf(std::uint32_t pattern)
{
    return static_cast<std::int32_t>(pattern);
}

// Last step of every copy and clone: the trace context goes with the copy only when both
// objects carry one (a subclass that implements Traceable).
template <typename Src, typename Dst> void transferTrace(const Src& src, Dst& dst)
{
    // The cast looks at the runtime type, not at the interface type the caller passes, so a
    // traceable subclass is recognised through a plain entity reference. A source without a trace
    // context ends the step here, and the destination keeps whatever context it already had.
    auto* from = dynamic_cast<const vexa::nimbe::ps::Traceable*>(&src);
    if (!from) {
        return;
    }
    // The destination is tested separately, since source and destination may be different
    // implementations of the same interface. One that cannot hold a trace context is no error: the
    // field values have been copied and only the context is dropped.
    auto* to = dynamic_cast<vexa::nimbe::ps::Traceable*>(&dst);
    if (!to) {
        return;
    }
    to->setTraceContext(from->getTraceContext());
}

// Fills a ZeroMQ message in place, without an intermediate string. Both checks come before the
// buffer is touched, so when they return false the caller's message still has its former content.
template <typename Message> bool serialize(const Message& message, zmq::message_t& out)
{
    if (!message.IsInitialized()) {
        // Bytes that every reader would refuse: report the failure instead of sending them.
        return false;
    }
    // SerializeToArray takes its length as an int, so the size is compared with INT_MAX while it
    // is still a size_t. A size of 2147483648 would no longer fit after the cast and is refused
    // here.
    const std::size_t size = message.ByteSizeLong();
    if (size > static_cast<std::size_t>(INT_MAX)) {
        return false;
    }
    // rebuild() drops the old content and allocates exactly the computed size, so out.size() in
    // the next call equals size and already fits an int. The message must not change between
    // measuring and writing, or the buffer would have the wrong length.
    out.rebuild(size);
    return message.SerializeToArray(out.data(), static_cast<int>(out.size()));
}

// The string variant needs no buffer of its own, because SerializeToString sizes the string itself
// and replaces what was in it. A message with missing required fields is turned down first, which
// leaves the string as it was.
template <typename Message> bool serialize(const Message& message, std::string& out)
{
    if (!message.IsInitialized()) {
        return false;
    }
    return message.SerializeToString(&out);
}

// Replaces the content of the message rather than merging into it, because ParseFromArray clears
// the message before reading. A false result can therefore leave it cleared or partly filled, so
// callers must check the result before using the fields.
template <typename Message> bool parse(Message& message, const void* data, std::size_t size)
{
    // The length parameter of ParseFromArray is an int as well. Oversized input is refused before
    // the parser runs, so in this one failure case the message keeps its previous values.
    if (size > static_cast<std::size_t>(INT_MAX)) {
        return false;
    }
    return message.ParseFromArray(data, static_cast<int>(size));
}

// Used in the initialiser lists of the constructors that take a shared pointer. The accessors
// dereference m_kavuObj without a test, so null has to be stopped before an entity exists. The
// pointer is passed on, not the message copied: the entity and the caller then work on the same
// message.
template <typename Message>
std::shared_ptr<Message> requireMessage(std::shared_ptr<Message> message)
{
    if (!message) {
        throw std::invalid_argument("A data entity needs a message, not null");
    }
    return message;
}

// Guards the enum setters. The caller works out the validity because protobuf generates a separate
// _IsValid function for each enum, whose name the macro pastes together; the template only turns a
// negative answer into an exception that names the enum and the number.
template <typename Enum> Enum checkedEnum(bool valid, Enum value, const char* enumName)
{
    // The value is cast to unsigned only to give std::to_string a type it accepts, so a negative
    // enum value appears in the text as a large positive number.
    if (!valid) {
        throw std::invalid_argument(std::string("Invalid ") + enumName + " value " +
                                    std::to_string(static_cast<unsigned int>(value)));
    }
    return value;
}

// Repeated message fields: the getter hands out owning copies, the setter stores copies. The
// new field is built aside and swapped in, so elements that view this very field stay readable
// while they are copied.
template <typename ElementImpl, typename Element, typename Field>
std::vector<std::shared_ptr<Element>> getRepeated(const Field& field)
{
    // Each element is built from a const message reference, which selects the constructor that
    // copies the message. Changing a returned element therefore does not change the field: to edit
    // a list, get it, alter it and pass it back to the setter. An empty field gives an empty
    // vector.
    std::vector<std::shared_ptr<Element>> result;
    result.reserve(static_cast<std::size_t>(field.size()));
    for (const auto& message : field) {
        result.push_back(std::make_shared<ElementImpl>(message));
    }
    return result;
}

// Replaces the whole field or nothing. With the elements {a, null}, a is copied into the new
// field, the second element throws, and the entity's field still holds its old list because the
// swap was not reached. An empty vector clears the field.
template <typename ElementImpl, typename Element, typename Field>
void setRepeated(Field& field, const std::vector<std::shared_ptr<Element>>& elements,
                 const char* fieldName)
{
    Field fresh;
    fresh.Reserve(static_cast<int>(elements.size()));
    for (const auto& element : elements) {
        if (!element) {
            throw std::invalid_argument(std::string("Null element in ") + fieldName);
        }
        // An element of this library's own class gives direct access to its message, which is
        // copied whole, including details that the interface getters do not show, such as unknown
        // fields.
        if (auto* own = dynamic_cast<const ElementImpl*>(element.get())) {
            fresh.Add()->CopyFrom(*static_cast<typename ElementImpl::KavuType*>(*own));
        } else {
            // Any other implementation of the interface can only be read through its getters, so
            // copy() moves its values into a temporary entity whose message is then added. The
            // temporary is new for each element, so nothing carries over from the one before.
            ElementImpl temporary;
            temporary.copy(*element);
            fresh.Add()->CopyFrom(*static_cast<typename ElementImpl::KavuType*>(temporary));
        }
    }
    // After the swap the former elements belong to the local field and are destroyed when the
    // function returns, so this has to stay behind the loop that may still be reading them.
    field.Swap(&fresh);
}

} // namespace

// What every entity class does the same way.
#define BRASKINSIF_COMMON(Class, Iface, hashPattern)                                               \
    Class::~Class() = default;                                                                     \
    std::unique_ptr<Iface> Class::cloneKey() const                                                 \
    {                                                                                              \
        return std::make_unique<Class>();                                                          \
    }                                                                                              \
    bool Class::keyEquals(const Iface&) const                                                      \
    {                                                                                              \
        return false;                                                                              \
    }                                                                                              \
    bool Class::hasKey() const                                                                     \
    {                                                                                              \
        return false;                                                                              \
    }                                                                                              \
    std::int32_t Class::keyHash() const                                                            \
    {                                                                                              \
        return 0;                                                                                  \
    }                                                                                              \
    Class::operator KavuType*() const                                                              \
    {                                                                                              \
        return m_kavuObj.get();                                                                    \
    }                                                                                              \
    std::int32_t Class::typeHash()                                                                 \
    {                                                                                              \
        return hashOf(hashPattern);                                                                \
    }                                                                                              \
    bool Class::toByteArray(zmq::message_t& out) const                                             \
    {                                                                                              \
        return serialize(*m_kavuObj, out);                                                         \
    }                                                                                              \
    bool Class::toByteArray(std::string& out) const                                                \
    {                                                                                              \
        return serialize(*m_kavuObj, out);                                                         \
    }                                                                                              \
    bool Class::fromByteArray(const std::string& bytes)                                            \
    {                                                                                              \
        return fromByteArray(bytes.data(), bytes.size());                                          \
    }                                                                                              \
    Class& Class::operator=(const Class& other)                                                    \
    {                                                                                              \
        copy(other);                                                                               \
        return *this;                                                                              \
    }                                                                                              \
    std::unique_ptr<Iface> Class::clone() const                                                    \
    {                                                                                              \
        auto result = std::make_unique<Class>();                                                   \
        result->copy(*this);                                                                       \
        return result;                                                                             \
    }

// Constructors and parsing of the classes without a nested message.
#define BRASKINSIF_PLAIN(Class)                                                                    \
    Class::Class() : m_kavuObj(std::make_shared<KavuType>()) {}                                    \
    Class::Class(KavuType* message) : m_kavuObj(message, NoopDeleter<KavuType*>()) {}              \
    Class::Class(const KavuType& message) : m_kavuObj(std::make_shared<KavuType>(message)) {}      \
    Class::Class(std::shared_ptr<KavuType> message)                                                \
        : m_kavuObj(requireMessage(std::move(message)))                                            \
    {                                                                                              \
    }                                                                                              \
    Class::Class(const Class& other) : m_kavuObj(std::make_shared<KavuType>(*other.m_kavuObj)) {}  \
    Class::Class(Class&& other) : m_kavuObj(std::move(other.m_kavuObj))                            \
    {                                                                                              \
        other.m_kavuObj = std::make_shared<KavuType>();                                            \
    }                                                                                              \
    bool Class::fromByteArray(const void* data, std::size_t size)                                  \
    {                                                                                              \
        return parse(*m_kavuObj, data, size);                                                      \
    }

// Plain field accessors.
#define BRASKINSIF_FIELD(Class, Type, Name, field)                                                 \
    Type Class::get##Name() const                                                                  \
    {                                                                                              \
        return m_kavuObj->field();                                                                 \
    }                                                                                              \
    void Class::set##Name(Type value)                                                              \
    {                                                                                              \
        m_kavuObj->set_##field(value);                                                             \
    }

// Text fields differ from the plain ones in their signatures: the setter takes a reference, while
// the getter returns a string by value, which stays valid after the field or the whole message
// changes.
#define BRASKINSIF_TEXT(Class, Name, field)                                                        \
    std::string Class::get##Name() const                                                           \
    {                                                                                              \
        return m_kavuObj->field();                                                                 \
    }                                                                                              \
    void Class::set##Name(const std::string& value)                                                \
    {                                                                                              \
        m_kavuObj->set_##field(value);                                                             \
    }

// The casts in both directions rely on the interface enum and the generated enum of the same name
// using the same numbers, so a value added to one must be added to the other. The setter checks
// before it stores: an invalid value throws and the field keeps its old one. The getter converts
// the stored number without a check.
#define BRASKINSIF_ENUM(Class, Enum, Name, field)                                                  \
    Enum Class::get##Name() const                                                                  \
    {                                                                                              \
        return static_cast<Enum>(m_kavuObj->field());                                              \
    }                                                                                              \
    void Class::set##Name(Enum value)                                                              \
    {                                                                                              \
        checkedEnum(gen::Enum##_IsValid(static_cast<int>(value)), value, #Enum);                   \
        m_kavuObj->set_##field(static_cast<gen::Enum>(value));                                     \
    }

// GuideStarStruct

BRASKINSIF_COMMON(GuideStarStructImpl, GuideStarStruct, 0xcce569b9u)
BRASKINSIF_PLAIN(GuideStarStructImpl)
BRASKINSIF_FIELD(GuideStarStructImpl, double, Ra, ra)
BRASKINSIF_FIELD(GuideStarStructImpl, double, Dec, dec)
BRASKINSIF_TEXT(GuideStarStructImpl, System, system)
BRASKINSIF_FIELD(GuideStarStructImpl, double, Proper_motion_ra, proper_motion_ra)
BRASKINSIF_FIELD(GuideStarStructImpl, double, Proper_motion_dec, proper_motion_dec)
BRASKINSIF_TEXT(GuideStarStructImpl, Epoch, epoch)
BRASKINSIF_FIELD(GuideStarStructImpl, double, Parallax, parallax)
BRASKINSIF_FIELD(GuideStarStructImpl, double, Radvel, radvel)
BRASKINSIF_FIELD(GuideStarStructImpl, double, Rshift, rshift)
BRASKINSIF_FIELD(GuideStarStructImpl, float, Magnitude, magnitude)
BRASKINSIF_TEXT(GuideStarStructImpl, Band, band)

GuideStarStructImpl::GuideStarStructImpl(double ra, double dec, const std::string& system,
                                         double proper_motion_ra, double proper_motion_dec,
                                         const std::string& epoch, double parallax, double radvel,
                                         double rshift, float magnitude, const std::string& band)
    : GuideStarStructImpl()
{
    // The delegated default constructor has already created an owned message, so the setters have
    // something to write to. Going through the setters keeps one path for storing each field,
    // whether it comes from here, from copy() or from a caller.
    setRa(ra);
    setDec(dec);
    setSystem(system);
    setProper_motion_ra(proper_motion_ra);
    setProper_motion_dec(proper_motion_dec);
    setEpoch(epoch);
    setParallax(parallax);
    setRadvel(radvel);
    setRshift(rshift);
    setMagnitude(magnitude);
    setBand(band);
}

// Reads the source only through its interface, so any implementation can be the source. clone()
// and operator= both end up here, whereas the copy constructor duplicates the message itself. A
// field added to the message must be added to this list too, or clones and assignments will lose
// it without any error.
void GuideStarStructImpl::copy(const GuideStarStruct& src)
{
    setRa(src.getRa());
    setDec(src.getDec());
    setSystem(src.getSystem());
    setProper_motion_ra(src.getProper_motion_ra());
    setProper_motion_dec(src.getProper_motion_dec());
    setEpoch(src.getEpoch());
    setParallax(src.getParallax());
    setRadvel(src.getRadvel());
    setRshift(src.getRshift());
    setMagnitude(src.getMagnitude());
    setBand(src.getBand());
    // Placed after the last setter, so a setter that throws leaves the destination's trace context
    // unchanged.
    transferTrace(src, *this);
}

// PresetDataStruct

BRASKINSIF_COMMON(PresetDataStructImpl, PresetDataStruct, 0x08696f52u)
BRASKINSIF_PLAIN(PresetDataStructImpl)
BRASKINSIF_FIELD(PresetDataStructImpl, double, Ra, ra)
BRASKINSIF_FIELD(PresetDataStructImpl, double, Dec, dec)
BRASKINSIF_TEXT(PresetDataStructImpl, System, system)
BRASKINSIF_FIELD(PresetDataStructImpl, double, Proper_motion_ra, proper_motion_ra)
BRASKINSIF_FIELD(PresetDataStructImpl, double, Proper_motion_dec, proper_motion_dec)
BRASKINSIF_TEXT(PresetDataStructImpl, Epoch, epoch)
BRASKINSIF_FIELD(PresetDataStructImpl, double, Parallax, parallax)
BRASKINSIF_FIELD(PresetDataStructImpl, double, Radvel, radvel)
BRASKINSIF_FIELD(PresetDataStructImpl, double, Rshift, rshift)
BRASKINSIF_FIELD(PresetDataStructImpl, double, Velocity_offset_ra, velocity_offset_ra)
BRASKINSIF_FIELD(PresetDataStructImpl, double, Velocity_offset_dec, velocity_offset_dec)
BRASKINSIF_TEXT(PresetDataStructImpl, Object_name, object_name)

PresetDataStructImpl::PresetDataStructImpl(
    double ra, double dec, const std::string& system, double proper_motion_ra,
    double proper_motion_dec, const std::string& epoch, double parallax, double radvel,
    double rshift, double velocity_offset_ra, double velocity_offset_dec,
    const std::string& object_name,
    const std::vector<std::shared_ptr<GuideStarStruct>>& guide_stars)
    : PresetDataStructImpl()
{
    // As the delegated constructor has completed by now, an exception from a setter below, such as
    // the one for a null guide star, runs the destructor and releases the message.
    setRa(ra);
    setDec(dec);
    setSystem(system);
    setProper_motion_ra(proper_motion_ra);
    setProper_motion_dec(proper_motion_dec);
    setEpoch(epoch);
    setParallax(parallax);
    setRadvel(radvel);
    setRshift(rshift);
    setVelocity_offset_ra(velocity_offset_ra);
    setVelocity_offset_dec(velocity_offset_dec);
    setObject_name(object_name);
    // The guide stars are copied into the message, so the caller's shared pointers are not kept
    // and later changes to those objects have no effect here.
    setGuide_stars(guide_stars);
}

std::vector<std::shared_ptr<GuideStarStruct>> PresetDataStructImpl::getGuide_stars() const
{
    // The interface type has to be spelled out because it occurs only in the return type, where it
    // cannot be deduced. In the setter it follows from the vector argument, so only the
    // implementation class is named there.
    return getRepeated<GuideStarStructImpl, GuideStarStruct>(m_kavuObj->guide_stars());
}

void PresetDataStructImpl::setGuide_stars(
    const std::vector<std::shared_ptr<GuideStarStruct>>& guide_stars)
{
    // mutable_guide_stars() gives the field inside this entity's message, so the final swap in
    // setRepeated takes effect there directly. The text argument serves only the exception message
    // for a null element.
    setRepeated<GuideStarStructImpl>(*m_kavuObj->mutable_guide_stars(), guide_stars, "guide_stars");
}

void PresetDataStructImpl::copy(const PresetDataStruct& src)
{
    // Every value is written, including those the source holds only as defaults. The copy
    // therefore matches the source in what the getters return, not necessarily in which message
    // fields count as set.
    setRa(src.getRa());
    setDec(src.getDec());
    setSystem(src.getSystem());
    setProper_motion_ra(src.getProper_motion_ra());
    setProper_motion_dec(src.getProper_motion_dec());
    setEpoch(src.getEpoch());
    setParallax(src.getParallax());
    setRadvel(src.getRadvel());
    setRshift(src.getRshift());
    setVelocity_offset_ra(src.getVelocity_offset_ra());
    setVelocity_offset_dec(src.getVelocity_offset_dec());
    setObject_name(src.getObject_name());
    // When the source is this library's own class, its getter returns copies and the setter copies
    // them again into the new field. That costs two copies per guide star, but leaves source and
    // destination sharing no element, and an entity can be copied onto itself.
    setGuide_stars(src.getGuide_stars());
    transferTrace(src, *this);
}

// PresetArgsStruct: the nested target data is a view that co-owns this entity's message.

BRASKINSIF_COMMON(PresetArgsStructImpl, PresetArgsStruct, 0x0bd073b1u)

void PresetArgsStructImpl::viewNested()
{
    // mutable_preset_data() creates the nested message if it is absent, so an entity built around
    // a message without target data gains an empty one. The pointer belongs to the outer message
    // and must not be deleted separately.
    gen::PresetDataStruct* nested = m_kavuObj->mutable_preset_data();
    // The aliasing constructor of shared_ptr points at the nested message but shares the reference
    // count of the outer one. Whoever holds the view thus keeps the whole outer message alive,
    // even after this entity is gone. Around a raw caller's message the count frees nothing, and
    // the caller has to keep that message alive for as long as the entity and its views are used.
    m_preset_data = std::make_shared<PresetDataStructImpl>(
        std::shared_ptr<gen::PresetDataStruct>(m_kavuObj, nested));
}

PresetArgsStructImpl::PresetArgsStructImpl() : m_kavuObj(std::make_shared<KavuType>())
{
    // This must run in every constructor that sets up a new message, and only after m_kavuObj is
    // in place, because the view is taken from it. Without it m_preset_data would be null, and
    // setPreset_data() and copy() dereference it.
    viewNested();
}

PresetArgsStructImpl::PresetArgsStructImpl(KavuType* message)
    : m_kavuObj(message, NoopDeleter<KavuType*>())
{
    // The entity works on the caller's message without owning it, so this call may add the nested
    // message to the caller's object.
    viewNested();
}

PresetArgsStructImpl::PresetArgsStructImpl(const KavuType& message)
    : m_kavuObj(std::make_shared<KavuType>(message))
{
    // The view is taken from the private copy, so edits through it do not reach the message that
    // was passed in.
    viewNested();
}

PresetArgsStructImpl::PresetArgsStructImpl(std::shared_ptr<KavuType> message)
    : m_kavuObj(requireMessage(std::move(message)))
{
    // requireMessage() has thrown for null by now, so the message can be dereferenced. It stays
    // shared with the caller, who sees each change made through the entity or its nested view.
    viewNested();
}

PresetArgsStructImpl::PresetArgsStructImpl(const PresetArgsStructImpl& other)
    : m_kavuObj(std::make_shared<KavuType>(*other.m_kavuObj))
{
    // Copying the other entity's m_preset_data pointer instead would leave both entities editing
    // the nested data of the original. A new view ties this entity to its own copy.
    viewNested();
}

// Moving the shared pointer leaves the message at its address, so the moved view still points into
// the right message and need not be rebuilt. Message and view have to move together, since the
// view is valid only for the message it was taken from.
PresetArgsStructImpl::PresetArgsStructImpl(PresetArgsStructImpl&& other)
    : m_kavuObj(std::move(other.m_kavuObj)), m_preset_data(std::move(other.m_preset_data))
{
    // The source has lost both pointers. It gets an empty message and a matching view, in that
    // order, so that its accessors keep working after the move instead of dereferencing null.
    other.m_kavuObj = std::make_shared<KavuType>();
    other.viewNested();
}

PresetArgsStructImpl::PresetArgsStructImpl(PresetCommandEnum command,
                                           const std::shared_ptr<PresetDataStruct>& preset_data)
    : PresetArgsStructImpl()
{
    // Either setter may throw std::invalid_argument, for an unknown command or for null target
    // data, in which case no entity is produced.
    setCommand(command);
    setPreset_data(preset_data);
}

BRASKINSIF_ENUM(PresetArgsStructImpl, PresetCommandEnum, Command, command)

std::shared_ptr<PresetDataStruct> PresetArgsStructImpl::getPreset_data() const
{
    // Hands out the live view and not a copy, in contrast to getGuide_stars(): a change made
    // through the returned object shows up in this entity and in what toByteArray() writes.
    return m_preset_data;
}

void PresetArgsStructImpl::setPreset_data(const std::shared_ptr<PresetDataStruct>& preset_data)
{
    if (!preset_data) {
        throw std::invalid_argument("Null preset_data");
    }
    // The values are copied into the existing nested message and the pointer stays the same. Views
    // handed out earlier therefore show the new values, and the caller's object is not tied to
    // this entity. Storing the caller's pointer instead would leave the outer message without the
    // data.
    m_preset_data->copy(*preset_data);
}

bool PresetArgsStructImpl::fromByteArray(const void* data, std::size_t size)
{
    // The result is held in a variable because the nested message has to be made present again on
    // success and on failure alike before returning.
    const bool parsed = parse(*m_kavuObj, data, size);
    // Parsing reuses the nested message, which the nested view keeps showing; a failed parse may
    // have left it absent, and the nested data is present for the entity's whole life.
    m_kavuObj->mutable_preset_data();
    return parsed;
}

void PresetArgsStructImpl::copy(const PresetArgsStruct& src)
{
    setCommand(src.getCommand());
    // The pointer is fetched once and kept, so the null test and the copy refer to the same
    // object, and that object stays alive during the copy even if the source's getter created it
    // just for this call.
    const auto srcData = src.getPreset_data();
    if (!srcData) {
        throw std::invalid_argument("Null preset_data in the source of a copy");
    }
    // Copies into the view, so the nested values land in this entity's own message. This inner
    // copy also transfers the trace context of the nested objects if both carry one; the next line
    // does the same for the outer pair.
    m_preset_data->copy(*srcData);
    transferTrace(src, *this);
}

// VelocityOffsetStruct

BRASKINSIF_COMMON(VelocityOffsetStructImpl, VelocityOffsetStruct, 0x26cbc8f6u)
BRASKINSIF_PLAIN(VelocityOffsetStructImpl)
BRASKINSIF_FIELD(VelocityOffsetStructImpl, float, Ra, ra)
BRASKINSIF_FIELD(VelocityOffsetStructImpl, float, Dec, dec)

VelocityOffsetStructImpl::VelocityOffsetStructImpl(float ra, float dec) : VelocityOffsetStructImpl()
{
    // Both offsets are floats here, unlike the double ra and dec of the other entities in these
    // files, so a value taken from one of those is rounded when passed in.
    setRa(ra);
    setDec(dec);
}

void VelocityOffsetStructImpl::copy(const VelocityOffsetStruct& src)
{
    setRa(src.getRa());
    setDec(src.getDec());
    transferTrace(src, *this);
}

// OffsetSkyArgsStruct

BRASKINSIF_COMMON(OffsetSkyArgsStructImpl, OffsetSkyArgsStruct, 0x4736c067u)
BRASKINSIF_PLAIN(OffsetSkyArgsStructImpl)
BRASKINSIF_FIELD(OffsetSkyArgsStructImpl, double, Ra, ra)
BRASKINSIF_FIELD(OffsetSkyArgsStructImpl, double, Dec, dec)
BRASKINSIF_ENUM(OffsetSkyArgsStructImpl, OffsetFieldStabilitizationEnum, Field_stabilization,
                field_stabilization)
BRASKINSIF_TEXT(OffsetSkyArgsStructImpl, Guide_star_param, guide_star_param)

OffsetSkyArgsStructImpl::OffsetSkyArgsStructImpl(double ra, double dec,
                                                 OffsetFieldStabilitizationEnum field_stabilization,
                                                 const std::string& guide_star_param)
    : OffsetSkyArgsStructImpl()
{
    setRa(ra);
    setDec(dec);
    // The only setter here that checks its argument: a number unknown to the generated enum
    // throws, and construction fails.
    setField_stabilization(field_stabilization);
    setGuide_star_param(guide_star_param);
}

void OffsetSkyArgsStructImpl::copy(const OffsetSkyArgsStruct& src)
{
    setRa(src.getRa());
    setDec(src.getDec());
    // The value passes the enum check again on its way in, so a source that returns a number
    // outside the generated enum makes the copy throw and is not taken over silently.
    setField_stabilization(src.getField_stabilization());
    setGuide_star_param(src.getGuide_star_param());
    transferTrace(src, *this);
}

// OffsetFocalPlaneArgsStruct

BRASKINSIF_COMMON(OffsetFocalPlaneArgsStructImpl, OffsetFocalPlaneArgsStruct, 0x2ba8dac9u)
BRASKINSIF_PLAIN(OffsetFocalPlaneArgsStructImpl)
BRASKINSIF_FIELD(OffsetFocalPlaneArgsStructImpl, double, X, x)
BRASKINSIF_FIELD(OffsetFocalPlaneArgsStructImpl, double, Y, y)
BRASKINSIF_ENUM(OffsetFocalPlaneArgsStructImpl, OffsetFieldStabilitizationEnum, Field_stabilization,
                field_stabilization)
BRASKINSIF_TEXT(OffsetFocalPlaneArgsStructImpl, Guide_star_param, guide_star_param)

OffsetFocalPlaneArgsStructImpl::OffsetFocalPlaneArgsStructImpl(
    double x, double y, OffsetFieldStabilitizationEnum field_stabilization,
    const std::string& guide_star_param)
    : OffsetFocalPlaneArgsStructImpl()
{
    setX(x);
    setY(y);
    // Uses the same enum and the same check as the sky offset, so a new stabilization mode has to
    // be added in one enum pair for both.
    setField_stabilization(field_stabilization);
    setGuide_star_param(guide_star_param);
}

void OffsetFocalPlaneArgsStructImpl::copy(const OffsetFocalPlaneArgsStruct& src)
{
    setX(src.getX());
    setY(src.getY());
    setField_stabilization(src.getField_stabilization());
    setGuide_star_param(src.getGuide_star_param());
    transferTrace(src, *this);
}

// AxesPositionStruct

BRASKINSIF_COMMON(AxesPositionStructImpl, AxesPositionStruct, 0x77d53130u)
BRASKINSIF_PLAIN(AxesPositionStructImpl)
BRASKINSIF_FIELD(AxesPositionStructImpl, float, Alt, alt)
BRASKINSIF_FIELD(AxesPositionStructImpl, float, Az, az)

AxesPositionStructImpl::AxesPositionStructImpl(float alt, float az) : AxesPositionStructImpl()
{
    // Elements of this type fill the lgs_position list of LgsPositionsStruct. They are copied on
    // the way in and out, so setting alt or az on an element fetched from there leaves the list as
    // it was.
    setAlt(alt);
    setAz(az);
}

void AxesPositionStructImpl::copy(const AxesPositionStruct& src)
{
    setAlt(src.getAlt());
    setAz(src.getAz());
    transferTrace(src, *this);
}

// LgsPositionsStruct

BRASKINSIF_COMMON(LgsPositionsStructImpl, LgsPositionsStruct, 0xc1e652a1u)
BRASKINSIF_PLAIN(LgsPositionsStructImpl)
BRASKINSIF_ENUM(LgsPositionsStructImpl, LgsPresetWithLpcEnum, Preset_with_lpc, preset_with_lpc)

LgsPositionsStructImpl::LgsPositionsStructImpl(
    const std::vector<std::shared_ptr<AxesPositionStruct>>& lgs_position,
    const vexa::nimbe::shared_vector<const bool>& apply_new_position,
    LgsPresetWithLpcEnum preset_with_lpc)
    : LgsPositionsStructImpl()
{
    // The positions and the flags are stored independently and their lengths are not compared
    // here, so matching them up is left to the code that supplies or reads them.
    setLgs_position(lgs_position);
    setApply_new_position(apply_new_position);
    setPreset_with_lpc(preset_with_lpc);
}

std::vector<std::shared_ptr<AxesPositionStruct>> LgsPositionsStructImpl::getLgs_position() const
{
    return getRepeated<AxesPositionStructImpl, AxesPositionStruct>(m_kavuObj->lgs_position());
}

void LgsPositionsStructImpl::setLgs_position(
    const std::vector<std::shared_ptr<AxesPositionStruct>>& lgs_position)
{
    // A null position throws with the field name in its text and leaves the previous list in
    // place.
    setRepeated<AxesPositionStructImpl>(*m_kavuObj->mutable_lgs_position(), lgs_position,
                                        "lgs_position");
}

vexa::nimbe::shared_vector<const bool> LgsPositionsStructImpl::getApply_new_position() const
{
    // Flags are plain values and not messages, so they go through the list helper instead of
    // getRepeated(). The setter allows for the result being a view of the field, and callers
    // should likewise not count on it outliving a change to the entity.
    return vexa::nimbe::util::list::createSharedVector<bool>(m_kavuObj->apply_new_position());
}

void LgsPositionsStructImpl::setApply_new_position(
    const vexa::nimbe::shared_vector<const bool>& apply_new_position)
{
    // Built aside, so that a view of this very field (a self-copy) is read before it changes.
    google::protobuf::RepeatedField<bool> fresh;
    // For the flags {true, false}, room for two is reserved, both are added in order, and the swap
    // below makes them the whole field; the earlier flags are dropped with the local one. An empty
    // vector leaves the field empty.
    fresh.Reserve(static_cast<int>(apply_new_position.size()));
    for (bool flag : apply_new_position) {
        fresh.Add(flag);
    }
    m_kavuObj->mutable_apply_new_position()->Swap(&fresh);
}

void LgsPositionsStructImpl::swapApply_new_position(
    vexa::nimbe::shared_vector<const bool>& apply_new_position)
{
    // The argument is only read: the flags are copied in as by the plain setter, and the caller's
    // vector does not receive the former ones.
    setApply_new_position(apply_new_position);
}

void LgsPositionsStructImpl::copy(const LgsPositionsStruct& src)
{
    setLgs_position(src.getLgs_position());
    // The getter's result is a temporary that lives until the setter returns, which is long enough
    // because the setter has copied the flags by then.
    setApply_new_position(src.getApply_new_position());
    setPreset_with_lpc(src.getPreset_with_lpc());
    transferTrace(src, *this);
}

// AltAzTopic

BRASKINSIF_COMMON(AltAzTopicImpl, AltAzTopic, 0xed2d9039u)
BRASKINSIF_PLAIN(AltAzTopicImpl)
BRASKINSIF_FIELD(AltAzTopicImpl, double, Alt, alt)
BRASKINSIF_FIELD(AltAzTopicImpl, double, Az, az)

AltAzTopicImpl::AltAzTopicImpl(double alt, double az) : AltAzTopicImpl()
{
    // This topic carries its angles as doubles, whereas AxesPositionStruct has floats under the
    // same names, so passing values from here to there loses precision.
    setAlt(alt);
    setAz(az);
}

void AltAzTopicImpl::copy(const AltAzTopic& src)
{
    // Nothing here can be refused, as there is no enum, list or nested entity; the two values are
    // simply overwritten before the trace context follows.
    setAlt(src.getAlt());
    setAz(src.getAz());
    transferTrace(src, *this);
}

} // namespace braskinsif::kavu

// How a binding declares one request/reply interface to the shared binding templates: its wire
// envelope (Wire) and one descriptor per method (NIMBE_BINDING_METHOD). The dispatcher, the
// clients and the factories of nimbe/binding are written once over these declarations.
#ifndef NIMBE_BINDING_METHOD_HPP
#define NIMBE_BINDING_METHOD_HPP

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

namespace vexa::nimbe::binding
{

template <typename T> using Bare = std::remove_cv_t<std::remove_reference_t<T>>;

/// The envelope of interface Interface on the wire: the request message TRequest (required
/// `header`, required `data` of the interface's Call, a oneof `request` with one member per
/// method) and the reply message TReply (required `header`, optional `data` of the interface's
/// Return, a oneof `reply` with one member per method). A binding derives a struct from it and
/// adds two names:
///
///     struct StdCmdsWire : binding::Wire<gen::StdCmds_Request, gen::StdCmds_Reply, StdCmds>
///     {
///         static constexpr const char* name = "StdCmds";              // span names, texts
///         static constexpr const char* loggerName = "nimbeKavuStolp"; // the binding's logger
///     };
///
/// Interface::typeHash() is the type hash that the interface's requests carry in their header.
template <typename TRequest, typename TReply, typename Interface> struct Wire
{
    using Request = TRequest;
    using Reply = TReply;
    using Call = Bare<decltype(std::declval<const TRequest&>().data())>;
    using Return = Bare<decltype(std::declval<const TReply&>().data())>;

    static std::int32_t typeHash() { return static_cast<std::int32_t>(Interface::typeHash()); }
};

} // namespace vexa::nimbe::binding

/// Declares, in the current namespace, the descriptor struct Method of one method of the
/// interface whose Wire is WireType. `member` is the lower-case accessor name of the method's
/// oneof member in Call and Return (field "SetLogLevel": setloglevel); Declared names the
/// method's declared exception (see README.md: Exception, Impl, mutableField, field). The
/// descriptor gives:
/// - name: the method's name, the client span's name;
/// - spanName(): "<Wire::name>::<Method>", the server span's name;
/// - number: the method's call number (its oneof case in Call and Return);
/// - mutableIn(call): the method's In message, made the call's member;
/// - mutableOut(ret): the method's Out message, made the Return's member;
/// - out(ret): the method's Out message when the Return carries it, else null.
#define NIMBE_BINDING_METHOD(WireType, Method, member, DeclaredException)                          \
    struct Method                                                                                  \
    {                                                                                              \
        using Wire = WireType;                                                                     \
        using Declared = DeclaredException;                                                        \
        static constexpr const char* name = #Method;                                               \
        static constexpr int number = static_cast<int>(WireType::Call::k##Method);                 \
        static const std::string& spanName()                                                       \
        {                                                                                          \
            static const std::string text = std::string(WireType::name) + "::" #Method;            \
            return text;                                                                           \
        }                                                                                          \
        static auto* mutableIn(typename WireType::Call& call) { return call.mutable_##member(); }  \
        static auto* mutableOut(typename WireType::Return& ret) { return ret.mutable_##member(); } \
        static auto out(const typename WireType::Return& ret) -> decltype(&ret.member())           \
        {                                                                                          \
            return ret.has_##member() ? &ret.member() : nullptr;                                   \
        }                                                                                          \
    };

#endif // NIMBE_BINDING_METHOD_HPP

// Configuration tree nodes: scalars, sequences and maps with named members, and their walk.
#ifndef DORSKSRV_CONFIGNG_DORSKCONFIGNODE_HPP
#define DORSKSRV_CONFIGNG_DORSKCONFIGNODE_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stack>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include <boost/core/demangle.hpp>
#include <boost/lexical_cast.hpp>

#include <error/DorskExceptions.hpp>

namespace vexa::configng {

enum class DorskConfigNodeKind { UNDEFINED = 0, SCALAR = 1, SEQUENCE = 2, MAP = 3 };

/// Where an item of a document came from; line and column -1 when unknown (a node made in code).
struct DorskConfigItemOrigin
{
    std::string source;
    std::int32_t line = -1;
    std::int32_t column = -1;
};

/// A scalar kept as text; conversions go through the text form.
class DorskConfigScalarValue
{
public:
    DorskConfigScalarValue() = default;
    explicit DorskConfigScalarValue(std::string text) : m_string_value(std::move(text)) {}
    /// The value as T; \throws std::bad_cast (boost::bad_lexical_cast) when it does not convert.
    template <class T>
    T As() const
    {
        if constexpr (std::is_same_v<T, std::string>) {
            return m_string_value;
        } else if constexpr (std::is_same_v<T, bool>) {
            if (m_string_value == "true" || m_string_value == "1") {
                return true;
            }
            if (m_string_value == "false" || m_string_value == "0") {
                return false;
            }
            throw std::invalid_argument("'" + m_string_value + "' is not a boolean");
        } else {
            return boost::lexical_cast<T>(m_string_value);
        }
    }
    template <class T>
    void Assign(const T& value)
    {
        if constexpr (std::is_same_v<T, std::string>) {
            m_string_value = value;
        } else {
            m_string_value = boost::lexical_cast<std::string>(value);
        }
    }

private:
    std::string m_string_value;
};

namespace util {

/// A map that keeps its members in insertion order; lookup is a linear scan.
template <class K, class V>
class OrderedMap
{
public:
    bool Empty() const { return m_elements.empty(); }
    std::size_t Size() const { return m_elements.size(); }
    void Clear() { m_elements.clear(); }
    /// \throws std::out_of_range when \p key is absent.
    V& At(const K& key)
    {
        auto* v = Find(key);
        if (!v) {
            throw std::out_of_range("no such member");
        }
        return *v;
    }
    V& operator[](const K& key)
    {
        if (auto* v = Find(key)) {
            return *v;
        }
        m_elements.emplace_back(key, V());
        return m_elements.back().second;
    }
    void Set(const K& key, V value) { (*this)[key] = std::move(value); }
    bool Remove(const K& key)
    {
        for (auto it = m_elements.begin(); it != m_elements.end(); ++it) {
            if (it->first == key) {
                m_elements.erase(it);
                return true;
            }
        }
        return false;
    }
    std::pair<K, V>* Nth(std::size_t i) { return i < m_elements.size() ? &m_elements[i] : nullptr; }
    const std::pair<K, V>* Nth(std::size_t i) const { return i < m_elements.size() ? &m_elements[i] : nullptr; }
    V* Find(const K& key)
    {
        for (auto& e : m_elements) {
            if (e.first.size() == key.size() && e.first == key) {
                return &e.second;
            }
        }
        return nullptr;
    }
    const V* Find(const K& key) const { return const_cast<OrderedMap*>(this)->Find(key); }
    auto begin() { return m_elements.begin(); }
    auto end() { return m_elements.end(); }
    auto begin() const { return m_elements.begin(); }
    auto end() const { return m_elements.end(); }

private:
    std::vector<std::pair<K, V>> m_elements;
};

} // namespace util

/// The data type of a node as a schema names it (documents loaded here carry none).
class DorskConfigDataType
{
public:
    std::string name;
};
class DorskConfigPropertyNodeBase
{
};
/// Where a node came from (the document's name).
class DorskConfigInstanceNodeSource
{
public:
    std::string document;
};
class DorskConfigMetadata
{
public:
    std::shared_ptr<DorskConfigDataType> m_data_type;
    std::shared_ptr<DorskConfigPropertyNodeBase> m_properties;
};
/// Base data of the nodes of a configuration instance.
class DorskConfigInstanceNodeBase
{
public:
    /// Sets the base to that of a node made in code: no source document, a data type without a
    /// name and an empty property node (services library).
    void InitData();

    DorskConfigInstanceNodeSource m_source;
    DorskConfigMetadata m_metadata;
};

/// A handle on a node; copies share the node, so a change through one is seen through all.
/// Not thread-safe: one thread at a time works on a tree.
template <class BASE>
class DorskConfigNode : public BASE
{
public:
    struct Impl;
    using Map = util::OrderedMap<std::string, DorskConfigNode>;
    using Sequence = std::vector<DorskConfigNode>;

    /// An UNDEFINED node.
    DorskConfigNode();
    static DorskConfigNode MakeScalar(const std::string& name, const std::string& text);
    static DorskConfigNode MakeMap(const std::string& name);
    static DorskConfigNode MakeSequence(const std::string& name);

    DorskConfigNodeKind GetKind() const;
    bool IsScalar() const { return GetKind() == DorskConfigNodeKind::SCALAR; }
    bool IsSequence() const { return GetKind() == DorskConfigNodeKind::SEQUENCE; }
    bool IsMap() const { return GetKind() == DorskConfigNodeKind::MAP; }
    const std::string& GetName() const;
    const std::string& GetSourceElementTag() const;
    const std::string& GetSourceContentTag() const;
    const DorskConfigItemOrigin& GetOrigin() const;
    void SetOrigin(const DorskConfigItemOrigin& origin);

    /// The member \p name of a MAP node. \throws DorskConfigTypeError on another kind,
    /// DorskConfigNotFoundError when absent; never creates a member.
    DorskConfigNode& operator[](const std::string& name);
    const DorskConfigNode& operator[](const std::string& name) const;
    /// Whether a MAP node has the member \p name; \throws DorskConfigTypeError on another kind.
    bool Has(const std::string& name) const;
    /// The value of a SCALAR node as T; \throws DorskConfigValueError.
    template <class T>
    T As() const;
    /// Sets the value of a SCALAR node; \throws DorskConfigValueError.
    template <class T>
    DorskConfigNode& Assign(const T& value);
    /// The members of a MAP node; \throws DorskConfigTypeError on another kind.
    const Map& GetMapValue() const;
    /// Element \p index of a SEQUENCE node; \throws DorskConfigTypeError, DorskConfigNotFoundError.
    const DorskConfigNode& Get(std::size_t index) const;
    DorskConfigNode& operator[](std::size_t index);
    /// Members of a MAP, elements of a SEQUENCE, 1 for a SCALAR, 0 for UNDEFINED.
    std::size_t GetSize() const;
    std::vector<std::string> GetMemberNames() const;
    /// Adds or replaces the member \p name of a MAP node (which takes \p name as its own name).
    void Set(const std::string& name, const DorskConfigNode& node);
    /// Appends to a SEQUENCE node.
    void PushBack(const DorskConfigNode& node);
    /// A deep copy that shares nothing with this node.
    DorskConfigNode Clone() const;
    /// Same node (shared implementation).
    bool operator==(const DorskConfigNode& other) const { return m_impl == other.m_impl; }
    const Impl* ImplPtr() const { return m_impl.get(); }

private:
    explicit DorskConfigNode(std::shared_ptr<Impl> impl) : m_impl(std::move(impl))
    {
        BASE::InitData();
    }
    std::shared_ptr<Impl> m_impl;
};

template <class BASE>
struct DorskConfigNode<BASE>::Impl
{
    DorskConfigNodeKind m_kind = DorskConfigNodeKind::UNDEFINED;
    std::string m_name;
    std::string m_source_element_tag;
    std::string m_source_content_tag;
    DorskConfigItemOrigin m_origin;
    std::variant<DorskConfigScalarValue, Sequence, Map> m_value;
};

template <class BASE>
DorskConfigNode<BASE>::DorskConfigNode() : m_impl(std::make_shared<Impl>())
{
    BASE::InitData();
}

template <class BASE>
DorskConfigNode<BASE> DorskConfigNode<BASE>::MakeScalar(const std::string& name, const std::string& text)
{
    auto impl = std::make_shared<Impl>();
    impl->m_kind = DorskConfigNodeKind::SCALAR;
    impl->m_name = name;
    impl->m_value = DorskConfigScalarValue(text);
    return DorskConfigNode(impl);
}
template <class BASE>
DorskConfigNode<BASE> DorskConfigNode<BASE>::MakeMap(const std::string& name)
{
    auto impl = std::make_shared<Impl>();
    impl->m_kind = DorskConfigNodeKind::MAP;
    impl->m_name = name;
    impl->m_value = Map();
    return DorskConfigNode(impl);
}
template <class BASE>
DorskConfigNode<BASE> DorskConfigNode<BASE>::MakeSequence(const std::string& name)
{
    auto impl = std::make_shared<Impl>();
    impl->m_kind = DorskConfigNodeKind::SEQUENCE;
    impl->m_name = name;
    impl->m_value = Sequence();
    return DorskConfigNode(impl);
}

template <class BASE>
DorskConfigNodeKind DorskConfigNode<BASE>::GetKind() const { return m_impl->m_kind; }
template <class BASE>
const std::string& DorskConfigNode<BASE>::GetName() const { return m_impl->m_name; }
template <class BASE>
const std::string& DorskConfigNode<BASE>::GetSourceElementTag() const { return m_impl->m_source_element_tag; }
template <class BASE>
const std::string& DorskConfigNode<BASE>::GetSourceContentTag() const { return m_impl->m_source_content_tag; }
template <class BASE>
const DorskConfigItemOrigin& DorskConfigNode<BASE>::GetOrigin() const { return m_impl->m_origin; }
template <class BASE>
void DorskConfigNode<BASE>::SetOrigin(const DorskConfigItemOrigin& origin) { m_impl->m_origin = origin; }

template <class BASE>
DorskConfigNode<BASE>& DorskConfigNode<BASE>::operator[](const std::string& name)
{
    if (m_impl->m_kind != DorskConfigNodeKind::MAP) {
        throw DorskConfigTypeError("Member access by name not supported on non map nodes");
    }
    auto* member = std::get<Map>(m_impl->m_value).Find(name);
    if (!member) {
        throw DorskConfigNotFoundError("Member " + name + " not defined in node " + m_impl->m_name);
    }
    return *member;
}
template <class BASE>
const DorskConfigNode<BASE>& DorskConfigNode<BASE>::operator[](const std::string& name) const
{
    return const_cast<DorskConfigNode&>(*this)[name];
}

template <class BASE>
bool DorskConfigNode<BASE>::Has(const std::string& name) const
{
    if (m_impl->m_kind != DorskConfigNodeKind::MAP) {
        throw DorskConfigTypeError("Member existence by name is supported only on MAP nodes");
    }
    return std::get<Map>(m_impl->m_value).Find(name) != nullptr;
}

template <class BASE>
template <class T>
T DorskConfigNode<BASE>::As() const
{
    try {
        if (m_impl->m_kind != DorskConfigNodeKind::SCALAR) {
            throw std::runtime_error("disallowed by converter");
        }
        return std::get<DorskConfigScalarValue>(m_impl->m_value).template As<T>();
    } catch (const std::exception& e) {
        throw DorskConfigValueError("Data type conversion to " + boost::core::demangle(typeid(T).name()) +
                                    " for node " + m_impl->m_name + " failed, reason: " + e.what());
    }
}

template <class BASE>
template <class T>
DorskConfigNode<BASE>& DorskConfigNode<BASE>::Assign(const T& value)
{
    try {
        if (m_impl->m_kind != DorskConfigNodeKind::SCALAR) {
            throw std::runtime_error("disallowed by converter");
        }
        std::get<DorskConfigScalarValue>(m_impl->m_value).Assign(value);
        return *this;
    } catch (const std::exception& e) {
        throw DorskConfigValueError("Could not assign value of type " + boost::core::demangle(typeid(T).name()) +
                                    " to node " + m_impl->m_name + ", reason: " + e.what());
    }
}

template <class BASE>
const typename DorskConfigNode<BASE>::Map& DorskConfigNode<BASE>::GetMapValue() const
{
    if (m_impl->m_kind != DorskConfigNodeKind::MAP) {
        throw DorskConfigTypeError("Invalid access to map value, node type is not MAP");
    }
    return std::get<Map>(m_impl->m_value);
}

template <class BASE>
const DorskConfigNode<BASE>& DorskConfigNode<BASE>::Get(std::size_t index) const
{
    if (m_impl->m_kind != DorskConfigNodeKind::SEQUENCE) {
        throw DorskConfigTypeError("Member access by index supported only on SEQUENCE nodes");
    }
    const auto& seq = std::get<Sequence>(m_impl->m_value);
    if (index >= seq.size()) {
        throw DorskConfigNotFoundError("Index " + std::to_string(index) + " not defined in node " + m_impl->m_name);
    }
    return seq[index];
}
template <class BASE>
DorskConfigNode<BASE>& DorskConfigNode<BASE>::operator[](std::size_t index)
{
    return const_cast<DorskConfigNode&>(static_cast<const DorskConfigNode&>(*this).Get(index));
}

template <class BASE>
std::size_t DorskConfigNode<BASE>::GetSize() const
{
    switch (m_impl->m_kind) {
    case DorskConfigNodeKind::MAP:
        return std::get<Map>(m_impl->m_value).Size();
    case DorskConfigNodeKind::SEQUENCE:
        return std::get<Sequence>(m_impl->m_value).size();
    case DorskConfigNodeKind::SCALAR:
        return 1;
    default:
        return 0;
    }
}

template <class BASE>
std::vector<std::string> DorskConfigNode<BASE>::GetMemberNames() const
{
    std::vector<std::string> names;
    for (const auto& [name, node] : GetMapValue()) {
        names.push_back(name);
    }
    return names;
}

template <class BASE>
void DorskConfigNode<BASE>::Set(const std::string& name, const DorskConfigNode& node)
{
    if (m_impl->m_kind != DorskConfigNodeKind::MAP) {
        throw DorskConfigTypeError("Member access by name not supported on non map nodes");
    }
    // A member is known by its key: the walk and the error texts use the node's own name.
    node.m_impl->m_name = name;
    std::get<Map>(m_impl->m_value).Set(name, node);
}

template <class BASE>
void DorskConfigNode<BASE>::PushBack(const DorskConfigNode& node)
{
    if (m_impl->m_kind != DorskConfigNodeKind::SEQUENCE) {
        throw DorskConfigTypeError("Appending supported only on SEQUENCE nodes");
    }
    std::get<Sequence>(m_impl->m_value).push_back(node);
}

template <class BASE>
DorskConfigNode<BASE> DorskConfigNode<BASE>::Clone() const
{
    auto impl = std::make_shared<Impl>(*m_impl);
    if (auto* seq = std::get_if<Sequence>(&impl->m_value)) {
        for (auto& e : *seq) {
            e = e.Clone();
        }
    } else if (auto* map = std::get_if<Map>(&impl->m_value)) {
        for (auto& e : *map) {
            e.second = e.second.Clone();
        }
    }
    DorskConfigNode copy(impl);
    static_cast<BASE&>(copy) = static_cast<const BASE&>(*this);
    return copy;
}

using DorskConfigInstanceNode = DorskConfigNode<DorskConfigInstanceNodeBase>;

/// Depth-first walk over a constant tree: containers before their members, members in
/// insertion order. Path names join map members with "." and index sequences with "[i]".
class DorskConfigNodeRecursiveIterator
{
public:
    struct ItContext
    {
        const DorskConfigInstanceNode* m_node;
        std::size_t m_index;
        std::string m_node_name;
    };

    /// The finished walk (equal to every other finished walk).
    DorskConfigNodeRecursiveIterator() : m_root_node(nullptr), m_done(true) {}
    /// A walk starting at \p root, whose path name is \p path.
    DorskConfigNodeRecursiveIterator(const DorskConfigInstanceNode* root, const std::string& path)
        : m_root_node(root), m_done(root == nullptr)
    {
        if (root) {
            m_context_stack.push({root, 0, path});
        }
    }

    DorskConfigNodeRecursiveIterator& operator++()
    {
        if (m_done) {
            return *this;
        }
        for (;;) {
            ItContext& top = m_context_stack.top();
            const auto& node = *top.m_node;
            switch (node.GetKind()) {
            case DorskConfigNodeKind::SCALAR:
                if (Pop()) {
                    return *this;
                }
                continue;
            case DorskConfigNodeKind::MAP: {
                const auto& map = node.GetMapValue();
                if (top.m_index >= map.Size()) {
                    if (Pop()) {
                        return *this;
                    }
                    continue;
                }
                const auto* member = map.Nth(top.m_index);
                if (!member) {
                    throw DorskConfigIterationError("Iteration error D");
                }
                ++top.m_index;
                const std::string& name = member->second.GetName();
                std::string path = top.m_node_name.empty() ? name : top.m_node_name + "." + name;
                m_context_stack.push({&member->second, 0, path});
                return *this;
            }
            case DorskConfigNodeKind::SEQUENCE:
                if (top.m_index < node.GetSize()) {
                    std::size_t i = top.m_index++;
                    std::string path = top.m_node_name + "[" + std::to_string(i) + "]";
                    m_context_stack.push({&node.Get(i), 0, path});
                    return *this;
                }
                if (Pop()) {
                    return *this;
                }
                continue;
            default:
                throw DorskConfigIterationError("Iteration error C");
            }
        }
    }

    std::pair<std::string, const DorskConfigInstanceNode*> operator*() const
    {
        if (m_done || m_context_stack.empty()) {
            throw DorskConfigIterationError("Iteration error A");
        }
        return {m_context_stack.top().m_node_name, m_context_stack.top().m_node};
    }

    bool operator==(const DorskConfigNodeRecursiveIterator& other) const
    {
        if (m_done || other.m_done) {
            return m_done == other.m_done;
        }
        if (m_context_stack.size() != other.m_context_stack.size()) {
            return false;
        }
        auto a = m_context_stack;
        auto b = other.m_context_stack;
        while (!a.empty()) {
            if (a.top().m_node->ImplPtr() != b.top().m_node->ImplPtr() || a.top().m_index != b.top().m_index) {
                return false;
            }
            a.pop();
            b.pop();
        }
        return true;
    }
    bool operator!=(const DorskConfigNodeRecursiveIterator& other) const { return !(*this == other); }

private:
    /// Pops the top; true when the walk ended.
    bool Pop()
    {
        m_context_stack.pop();
        if (m_context_stack.empty()) {
            m_done = true;
            return true;
        }
        return false;
    }

    const DorskConfigInstanceNode* m_root_node;
    bool m_done;
    std::stack<ItContext> m_context_stack;
};

} // namespace vexa::configng

#endif // DORSKSRV_CONFIGNG_DORSKCONFIGNODE_HPP

// network::uri: an immutable, parsed RFC 3986 URI.
#ifndef NETWORK_URI_HPP
#define NETWORK_URI_HPP

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace network {

/// Thrown when a text is not a valid URI reference.
class uri_syntax_error : public std::invalid_argument
{
public:
    explicit uri_syntax_error(const std::string& what) : std::invalid_argument(what) {}
};

/// A parsed URI. Components are views into the URI's own text and stay valid for as
/// long as the uri object lives. An absent component yields an empty view; use the
/// has_ accessors to tell an absent component from an empty one.
///
/// Values are immutable, so one uri may be read from several threads at once.
class uri
{
public:
    using string_type = std::string;
    using string_view = std::string_view;

    /// An empty URI (no component).
    uri() = default;

    /// \throws uri_syntax_error when \p text is not a valid URI reference, or names a port
    /// that is not a number or is above 65535.
    explicit uri(std::string_view text);
    explicit uri(const char* text) : uri(std::string_view(text)) {}
    explicit uri(const std::string& text) : uri(std::string_view(text)) {}

    uri(const uri& other);
    uri(uri&& other) noexcept;
    uri& operator=(const uri& other);
    uri& operator=(uri&& other) noexcept;
    ~uri() = default;

    bool has_scheme() const noexcept { return m_scheme.has_value(); }
    bool has_user_info() const noexcept { return m_userInfo.has_value(); }
    bool has_host() const noexcept { return m_host.has_value(); }
    bool has_port() const noexcept { return m_port.has_value(); }
    bool has_path() const noexcept { return m_path.second != 0; }
    bool has_query() const noexcept { return m_query.has_value(); }
    bool has_fragment() const noexcept { return m_fragment.has_value(); }
    bool has_authority() const noexcept { return m_authority.has_value(); }

    string_view scheme() const noexcept { return view(m_scheme); }
    string_view user_info() const noexcept { return view(m_userInfo); }
    string_view host() const noexcept { return view(m_host); }
    string_view port() const noexcept { return view(m_port); }
    string_view path() const noexcept { return view(m_path); }
    string_view query() const noexcept { return view(m_query); }
    string_view fragment() const noexcept { return view(m_fragment); }
    string_view authority() const noexcept { return view(m_authority); }

    /// The port as a number; \throws uri_syntax_error when the URI has no numeric port.
    std::uint16_t port_number() const;

    bool empty() const noexcept { return m_text.empty(); }
    bool is_absolute() const noexcept { return has_scheme(); }

    /// The whole URI as text, exactly as it was given.
    const std::string& string() const noexcept { return m_text; }
    string_view view() const noexcept { return m_text; }

    int compare(const uri& other) const noexcept { return m_text.compare(other.m_text); }
    void swap(uri& other) noexcept;

private:
    // Offset and length of a component in m_text.
    using range = std::pair<std::size_t, std::size_t>;

    string_view view(const std::optional<range>& r) const noexcept
    {
        return r ? string_view(m_text).substr(r->first, r->second) : string_view();
    }
    string_view view(const range& r) const noexcept
    {
        return string_view(m_text).substr(r.first, r.second);
    }

    std::string m_text;
    std::optional<range> m_scheme;
    std::optional<range> m_userInfo;
    std::optional<range> m_host;
    std::optional<range> m_port;
    range m_path{0, 0};
    std::optional<range> m_query;
    std::optional<range> m_fragment;
    std::optional<range> m_authority;
};

inline bool operator==(const uri& a, const uri& b) noexcept { return a.compare(b) == 0; }
inline bool operator!=(const uri& a, const uri& b) noexcept { return a.compare(b) != 0; }
inline bool operator<(const uri& a, const uri& b) noexcept { return a.compare(b) < 0; }

std::ostream& operator<<(std::ostream& os, const uri& u);

} // namespace network

template <>
struct std::hash<network::uri>
{
    std::size_t operator()(const network::uri& u) const noexcept
    {
        return std::hash<std::string>()(u.string());
    }
};

#endif // NETWORK_URI_HPP

#include "network/uri.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <charconv>
#include <ostream>

namespace network {

uri::uri(std::string_view text) : m_text(text)
{
    auto parsed = boost::urls::parse_uri_reference(boost::core::string_view(m_text.data(), m_text.size()));
    if (!parsed) {
        throw uri_syntax_error("invalid URI '" + m_text + "': " + parsed.error().message());
    }
    const boost::urls::url_view& u = *parsed;
    const char* base = m_text.data();
    auto rangeOf = [base](boost::core::string_view sv) -> range {
        return {static_cast<std::size_t>(sv.data() - base), sv.size()};
    };
    if (u.has_scheme()) {
        m_scheme = rangeOf(u.scheme());
    }
    if (u.has_authority()) {
        m_authority = rangeOf(u.encoded_authority());
        m_host = rangeOf(u.encoded_host());
        if (u.has_userinfo()) {
            m_userInfo = rangeOf(u.encoded_userinfo());
        }
        // Read the port from the text itself: Boost.URL 1.81 accepts a port that is not a
        // number and hides it, which a URI must not do.
        auto hostPort = u.encoded_host_and_port();
        auto host = u.encoded_host();
        if (hostPort.size() > host.size()) {
            auto port = hostPort.substr(host.size() + 1);
            unsigned long value = 0;
            for (char ch : port) {
                if (ch < '0' || ch > '9') {
                    throw uri_syntax_error("invalid URI '" + m_text + "': port is not a number");
                }
                // A TCP port has 16 bits: a larger one would be taken modulo 65536 by whoever
                // binds or connects to it, so it is refused here, where it is written.
                value = value * 10 + static_cast<unsigned long>(ch - '0');
                if (value > 65535) {
                    throw uri_syntax_error("invalid URI '" + m_text + "': port " +
                                           std::string(port.data(), port.size()) +
                                           " is above 65535");
                }
            }
            m_port = rangeOf(port);
        }
    }
    auto path = u.encoded_path();
    if (u.has_authority() && !path.empty() && path.front() != '/') {
        // What follows an authority is empty or starts with "/" (Boost.URL 1.81 lets
        // "host:port/" through as host "host", empty port and path "port/").
        throw uri_syntax_error("invalid URI '" + m_text + "': bad authority or port");
    }
    m_path = path.empty() ? range{0, 0} : rangeOf(path);
    if (u.has_query()) {
        m_query = rangeOf(u.encoded_query());
    }
    if (u.has_fragment()) {
        m_fragment = rangeOf(u.encoded_fragment());
    }
}

// Components are stored as offsets into m_text, so copies stay valid without fix-ups.
uri::uri(const uri& other) = default;
uri::uri(uri&& other) noexcept = default;
uri& uri::operator=(const uri& other) = default;
uri& uri::operator=(uri&& other) noexcept = default;

std::uint16_t uri::port_number() const
{
    auto p = port();
    unsigned value = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    if (p.empty() || ec != std::errc() || end != p.data() + p.size() || value > 65535) {
        throw uri_syntax_error("URI '" + m_text + "' has no valid port");
    }
    return static_cast<std::uint16_t>(value);
}

void uri::swap(uri& other) noexcept
{
    std::swap(*this, other);
}

std::ostream& operator<<(std::ostream& os, const uri& u)
{
    return os << u.string();
}

} // namespace network

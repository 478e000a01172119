// Outside text quoted in a log line: a request's argument, a peer's reply or error text. A log
// line quotes at most a bounded part of it and says how long it was, so that what a peer sends
// cannot make the log grow with it; replies and exceptions keep the whole text.
#ifndef NIMBE_UTIL_LOGTEXT_HPP
#define NIMBE_UTIL_LOGTEXT_HPP

#include <cstddef>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

namespace vexa::nimbe::util
{

/// Bytes of an outside text that a log line quotes at most.
inline constexpr std::size_t LOG_TEXT_LIMIT = 200;

/// An outside text as a log line quotes it: whole when it has at most \p limit bytes, else its
/// first bytes up to \p limit (never half a UTF-8 character) followed by "... (<size> bytes)".
/// It views the text: print it within the expression that made it. Any thread.
class LogText
{
public:
    explicit LogText(std::string_view text, std::size_t limit = LOG_TEXT_LIMIT) noexcept
        : m_text(text), m_shown(text.size())
    {
        if (text.size() > limit) {
            m_shown = limit;
            // A UTF-8 continuation byte right after the cut belongs to a character that the cut
            // would halve: leave that character out.
            while (m_shown > 0 && (static_cast<unsigned char>(text[m_shown]) & 0xC0) == 0x80) {
                --m_shown;
            }
        }
    }

    /// Whether the text is quoted in part.
    bool cut() const noexcept { return m_shown < m_text.size(); }

    /// The quote as a text of its own.
    std::string str() const
    {
        std::ostringstream out;
        out << *this;
        return out.str();
    }

    friend std::ostream& operator<<(std::ostream& out, const LogText& quote)
    {
        out.write(quote.m_text.data(), static_cast<std::streamsize>(quote.m_shown));
        if (quote.cut()) {
            out << "... (" << quote.m_text.size() << " bytes)";
        }
        return out;
    }

private:
    std::string_view m_text;
    std::size_t m_shown;
};

/// \p text as a log line quotes it (LogText).
inline LogText logText(std::string_view text, std::size_t limit = LOG_TEXT_LIMIT) noexcept
{
    return LogText(text, limit);
}

} // namespace vexa::nimbe::util

#endif // NIMBE_UTIL_LOGTEXT_HPP

// Online-database writes on a thread of their own, the newest value of each point first in line,
// so that the threads that make the values never wait on a slow or locked store.
#ifndef QUORIN_TIRELMUX_NEWESTVALUEWRITER_HPP
#define QUORIN_TIRELMUX_NEWESTVALUEWRITER_HPP

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <iomanip>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <typeinfo>
#include <utility>

#include <boost/core/demangle.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <network/uri.hpp>

#include <error/DorskExceptions.hpp>

namespace quorin::tirelmux
{

/// Writes values to the online database on a writer thread of its own. Each value is handed over
/// as a write function under the key of its point, and Submit returns at once: a locked or
/// stalled store holds up the writer thread alone. A value still waiting when a newer one of the
/// same point comes is replaced by it, so that at most one value per point waits, always the
/// newest, at the place in line of the first one that waited; values of different points are
/// written in the order they were first handed over.
///
/// A write that fails (throws) is kept, unless a newer value of its point has come meanwhile, and
/// tried again after a pause, so the newest value of every point is written once the store takes
/// writes again. The first failure is logged at WARN, its repeats at DEBUG, and the moment every
/// waiting value is written again at INFO: one WARN and one INFO for a whole run of failures.
///
/// A failure that no wait can end is not tried again: the point is of another type, its key is
/// no URI, writes are disabled in this process, the point refuses to be written (a calculated
/// one) or refuses the value (its metadata's limits), as the failure or an exception nested in it
/// says (CannotHeal). It is logged at ERROR, the first of each point until a value of that point
/// is written again (the repeats at DEBUG), and the value is dropped; a newer value of the point
/// is tried in its turn. Every other failure (the store locked, busy or away, and any the writer
/// does not know) is taken as one that ends.
///
/// At the end (Finish, then the destructor) nothing waits for a store that refuses: what waits is
/// written while the store takes it, a pause before a retry ends at once so that the newest
/// values are tried once more, and the first failure drops every value still waiting and every
/// value handed over after it (one WARN with their number).
///
/// Threading: Submit, Flush, Finish and IsFailing may be called from any thread; Submit holds the
/// writer's lock only to put the value in line. The write functions run on the writer thread,
/// one at a time; whatever they touch must outlive the writer.
class NewestValueWriter
{
public:
    /// A value's write: stores it, or throws why it could not.
    using Write = std::function<void()>;

    /// \param logger      where the failures and the recovery are logged
    /// \param retryPause  the pause after a failed write before the next one
    explicit NewestValueWriter(log4cplus::Logger logger, std::chrono::milliseconds retryPause =
                                                             std::chrono::milliseconds(100))
        : m_logger(std::move(logger)), m_retryPause(retryPause)
    {
        m_thread = std::thread([this] { Run(); });
    }

    /// Writes what still waits while the store takes it; from the first failure on the rest is
    /// dropped (logged at WARN). Waits for the write under way, which the store bounds by its own
    /// time-out for each of its calls (SQLite: the busy time-out; Redis: the reply time-out). A
    /// write still under way when Finish gave up touches what its write function captured, so the
    /// owner does not destroy the writer then: the programs end their process instead.
    ~NewestValueWriter()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_work.notify_all();
        m_thread.join();
    }

    NewestValueWriter(const NewestValueWriter&) = delete;
    NewestValueWriter& operator=(const NewestValueWriter&) = delete;

    /// Hands \p write over as the newest value of the point \p key; never waits for the store.
    /// \p value is the value as text, which the end names when it cannot be written then
    /// (Finish); an empty text as "". After a failure at the end (Finish) the value is dropped.
    void Submit(const std::string& key, Write write,
                std::optional<std::string> value = std::nullopt)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_dropping) {
                LOG4CPLUS_DEBUG(m_logger, "Online-database write of "
                                              << key << " dropped: the writes have ended");
                return;
            }
            const auto waiting = std::find_if(m_line.begin(), m_line.end(),
                                              [&](const Entry& e) { return e.key == key; });
            if (waiting != m_line.end()) {
                waiting->write = std::move(write);
                waiting->value = std::move(value);
            } else {
                m_line.push_back(Entry{key, std::move(write), std::move(value)});
            }
        }
        m_work.notify_one();
    }

    /// Waits at most \p timeout until every value handed over has been written.
    /// \returns whether that happened.
    bool Flush(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_done.wait_for(lock, timeout, [this] { return m_line.empty() && !m_writing; });
    }

    /// Ends the writing as the program stops: what waits, and what is handed over from now on,
    /// is written while the store takes it; the first write that fails drops the rest (WARN);
    /// a value waiting for its retry is tried once more at once. Waits at most \p timeout for
    /// that; a write under way ends within the store's own bound (its busy or reply time-out).
    /// \returns whether every value handed over was written or dropped in time; when not, one
    ///          WARN names what may be lost: the point and value of the write under way, and
    ///          those still waiting behind it.
    bool Finish(std::chrono::milliseconds timeout)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_finishing = true;
        }
        m_work.notify_all();
        if (Flush(timeout)) {
            return true;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string lost = m_writing ? Named(m_current) + " (under way)" : std::string();
        for (const auto& entry : m_line) {
            lost += (lost.empty() ? "" : ", ") + Named(entry);
        }
        LOG4CPLUS_WARN(m_logger, "Online-database writes still under way after "
                                     << timeout.count()
                                     << " ms at the end; not known to be written: " << lost);
        return false;
    }

    /// Whether writes fail and are tried again: from the first such failure until every waiting
    /// value has been written.
    bool IsFailing() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_failing;
    }

    /// Whether \p failure, or an exception nested in it (std::throw_with_nested), is one that no
    /// wait can end: a point of another type, a key that is no URI, writes disabled in this
    /// process, a point that refuses writes or a value that its point refuses.
    static bool CannotHeal(const std::exception_ptr& failure)
    {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            if (NamesLastingFault(e.what())) {
                return true;
            }
        } catch (...) {
        }
        try {
            std::rethrow_exception(failure);
        } catch (const vexa::tirel::DorskTirelInvalidTypeException&) {
            return true;
        } catch (const vexa::tirel::DorskTirelInvalidUriException&) {
            return true;
        } catch (const network::uri_syntax_error&) {
            return true;
        } catch (const vexa::tirel::DorskTirelWriteDisabledException&) {
            return true;
        } catch (const vexa::tirel::DorskTirelIllegalOperationException&) {
            return true;
        } catch (const vexa::tirel::DorskTirelDpConstraintsException&) {
            return true;
        } catch (const std::nested_exception& outer) {
            return outer.nested_ptr() && CannotHeal(outer.nested_ptr());
        } catch (...) {
            return false;
        }
    }

    /// Whether the text of a failure names a fault of the store that no wait ends: a damaged
    /// file, a file this process can read but not write, a key of the wrong kind where the store
    /// keeps its records, or a metadata record that cannot be read (its body does not parse, its
    /// class is unknown, it is not there). The store reports these by text only.
    static bool NamesLastingFault(const std::string& text)
    {
        static const char* const lasting[] = {
            "database disk image is malformed", // SQLite: a damaged page
            "file is not a database",           // SQLite: not a database file at all
            "attempt to write a readonly database", // SQLite: the file was opened read-only
            "WRONGTYPE Operation against a key",    // Redis: a key of another kind at a record
            "Malformed metadata instance",      // a metadata record whose body does not parse
            "No metadata class ",               // a metadata record of an unknown class
            "No metadata instance ",            // a metadata record that is not there
        };
        return std::any_of(std::begin(lasting), std::end(lasting), [&](const char* fault) {
            return text.find(fault) != std::string::npos;
        });
    }

private:
    struct Entry
    {
        std::string key;
        Write write;
        std::optional<std::string> value; // as text, for the end's WARN
    };

    // "<key> = <value>" ("<key> = \"\"" for an empty text), or the key alone without a text.
    static std::string Named(const Entry& entry)
    {
        if (!entry.value) {
            return entry.key;
        }
        return entry.key + " = " + (entry.value->empty() ? std::string("\"\"") : *entry.value);
    }

    // The writer thread.
    void Run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_work.wait(lock, [this] { return m_stop || !m_line.empty(); });
            if (m_line.empty()) {
                return; // stopped with nothing left to write
            }
            Entry entry = std::move(m_line.front());
            m_line.pop_front();
            m_writing = true;
            m_current.key = entry.key;
            m_current.value = entry.value;
            lock.unlock();
            const std::optional<Failure> error = Attempt(entry.write);
            lock.lock();
            m_writing = false;
            if (!error) {
                m_refused.erase(entry.key);
                if (m_line.empty()) {
                    CaughtUp();
                }
                m_done.notify_all();
                continue;
            }
            if (error->lasting) {
                Refused(entry.key, error->text);
                if (m_line.empty()) {
                    m_done.notify_all();
                }
                continue;
            }
            Failed(entry.key, error->text);
            const bool replaced = std::any_of(m_line.begin(), m_line.end(),
                                              [&](const Entry& e) { return e.key == entry.key; });
            if (!replaced) {
                m_line.push_back(std::move(entry)); // still the newest value of its point
            }
            if (m_stop || m_finishing) {
                LOG4CPLUS_WARN(m_logger, "Online-database writes end with "
                                             << m_line.size() << " values not written");
                m_line.clear();
                m_dropping = true;
                m_done.notify_all();
                if (m_stop) {
                    return;
                }
                continue;
            }
            // A store that refuses at once is not asked again at once; at the end the newest
            // values are tried once more without the pause.
            m_work.wait_for(lock, m_retryPause, [this] { return m_stop || m_finishing; });
        }
    }

    struct Failure
    {
        std::string text;
        bool lasting; // no wait can end it
    };

    // Runs one write, outside the lock. \returns the failure, nothing on success.
    static std::optional<Failure> Attempt(const Write& write)
    {
        try {
            write();
            return std::nullopt;
        } catch (const std::exception& e) {
            return Failure{TextOf(e), CannotHeal(std::current_exception())};
        } catch (...) {
            return Failure{"unknown exception", false};
        }
    }

    // A failure's text. One without a text is named by its type, so that no line says
    // "failed: ", followed by the text of the failure nested in it (std::throw_with_nested), if
    // any: the cause it was raised for.
    static std::string TextOf(const std::exception& e)
    {
        const std::string text = e.what();
        if (!text.empty()) {
            return text;
        }
        std::string type = boost::core::demangle(typeid(e).name());
        // std::throw_with_nested raises a class of the library's that wraps the one given.
        const std::string wrapper = "std::_Nested_exception<";
        if (type.rfind(wrapper, 0) == 0 && type.back() == '>') {
            type = type.substr(wrapper.size(), type.size() - wrapper.size() - 1);
        }
        const auto* nesting = dynamic_cast<const std::nested_exception*>(&e);
        if (!nesting || !nesting->nested_ptr()) {
            return type;
        }
        try {
            std::rethrow_exception(nesting->nested_ptr());
        } catch (const std::exception& cause) {
            return type + ": " + TextOf(cause);
        } catch (...) {
            return type;
        }
    }

    // A failure that no wait can end; the value is dropped. m_mutex held.
    void Refused(const std::string& key, const std::string& error)
    {
        if (!m_refused.insert(key).second) {
            LOG4CPLUS_DEBUG(m_logger,
                            "Online-database write of " << key << " refused again: " << error);
            return;
        }
        LOG4CPLUS_ERROR(m_logger, "Online-database write of "
                                      << key << " failed: " << error
                                      << "; waiting cannot mend that, so the value is not tried "
                                         "again");
    }

    // m_mutex held.
    void Failed(const std::string& key, const std::string& error)
    {
        if (m_failing) {
            LOG4CPLUS_DEBUG(m_logger,
                            "Online-database write of " << key << " failed again: " << error);
            return;
        }
        m_failing = true;
        m_failingSince = std::chrono::steady_clock::now();
        LOG4CPLUS_WARN(m_logger, "Online-database write of "
                                     << key << " failed: " << error
                                     << "; the newest value of each point is kept and written "
                                        "once the store takes writes again");
    }

    // Every value handed over is written. m_mutex held.
    void CaughtUp()
    {
        if (!m_failing) {
            return;
        }
        m_failing = false;
        const std::chrono::duration<double> failed =
            std::chrono::steady_clock::now() - m_failingSince;
        LOG4CPLUS_INFO(m_logger, "Online-database writes succeed again after "
                                     << std::fixed << std::setprecision(1) << failed.count()
                                     << " s: the newest values are written");
    }

    const log4cplus::Logger m_logger;
    const std::chrono::milliseconds m_retryPause;

    mutable std::mutex m_mutex;
    std::condition_variable m_work;  // the writer thread: a value waits, or stop
    std::condition_variable m_done;  // Flush: a write ended
    std::deque<Entry> m_line;        // one entry per point at most
    bool m_writing = false;          // a write is under way
    Entry m_current;                 // its point and value (its write stays with Run)
    bool m_failing = false;          // a failure was logged and the line has not been empty since
    std::set<std::string> m_refused; // points whose last write failed for good (logged at ERROR)
    std::chrono::steady_clock::time_point m_failingSince;
    bool m_stop = false;
    bool m_finishing = false; // Finish was called: the first failure ends the writing
    bool m_dropping = false;  // a failure at the end: every value from then on is dropped
    std::thread m_thread;     // last: started once everything above is set
};

} // namespace quorin::tirelmux

#endif // QUORIN_TIRELMUX_NEWESTVALUEWRITER_HPP

// What the test peers of the pointing-kernel and simulator-control bindings share: the ways a
// test service answers (its mode, the last part of its service name "test/<Form>/<mode>") and
// the server process around the services. Every service answers with what it received:
//   echo          "<Method>(<arguments>)" at once
//   later         the same, from another thread after the call returned (entity arguments are
//                 kept as clones, as a service must)
//   declared      braskinsif::GeneralException ("declared <Method>", 5) through the future;
//                 synchronous form: ("sync declared <Method>", 9) thrown
//   other         std::runtime_error ("other <Method>"); synchronous form: "sync other <Method>"
//   nonstd        a future failed with an int; synchronous form (int): throws an int
//   throw         throws std::runtime_error ("thrown <Method>") from the call itself
//   throwdeclared throws braskinsif::GeneralException ("thrown declared <Method>", 3)
//   nofuture      returns a future without a shared state
//   silent        never answers
//   context       the name of the middleware of the call's server context
// The peer: <program> <port> prints "READY <port>" and serves on 127.0.0.1 until its standard
// input closes. It takes messages of at most kPeerMaxMessageBytes.
#ifndef SKOPA_INTERFACE_TEST_PEERSERVICES_HPP
#define SKOPA_INTERFACE_TEST_PEERSERVICES_HPP

#include <functional>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ArgumentText.hpp"
#include "Braskinsif.hpp"
#include "nimbe/rr/ServerContextProvider.hpp"
#include "skopa/testsupport/ServePeer.hpp"

namespace skopa::interfacetest
{

/// The largest message the test peers take from a client.
constexpr long kPeerMaxMessageBytes = 1024 * 1024;

enum class Mode
{
    Echo,
    Later,
    Declared,
    Other,
    NonStd,
    Throw,
    ThrowDeclared,
    NoFuture,
    Silent,
    Context
};

inline Mode modeOf(const std::string& name)
{
    static const std::pair<const char*, Mode> modes[] = {
        {"echo", Mode::Echo},         {"later", Mode::Later},
        {"declared", Mode::Declared}, {"other", Mode::Other},
        {"nonstd", Mode::NonStd},     {"int", Mode::NonStd},
        {"throw", Mode::Throw},       {"throwdeclared", Mode::ThrowDeclared},
        {"nofuture", Mode::NoFuture}, {"silent", Mode::Silent},
        {"context", Mode::Context},
    };
    for (const auto& [text, mode] : modes) {
        if (name == text) {
            return mode;
        }
    }
    throw std::invalid_argument("unknown mode " + name);
}

/// The threads that answer later and the promises never answered; both outlive the services
/// until the peer ends.
class Deferred
{
public:
    static Deferred& instance()
    {
        static Deferred deferred;
        return deferred;
    }
    void answerLater(vexa::nimbe::promise<std::string> promise, std::function<std::string()> text)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_threads.emplace_back([promise = std::move(promise), text = std::move(text)]() mutable {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            promise.set_value(text());
        });
    }
    void keep(vexa::nimbe::promise<std::string> promise)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_kept.push_back(std::move(promise));
    }
    void join()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& thread : m_threads) {
            thread.join();
        }
        m_threads.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<std::thread> m_threads;
    std::vector<vexa::nimbe::promise<std::string>> m_kept;
};

/// The answers of an asynchronous test service. Poller thread.
class Responder
{
public:
    explicit Responder(Mode mode) : m_mode(mode) {}

protected:
    Mode mode() const { return m_mode; }

    /// Answers \p method, whose arguments read \p arguments, as the mode says.
    vexa::nimbe::future<std::string> respond(const std::string& method,
                                             const std::string& arguments)
    {
        return respondWith(method, [text = echoOf(method, arguments)] { return text; });
    }

    /// As respond; \p describeKept makes the text, at once or later, from what the service kept.
    vexa::nimbe::future<std::string> respondWith(const std::string& method,
                                                 std::function<std::string()> describeKept)
    {
        vexa::nimbe::promise<std::string> promise;
        auto future = promise.get_future();
        switch (m_mode) {
        case Mode::Echo:
            promise.set_value(describeKept());
            break;
        case Mode::Later:
            Deferred::instance().answerLater(std::move(promise), std::move(describeKept));
            break;
        case Mode::Declared:
            promise.set_exception(braskinsif::GeneralException("declared " + method, 5));
            break;
        case Mode::Other:
            promise.set_exception(std::runtime_error("other " + method));
            break;
        case Mode::NonStd:
            try {
                throw 42;
            } catch (...) {
                promise.set_exception(boost::exception_ptr(std::current_exception()));
            }
            break;
        case Mode::Throw:
            throw std::runtime_error("thrown " + method);
        case Mode::ThrowDeclared:
            throw braskinsif::GeneralException("thrown declared " + method, 3);
        case Mode::NoFuture:
            return vexa::nimbe::future<std::string>();
        case Mode::Silent:
            Deferred::instance().keep(std::move(promise));
            break;
        case Mode::Context: {
            auto* context = vexa::nimbe::rr::ServerContextProvider::getInstance();
            promise.set_value(context && context->getNimbe() ? context->getNimbe()->getName()
                                                             : std::string("no middleware"));
            break;
        }
        }
        return future;
    }

private:
    Mode m_mode;
};

/// The answers of a synchronous test service (modes echo, declared, other, int).
class SyncResponder
{
public:
    explicit SyncResponder(Mode mode) : m_mode(mode) {}

protected:
    std::string answer(const std::string& method, const std::string& arguments) const
    {
        switch (m_mode) {
        case Mode::Declared:
            throw braskinsif::GeneralException("sync declared " + method, 9);
        case Mode::Other:
            throw std::runtime_error("sync other " + method);
        case Mode::NonStd:
            throw 42;
        default:
            return echoOf(method, arguments);
        }
    }

private:
    Mode m_mode;
};

/// The asynchronous and synchronous modes every peer registers.
inline const std::vector<std::string>& asyncModes()
{
    static const std::vector<std::string> modes = {"echo",          "later",    "declared",
                                                   "other",         "nonstd",   "throw",
                                                   "throwdeclared", "nofuture", "silent"};
    return modes;
}
inline const std::vector<std::string>& syncModes()
{
    static const std::vector<std::string> modes = {"echo", "declared", "other", "int"};
    return modes;
}

/// The peer's main: serves what \p registerAll registers on 127.0.0.1:<argv[1]> until standard
/// input closes (skopa::testsupport::ServePeer), messages of at most kPeerMaxMessageBytes.
/// \returns the exit code.
inline int servePeer(int argc, char** argv,
                     const std::function<void(vexa::nimbe::rr::Server&)>& registerAll)
{
    return skopa::testsupport::ServePeer(
        argc, argv,
        {registerAll,
         [] { Deferred::instance().join(); },
         {{"kavu.maxMessageSize", std::to_string(kPeerMaxMessageBytes)}}});
}

} // namespace skopa::interfacetest

#endif // SKOPA_INTERFACE_TEST_PEERSERVICES_HPP

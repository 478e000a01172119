#include "skeleton/stopSignals.hpp"

#include <dorsk/DorskTirelFactory.hpp>
#include <log4cplus/loggingmacros.h>

#include <csignal>

#include "skeleton/logger.hpp"
#include "skeleton/programValues.hpp"
#include "skeleton/servingGuard.hpp"
#include "skeleton/stopAsked.hpp"

namespace quorin::skopa
{

StartWatch::StartWatch()
{
    m_signal.emplace([this](int signo) { Noticed(signo); });
    m_signal->Add(SIGINT);
    m_signal->Add(SIGTERM);
    m_signal->Install();
}

StartWatch::~StartWatch()
{
    m_signal.reset(); // no notice runs from here on
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_over = true;
    }
    m_changed.notify_all();
    if (m_bound.joinable()) {
        m_bound.join();
    }
}

void StartWatch::Served()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A signal of the state machine's watcher noted since counts as well: both see each one.
        ContinueStart();
        m_serving = true;
        NoteServing();
    }
    // Outside the lock: the watcher thread may be waiting for it in Noticed.
    m_signal.reset();
}

void StartWatch::Noticed(int signo)
{
    NoteStopAsked();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_serving || m_asked) {
        return;
    }
    m_asked = true;
    LOG4CPLUS_INFO(GetLogger(), "Signal " << signo
                                          << " received during the start: the program ends "
                                             "without serving");
    // A call to the store that waits (a slow or locked store) ends soon instead of at its own
    // bound; the start then ends as stopped (IsStartStopped), whatever that call throws.
    vexa::tirel::DorskTirelFactory::StopWaiting();
    m_bound = std::thread([this] { EndWithinBound(); });
}

void StartWatch::EndWithinBound()
{
    const auto bound = StopWritesBound();
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_changed.wait_for(lock, bound, [this] { return m_over; })) {
        return;
    }
    // The main thread is held up in a call that cannot be cut short (one to the store, which
    // ends within its own bound only): nothing it holds may be destroyed under it.
    LOG4CPLUS_WARN(GetLogger(), "The start has not ended " << bound.count()
                                                           << " ms after the stop (a call to "
                                                           << StoreInUse()
                                                           << " may be under way); the program "
                                                              "ends without waiting for it");
    LOG4CPLUS_INFO(GetLogger(), "Application " << PROGRAM.applicationName << " terminated.");
    EndProcessNow(0);
}

void KeepStopSignalsCaught()
{
    for (const int signo : {SIGINT, SIGTERM}) {
        try {
            fenno::Signal::CatchUntilExit(signo);
        } catch (const std::exception& e) {
            LOG4CPLUS_WARN(GetLogger(), "Signal " << signo << " cannot be kept caught while the "
                                                  << "program stops: " << e.what());
        }
    }
}

} // namespace quorin::skopa

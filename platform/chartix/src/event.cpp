#include <chartix/action.hpp>
#include <chartix/event.hpp>

#include <utility>

namespace chartix {

Event::Event(std::string name) : m_name(std::move(name)) {}
Event::~Event() = default;

Context::Context() = default;
Context::~Context() = default;

EventQueue::EventQueue() = default;
EventQueue::~EventQueue() = default;

bool EventQueue::push(std::shared_ptr<const Event> event)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(std::move(event));
    if (m_awake) {
        return false;
    }
    m_awake = true;
    return true;
}

std::shared_ptr<const Event> EventQueue::pop()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_events.empty()) {
        m_awake = false;
        return {};
    }
    auto event = std::move(m_events.front());
    m_events.pop_front();
    return event;
}

bool EventQueue::claimWakeUp()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_awake || m_events.empty()) {
        return false;
    }
    m_awake = true;
    return true;
}

void EventQueue::releaseWakeUp()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_awake = false;
}

std::size_t EventQueue::size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events.size();
}

void EventQueue::clear()
{
    std::deque<std::shared_ptr<const Event>> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        dropped.swap(m_events);
        m_awake = false;
    }
    // The events (and any request promises they hold) are released outside the lock.
}

Action::Action(std::string id) : m_id(std::move(id)) {}
Action::~Action() = default;

Guard::Guard(std::string id) : Action(std::move(id)) {}
Guard::~Guard() = default;

void Guard::execute(Context* context)
{
    (void)evaluate(context);
}

Activity::Activity(std::string id) : m_id(std::move(id)) {}
Activity::~Activity() = default;

} // namespace chartix

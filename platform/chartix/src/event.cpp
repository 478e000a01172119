/*
 * Implements events, the queue that carries them from producer threads to the state-machine
 * thread, and the small out-of-line parts of the context, action, guard and activity base classes.
 * The queue's methods share m_awake under m_mutex: a producer that gets true from push wakes the
 * consumer once, and later pushes return false until the consumer finds the queue empty or the
 * flag is cleared by releaseWakeUp or clear.
 */
#include <chartix/action.hpp>
#include <chartix/event.hpp>

#include <algorithm>
#include <utility>

namespace chartix
{

Event::Event(std::string name) : m_owned(std::move(name)), m_name(m_owned), m_ownsName(true) {}

Event::Event(StaticName, const char* name) : m_name(name != nullptr ? name : ""), m_ownsName(false)
{
}

// Copying the view of an owned name would leave it pointing into the other event's string, so it
// is rebuilt over this m_owned. A static name has no such owner and its view is copied.
Event::Event(const Event& other)
    : m_owned(other.m_owned), m_name(other.m_ownsName ? std::string_view(m_owned) : other.m_name),
      m_ownsName(other.m_ownsName)
{
}

Event& Event::operator=(const Event& other)
{
    if (this != &other) {
        m_owned = other.m_owned;
        m_ownsName = other.m_ownsName;
        m_name = m_ownsName ? std::string_view(m_owned) : other.m_name;
    }
    return *this;
}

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
        // Clearing the flag under the lock that saw the queue empty leaves no gap: a concurrent
        // push is either found here or asks for a wake-up itself.
        m_awake = false;
        return {};
    }
    auto event = std::move(m_events.front());
    m_events.pop_front();
    return event;
}

std::size_t EventQueue::popBatch(std::vector<std::shared_ptr<const Event>>& out, std::size_t max)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_events.empty()) {
        m_awake = false;
        return 0;
    }
    const std::size_t n = std::min(max, m_events.size());
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(std::move(m_events.front()));
        m_events.pop_front();
    }
    return n;
}

void EventQueue::unpop(std::vector<std::shared_ptr<const Event>>& events, std::size_t from)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Runs backwards because push_front reverses order: for events A, B, C and from = 1, C goes in
    // first and then B, so the queue starts B, C.
    for (std::size_t i = events.size(); i > from; --i) {
        m_events.push_front(std::move(events[i - 1]));
    }
    events.resize(from);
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

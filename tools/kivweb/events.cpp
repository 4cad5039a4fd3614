// The change events that the open pages follow (Server-Sent Events): the feed thread
// publishes every device-level change of the store; each page's connection takes the
// events after the last id it saw.
#include <string>

#include "kivweb.h"

namespace kivweb {

void EventHub::publish(std::string type, json data) {
    {
        std::lock_guard lock(mutex_);
        events_.push_back({next_id_++, std::move(type), std::move(data)});
        while (events_.size() > kKept) events_.pop_front();
    }
    changed_.notify_all();
}

std::optional<std::vector<Event>> EventHub::wait_after(uint64_t after, std::chrono::milliseconds timeout, bool &lost) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return stop_ || next_id_ - 1 > after; });
    if (stop_) return std::nullopt;
    // A follower behind the oldest kept event has missed some: it must read everything again.
    lost = !events_.empty() && events_.front().id > after + 1;
    std::vector<Event> out;
    for (const Event &e : events_)
        if (e.id > after) out.push_back(e);
    return out;
}

uint64_t EventHub::last_id() {
    std::lock_guard lock(mutex_);
    return next_id_ - 1;
}

void EventHub::stop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
}

bool EventHub::stopping() {
    std::lock_guard lock(mutex_);
    return stop_;
}

bool EventHub::join() {
    std::lock_guard lock(mutex_);
    if (followers_ >= kMaxFollowers) return false;
    ++followers_;
    return true;
}

void EventHub::leave() {
    std::lock_guard lock(mutex_);
    --followers_;
}

}  // namespace kivweb

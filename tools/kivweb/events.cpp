// The change events that the open pages follow (Server-Sent Events): one feed thread
// publishes every change of the store, as kivtools' change feed (the one `kivctl watch`
// prints) gives it, another every household event (`kivctl watch --events`); each page's
// connection takes the events after the last id it saw.
#include <sys/eventfd.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "kivtools/change_feed.h"
#include "kivtools/history.h"
#include "kivweb.h"
#include "q7lib.h"

namespace kivweb {
namespace {

using StoreHandle = std::unique_ptr<q7_handle, decltype(&q7_destroy)>;

constexpr int kWaitMs = 250;  // how soon the feed notices a stop

// Follows one feed of the store (the change feed or the household's events) until
// hub.stop(), handing each batch to `publish`; `what` names it in the log lines.
template <typename Feed, typename Item, typename Publish>
void follow(EventHub &hub, const char *what, Publish publish) {
    StoreHandle store(q7_init_ex(Q7_OPEN_EXISTING), q7_destroy);
    if (!store) {
        std::cerr << "kivweb: cannot follow " << what << ": " << q7_last_error() << std::endl;
        return;
    }
    Feed feed(store.get());
    std::vector<Item> items;
    while (!hub.stopping()) {
        items.clear();
        const int status = feed.next(items, kWaitMs);
        if (status == Q7_E_TIMEOUT) continue;
        if (status != Q7_OK) {
            std::cerr << "kivweb: reading " << what << " failed: " << q7_error_string(status) << std::endl;
            std::this_thread::sleep_for(std::chrono::seconds(1));
            continue;
        }
        publish(items);
    }
}

}  // namespace

void follow_store_changes(EventHub &hub) {
    follow<kivtools::ChangeFeed, kivtools::DeviceChange>(hub, "the store's changes", [&](const auto &changes) {
        auto batch = json::array();
        for (const auto &change : changes) {
            if (change.kind == "lost") hub.publish("lost", kivtools::to_json(change));
            else batch.push_back(kivtools::to_json(change));
        }
        if (!batch.empty()) hub.publish("change", {{"changes", std::move(batch)}});
    });
}

void follow_household_events(EventHub &hub) {
    follow<kivtools::EventFeed, kivtools::HouseholdEvent>(hub, "the household's events", [&](const auto &events) {
        for (const auto &e : events) hub.publish("household", kivtools::to_json(e));
    });
}

EventHub::EventHub() : wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

EventHub::~EventHub() {
    if (wake_fd_ >= 0) close(wake_fd_);
}

void EventHub::publish(std::string type, json data) {
    {
        std::lock_guard lock(mutex_);
        events_.push_back({next_id_++, std::move(type), std::move(data)});
        while (events_.size() > kKept) events_.pop_front();
    }
    wake();
}

void EventHub::wake() {
    const uint64_t one = 1;
    if (write(wake_fd_, &one, sizeof one) < 0) {
        // Full (never, with a counter this wide) or closed: the loop's next turn still looks.
    }
}

void EventHub::drain() {
    uint64_t count = 0;
    while (read(wake_fd_, &count, sizeof count) == sizeof count) {
    }
}

std::vector<Event> EventHub::after(uint64_t after, bool &lost) {
    std::lock_guard lock(mutex_);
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
    std::lock_guard lock(mutex_);
    stop_ = true;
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

// The change events that the open pages follow (Server-Sent Events): the feed thread
// publishes every change of the store, read from its change journal; each page's
// connection takes the events after the last id it saw.
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "kivweb.h"
#include "q7lib.h"

namespace kivweb {
namespace {

using StoreHandle = std::unique_ptr<q7_handle, decltype(&q7_destroy)>;

constexpr int kWaitMs = 250;       // how soon the feed notices a stop
constexpr size_t kBatch = 64;      // changes read at once

template <size_t N>
std::string text(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

json change_json(const q7_change &c) {
    return {{"seq", c.seq},        {"time_us", c.time_us},      {"table", text(c.table)},
            {"row", c.row},        {"field", text(c.field)},    {"old", text(c.old_value)},
            {"new", text(c.new_value)}};
}

}  // namespace

void follow_store_changes(EventHub &hub) {
    StoreHandle store(q7_init_ex(Q7_OPEN_EXISTING), q7_destroy);
    if (!store) {
        std::cerr << "kivweb: cannot follow the store's changes: " << q7_last_error() << std::endl;
        return;
    }
    uint64_t after = 0;
    q7_change_last(store.get(), &after);
    std::vector<q7_change> batch(kBatch);
    while (!hub.stopping()) {
        const int waited = q7_change_wait(store.get(), after, kWaitMs);
        if (waited == Q7_E_TIMEOUT) continue;
        size_t count = 0;
        uint64_t lost = 0;
        const int read = waited == Q7_OK ? q7_change_read(store.get(), after, batch.data(), batch.size(), &count, &lost)
                                         : waited;
        if (read != Q7_OK) {
            std::cerr << "kivweb: reading the store's changes failed: " << q7_error_string(read) << std::endl;
            std::this_thread::sleep_for(std::chrono::seconds(1));
            continue;
        }
        if (lost > 0) hub.publish("lost", {{"lost", lost}});
        if (count == 0) continue;
        auto changes = json::array();
        for (size_t i = 0; i < count; ++i) changes.push_back(change_json(batch[i]));
        after = batch[count - 1].seq;
        hub.publish("change", {{"changes", std::move(changes)}});
    }
}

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

// The device list on the broker: read, compare, publish what changed.
#include "bridge.h"

#include <ctime>

#include "commands.h"
#include "events.h"
#include "kivtools/input.h"
#include "kivtools/producer.h"

namespace kivmqtt {
namespace {

using kivtools::dump_json;

// Mirrors the device slots to an MQTT broker. Each new reading of a slot goes through apply, which
// compares it with the one held in slots_, publishes the events between them, clears the topics of
// a device that left and publishes the current one. send compares each retained payload with the
// text last sent and skips equal ones, so forget_sent must come before any full republish. Slots
// that could not be read collect in unread_ until retry reads them again.
std::string event_payload(const DeviceEvent &e) {
    return dump_json({{"event", event_name(e.kind)},
                      {"mac", e.mac},
                      {"slot", e.slot},
                      {"label", e.label},
                      {"time", utc_time(std::time(nullptr))}});
}

}  // namespace

// The two scans bring in configs and states the broker still retains; on_message uses them to find
// devices that are gone. The command topics are subscribed only when commands are allowed.
Bridge::Bridge(Topics topics, Connection &connection, bool allow_commands)
    : topics_(std::move(topics)), connection_(connection), allow_commands_(allow_commands) {
    connection_.subscribe(topics_.hub_status());
    connection_.scan_retained(topics_.all_configs());
    connection_.scan_retained(topics_.all_states());
    if (allow_commands_) connection_.subscribe(topics_.commands());
}

void Bridge::start() {
    // Without events, as devices already present at start have not just arrived.
    read_all(false);
    int devices = 0;
    for (const auto &known : slots_) devices += known.device.has_value();
    kivtools::say("%d device(s) in the list; publishing under %s", devices, topics_.prefix.c_str());
}

// sent changes only after publish accepts the message, so a refused payload still differs and goes
// out at the next attempt. True also means there was nothing to send.
bool Bridge::send(const std::string &topic, const std::string &payload, std::string &sent) {
    if (payload == sent) return true;
    if (!connection_.publish(topic, payload, true)) return false;
    sent = payload;
    return true;
}

// known.device must be set; callers check it first.
void Bridge::publish_device(Known &known) {
    const DeviceView &d = *known.device;
    // The config first: a hub that makes the tracker from it then finds its state.
    send(topics_.config(d.mac), dump_json(config_json(topics_, d)), known.config);
    send(topics_.attributes(d.mac), dump_json(attributes_json(d)), known.attributes);
    send(topics_.state(d.mac), state_payload(d), known.state);
}

void Bridge::clear_device(const std::string &mac) {
    // In MQTT an empty retained payload makes the broker delete the message it retains on that
    // topic.
    for (const auto &topic : {topics_.config(mac), topics_.attributes(mac), topics_.state(mac)})
        connection_.publish(topic, "", true);
}

void Bridge::publish_event(const DeviceEvent &e) {
    kivtools::say("%s: %s in slot %d (%s)", event_name(e.kind), e.mac.c_str(), e.slot,
                  kivtools::printable(e.label).c_str());
    connection_.publish_event(topics_.events(), event_payload(e));
}

void Bridge::publish_summary() {
    std::vector<DeviceView> devices;
    for (const auto &known : slots_)
        if (known.device) devices.push_back(*known.device);
    const auto summary = kivtools::summarise(devices);
    // The payload includes the count of dropped events, so it can change while the devices stay
    // the same.
    send(topics_.summary(), dump_json(summary_json(summary, connection_.events_dropped())), summary_sent_);
}

// What the slot holds now against what was known of it.
void Bridge::reread(int32_t slot, bool with_events) {
    // Three outcomes: a view is applied; status -12 leaves now empty, so apply treats the device
    // as gone; any other failure keeps the last known device and notes the slot in unread_.
    std::optional<DeviceView> now;
    DeviceView view;
    const kivtools::CallStatus read = kivtools::read_device_view(slot, view);
    if (read.ok()) {
        now = std::move(view);
    } else if (read.status != -12) {  // -12: the slot is free
        kivtools::say("slot %d: %s; reading it again shortly", slot,
                      kivtools::call_failure_text(read.call, read.status).c_str());
        unread_.insert(slot);
        return;
    }
    unread_.erase(slot);
    apply(slot, now ? &*now : nullptr, with_events);
}

// A new reading of a slot: its events, the old device's messages cleared when it left,
// the new one's published.
void Bridge::apply(int32_t slot, const DeviceView *now, bool with_events) {
    Known &known = slots_[slot];
    // Events come first, because they need the old reading that the lines below replace.
    if (with_events)
        for (const auto &event : events_between(known.device ? &*known.device : nullptr, now)) publish_event(event);
    // For the same MAC the sent texts are kept, so only changed payloads go out. If slot 3 passes
    // from device A to B, A's three topics are cleared and the fresh Known makes all of B's go
    // out.
    if (known.device && (!now || now->mac != known.device->mac)) {
        clear_device(known.device->mac);
        known = Known{};
    }
    known.device = now ? std::optional<DeviceView>(*now) : std::nullopt;
    if (known.device) publish_device(known);
}

void Bridge::read_all(bool with_events) {
    std::vector<DeviceView> views;
    const kivtools::CallStatus read = kivtools::read_device_views(views);
    if (!read.ok()) {
        kivtools::say("%s; reading every slot again shortly",
                      kivtools::call_failure_text(read.call, read.status).c_str());
        // Every slot is marked, so retry reads them one by one; the known devices stay in place
        // until then.
        for (int32_t slot = 0; slot < KIV_MAX_SLOTS; ++slot) unread_.insert(slot);
        publish_all();  // what is known is the best there is meanwhile
        return;
    }
    // The bitmap's slots are read once; the others are free.
    std::array<const DeviceView *, KIV_MAX_SLOTS> by_slot{};
    // The pointers refer into views, which must not change until the loop below is done. Slots
    // without a view stay null and are applied as free.
    for (const auto &v : views) by_slot[v.slot] = &v;
    for (int32_t slot = 0; slot < KIV_MAX_SLOTS; ++slot) apply(slot, by_slot[slot], with_events);
    unread_.clear();
    publish_summary();
}

void Bridge::forget_sent() {
    // No payload built here is empty, so "" differs from each and send publishes it.
    for (auto &known : slots_) known.state = known.attributes = known.config = "";
    summary_sent_.clear();
}

void Bridge::publish_all() {
    for (auto &known : slots_)
        if (known.device) publish_device(known);
    publish_summary();
}

void Bridge::on_changes(const std::vector<kivtools::DeviceChange> &changes) {
    // A set, so several changes to one slot cost one reading. Only the state at that reading
    // counts: what came and went in between gives no event.
    std::set<int32_t> changed;
    uint64_t lost = 0;
    for (const auto &c : changes) {
        if (c.kind == "lost") lost += c.lost;
        else if (c.slot >= 0 && c.kind != "announce") changed.insert(c.slot);
    }
    if (lost > 0) {
        kivtools::say("the store's journal dropped %llu change(s) before they were read; reading every device again",
                      static_cast<unsigned long long>(lost));
        // The lost changes could concern any slot, so all are read, which also covers the changes
        // that did arrive.
        read_all(true);
        return;
    }
    for (const int32_t slot : changed) reread(slot, true);
    publish_summary();
}

void Bridge::on_connected() {
    connection_.publish(topics_.status(), "online", true);
    // Forgotten before the reading, because read_all publishes on both its paths and would skip
    // payloads that look already sent.
    forget_sent();
    read_all(true);
}

void Bridge::clear_if_stale(const std::string &mac) {
    // Goes by the last readings in slots_, without asking the store.
    for (const auto &known : slots_)
        if (known.device && known.device->mac == mac) return;
    kivtools::say("%s is no longer in the list: its retained messages are cleared", mac.c_str());
    clear_device(mac);
}

void Bridge::on_message(const Message &m) {
    if (m.topic == topics_.hub_status()) {
        // A hub that restarted may have lost what it was sent: it says "online".
        if (m.payload == "online" && !m.retained) {
            kivtools::say("the hub is online again; publishing every device again");
            forget_sent();
            publish_all();
        }
        return;
    }
    if (auto mac = topics_.mac_of_config(m.topic); mac) {
        // Only retained copies count, not live messages; an empty payload is a topic being
        // cleared.
        if (m.retained && !m.payload.empty()) clear_if_stale(*mac);
        return;
    }
    if (auto mac = topics_.mac_of_state(m.topic); mac) {
        if (m.retained && !m.payload.empty()) clear_if_stale(*mac);
        return;
    }
    if (!allow_commands_) return;
    // What matches none of the topics above is taken as a command; run_command refuses those it
    // does not know. The result is not retained, as it answers one message only.
    const CommandResult result = run_command(topics_.prefix, m);
    kivtools::say("command %s: %s", kivtools::printable(m.topic).c_str(), kivtools::printable(result.message).c_str());
    connection_.publish(topics_.result(), dump_json(to_json(result)), false);
}

void Bridge::retry() {
    if (unread_.empty()) return;
    // unread_ is emptied before the loop because reread inserts failing slots into it again; they
    // wait for the next retry.
    for (const int32_t slot : std::exchange(unread_, {})) reread(slot, true);
    publish_summary();
}

// Retained, so it replaces the "online" that on_connected left on the topic.
void Bridge::stop() { connection_.publish(topics_.status(), "offline", true); }

}  // namespace kivmqtt

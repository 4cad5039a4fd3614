// messages: the bridge's topics and payloads, made from the device view and nothing else,
// so that every message a subscriber sees can be checked against the store.
//
// Topics, under the bridge's prefix P (default "kiv/<gateway id>"):
//   P/status                      retained  "online", or "offline" (also the last will)
//   P/summary                     retained  {"in_use","up","down","unknown","free","events_dropped"}
//   P/devices/<MAC>/state         retained  "home" or "not_home"
//   P/devices/<MAC>/attributes    retained  the device's attributes (attributes_json)
//   P/events                      not retained: {"event","mac","slot","label","time"}
//   P/devices/<MAC>/access/set    commands (with --allow-commands): "allow" or "block"
//   P/devices/<MAC>/name/set      commands: the new custom name
//   P/result                      not retained: the outcome of each command
// and the home-automation hub's discovery, under its prefix D (default "homeassistant"):
//   D/device_tracker/<object id>/config   retained; empty when the device is gone
// <MAC> is "AA:BB:CC:DD:EE:FF"; the object id is "<gateway id>_aabbccddeeff".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kivtools/device_view.h"

namespace kivmqtt {

using kivtools::DeviceView;
using kivtools::json;

struct Topics {
    std::string prefix;            // the bridge's own topics
    std::string discovery_prefix;  // the hub's discovery topics
    std::string gateway_id;        // [A-Za-z0-9_-], part of every object id

    std::string status() const { return prefix + "/status"; }
    std::string summary() const { return prefix + "/summary"; }
    std::string events() const { return prefix + "/events"; }
    std::string result() const { return prefix + "/result"; }
    std::string device(const std::string &mac) const { return prefix + "/devices/" + mac; }
    std::string state(const std::string &mac) const { return device(mac) + "/state"; }
    std::string attributes(const std::string &mac) const { return device(mac) + "/attributes"; }
    // Subscriptions: every command, the hub's birth message, the retained configs and
    // states left on the broker (to find those of devices that are gone).
    std::string commands() const { return prefix + "/devices/+/+/set"; }
    std::string hub_status() const { return discovery_prefix + "/status"; }
    std::string all_configs() const { return discovery_prefix + "/device_tracker/+/config"; }
    std::string all_states() const { return prefix + "/devices/+/state"; }

    // "<gateway id>_aabbccddeeff": the tracker's object id and unique id.
    std::string object_id(const std::string &mac) const;
    std::string config(const std::string &mac) const;
    // The MAC of one of this bridge's config or state topics; nothing for any other topic.
    std::optional<std::string> mac_of_config(std::string_view topic) const;
    std::optional<std::string> mac_of_state(std::string_view topic) const;
};

// Why a topic prefix or gateway id cannot be used; "" when it can.
std::string prefix_problem(std::string_view prefix);
std::string gateway_id_problem(std::string_view id);
// A gateway id made from any text (a host name): other characters become '_'.
std::string gateway_id_from(std::string_view text);

// The one name the bridge gives a device: its display name, else its vendor, else its MAC.
std::string label_of(const DeviceView &device);

inline const char *state_payload(const DeviceView &device) { return device.online ? "home" : "not_home"; }
json attributes_json(const DeviceView &device);
// The device tracker's discovery config.
json config_json(const Topics &topics, const DeviceView &device);
json summary_json(const kivtools::SlotSummary &summary, uint64_t events_dropped);

// Seconds since the epoch as "2027-01-02T21:00:00Z".
std::string utc_time(int64_t seconds);

}  // namespace kivmqtt

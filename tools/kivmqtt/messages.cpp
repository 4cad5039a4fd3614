// The bridge's topics and payloads.
#include "messages.h"

#include <cctype>
#include <ctime>

namespace kivmqtt {
namespace {

using kivtools::text_of;

// The cast matters: isalnum is undefined for a negative char, which a byte from 0x80 up can be.
bool is_id_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-'; }

std::string first_of(std::initializer_list<std::string> texts) {
    for (const auto &t : texts)
        if (!t.empty()) return t;
    return "";
}

std::string lower(std::string text) {
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// "AA:BB:CC:DD:EE:FF" from "aabbccddeeff"; nothing unless it is 12 hex digits.
std::optional<std::string> mac_of_hex(std::string_view hex) {
    if (hex.size() != 12) return std::nullopt;
    std::string mac;
    for (size_t i = 0; i < 12; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(hex[i]))) return std::nullopt;
        // A colon goes before each even position except the first: at i = 2, 4, 6, 8 and 10.
        if (i > 0 && i % 2 == 0) mac += ':';
        mac += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
    }
    return mac;
}

// The level between `head` and `tail` of `topic`, when the topic is exactly head LEVEL tail.
std::optional<std::string_view> level_between(std::string_view topic, std::string_view head, std::string_view tail) {
    // The `<=` refuses an empty level and also keeps head and tail from sharing characters:
    // "P/devices/state" starts with "P/devices/" and ends with "/state", but its 15 characters are
    // fewer than the 16 of both together.
    if (topic.size() <= head.size() + tail.size() || !topic.starts_with(head) || !topic.ends_with(tail))
        return std::nullopt;
    // A view into `topic`, not a copy: it is valid only as long as the caller's topic, while head
    // and tail may be temporaries.
    const std::string_view level = topic.substr(head.size(), topic.size() - head.size() - tail.size());
    if (level.find('/') != std::string_view::npos) return std::nullopt;
    return level;
}

// A custom value wins over the detected one, here and in model_of; "" when neither is set.
std::string brand_of(const DeviceView &d) {
    return first_of({text_of(d.record.display_brand_custom), text_of(d.record.device_brand)});
}
std::string model_of(const DeviceView &d) {
    return first_of({text_of(d.record.display_model_custom), text_of(d.record.device_model)});
}
std::string host_name_of(const DeviceView &d) {
    return first_of({text_of(d.record.device_dhcp_hostname), text_of(d.record.device_hostname)});
}

}  // namespace

// Drops the colons and lowers the case, so "AA:BB:CC:DD:EE:FF" at gateway "gw" gives
// "gw_aabbccddeeff". mac_of_config undoes this, so the two must change together.
std::string Topics::object_id(const std::string &mac) const {
    std::string hex;
    for (char c : mac)
        if (c != ':') hex += c;
    return gateway_id + "_" + lower(hex);
}

std::string Topics::config(const std::string &mac) const {
    return discovery_prefix + "/device_tracker/" + object_id(mac) + "/config";
}

std::optional<std::string> Topics::mac_of_config(std::string_view topic) const {
    // Another gateway's id may begin with this one's: for "gw", the topic of "gw_2" leaves
    // "2_aabbccddeeff", which mac_of_hex refuses because it is not 12 hex digits.
    const auto id = level_between(topic, discovery_prefix + "/device_tracker/" + gateway_id + "_", "/config");
    return id ? mac_of_hex(*id) : std::nullopt;
}

std::optional<std::string> Topics::mac_of_state(std::string_view topic) const {
    const auto mac = level_between(topic, prefix + "/devices/", "/state");
    uint8_t bytes[6];
    // Parsed only as a check; the bytes are not used. The text itself is put in upper case, so the
    // result has the same form as that of mac_of_config.
    if (!mac || !kivtools::parse_mac(*mac, bytes)) return std::nullopt;
    std::string text(*mac);
    for (char &c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The test for empty comes first because front() and back() need at least one character. The
// prefix becomes part of both publish topics and subscription patterns, and a wildcard is not
// allowed in a topic that is published to.
std::string prefix_problem(std::string_view prefix) {
    if (prefix.empty()) return "it is empty";
    if (prefix.size() > 200) return "it is longer than 200 bytes";
    if (prefix.front() == '/' || prefix.back() == '/') return "it begins or ends with '/'";
    if (prefix.front() == '$') return "it begins with '$' (the broker's own topics)";
    if (prefix.find("//") != std::string_view::npos) return "it has an empty level";
    // Unsigned, so that bytes from 0x80 up are not taken for negative values and reported as
    // control characters.
    for (unsigned char c : prefix) {
        if (c == '+' || c == '#') return "it holds a wildcard ('+' or '#')";
        if (c < 0x20 || c == 0x7f) return "it holds a control character";
        if (c >= 0x80) return "it holds a byte that is not ASCII";
    }
    return "";
}

std::string gateway_id_problem(std::string_view id) {
    if (id.empty()) return "it is empty";
    if (id.size() > 64) return "it is longer than 64 characters";
    for (char c : id)
        if (!is_id_char(c)) return "only letters, digits, '_' and '-' may be used";
    return "";
}

// Cut to 64 bytes, the limit in gateway_id_problem, so the result passes that check. "my.router"
// becomes "my_router"; a character of several bytes gives one '_' for each byte.
std::string gateway_id_from(std::string_view text) {
    std::string id;
    for (char c : text.substr(0, 64)) id += is_id_char(c) ? c : '_';
    return id.empty() ? "gateway" : id;
}

std::string label_of(const DeviceView &device) { return first_of({device.display_name, device.vendor, device.mac}); }

std::string utc_time(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

json attributes_json(const DeviceView &d) {
    json j;
    j["label"] = label_of(d);
    j["ip"] = d.ip;
    j["mac"] = d.mac;
    j["host_name"] = host_name_of(d);
    j["vendor"] = d.vendor;
    j["type"] = d.type;
    j["brand"] = brand_of(d);
    j["model"] = model_of(d);
    j["slot"] = d.slot;
    // Null rather than a date in 1970 when no update time is known.
    j["last_seen"] = d.last_update > 0 ? json(utc_time(d.last_update)) : json(nullptr);
    j["is_private_mac"] = d.is_private_mac;
    j["state"] = d.state;
    j["access"] = d.access;
    return j;
}

json config_json(const Topics &topics, const DeviceView &d) {
    const std::string id = topics.object_id(d.mac);
    json device;
    // The same id serves as the device's identifier and the entity's unique_id. It depends only on
    // the gateway id and the MAC, so a renamed device stays the same one to the hub.
    device["identifiers"] = json::array({id});
    device["connections"] = json::array({json::array({"mac", lower(d.mac)})});
    device["name"] = label_of(d);
    // The vendor stands in when no brand is known. An empty manufacturer or model is left out
    // rather than sent as "".
    if (const std::string brand = first_of({brand_of(d), d.vendor}); !brand.empty()) device["manufacturer"] = brand;
    if (const std::string model = model_of(d); !model.empty()) device["model"] = model;

    json j;
    j["name"] = nullptr;  // the entity takes the device's name
    j["unique_id"] = id;
    j["state_topic"] = topics.state(d.mac);
    j["json_attributes_topic"] = topics.attributes(d.mac);
    j["payload_home"] = "home";
    j["payload_not_home"] = "not_home";
    j["source_type"] = "router";
    // This is also the topic of the last will, so when the broker loses the bridge its "offline"
    // makes every tracker unavailable instead of leaving an old "home" in place. The two payloads
    // below must match what is sent on that topic.
    j["availability_topic"] = topics.status();
    j["payload_available"] = "online";
    j["payload_not_available"] = "offline";
    j["qos"] = 1;
    j["device"] = std::move(device);
    return j;
}

json summary_json(const kivtools::SlotSummary &s, uint64_t events_dropped) {
    return {{"in_use", s.in_use},   {"up", s.up},     {"down", s.down},
            {"unknown", s.unknown}, {"free", s.free}, {"events_dropped", events_dropped}};
}

}  // namespace kivmqtt

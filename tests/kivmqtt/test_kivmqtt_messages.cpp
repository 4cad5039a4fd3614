// The bridge's messages, events and command checks, without a broker: the discovery
// config against the hub's documented fields, the label, the topics the bridge claims as
// its own, the events between two readings of a slot, and the commands refused before
// any library call.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "events.h"
#include "messages.h"

namespace {

using kivmqtt::json;
using kivtools::DeviceView;

// In order: the prefix of the bridge's own topics, the prefix of the discovery topics, and the
// gateway id that starts each object id. The short id "gw1" lets the tests below try "gw10", which
// begins with the same letters.
const kivmqtt::Topics kTopics{"kiv/gw1", "homeassistant", "gw1"};

// Fills a fixed-size field of the library's record as a C string. Clearing it first leaves no old
// bytes behind a shorter text, and copying at most N - 1 bytes keeps the last one zero, so a text
// that is too long is cut, not overrun.
template <size_t N>
void put(char (&field)[N], const std::string &text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

// Builds a view as if read from slot 3. The record starts zeroed, so a field not set here, such as
// vendor, brand or timestamp, reads as empty; the tests use that for "not known".
DeviceView device(const std::string &mac, const std::string &state, const std::string &host = "") {
    device_info record{};
    put(record.device_mac, mac);
    put(record.device_state, state);
    put(record.device_ip, "192.168.1.20");
    put(record.device_dhcp_hostname, host);
    put(record.allow_or_block, "allow");
    return kivtools::make_device_view(3, record);
}

TEST(KivmqttDiscovery, ConfigCarriesTheTrackerFieldsTheHubReads) {
    DeviceView d = device("3C:22:FB:41:7A:01", "UP", "annas-phone");
    // Brand and model are written into the finished view without building it again, so this passes
    // only if config_json reads them from the record.
    put(d.record.device_brand, "Apple");
    put(d.record.device_model, "iPhone 14");
    const json config = kivmqtt::config_json(kTopics, d);

    // A state topic is the one required field; the rest tie the tracker to its device.
    EXPECT_EQ(config["state_topic"], "kiv/gw1/devices/3C:22:FB:41:7A:01/state");
    EXPECT_EQ(config["json_attributes_topic"], "kiv/gw1/devices/3C:22:FB:41:7A:01/attributes");
    EXPECT_EQ(config["payload_home"], "home");
    EXPECT_EQ(config["payload_not_home"], "not_home");
    EXPECT_EQ(config["source_type"], "router");
    // The key must be there and hold null, as the hub then names the tracker after its device
    // alone. A missing key is no substitute: operator[] on a const json object requires the key to
    // exist.
    EXPECT_TRUE(config["name"].is_null());
    // The gateway id, an underscore, then the MAC in lower case without colons. Having the gateway
    // in it keeps two gateways that see the same device from claiming one id.
    EXPECT_EQ(config["unique_id"], "gw1_3c22fb417a01");
    EXPECT_EQ(config["availability_topic"], "kiv/gw1/status");
    EXPECT_EQ(config["payload_available"], "online");
    EXPECT_EQ(config["payload_not_available"], "offline");
    EXPECT_EQ(config["device"]["identifiers"], json::array({"gw1_3c22fb417a01"}));
    // Here the MAC is in lower case too but keeps its colons, unlike in the identifier above.
    EXPECT_EQ(config["device"]["connections"], json::parse(R"([["mac","3c:22:fb:41:7a:01"]])"));
    EXPECT_EQ(config["device"]["name"], "annas-phone");
    EXPECT_EQ(config["device"]["manufacturer"], "Apple");
    EXPECT_EQ(config["device"]["model"], "iPhone 14");
    EXPECT_EQ(kTopics.config(d.mac), "homeassistant/device_tracker/gw1_3c22fb417a01/config");
    // The object id may hold only [a-zA-Z0-9_-].
    EXPECT_EQ(
        kTopics.object_id(d.mac).find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-"),
        std::string::npos);
}

TEST(KivmqttDiscovery, UnknownMakerAndModelAreLeftOutNotSentEmpty) {
    const json config = kivmqtt::config_json(kTopics, device("DA:A1:19:6E:52:0C", "UP"));
    EXPECT_FALSE(config["device"].contains("manufacturer"));
    EXPECT_FALSE(config["device"].contains("model"));
    // With no custom name, host name or vendor, the name falls back to the MAC as the record
    // spells it.
    EXPECT_EQ(config["device"]["name"], "DA:A1:19:6E:52:0C");
}

TEST(KivmqttMessages, LabelIsTheDisplayNameThenTheVendorThenTheMac) {
    struct Case {
        std::string custom, host, vendor, label;
    };
    // Each row empties one more source from the left, so the label has to come from the next one.
    const std::vector<Case> cases = {
        {"Anna's phone", "annas-phone", "Apple, Inc.", "Anna's phone"},
        {"", "annas-phone", "Apple, Inc.", "annas-phone"},
        {"", "", "Apple, Inc.", "Apple, Inc."},
        {"", "", "", "3C:22:FB:41:7A:01"},
    };
    for (const auto &c : cases) {
        DeviceView d = device("3C:22:FB:41:7A:01", "UP", c.host);
        put(d.record.display_name_custom, c.custom);
        put(d.record.device_mac_vendor, c.vendor);
        // The view is built again from the changed record, in the same slot, so that nothing
        // worked out from the earlier fields is left in it.
        d = kivtools::make_device_view(d.slot, d.record);
        EXPECT_EQ(kivmqtt::label_of(d), c.label) << c.custom << "|" << c.host << "|" << c.vendor;
    }
}

TEST(KivmqttMessages, AttributesAndStateFollowTheRecord) {
    DeviceView d = device("DA:A1:19:6E:52:0C", "DOWN", "guest");
    // Seconds since 1970, kept as text: 1800000000 is 20833 days and 8 hours, which gives the
    // 2027-01-15T08:00:00Z expected below.
    put(d.record.timestamp, "1800000000");
    d = kivtools::make_device_view(7, d.record);
    const json a = kivmqtt::attributes_json(d);
    EXPECT_EQ(a["ip"], "192.168.1.20");
    EXPECT_EQ(a["mac"], "DA:A1:19:6E:52:0C");
    EXPECT_EQ(a["host_name"], "guest");
    EXPECT_EQ(a["slot"], 7);
    // The first byte, DA, is 11011010 in binary; its second lowest bit is set, which marks a
    // locally administered address.
    EXPECT_EQ(a["is_private_mac"], true);
    EXPECT_EQ(a["last_seen"], "2027-01-15T08:00:00Z");
    EXPECT_STREQ(kivmqtt::state_payload(d), "not_home");
    // The state is matched without regard to case: "up" counts as home just as "UP" does.
    EXPECT_STREQ(kivmqtt::state_payload(device("DA:A1:19:6E:52:0C", "up")), "home");
    // An empty timestamp gives null, not a date in 1970.
    EXPECT_TRUE(kivmqtt::attributes_json(device("DA:A1:19:6E:52:0C", "UP"))["last_seen"].is_null());
}

TEST(KivmqttMessages, HostileTextsStayValidJson) {
    // The last name needs its length of 10, since a plain literal would end at the zero byte after
    // "nul".
    const std::vector<std::string> names = {
        "quote\" backslash\\ slash/",         "line\nbreak\ttab\x01\x1f",   "bad utf-8 \xff\xfe\xc3",
        "</script><script>alert(1)</script>", "\xe2\x80\xae right-to-left", std::string("nul\0inside", 10),
    };
    for (const auto &name : names) {
        DeviceView d = device("3C:22:FB:41:7A:01", "UP", name);
        for (const json &payload : {kivmqtt::attributes_json(d), kivmqtt::config_json(kTopics, d)}) {
            // The json library's own dump() throws by default on invalid UTF-8, so the third name
            // also checks that dump_json copes with such bytes.
            const std::string text = kivtools::dump_json(payload);
            ASSERT_TRUE(json::accept(text)) << text;
            EXPECT_EQ(text.find('\n'), std::string::npos);
        }
    }
    // Valid text comes back as it went in.
    const json a =
        json::parse(kivtools::dump_json(kivmqtt::attributes_json(device("3C:22:FB:41:7A:01", "UP", names[1]))));
    EXPECT_EQ(a["host_name"], names[1]);
}

TEST(KivmqttTopics, OnlyThisGatewaysOwnTopicsNameADevice) {
    struct Case {
        std::string topic;
        std::string mac;  // "" when the topic is not one of the bridge's
    };
    // A match must cover the whole topic: the id up to its underscore, then exactly twelve hex
    // digits. "3c22fb417a0" has eleven and "3c22fb417a0z" ends in a letter that is no hex digit. A
    // MAC that is found comes back in upper case with its colons.
    const std::vector<Case> configs = {
        {"homeassistant/device_tracker/gw1_3c22fb417a01/config", "3C:22:FB:41:7A:01"},
        {"homeassistant/device_tracker/gw2_3c22fb417a01/config", ""},   // another gateway
        {"homeassistant/device_tracker/gw10_3c22fb417a01/config", ""},  // a lookalike id
        {"homeassistant/device_tracker/gw1_3c22fb417a0/config", ""},
        {"homeassistant/device_tracker/gw1_3c22fb417a0z/config", ""},
        {"homeassistant/device_tracker/x/gw1_3c22fb417a01/config", ""},
        {"homeassistant/sensor/gw1_3c22fb417a01/config", ""},
    };
    for (const auto &c : configs) EXPECT_EQ(kTopics.mac_of_config(c.topic).value_or(""), c.mac) << c.topic;
    const std::vector<Case> states = {
        {"kiv/gw1/devices/3C:22:FB:41:7A:01/state", "3C:22:FB:41:7A:01"},
        {"kiv/gw1/devices/3c:22:fb:41:7a:01/state", "3C:22:FB:41:7A:01"},
        {"kiv/gw10/devices/3C:22:FB:41:7A:01/state", ""},
        {"kiv/gw1/devices/3C:22:FB:41:7A/state", ""},
        {"kiv/gw1/devices/3C:22:FB:41:7A:01/attributes", ""},
    };
    for (const auto &c : states) EXPECT_EQ(kTopics.mac_of_state(c.topic).value_or(""), c.mac) << c.topic;
}

TEST(KivmqttTopics, PrefixesThatWouldMatchOtherTopicsAreRefused) {
    struct Case {
        std::string prefix;
        bool usable;
    };
    // "+" and "#" are MQTT wildcards, a slash at either end or a double one makes an empty level,
    // and "$" starts the broker's own topics. The name with \xc3\xa4 is valid UTF-8 and still
    // refused.
    const std::vector<Case> cases = {
        {"kiv/gw1", true}, {"homeassistant", true}, {"", false},           {"kiv/+", false},
        {"kiv/#", false},  {"/kiv", false},         {"kiv/", false},       {"kiv//gw", false},
        {"$SYS/x", false}, {"kiv\n", false},        {"k\xc3\xa4v", false}, {std::string(201, 'a'), false},
    };
    for (const auto &c : cases) EXPECT_EQ(kivmqtt::prefix_problem(c.prefix).empty(), c.usable) << c.prefix;
    // Characters that do not fit an id, here the dot and the space, each become an underscore.
    EXPECT_EQ(kivmqtt::gateway_id_from("gw.home lan"), "gw_home_lan");
    EXPECT_EQ(kivmqtt::gateway_id_from(""), "gateway");
    // A slash would add a level to every topic built from the id.
    EXPECT_FALSE(kivmqtt::gateway_id_problem("gw/1").empty());
}

TEST(KivmqttEvents, TwoReadingsOfASlotTellWhatHappened) {
    using kivmqtt::EventKind;
    const DeviceView up = device("3C:22:FB:41:7A:01", "UP"), down = device("3C:22:FB:41:7A:01", "DOWN"),
                     unknown = device("3C:22:FB:41:7A:01", "unknown"), other = device("8C:F5:A3:12:9B:02", "DOWN");
    struct Case {
        const char *what;
        // Null stands for a free slot.
        const DeviceView *before, *after;
        std::vector<EventKind> events;
    };
    // Only up counts as present, so up to unknown is "offline" while down to unknown is nothing.
    // The lists are compared in order: "new" comes before "online", and "removed" before the
    // newcomer's "new".
    const std::vector<Case> cases = {
        {"new, down", nullptr, &down, {EventKind::new_device}},
        {"new, up", nullptr, &up, {EventKind::new_device, EventKind::online}},
        {"goes up", &down, &up, {EventKind::online}},
        {"goes down", &up, &down, {EventKind::offline}},
        {"up to unknown", &up, &unknown, {EventKind::offline}},
        {"down to unknown", &down, &unknown, {}},
        {"unchanged", &up, &up, {}},
        {"removed", &up, nullptr, {EventKind::removed}},
        {"slot changed hands", &up, &other, {EventKind::removed, EventKind::new_device}},
        {"free stays free", nullptr, nullptr, {}},
    };
    for (const auto &c : cases) {
        std::vector<EventKind> kinds;
        for (const auto &e : kivmqtt::events_between(c.before, c.after)) kinds.push_back(e.kind);
        EXPECT_EQ(kinds, c.events) << c.what;
    }
    const auto handover = kivmqtt::events_between(&up, &other);
    // The first event must carry the old MAC: taken from the new reading, it would report the
    // wrong device as removed.
    EXPECT_EQ(handover[0].mac, up.mac);
    EXPECT_EQ(handover[1].mac, other.mac);
}

// Refusals found in the topic and the payload, before the library is asked anything.
TEST(KivmqttCommands, BadCommandsAreRefusedWithTheirReason) {
    struct Case {
        std::string topic, payload;
        bool retained;
        std::string reason;
    };
    const std::string dev = "kiv/gw1/devices/3C:22:FB:41:7A:01";
    // Each row has one fault. "kiv/gw10" begins with the text "kiv/gw1" but is another topic
    // level; the 64-byte name is one over the limit; \xc3 lacks its second byte, \xed\xa0\x80
    // encodes a surrogate and \xc0\xaf is a slash in two bytes. The last row would be a good
    // command if it were not retained: a broker hands a retained message to each new subscription,
    // so it would run again after a reconnect.
    const std::vector<Case> cases = {
        {"kiv/gw10/devices/3C:22:FB:41:7A:01/name/set", "x", false, "outside the bridge's prefix"},
        {"kiv/other/devices/3C:22:FB:41:7A:01/name/set", "x", false, "outside the bridge's prefix"},
        {"kiv/gw1/devices/3C:22:FB:41:7A:01/type/set", "x", false, "unknown command"},
        {"kiv/gw1/devices/3C:22:FB:41:7A:01/name/set/x", "x", false, "unknown command"},
        {"kiv/gw1/devices/3C:22:FB:41:7A/name/set", "x", false, "invalid MAC address"},
        {"kiv/gw1/devices/00:00:00:00:00:00/name/set", "x", false, "marks a free slot"},
        {dev + "/access/set", "Block", false, "invalid access"},
        {dev + "/access/set", "", false, "invalid access"},
        {dev + "/name/set", std::string(64, 'n'), false, "is 64 bytes long; at most 63 fit"},
        {dev + "/name/set", "tab\there", false, "holds a control character (U+0009)"},
        {dev + "/name/set", "bad \xc3", false, "is not valid UTF-8"},
        {dev + "/name/set", "surrogate \xed\xa0\x80", false, "is not valid UTF-8"},
        {dev + "/name/set", "overlong \xc0\xaf", false, "is not valid UTF-8"},
        {dev + "/access/set", "block", true, "retained command is not run"},
    };
    for (const auto &c : cases) {
        const auto result = kivmqtt::run_command("kiv/gw1", {c.topic, c.payload, c.retained});
        EXPECT_FALSE(result.ok) << c.topic;
        // An empty call shows that the refusal came before any library function was chosen; the
        // test opens no store.
        EXPECT_TRUE(result.call.empty()) << c.topic << ": " << result.call;
        EXPECT_NE(result.message.find(c.reason), std::string::npos) << c.topic << ": " << result.message;
        const json j = kivmqtt::to_json(result);
        EXPECT_EQ(j["ok"], false);
        EXPECT_TRUE(json::accept(kivtools::dump_json(j)));
    }
}

}  // namespace

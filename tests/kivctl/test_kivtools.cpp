// The device view of kivtools, on records built here: the derived fields that kivctl and
// kivweb show, and the key set that scripts rely on.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kivtools/change_feed.h"
#include "kivtools/device_view.h"

namespace {

using kivtools::json;

template <size_t N>
void put(char (&field)[N], const std::string &text) {
    std::memset(field, 0, N);
    text.copy(field, N - 1);
}

device_info record_of(const std::string &mac, const std::string &state) {
    device_info r{};
    put(r.device_mac, mac);
    put(r.device_ip, "192.168.1.20");
    put(r.device_state, state);
    put(r.allow_or_block, "allow");
    r.producer_id = 40;
    return r;
}

TEST(DeviceView, PrivateMacIsTheLocallyAdministeredBit) {
    const struct {
        const char *mac;
        bool is_private;
    } cases[] = {
        {"F0:2F:74:8C:33:03", false}, {"02:00:00:00:00:01", true}, {"DA:A1:19:6E:52:0C", true},
        {"da:a1:19:6e:52:0c", true},  {"01:00:5E:00:00:01", false},  // multicast bit only
        {"FE:FF:FF:FF:FF:FF", true},  {"FD:FF:FF:FF:FF:FF", false}, {"", false},
        {"02:00:00:00:00", false},    {"02-00-00-00-00-01", false}, {"0G:00:00:00:00:01", false},
    };
    for (const auto &c : cases) EXPECT_EQ(kivtools::is_private_mac(std::string_view(c.mac)), c.is_private) << c.mac;
}

TEST(DeviceView, StateIsCanonicalAndOnlineOnlyWhenUp) {
    const struct {
        const char *stored, *state;
        bool online;
    } cases[] = {
        {"UP", "UP", true},           {"up", "UP", true},          {"DOWN", "DOWN", false},
        {"down", "DOWN", false},      {"unknown", "unknown", false}, {"", "unknown", false},
        {"Up", "unknown", false},
    };
    for (const auto &c : cases) {
        const auto view = kivtools::make_device_view(3, record_of("02:00:00:00:00:01", c.stored));
        EXPECT_EQ(view.state, c.state) << c.stored;
        EXPECT_EQ(view.online, c.online) << c.stored;
    }
}

TEST(DeviceView, NameAndTypeFollowCustomThenDerivedThenDhcp) {
    struct Case {
        const char *custom_name, *composed_name, *dhcp_name, *name;
        const char *custom_type, *derived_type, *type;
    };
    const Case cases[] = {
        {"Den PC", "Dell-Latitude", "work-laptop", "Den PC", "Desk", "Laptop", "Desk"},
        {"", "Dell-Latitude", "work-laptop", "Dell-Latitude", "", "Laptop", "Laptop"},
        {"", "", "work-laptop", "work-laptop", "", "", ""},
    };
    for (const auto &c : cases) {
        device_info r = record_of("F0:2F:74:8C:33:03", "UP");
        put(r.display_name_custom, c.custom_name);
        put(r.display_name_zentora, c.composed_name);
        put(r.device_dhcp_hostname, c.dhcp_name);
        put(r.device_type_custom, c.custom_type);
        put(r.device_type_zentora, c.derived_type);
        const auto view = kivtools::make_device_view(0, r);
        EXPECT_EQ(view.display_name, c.name);
        EXPECT_EQ(view.type, c.type);
    }
}

TEST(DeviceView, LastUpdateIsANumberOrNull) {
    const struct {
        const char *stamp;
        json expected;
    } cases[] = {
        {"1766500000", 1766500000}, {"3000000000", 3000000000LL}, {"", nullptr}, {"0", nullptr},
        {"12ab", nullptr},          {"-5", nullptr},
    };
    for (const auto &c : cases) {
        device_info r = record_of("02:00:00:00:00:01", "UP");
        put(r.timestamp, c.stamp);
        EXPECT_EQ(kivtools::to_json(kivtools::make_device_view(0, r))["last_update"], c.expected) << c.stamp;
    }
}

TEST(DeviceView, JsonHasTheDocumentedKeysInOrderWithTypedValues) {
    device_info r = record_of("DA:A1:19:6E:52:0C", "down");
    put(r.device_mac_vendor, "Apple, Inc.");
    put(r.display_name_custom, "Anna's \"phone\"");
    const json j = kivtools::to_json(kivtools::make_device_view(11, r));

    std::vector<std::string> keys;
    for (const auto &item : j.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, kivtools::device_view_keys());
    const std::vector<std::string> leading = {"slot",   "mac",          "ip",   "state",  "online",
                                              "access", "display_name", "type", "vendor", "is_private_mac",
                                              "last_update"};
    EXPECT_TRUE(std::equal(leading.begin(), leading.end(), keys.begin()));
    const std::vector<std::string> trailing = {"producer_id", "label", "label_source", "names", "recognised", "evidence"};
    EXPECT_TRUE(std::equal(trailing.rbegin(), trailing.rend(), keys.rbegin()));
    EXPECT_EQ(keys.size(), leading.size() + kivtools::record_fields().size() + trailing.size());

    EXPECT_EQ(j["slot"], 11);
    EXPECT_EQ(j["mac"], "DA:A1:19:6E:52:0C");
    EXPECT_EQ(j["state"], "DOWN");
    EXPECT_EQ(j["device_state"], "down");  // the record as stored
    EXPECT_EQ(j["online"], false);
    EXPECT_EQ(j["is_private_mac"], true);
    EXPECT_EQ(j["vendor"], "Apple, Inc.");
    EXPECT_EQ(j["display_name"], "Anna's \"phone\"");
    EXPECT_EQ(j["producer_id"], 40);
    EXPECT_TRUE(j["producer_id"].is_number());
}

TEST(DeviceView, DumpReplacesBytesThatAreNotUtf8) {
    device_info r = record_of("02:00:00:00:00:01", "UP");
    put(r.device_hua, "a\"b\xff");
    const std::string text = kivtools::dump_json(kivtools::to_json(kivtools::make_device_view(0, r)));
    EXPECT_EQ(json::parse(text)["device_hua"], "a\"b\xEF\xBF\xBD");
}

// A reader that fell further behind than the journal keeps gets one "lost" event with the
// number of changes it missed, then the changes still kept, in order, without a gap.
TEST(ChangeFeed, AReaderFarBehindLearnsHowManyChangesItLost) {
    // In memory where there is a tmpfs: thousands of commits, each synced to its disk.
    const bool shm = std::filesystem::is_directory("/dev/shm");
    char dir[64];
    std::snprintf(dir, sizeof dir, "%s/kivtools_test.XXXXXX", shm ? "/dev/shm" : "/tmp");
    ASSERT_NE(mkdtemp(dir), nullptr);
    setenv("Q7_STORE_DIR", (std::string(dir) + "/store").c_str(), 1);
    q7_handle *store = q7_init_ex(0);
    ASSERT_NE(store, nullptr) << q7_last_error();
    {
        kivtools::ChangeFeed feed(store);
        const uint64_t start = feed.position();
        // Past the kept window and the 64 more the journal lets pile up before it drops.
        const int changes = Q7_CHANGE_KEEP + 200;
        for (int i = 0; i < changes; ++i)  // an announcement commits even when its value stays
            ASSERT_EQ(q7_set_int(store, "DALHNotifyDTN", 0, "Index", 7), Q7_OK);
        uint64_t oldest = 0;
        {
            q7_change first{};
            size_t n = 0;
            ASSERT_EQ(q7_change_read(store, start, &first, 1, &n, nullptr), Q7_OK);
            ASSERT_EQ(n, 1u);
            oldest = first.seq;
        }
        const uint64_t missed = oldest - (start + 1);
        ASSERT_GT(missed, 0u);

        std::vector<kivtools::DeviceChange> events;
        while (feed.next(events, 0) == Q7_OK) {
        }
        ASSERT_EQ(events.size(), changes - missed + 1);
        EXPECT_EQ(events[0].kind, "lost");
        EXPECT_EQ(events[0].lost, missed);
        EXPECT_EQ(kivtools::to_json(events[0])["lost"], missed);
        for (size_t i = 1; i < events.size(); ++i) {
            EXPECT_EQ(events[i].seq, start + missed + i) << i;
            EXPECT_EQ(events[i].kind, "announce");
            EXPECT_EQ(events[i].slot, 7);
        }
        EXPECT_EQ(feed.position(), start + changes);
    }
    q7_destroy(store);
    std::filesystem::remove_all(dir);
}

}  // namespace

// The bridge against a real broker and a real subscriber: every device appears as a
// tracker with its state and attributes; store changes reach the subscriber; a broker
// restart loses nothing; commands run only when allowed, and bad ones change nothing;
// hostile names stay valid JSON; TLS with a CA made for the test.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mqtt_support.h"

namespace {

using json = nlohmann::json;
using namespace mqtttest;
using namespace std::chrono_literals;

const std::string kGateway = "gw1";
const std::string kPrefix = "kiv/gw1";

std::string state_topic(const std::string &mac) { return kPrefix + "/devices/" + mac + "/state"; }
std::string attributes_topic(const std::string &mac) { return kPrefix + "/devices/" + mac + "/attributes"; }
std::string config_topic(const std::string &mac) {
    return "homeassistant/device_tracker/" + kGateway + "_" + hex_of(mac) + "/config";
}

// The stored state and access of a device, as the library hands them out.
device_info record_of(const std::string &mac) {
    device_info info{};
    get_device_info_by_mac(&info, mac.c_str());
    return info;
}

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = why_no_broker(); !why.empty()) GTEST_SKIP() << why;
        store_ = std::make_unique<Store>(dir_);
        ASSERT_EQ(store_->status(), 0);
        std::ofstream(dir_ / "password") << kPassword << "\n";
        chmod((dir_ / "password").c_str(), 0600);
    }

    // The bridge on the broker's port; `extra` adds options.
    std::unique_ptr<Process> start_bridge(int port, std::vector<std::string> extra = {},
                                          const std::string &host = "127.0.0.1") {
        std::vector<std::string> argv = {
            KIVMQTT_PATH,      "--host",          host,           "--port", std::to_string(port), "--username", kUser,
            "--password-file", dir_ / "password", "--gateway-id", kGateway, "--retry-max",        "2"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return std::make_unique<Process>(argv, dir_ / "bridge.log");
    }

    // A subscriber of everything, once the broker holds what the store holds.
    std::unique_ptr<Subscriber> subscribe_when_equal(int port, const std::string &ca_file = "") {
        auto subscriber = std::make_unique<Subscriber>(port, std::vector<std::string>{"#"}, ca_file);
        EXPECT_TRUE(subscriber->wait_subscribed());
        expect_broker_equals_store(*subscriber);
        return subscriber;
    }

    // Every device of the store has its config, state and attributes on the broker, as
    // the store has them; and no config of this gateway is left for any other MAC.
    void expect_broker_equals_store(Subscriber &subscriber) {
        std::vector<kivtools_device> devices = stored_devices();
        const bool equal = subscriber.wait([&](const auto &latest, const auto &) {
            for (const auto &d : devices) {
                const auto state = latest.find(state_topic(d.mac));
                if (state == latest.end() || state->second != (d.online ? "home" : "not_home")) return false;
                if (!latest.count(config_topic(d.mac)) || !latest.count(attributes_topic(d.mac))) return false;
            }
            size_t configs = 0;
            for (const auto &[topic, payload] : latest)
                configs += topic.starts_with("homeassistant/device_tracker/" + kGateway + "_");
            return configs == devices.size();
        });
        ASSERT_TRUE(equal) << dump(subscriber);
        for (const auto &d : devices) {
            const json attributes = json::parse(*subscriber.latest(attributes_topic(d.mac)));
            EXPECT_EQ(attributes["mac"], d.mac);
            EXPECT_EQ(attributes["ip"], d.ip);
            EXPECT_EQ(attributes["slot"], d.slot);
            const json config = json::parse(*subscriber.latest(config_topic(d.mac)));
            EXPECT_EQ(config["state_topic"], state_topic(d.mac));
            EXPECT_EQ(config["unique_id"], kGateway + "_" + hex_of(d.mac));
        }
    }

    struct kivtools_device {
        std::string mac, ip;
        int slot;
        bool online;
    };
    static std::vector<kivtools_device> stored_devices() {
        std::vector<kivtools_device> out;
        uint32_t used[KIV_BITMAP_WORDS] = {};
        kiv_device_state_info(used, KIV_BITMAP_WORDS, 0);
        for (int slot = 0; slot < KIV_MAX_SLOTS; ++slot) {
            if (!((used[slot / 32] >> (slot % 32)) & 1u)) continue;
            device_info info{};
            if (get_device_info_at_index(&info, slot) != 0) continue;
            out.push_back({info.device_mac, info.device_ip, slot, std::string(info.device_state) == "UP"});
        }
        return out;
    }
    static std::string dump(Subscriber &s) {
        std::string text;
        for (const auto &[topic, payload] : s.latest()) text += topic + " " + payload.substr(0, 80) + "\n";
        return text;
    }

    TempDir dir_;
    std::unique_ptr<Store> store_;
};

void seed_home() {
    ASSERT_EQ(Store::report("3C:22:FB:41:7A:01", "192.168.1.20", "UP", "annas-phone"), 0);
    ASSERT_EQ(Store::report("8C:F5:A3:12:9B:02", "192.168.1.21", "DOWN", "tablet"), 0);
    ASSERT_EQ(Store::report("DA:A1:19:6E:52:0C", "192.168.1.70", "unknown"), 0);
    for (int n = 1; n <= 9; ++n)
        ASSERT_EQ(Store::report(Store::mac_for(n), Store::ip_for(n), n % 2 ? "UP" : "DOWN"), 0);
}

TEST_F(BridgeTest, EveryDeviceAppearsAndChangesFollow) {
    seed_home();
    Broker broker(dir_);
    ASSERT_TRUE(broker.start()) << broker.log();
    // A tracker of this gateway that the store no longer has is cleared.
    const std::string gone = "02:00:00:00:0F:FF";
    {
        Subscriber writer(broker.port(), {});
        writer.publish(config_topic(gone), R"({"state_topic":"x"})", true);
        Subscriber check(broker.port(), {config_topic(gone)});
        ASSERT_TRUE(check.wait_for(config_topic(gone), R"({"state_topic":"x"})"));
    }
    auto bridge = start_bridge(broker.port());
    auto sub = subscribe_when_equal(broker.port());
    Subscriber &subscriber = *sub;
    EXPECT_TRUE(subscriber.wait_for(kPrefix + "/status", "online"));
    EXPECT_EQ(json::parse(*subscriber.latest(kPrefix + "/summary"))["up"], 6);
    const json a = json::parse(*subscriber.latest(attributes_topic("DA:A1:19:6E:52:0C")));
    EXPECT_EQ(a["is_private_mac"], true);
    EXPECT_EQ(a["label"], "DA:A1:19:6E:52:0C");
    EXPECT_EQ(json::parse(*subscriber.latest(attributes_topic("3C:22:FB:41:7A:01")))["host_name"], "annas-phone");

    // A state change, a new device, a removal.
    ASSERT_EQ(Store::set_state("3C:22:FB:41:7A:01", "DOWN"), 0);
    EXPECT_TRUE(subscriber.wait_for(state_topic("3C:22:FB:41:7A:01"), "not_home"));
    ASSERT_EQ(Store::report("A4:83:E7:05:D1:04", "192.168.1.23", "UP", "macbook"), 0);
    EXPECT_TRUE(subscriber.wait_for(state_topic("A4:83:E7:05:D1:04"), "home"));
    ASSERT_EQ(kiv_remove_macaddress_entry("8C:F5:A3:12:9B:02"), 0);
    EXPECT_TRUE(subscriber.wait_for(config_topic("8C:F5:A3:12:9B:02"), ""));
    EXPECT_TRUE(subscriber.wait_for(state_topic("8C:F5:A3:12:9B:02"), ""));
    expect_broker_equals_store(subscriber);

    // The events, in order, none retained.
    std::vector<std::string> events;
    subscriber.wait([&](const auto &, const auto &all) {
        events.clear();
        for (const auto &m : all)
            if (m.topic == kPrefix + "/events" && !m.retained)
                events.push_back(std::string(json::parse(m.payload)["event"]) + " " +
                                 std::string(json::parse(m.payload)["mac"]));
        return events.size() >= 4;
    });
    EXPECT_EQ(events, (std::vector<std::string>{"offline 3C:22:FB:41:7A:01", "new A4:83:E7:05:D1:04",
                                                "online A4:83:E7:05:D1:04", "removed 8C:F5:A3:12:9B:02"}));

    // SIGTERM: "offline" stays on the status topic, and the bridge says it stopped.
    EXPECT_EQ(bridge->stop(), 0);
    EXPECT_TRUE(subscriber.wait_for(kPrefix + "/status", "offline"));
    EXPECT_NE(bridge->log().find("stopped"), std::string::npos);
}

TEST_F(BridgeTest, BrokerRestartLosesNothing) {
    seed_home();
    Broker broker(dir_);
    ASSERT_TRUE(broker.start()) << broker.log();
    auto bridge = start_bridge(broker.port());
    subscribe_when_equal(broker.port());
    broker.stop();
    ASSERT_TRUE(bridge->wait_for_log("lost the broker"));
    // While it is away: states change, a device comes, one goes.
    ASSERT_EQ(Store::set_state(Store::mac_for(1), "DOWN"), 0);
    ASSERT_EQ(Store::set_state(Store::mac_for(2), "UP"), 0);
    ASSERT_EQ(Store::report("A4:83:E7:05:D1:04", "192.168.1.23", "UP"), 0);
    ASSERT_EQ(kiv_remove_macaddress_entry(Store::mac_for(4).c_str()), 0);
    // The restarted broker has no retained message at all: the bridge's resync fills it.
    ASSERT_TRUE(broker.start()) << broker.log();
    auto subscriber = subscribe_when_equal(broker.port());
    EXPECT_FALSE(subscriber->latest(config_topic(Store::mac_for(4))));
    EXPECT_TRUE(subscriber->wait_for(kPrefix + "/status", "online"));
}

TEST_F(BridgeTest, UnreachableBrokerIsTriedUntilItComes) {
    seed_home();
    Broker broker(dir_);
    auto bridge = start_bridge(broker.port());
    ASSERT_TRUE(bridge->wait_for_log("cannot reach the broker"));
    // The library's other users go on meanwhile.
    ASSERT_EQ(Store::set_state("DA:A1:19:6E:52:0C", "UP"), 0);
    ASSERT_TRUE(broker.start()) << broker.log();
    auto subscriber = subscribe_when_equal(broker.port());
    EXPECT_TRUE(subscriber->wait_for(state_topic("DA:A1:19:6E:52:0C"), "home"));
}

TEST_F(BridgeTest, WrongPasswordIsSaidAndRetried) {
    Broker broker(dir_);
    ASSERT_TRUE(broker.start()) << broker.log();
    std::ofstream(dir_ / "password") << "wrong\n";
    auto bridge = start_bridge(broker.port());
    EXPECT_TRUE(bridge->wait_for_log("refused the connection"));
    EXPECT_TRUE(bridge->wait_for_log("trying again"));
    EXPECT_EQ(bridge->log().find("wrong"), std::string::npos) << "the password must not be logged";
}

TEST_F(BridgeTest, TlsWithTheCaOfTheBroker) {
    const auto ca = make_test_ca(dir_);
    if (!ca) GTEST_SKIP() << "openssl cannot make a test CA here";
    seed_home();
    Broker broker(dir_, &*ca);
    ASSERT_TRUE(broker.start()) << broker.log();
    auto bridge = start_bridge(broker.port(), {"--cafile", ca->ca}, "localhost");
    subscribe_when_equal(broker.port(), ca->ca);
}

TEST_F(BridgeTest, HostileNamesStayValidJson) {
    const std::vector<std::string> names = {"quote\" back\\slash", "ctl\x01\x1f\x7f", "bad \xff\xfe utf-8",
                                            "</script><b>x</b>", "{\"json\":true}"};
    for (size_t i = 0; i < names.size(); ++i)
        ASSERT_EQ(Store::report(Store::mac_for(int(i) + 1), Store::ip_for(int(i)), "UP", names[i]), 0);
    Broker broker(dir_);
    ASSERT_TRUE(broker.start()) << broker.log();
    auto bridge = start_bridge(broker.port());
    auto sub = subscribe_when_equal(broker.port());
    Subscriber &subscriber = *sub;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string mac = Store::mac_for(int(i) + 1);
        for (const auto &topic : {attributes_topic(mac), config_topic(mac)}) {
            const std::string payload = *subscriber.latest(topic);
            ASSERT_TRUE(json::accept(payload)) << payload;
        }
        const json a = json::parse(*subscriber.latest(attributes_topic(mac)));
        EXPECT_TRUE(a["host_name"].is_string());
        if (names[i].find('\xff') == std::string::npos) {
            EXPECT_EQ(a["host_name"], names[i]);
        }
    }
}

// Commands: each case is sent, and the outcome checked on the result topic and in the store.
TEST_F(BridgeTest, CommandsRunOnlyWhenAllowedAndBadOnesChangeNothing) {
    seed_home();
    const std::string mac = "3C:22:FB:41:7A:01";
    Broker broker(dir_);
    ASSERT_TRUE(broker.start()) << broker.log();
    const std::string dev = kPrefix + "/devices/" + mac;

    // Without --allow-commands a command changes nothing and gets no answer. The hub's
    // birth message after it proves that the bridge has read past it.
    {
        auto bridge = start_bridge(broker.port());
        Subscriber subscriber(broker.port());
        ASSERT_TRUE(subscriber.wait_subscribed());
        ASSERT_TRUE(subscriber.wait_for(state_topic(mac), "home"));
        subscriber.publish(dev + "/access/set", "block");
        subscriber.publish(dev + "/name/set", "renamed");
        const size_t before = subscriber.all().size();
        subscriber.publish("homeassistant/status", "online");
        ASSERT_TRUE(subscriber.wait([&](const auto &, const auto &all) {
            for (size_t i = before; i < all.size(); ++i)
                if (all[i].topic == kPrefix + "/summary") return true;
            return false;
        })) << "the hub's birth message was not answered";
        EXPECT_EQ(std::string(record_of(mac).allow_or_block), "allow");
        EXPECT_EQ(std::string(record_of(mac).display_name_custom), "");
        for (const auto &m : subscriber.all()) EXPECT_NE(m.topic, kPrefix + "/result");
        EXPECT_EQ(bridge->stop(), 0);
    }

    auto bridge = start_bridge(broker.port(), {"--allow-commands"});
    Subscriber subscriber(broker.port());
    ASSERT_TRUE(subscriber.wait_subscribed());
    // "online" follows the bridge's subscriptions on its connection: they are in place.
    ASSERT_TRUE(subscriber.wait_for(kPrefix + "/status", "online"));
    struct Case {
        std::string topic, payload;
        bool ok;
        std::string message;       // a part of it
        std::string access, name;  // the store afterwards
    };
    const std::vector<Case> cases = {
        {dev + "/access/set", "block", true, "done", "block", ""},
        {dev + "/access/set", "allow", true, "done", "allow", ""},
        {dev + "/name/set", "Anna's \"phone\"", true, "done", "allow", "Anna's \"phone\""},
        {dev + "/name/set", std::string(64, 'x'), false, "at most 63 fit", "allow", "Anna's \"phone\""},
        {dev + "/access/set", "pause", false, "invalid access", "allow", "Anna's \"phone\""},
        {kPrefix + "/devices/3C:22:FB:41:7A:1/access/set", "block", false, "invalid MAC", "allow", "Anna's \"phone\""},
        {kPrefix + "/devices/3C:22:FB:41:7A:99/access/set", "block", false, "no such device", "allow",
         "Anna's \"phone\""},
    };
    for (const auto &c : cases) {
        const size_t before = subscriber.all().size();
        subscriber.publish(c.topic, c.payload);
        json result;
        ASSERT_TRUE(subscriber.wait([&](const auto &, const auto &all) {
            for (size_t i = before; i < all.size(); ++i)
                if (all[i].topic == kPrefix + "/result") {
                    result = json::parse(all[i].payload);
                    return true;
                }
            return false;
        })) << c.topic
            << ": no result\n"
            << bridge->log() << broker.log();
        EXPECT_EQ(result["topic"], c.topic);
        EXPECT_EQ(result["ok"], c.ok) << result.dump();
        EXPECT_NE(std::string(result["message"]).find(c.message), std::string::npos) << result.dump();
        EXPECT_EQ(std::string(record_of(mac).allow_or_block), c.access) << c.topic;
        EXPECT_EQ(std::string(record_of(mac).display_name_custom), c.name) << c.topic;
    }
    // The rename reaches the tracker's attributes.
    EXPECT_TRUE(subscriber.wait([&](const auto &latest, const auto &) {
        const auto at = latest.find(attributes_topic(mac));
        return at != latest.end() && json::parse(at->second)["label"] == "Anna's \"phone\"";
    }));
}

// Stopped in the middle of a full republish (far more messages than the client lets go
// unacknowledged at once), the bridge still leaves "offline" on its status topic.
TEST_F(BridgeTest, StopDuringARepublishStillLeavesOffline) {
    for (int n = 1; n <= 60; ++n) ASSERT_EQ(Store::report(Store::mac_for(n), Store::ip_for(n), "UP"), 0);
    Broker broker(dir_);
    ASSERT_TRUE(broker.start()) << broker.log();
    auto bridge = start_bridge(broker.port());
    auto subscriber = subscribe_when_equal(broker.port());
    const size_t before = subscriber->all().size();
    subscriber->publish("homeassistant/status", "online");
    ASSERT_TRUE(subscriber->wait([&](const auto &, const auto &all) { return all.size() > before + 1; }));
    EXPECT_EQ(bridge->stop(), 0);
    EXPECT_TRUE(subscriber->wait_for(kPrefix + "/status", "offline")) << bridge->log();
}

// Events while the broker is away wait in a bounded queue: the oldest go first, counted.
TEST_F(BridgeTest, EventsQueuedWhileAwayAreBoundedAndCounted) {
    seed_home();
    Broker broker(dir_);
    ASSERT_TRUE(broker.start()) << broker.log();
    auto bridge = start_bridge(broker.port(), {"--queue-size", "3"});
    ASSERT_TRUE(bridge->wait_for_log("connected to the broker"));
    broker.stop();
    ASSERT_TRUE(bridge->wait_for_log("lost the broker"));
    for (int n = 1; n <= 5; ++n) ASSERT_EQ(Store::set_state(Store::mac_for(n), n % 2 ? "DOWN" : "UP"), 0);
    ASSERT_TRUE(wait_until([&] { return bridge->log().find(Store::mac_for(5)) != std::string::npos; }));
    // A subscriber that is there before the bridge comes back gets the three newest.
    ASSERT_TRUE(broker.start()) << broker.log();
    Subscriber subscriber(broker.port(), {kPrefix + "/events", kPrefix + "/summary"});
    ASSERT_TRUE(subscriber.wait_subscribed());
    std::vector<std::string> macs;
    ASSERT_TRUE(subscriber.wait([&](const auto &, const auto &all) {
        macs.clear();
        for (const auto &m : all)
            if (m.topic == kPrefix + "/events") macs.push_back(json::parse(m.payload)["mac"]);
        return macs.size() >= 3;
    })) << bridge->log();
    EXPECT_EQ(macs, (std::vector<std::string>{Store::mac_for(3), Store::mac_for(4), Store::mac_for(5)}));
    // The summary after the resync counts them (a summary sent before the broker went may
    // come again first: the client sends what the broker had not acknowledged).
    EXPECT_TRUE(subscriber.wait([&](const auto &latest, const auto &) {
        const auto at = latest.find(kPrefix + "/summary");
        return at != latest.end() && json::parse(at->second)["events_dropped"] == 2;
    })) << bridge->log();
    EXPECT_TRUE(bridge->wait_for_log("2 event(s) were dropped"));
}

}  // namespace

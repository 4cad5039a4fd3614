// Every public call of a known device gives its normal answer while another thread of the
// process rebuilds the in-memory view: it waits for the rebuild instead of reporting the
// library as not initialised (-2), the device as slotless (-12) or its slot's MAC as the
// placeholder ff:ff:ff:ff:ff:ff.
//
// One thread calls a family in a loop on one known, online device; the other calls
// get_total_kiv_entries_used() in a loop, which rebuilds the view on every call. A second
// round holds the stored stamp at -1, so that only the other thread rebuilds (with
// sync_global_data, back to back) and every call of the family meets a rebuild.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "kivtest.h"

namespace {

constexpr int kDevices = 30;
constexpr int kSlot = 7;  // the known device
constexpr int kRounds = 100;

struct Family {
    const char *name;
    // One call of the family; the text of a wrong answer, or "" when it was right.
    std::function<std::string(const std::string &mac)> call;
};

std::string status_unless(int32_t status, int32_t expected) {
    return status == expected ? "" : "status " + std::to_string(status);
}

using kivtest::put;

device_signature_record signature_of(const std::string &mac) {
    device_signature_record r{};
    put(r.device_mac, mac);
    put(r.device_state, "UP");
    put(r.device_ip, "192.168.1.7");
    return r;
}

const Family kFamilies[] = {
    {"update_device_signature",
     [](const std::string &mac) { return status_unless(update_device_signature(signature_of(mac), 0), 0); }},
    {"kiv_update_table_field",
     [](const std::string &mac) { return status_unless(kiv_update_table_field(mac.c_str(), 13, "Home", 5, 0), 0); }},
    {"update_connected_device_info",
     [](const std::string &mac) {
         connected_device_info_record r{};
         put(r.device_mac, mac);
         put(r.conn_ssid, "Home");
         return status_unless(update_connected_device_info(r, 0), 0);
     }},
    {"update_device_detail",
     [](const std::string &mac) {
         device_detail_record r{};
         put(r.device_mac, mac);
         put(r.device_brand, "Acme");
         put(r.device_type_dpi, "LAPTOP");
         return status_unless(update_device_detail(r, 0), 0);
     }},
    {"check_macaddress_entry",
     [](const std::string &mac) {
         char text[18] = {};
         std::memcpy(text, mac.data(), 17);
         return status_unless(check_macaddress_entry(text), kSlot);
     }},
    {"check_macaddress_by_index",
     [](const std::string &mac) {
         char *text = check_macaddress_by_index(kSlot);
         std::string got = text != nullptr ? std::string(text, 17) : "null";
         std::free(text);
         return got == mac ? "" : got;
     }},
    {"check_update_mapping_table",
     [](const std::string &mac) {
         char text[18] = {};
         std::memcpy(text, mac.data(), 17);
         return status_unless(check_update_mapping_table(text, 30), kSlot);
     }},
    {"kiv_table_enquiry",
     [](const std::string &) {
         uint32_t bitmap[8] = {};
         const int32_t status = kiv_table_enquiry(bitmap, 8);
         if (status != 0) return "status " + std::to_string(status);
         return (bitmap[0] >> kSlot & 1u) != 0 ? std::string() : std::string("slot bit clear");
     }},
    {"get_total_kiv_entries_used",
     [](const std::string &) { return status_unless(get_total_kiv_entries_used(), kDevices); }},
    {"kiv_device_state_info",
     [](const std::string &) {
         uint32_t bitmap[8] = {};
         return status_unless(kiv_device_state_info(bitmap, 8, 1), kDevices);
     }},
    {"get_device_info_at_index",
     [](const std::string &mac) {
         device_info record{};
         const int32_t status = get_device_info_at_index(&record, kSlot);
         if (status != 0) return "status " + std::to_string(status);
         return std::string(record.device_mac, 17) == mac ? std::string() : std::string(record.device_mac, 17);
     }},
    {"get_device_info_by_mac",
     [](const std::string &mac) {
         device_info record{};
         const int32_t status = get_device_info_by_mac(&record, mac.c_str());
         if (status != 0) return "status " + std::to_string(status);
         return std::string(record.device_mac, 17) == mac ? std::string() : std::string(record.device_mac, 17);
     }},
    // An online device is never removed: -17, not "no slot".
    {"kiv_remove_macaddress_entry",
     [](const std::string &mac) { return status_unless(kiv_remove_macaddress_entry(mac.c_str()), -17); }},
    {"update_device_displayname",
     [](const std::string &mac) { return status_unless(update_device_displayname(mac.c_str(), "Den", 3, 0), 0); }},
    {"update_device_displaytype",
     [](const std::string &mac) { return status_unless(update_device_displaytype(mac.c_str(), "TV", 2, 0), 0); }},
    {"update_device_displaymodel",
     [](const std::string &mac) { return status_unless(update_device_displaymodel(mac.c_str(), "X1", 2, 0), 0); }},
    {"update_device_displaybrand",
     [](const std::string &mac) { return status_unless(update_device_displaybrand(mac.c_str(), "Acme", 4, 0), 0); }},
    {"post_processor_update",
     [](const std::string &mac) { return status_unless(post_processor_update(mac.c_str(), "TV", "", 0), 0); }},
    // Allowing an allowed device changes nothing: -22, not "not initialised" (-1).
    {"kiv_update_pause_list",
     [](const std::string &mac) {
         const char *list[] = {mac.c_str()};
         return status_unless(kiv_update_pause_list(list, 1, 1, 0), -22);
     }},
    {"kiv_set_ACL", [](const std::string &) { return status_unless(kiv_set_ACL(1), 0); }},
    {"kiv_get_ACL", [](const std::string &) { return status_unless(kiv_get_ACL(), 1); }},
    {"get_kiv_upgrade_status",
     [](const std::string &) {
         uint8_t status = 0;
         return status_unless(get_kiv_upgrade_status(&status), 0);
     }},
    {"set_kiv_upgrade_status", [](const std::string &) { return status_unless(set_kiv_upgrade_status(1), 0); }},
    {"kiv_weekly_refresh_request",
     [](const std::string &) { return status_unless(kiv_weekly_refresh_request(), 0); }},
};

class RebuildWaitTest : public kivtest::KivTest, public ::testing::WithParamInterface<Family> {
protected:
    void SetUp() override {
        KivTest::SetUp();
        for (int slot = 0; slot < kDevices; ++slot) seed_device(slot, mac_for(slot), "UP", "5");
        set_enum("kivgeneral", 0, "MappingComplete", "done");
        set_enum("general", 0, "Internetstatus", "up");
        set_bool("FeatureCfg", 0, "ACLEnable", 1);
        start();
    }

    // The family's wrong answers while `rebuild` runs in a loop on another thread.
    std::string wrong_answers_while(const std::function<bool()> &rebuild) {
        const std::string mac = mac_for(kSlot);
        std::atomic<bool> stop{false};
        std::atomic<int> rebuilder_wrong{0};
        std::thread rebuilder([&] {
            while (!stop)
                if (!rebuild()) ++rebuilder_wrong;
        });
        std::map<std::string, int> wrong;
        for (int round = 0; round < kRounds; ++round) {
            const std::string answer = GetParam().call(mac);
            if (!answer.empty()) ++wrong[answer];
        }
        stop = true;
        rebuilder.join();
        std::string seen;
        for (const auto &[answer, times] : wrong) seen += " [" + answer + "] x" + std::to_string(times);
        if (rebuilder_wrong != 0) seen += " and the other thread's " + std::to_string(rebuilder_wrong);
        return seen;
    }
};

TEST_P(RebuildWaitTest, KnownDeviceCallsWaitOutAnotherThreadsRebuild) {
    EXPECT_EQ(wrong_answers_while([] { return get_total_kiv_entries_used() == kDevices; }), "")
        << "wrong answers of " << kRounds << " calls";

    set_ascii("general", 0, "KIVSyncTimestamp", "-1");
    EXPECT_EQ(wrong_answers_while([] { return kiv::sync_global_data() == 0; }), "")
        << "wrong answers of " << kRounds << " calls, only the other thread rebuilding";
}

INSTANTIATE_TEST_SUITE_P(EveryFamily, RebuildWaitTest, ::testing::ValuesIn(kFamilies),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

// Device removal by MAC text: what is refused, what a removal leaves behind (free slot,
// defaults, bits, count, stamp, candidate list) and its log lines.
#include <pthread.h>

#include <array>
#include <cstdio>
#include <ctime>

#include "records_fixture.h"

namespace {

constexpr int kDownSlot = 3, kUpSlot = 4, kUnknownSlot = 5;
const char *const kDownMac = "0A:1B:2C:3D:4E:03";
const char *const kUpMac = "0A:1B:2C:3D:4E:04";
const char *const kUnknownMac = "0A:1B:2C:3D:4E:05";

class RemoveTest : public recordstest::RecordsTest {
protected:
    void start_with_devices() {
        seed_device(kDownSlot, kDownMac, "DOWN", "1000");
        seed_device(kUpSlot, kUpMac, "UP", "1001");
        seed_device(kUnknownSlot, kUnknownMac, "unknown", "1002");
        for (int slot : {kDownSlot, kUpSlot, kUnknownSlot}) {
            write_non_defaults(recordstest::signature_defaults(), slot);
            write_non_defaults(recordstest::idlist_defaults(), slot);
            write_non_defaults(recordstest::connect_defaults(), slot);
        }
        // The states of the seed, which the non-default values overwrote.
        set_enum("Kivsignature", kDownSlot, "Devicestate", "DOWN");
        set_enum("Kivsignature", kUnknownSlot, "Devicestate", "unknown");
        start();
    }

    static bool candidate_names(int32_t slot) {
        for (auto &pair : gc_epochtime_array)
            if (pair.slot == slot) return true;
        return false;
    }
};

TEST_F(RemoveTest, StatusByMacText) {
    struct Case {
        const char *mac;
        int32_t status;
        int thread_creations;
    };
    const Case cases[] = {
        {"0a:1b:2c:3d:4e:03", 0, 1},        // lower case, DOWN
        {"0A:1b:2C:3d:4E:05", 0, 1},        // mixed case, unknown
        {kUpMac, -17, 1},                    // online: refused
        {"0A:1B:2C:3D:4E:06", -12, 1},       // no slot
        {"00:00:00:00:00:00", -8, 0},
        {"0A:1B:2C:3D:4E-04", -8, 0},
        {"0A:1B:2C:3D:4E:0", -8, 0},
        {"", -8, 0},
        {nullptr, -8, 0},
    };
    start_with_devices();
    for (auto &c : cases) {
        SCOPED_TRACE(c.mac ? c.mac : "null");
        const int before = kivtest::thread_creations();
        EXPECT_EQ(kiv_remove_macaddress_entry(c.mac), c.status);
        EXPECT_EQ(kivtest::thread_creations() - before, c.thread_creations);
    }
}

TEST_F(RemoveTest, TextThatGoesOnAfterTheMacRemovesThatMac) {
    start_with_devices();
    EXPECT_EQ(kiv_remove_macaddress_entry("0a:1b:2c:3d:4e:03 trailing"), 0);
    EXPECT_EQ(kiv::mapping_table[kDownSlot].MACData, std::string("00:00:00:00:00:00"));
}

TEST_F(RemoveTest, SecondRemovalOfTheSameMacFindsNothing) {
    start_with_devices();
    EXPECT_EQ(kiv_remove_macaddress_entry(kDownMac), 0);
    EXPECT_EQ(kiv_remove_macaddress_entry(kDownMac), -12);
}

TEST_F(RemoveTest, RemovedSlotIsFreeEverywhere) {
    start_with_devices();
    const int32_t entries = kiv::total_entries;
    const auto before = static_cast<uint32_t>(std::time(nullptr));
    ASSERT_EQ(kiv_remove_macaddress_entry(kDownMac), 0);
    const auto after = static_cast<uint32_t>(std::time(nullptr));

    device_info r;
    EXPECT_EQ(get_device_info_at_index(&r, kDownSlot), -12);
    std::array<uint32_t, 8> bits{};
    ASSERT_GE(kiv_device_state_info(bits.data(), 8, 3), 0);
    EXPECT_TRUE(bits[0] & (1u << kDownSlot));
    ASSERT_GE(kiv_device_state_info(bits.data(), 8, 0), 0);
    EXPECT_FALSE(bits[0] & (1u << kDownSlot));
    EXPECT_FALSE(kiv::used_slot_bitmap[0] & (1u << kDownSlot));
    EXPECT_FALSE(kiv::offline_slot_bitmap[0] & (1u << kDownSlot));
    EXPECT_EQ(kiv::mapping_table[kDownSlot].MACData, std::string("00:00:00:00:00:00"));
    EXPECT_EQ(kiv::total_entries, entries - 1);

    for (const char *table : {"Kivsignature", "DeviceIdList", "ConnectDeviceinfo"})
        EXPECT_EQ(get_mac_text(table, kDownSlot, "DeviceMAC"), "00:00:00:00:00:00") << table;
    expect_defaults(recordstest::all_defaults(), kDownSlot);

    const uint32_t stamp = std::stoul(get_ascii("general", 0, "KIVSyncTimestamp"));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);

    // The neighbours keep their devices.
    EXPECT_EQ(get_mac_text("Kivsignature", kUnknownSlot, "DeviceMAC"), kUnknownMac);
    EXPECT_EQ(get_ascii("DeviceIdList", kUnknownSlot, "DeviceModel"), "v");
}

TEST_F(RemoveTest, OnlineDeviceIsRefusedAndKeepsEverything) {
    start_with_devices();
    const int32_t entries = kiv::total_entries;
    const std::string stamp = get_ascii("general", 0, "KIVSyncTimestamp");
    kivtest::clear_logs();
    EXPECT_EQ(kiv_remove_macaddress_entry(kUpMac), -17);
    EXPECT_EQ(kiv::total_entries, entries);
    EXPECT_TRUE(kiv::used_slot_bitmap[0] & (1u << kUpSlot));
    EXPECT_EQ(kiv::mapping_table[kUpSlot].MACData, std::string(kUpMac));
    EXPECT_EQ(get_mac_text("Kivsignature", kUpSlot, "DeviceMAC"), kUpMac);
    EXPECT_EQ(get_ascii("DeviceIdList", kUpSlot, "DeviceModel"), "v");
    EXPECT_EQ(get_ascii("general", 0, "KIVSyncTimestamp"), stamp);
    EXPECT_EQ(kivtest::count_log_containing("Going to reset"), 0);
    for (auto &line : kivtest::logs()) EXPECT_NE(line.level, 4) << line.text;
}

// The store refuses to zero the device's "Kivsignature" MAC: the removal reports it (-2)
// and the device stays, in the store and in the view, with its record as it was.
TEST_F(RemoveTest, RefusedZeroingOfTheOwnerKeepsTheDevice) {
    start_with_devices();
    const int32_t entries = kiv::total_entries;
    kivtest::clear_logs();
    inject_fault("set_mac", "Kivsignature", kDownSlot, "DeviceMAC");
    EXPECT_EQ(kiv_remove_macaddress_entry(kDownMac), -2);
    q7test_clear_faults();

    for (const char *table : {"Kivsignature", "DeviceIdList", "ConnectDeviceinfo"})
        EXPECT_EQ(get_mac_text(table, kDownSlot, "DeviceMAC"), kDownMac) << table;
    EXPECT_EQ(get_ascii("DeviceIdList", kDownSlot, "DeviceModel"), "v");
    EXPECT_EQ(get_ascii("Kivsignature", kDownSlot, "DeviceHua"), "v");
    EXPECT_EQ(kiv::total_entries, entries);
    EXPECT_TRUE(kiv::used_slot_bitmap[0] & (1u << kDownSlot));
    EXPECT_EQ(kivtest::count_log(4, std::string("KIV:Removal of ") + kDownMac +
                                        " failed: the store did not free slot 3. The device stays\n"),
              1);
    // After the next rebuild too: the device is listed with its data.
    device_info record{};
    EXPECT_EQ(get_device_info_by_mac(&record, kDownMac), 0);
    EXPECT_EQ(std::string(record.device_model), "v");
}

// A state that cannot be read is not "UP": the device is removed.
TEST_F(RemoveTest, DeviceWithAnUnreadableStateIsRemoved) {
    start_with_devices();
    inject_fault("get_enum", "Kivsignature", kUpSlot, "Devicestate");
    EXPECT_EQ(kiv_remove_macaddress_entry(kUpMac), 0);
    q7test_clear_faults();
    EXPECT_EQ(get_mac_text("Kivsignature", kUpSlot, "DeviceMAC"), "00:00:00:00:00:00");
}

TEST_F(RemoveTest, LogsTheMacAsTheCallerWroteItThenTheReset) {
    start_with_devices();
    kivtest::clear_logs();
    ASSERT_EQ(kiv_remove_macaddress_entry("0a:1B:2c:3d:4e:03"), 0);
    int entry_at = -1, reset_at = -1;
    const auto lines = kivtest::logs();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        int source_line = 0, used = -1;
        const std::string &text = lines[i].text;
        if (std::sscanf(text.c_str(), "KIV:Entry Function:kiv_remove_macaddress_entry_handler Line:%d %n",
                        &source_line, &used) == 1 && used > 0) {
            EXPECT_EQ(text.substr(static_cast<std::size_t>(used)), "devicemac:0a:1B:2c:3d:4e:03 \n");
            EXPECT_EQ(lines[i].level, 1);
            entry_at = static_cast<int>(i);
        }
        if (text == " **********Going to reset signature device detail***********\n") {
            EXPECT_EQ(lines[i].level, 1);
            reset_at = static_cast<int>(i);
        }
    }
    ASSERT_GE(entry_at, 0);
    EXPECT_GT(reset_at, entry_at);
}

TEST_F(RemoveTest, BeforeStartGivesMinus2AndLogs) {
    seed_device(kDownSlot, kDownMac, "DOWN");
    EXPECT_EQ(kiv_remove_macaddress_entry(kDownMac), -2);
    EXPECT_EQ(kivtest::count_log(4, "KIV: KIV Library not initialised.Operation not permitted\n"), 1);
    EXPECT_EQ(get_mac_text("Kivsignature", kDownSlot, "DeviceMAC"), kDownMac);
}

TEST_F(RemoveTest, WithoutAWorkerThreadGivesMinus16AndRemovesNothing) {
    start_with_devices();
    kivtest::fail_thread_creation(1);
    EXPECT_EQ(kiv_remove_macaddress_entry(kDownMac), -16);
    EXPECT_EQ(kivtest::count_log(4, "KIV:deletion_device_entry_thread creation failed with status 11\n"), 1);
    EXPECT_EQ(get_mac_text("Kivsignature", kDownSlot, "DeviceMAC"), kDownMac);
    EXPECT_EQ(kiv_remove_macaddress_entry(kDownMac), 0);
}

// A removed slot is no garbage-collection candidate, even when no rebuild follows (here
// another thread's table build is running): otherwise collection could later free the
// next device that gets the slot.
TEST_F(RemoveTest, RemovedSlotLeavesTheCandidateList) {
    start_with_devices();
    ASSERT_TRUE(candidate_names(kDownSlot));
    ASSERT_TRUE(candidate_names(kUnknownSlot));
    mappingtablestatus = 0;
    EXPECT_EQ(kiv_remove_macaddress_entry(kDownMac), 0);
    mappingtablestatus = 1;
    EXPECT_FALSE(candidate_names(kDownSlot));
    EXPECT_TRUE(candidate_names(kUnknownSlot));
}

// The exported worker refuses a null request as an invalid MAC.
TEST_F(RemoveTest, WorkerRefusesANullRequest) {
    start_with_devices();
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, kiv_remove_macaddress_entry_handler, nullptr), 0);
    void *result = nullptr;
    ASSERT_EQ(pthread_join(thread, &result), 0);
    ASSERT_EQ(result, &sig_thread_exit_status);
    EXPECT_EQ(sig_thread_exit_status, -8);
}

// The worker reads no more of the request's MAC than its length says, and never more
// than 17 characters, whatever follows in the 18 bytes.
TEST_F(RemoveTest, WorkerUsesTheRequestsLength) {
    start_with_devices();
    auto run = [](const char (&mac)[18], uint32_t length) {
        device_remove_request request{};
        std::memcpy(request.mac, mac, 18);
        request.length = length;
        pthread_t thread;
        EXPECT_EQ(pthread_create(&thread, nullptr, kiv_remove_macaddress_entry_handler, &request), 0);
        void *result = nullptr;
        pthread_join(thread, &result);
        return *static_cast<int32_t *>(result);
    };
    const char mac[18] = "0A:1B:2C:3D:4E:03";
    EXPECT_EQ(run(mac, 16), -12);
    const char unterminated[18] = {'0', 'A', ':', '1', 'B', ':', '2', 'C', ':', '3', 'D', ':',
                                   '4', 'E', ':', '0', '3', 'X'};
    EXPECT_EQ(run(unterminated, 4000), 0);
}

}  // namespace

// This process's view still names the removed device's slot, but the store has moved on:
// a collection elsewhere freed the slot and an assignment gave it to a new device. The
// removal must leave the new device alone.
TEST_F(RemoveTest, SlotGivenToAnotherDeviceMeanwhileIsLeftAlone) {
    start_with_devices();
    const char *const newcomer = "0A:1B:2C:3D:4E:99";
    set_mac_text("Kivsignature", kDownSlot, "DeviceMAC", newcomer);
    set_ascii("DeviceIdList", kDownSlot, "DeviceModel", "newcomer's model");
    // A stamp of -1 keeps the removal's guard from rebuilding the view from the store.
    set_ascii("general", 0, "KIVSyncTimestamp", "-1");

    EXPECT_EQ(kiv_remove_macaddress_entry(kDownMac), -12);
    EXPECT_EQ(get_mac_text("Kivsignature", kDownSlot, "DeviceMAC"), newcomer);
    EXPECT_EQ(get_ascii("DeviceIdList", kDownSlot, "DeviceModel"), "newcomer's model");
    EXPECT_EQ(get_ascii("general", 0, "KIVSyncTimestamp"), "-1");
}

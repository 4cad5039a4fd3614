// The connection update: its six fields on a known device, the access point MAC that is
// only converted, refusals on the worker thread, a failed thread creation, the caller's
// unterminated fields and the collection after a successful update.
#include <string>

#include "updates_fixture.h"

namespace {

using updatestest::put;
using updatestest::store_calls_of;

constexpr int kSlot = 9;
constexpr const char *kMac = "AA:BB:CC:DD:EE:09";
// No status expected in these tests has this value, so a word that still holds it was not written
// by the call.
constexpr int32_t kSentinel = -777;

// Starts each test with a running library that knows exactly one device. The device is seeded
// before start() so that it is already there when the library comes up, and the logs are cleared
// last so that start-up messages do not disturb the message counts.
class ConnectTest : public updatestest::UpdatesTest {
protected:
    void SetUp() override {
        UpdatesTest::SetUp();
        seed_device(kSlot, kMac);
        start();
        kivtest::clear_logs();
    }

    // The record begins zeroed, so fields that a test leaves alone are empty texts. The access
    // point MAC is in lower case on purpose: reading it back in upper case shows that it was
    // converted to bytes and formatted again, not copied as text.
    static connected_device_info_record connection(const std::string &mac = kMac) {
        connected_device_info_record r{};
        put(r.conn_ssid, "HomeNet");
        put(r.device_mac, mac);
        put(r.conn_ap_mac, "0a:0b:0c:0d:0e:0f");
        put(r.device_link_rate, "866");
        put(r.download_bw, "120");
        put(r.upload_bw, "30");
        put(r.device_signal_strength, "-48");
        return r;
    }

    // Gives all six fields values that differ from those in `connection`, so that a single stray
    // write shows up in `expect_connection_untouched`. The two helpers must name the same fields.
    void fill_connection() {
        set_ascii("ConnectDeviceinfo", kSlot, "ConnSSID", "old");
        set_ascii("ConnectDeviceinfo", kSlot, "DeviceLinkRate", "old");
        set_ascii("ConnectDeviceinfo", kSlot, "DownloadBW", "old");
        set_ascii("ConnectDeviceinfo", kSlot, "UploadBW", "old");
        set_ascii("ConnectDeviceinfo", kSlot, "DeviceSignalStrength", "old");
        set_mac_text("ConnectDeviceinfo", kSlot, "ConnAPMac", "01:02:03:04:05:06");
    }
    void expect_connection_untouched() {
        for (const char *field : {"ConnSSID", "DeviceLinkRate", "DownloadBW", "UploadBW", "DeviceSignalStrength"})
            EXPECT_EQ(get_ascii("ConnectDeviceinfo", kSlot, field), "old") << field;
        EXPECT_EQ(get_mac_text("ConnectDeviceinfo", kSlot, "ConnAPMac"), "01:02:03:04:05:06");
    }
};

TEST_F(ConnectTest, KnownDeviceGetsAllSixFieldsOnAWorkerThread) {
    sig_thread_exit_status = kSentinel;
    const int threads = kivtest::thread_creations();
    // The MAC is passed in lower case while the device was seeded in upper case, so the lookup
    // must not depend on case. The fields are read right after the call, which therefore has to
    // wait for its worker before it returns.
    EXPECT_EQ(update_connected_device_info(connection("aa:bb:cc:dd:ee:09"), 20), 0);
    EXPECT_EQ(kivtest::thread_creations(), threads + 1);
    EXPECT_EQ(get_ascii("ConnectDeviceinfo", kSlot, "ConnSSID"), "HomeNet");
    EXPECT_EQ(get_ascii("ConnectDeviceinfo", kSlot, "DeviceLinkRate"), "866");
    EXPECT_EQ(get_ascii("ConnectDeviceinfo", kSlot, "DownloadBW"), "120");
    EXPECT_EQ(get_ascii("ConnectDeviceinfo", kSlot, "UploadBW"), "30");
    EXPECT_EQ(get_ascii("ConnectDeviceinfo", kSlot, "DeviceSignalStrength"), "-48");
    EXPECT_EQ(get_mac_text("ConnectDeviceinfo", kSlot, "ConnAPMac"), "0A:0B:0C:0D:0E:0F");
    EXPECT_EQ(sig_thread_exit_status, 0);
    EXPECT_EQ(producer, 20);
    EXPECT_EQ(kivtest::count_log(1, "KIV:MAC Address sanity check passed \n"), 1);
}

TEST_F(ConnectTest, EmptyTextsAreWrittenAndAnUnreadableAccessPointKeepsTheStoredOne) {
    fill_connection();
    connected_device_info_record r = connection();
    put(r.device_link_rate, "");
    put(r.download_bw, "");
    put(r.upload_bw, "");
    // An access point MAC that does not convert is no reason to refuse the update: the status
    // stays 0, the other five fields are written and only this one keeps its old value. An empty
    // text, in contrast, is a value like any other and replaces what was stored.
    put(r.conn_ap_mac, "not a mac");
    EXPECT_EQ(update_connected_device_info(r, 20), 0);
    EXPECT_EQ(get_ascii("ConnectDeviceinfo", kSlot, "ConnSSID"), "HomeNet");
    EXPECT_EQ(get_ascii("ConnectDeviceinfo", kSlot, "DeviceLinkRate"), "");
    EXPECT_EQ(get_ascii("ConnectDeviceinfo", kSlot, "DownloadBW"), "");
    EXPECT_EQ(get_ascii("ConnectDeviceinfo", kSlot, "UploadBW"), "");
    EXPECT_EQ(get_ascii("ConnectDeviceinfo", kSlot, "DeviceSignalStrength"), "-48");
    EXPECT_EQ(get_mac_text("ConnectDeviceinfo", kSlot, "ConnAPMac"), "01:02:03:04:05:06");
}

TEST_F(ConnectTest, RefusalsComeBackThroughTheStatusWordAndWriteNothing) {
    // Keeps guard rebuilds out of the measured calls, so that the store calls counted below belong
    // to the update.
    freeze_sync_stamp();
    fill_connection();
    struct Case {
        const char *name;
        connected_device_info_record record;
        int32_t producer_id;
        int32_t status;
        std::string message;
    };
    // One row for each reason: -3 for the producer, -8 for a MAC that is malformed or marks a free
    // slot, -12 for a well-formed MAC that no slot holds. The last two messages differ in wording
    // as well as in status ("Connect device info" against "connected device info"), so they cannot
    // be swapped.
    const Case cases[] = {
        {"producer 105", connection(), 105, -3, "KIV:KIV Illegal Producer is passed :-3\n"},
        {"free-slot MAC", connection(kFreeMac), 20, -8,
         "KIV:ILLEGAL MAC address passed(00:00:00:00:00:00) in Connect device info .Operation not permitted\n"},
        {"malformed MAC", connection("AA:BB:CC:DD:EE:G9"), 20, -8,
         "KIV:ILLEGAL MAC address passed(AA:BB:CC:DD:EE:G9) in Connect device info .Operation not permitted\n"},
        {"MAC without a slot", connection("AA:BB:CC:DD:EE:77"), 20, -12,
         "KIV:ILLEGAL MAC address passed(AA:BB:CC:DD:EE:77) in connected device info .Operation not permitted\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kivtest::clear_logs();
        // Reset for every row, because two neighbouring rows expect -8 and the second could
        // otherwise pass on the first one's leftover.
        sig_thread_exit_status = kSentinel;
        int32_t status = 0;
        const auto calls = store_calls_of([&] { status = update_connected_device_info(c.record, c.producer_id); });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(sig_thread_exit_status, c.status);
        EXPECT_EQ(calls.sets, 0u);
        EXPECT_EQ(kivtest::count_log(4, c.message), 1);
        // A refused MAC must not be given a slot either; the count stays at the one seeded device.
        EXPECT_EQ(kiv::total_entries, 1);
    }
    expect_connection_untouched();
}

TEST_F(ConnectTest, StoppedLibraryRefusesWithMinus2) {
    // The record and the producer are valid, so the stopped library is the only possible reason
    // for the refusal.
    ASSERT_EQ(kiv_uninit(), 0);
    EXPECT_EQ(update_connected_device_info(connection(), 20), -2);
    EXPECT_EQ(sig_thread_exit_status, -2);
    EXPECT_EQ(kivtest::count_log(4, "KIV: Library not initialised.Operation not permitted\n"), 1);
}

TEST_F(ConnectTest, FailedThreadCreationIsMinus16AndWritesNothing) {
    fill_connection();
    sig_thread_exit_status = kSentinel;
    kivtest::fail_thread_creation(1);
    EXPECT_EQ(update_connected_device_info(connection(), 20), -16);
    EXPECT_EQ(kivtest::count_log(4, "KIV:Deviceinformation thread creation failed with status 11\n"), 1);
    // The worker never ran, so nobody wrote the status word. For this failure only the return
    // value tells the caller what happened; the error of the thread creation itself appears just
    // in the log.
    EXPECT_EQ(sig_thread_exit_status, kSentinel);
    expect_connection_untouched();
}

// The worker is exported: a caller may run it on a thread of its own.
TEST_F(ConnectTest, HandlerLeavesWithTheAddressOfTheStatusWord) {
    connected_device_info_request request{connection(), 20};
    // The handler returns a pointer to the shared word and not to a local of its own, so whoever
    // joins the thread can still read the status after the thread has ended.
    EXPECT_EQ(update_connected_device_info_handler(&request), &sig_thread_exit_status);
    EXPECT_EQ(sig_thread_exit_status, 0);
    EXPECT_EQ(get_ascii("ConnectDeviceinfo", kSlot, "ConnSSID"), "HomeNet");

    EXPECT_EQ(update_connected_device_info_handler(nullptr), &sig_thread_exit_status);
    EXPECT_EQ(sig_thread_exit_status, -11);
    EXPECT_EQ(kivtest::count_log(4, "KIV:No request passed to update_connected_device_info_handler. "
                                    "Operation not permitted\n"),
              1);
}

// A 32-character SSID fills its field with no NUL; the MAC text that follows it in the
// record is not part of it.
TEST_F(ConnectTest, UnterminatedFieldsAreReadOnlyUpToTheirWidth) {
    connected_device_info_record r = connection();
    put(r.conn_ssid, std::string(32, 's'));
    put(r.device_signal_strength, "-12345678");  // 9 bytes, no NUL: longer than the store keeps
    // Set beforehand to show that the store turns down the nine-byte text and keeps the old value,
    // while the update as a whole still reports 0.
    set_ascii("ConnectDeviceinfo", kSlot, "DeviceSignalStrength", "old");
    EXPECT_EQ(update_connected_device_info(r, 20), 0);
    EXPECT_EQ(get_ascii("ConnectDeviceinfo", kSlot, "ConnSSID"), std::string(32, 's'));
    EXPECT_EQ(get_ascii("ConnectDeviceinfo", kSlot, "DeviceSignalStrength"), "old");
}

// ------------------------------------------------------------------ collection

class ConnectCollectionTest : public updatestest::UpdatesTest {
protected:
    // `in_use` online devices, frozen after start-up; then slot 5 goes offline without a
    // rebuild, so only the update itself can collect it.
    void start_with(int in_use) {
        // The order matters: the devices must exist before start-up, and the stamp must be frozen
        // before slot 5 goes down, or a guard rebuild could collect it ahead of the update under
        // test. The helper has to return void because ASSERT_EQ leaves the function without a
        // value.
        seed_devices(in_use);
        start();
        freeze_sync_stamp();
        ASSERT_EQ(kiv_update_table_field(mac_for(5).c_str(), 6, "DOWN", 5, 20), 0);
        kivtest::clear_logs();
    }
    static connected_device_info_record connection_of(int slot) {
        connected_device_info_record r{};
        put(r.device_mac, mac_for(slot));
        put(r.conn_ssid, "HomeNet");
        return r;
    }
};

// The collection starts at 180 entries, counted with the offline device included: 180 in use, slot
// 5 is freed, 179 remain. The update itself goes to slot 7, which is online, so the device being
// updated is not the one removed.
TEST_F(ConnectCollectionTest, At180InUseASuccessfulUpdateCollectsOfflineDevices) {
    start_with(180);
    EXPECT_EQ(update_connected_device_info(connection_of(7), 20), 0);
    EXPECT_EQ(kivtest::count_log(1, "KIV:Clean up sucessfully removed 1 entries \n"), 1);
    EXPECT_EQ(owner(5), kFreeMac);
    EXPECT_EQ(kiv::total_entries, 179);
}

TEST_F(ConnectCollectionTest, At179NothingIsCollected) {
    // One entry fewer, with the same offline device, stays below the limit; together with the test
    // above this pins the bound to exactly 180.
    start_with(179);
    EXPECT_EQ(update_connected_device_info(connection_of(7), 20), 0);
    EXPECT_EQ(kivtest::count_log_containing("Clean up"), 0);
    EXPECT_EQ(owner(5), mac_for(5));
}

TEST_F(ConnectCollectionTest, ARefusedUpdateCollectsNothing) {
    start_with(180);
    // Only slots up to the 180 seeded ones are taken, so the MAC for slot 200 has none and gives
    // -12. The table is full enough to collect, yet a refusal ends the update before that step.
    EXPECT_EQ(update_connected_device_info(connection_of(200), 20), -12);
    EXPECT_EQ(kivtest::count_log_containing("Clean up"), 0);
    EXPECT_EQ(owner(5), mac_for(5));
}

}  // namespace

// The signature update: a new device's slot and every field of its record, what an empty
// text keeps, the offline bit and candidate list, refusals, callers' unterminated
// fields, and the collection that keeps room when 180 or more slots are in use.
#include <map>
#include <string>
#include <vector>

#include "updates_fixture.h"

namespace {

using updatestest::in_candidate_list;
using updatestest::log_position;
using updatestest::now_seconds;
using updatestest::offline_bit;
using updatestest::put;
using updatestest::store_calls_of;
using updatestest::used_bit;

// Differs from every status these tests expect, so a status word that still holds it was not
// written, and one that holds 0 or -12 was.
constexpr int32_t kSentinel = -777;
constexpr const char *kNewMac = "AA:BB:CC:DD:EE:50";

// Supplies the two halves of the keep-or-overwrite tests: a record with every text filled, and old
// values in the store for an update to keep or replace.
class SignatureTest : public updatestest::UpdatesTest {
protected:
    static device_signature_record full_record(const std::string &mac) {
        // Each text put in below is different, so a value written to the wrong field fails a
        // check. The IP also differs from the default of signature().
        device_signature_record r = signature(mac, "UP", "192.168.1.50");
        put(r.device_hua, "hua-text");
        put(r.device_dhcp_hostname, "laptop-50");
        put(r.device_dhcp_vendor, "MSFT 5.0");
        put(r.device_dhcp_options, "1,3,6,15");
        put(r.device_connection_interface, "wlan0");
        put(r.device_category, "computer");
        return r;
    }

    // Values that an update with empty texts must keep.
    void fill_keepable_fields(int slot) {
        // Six store fields stand for four record texts: the host name alone is kept in three of
        // them, spread over two tables, which is why it is seeded three times.
        set_ascii("Kivsignature", slot, "DeviceHua", "old-hua");
        set_ascii("Kivsignature", slot, "DeviceDHCPOptions", "old-options");
        set_ascii("Kivsignature", slot, "DeviceDHCPVendor", "old-vendor");
        set_string("Kivsignature", slot, "DeviceDHCPHostname", "old-host");
        set_string("DeviceIdList", slot, "DeviceHostname", "old-host");
        set_string("DeviceIdList", slot, "DisplayNameDPI", "old-host");
    }
};

// ------------------------------------------------------------------ a new device

TEST_F(SignatureTest, NewDeviceGetsTheLowestFreeSlotAndTheWholeRecord) {
    // Slots 0, 1 and 3 leave a gap at 2. The lowest free slot therefore differs both from the
    // number of devices, 3, and from the slot after the last one, 4.
    seed_device(0, mac_for(0));
    seed_device(1, mac_for(1));
    seed_device(3, mac_for(3));
    start();
    sig_thread_exit_status = kSentinel;
    // Taken before the update, so that the stored timestamp can be checked against a range; an
    // exact comparison would fail when the clock ticks during the call.
    const int32_t before = now_seconds();

    EXPECT_EQ(update_device_signature(full_record(kNewMac), 20), 0);

    const int slot = 2;
    EXPECT_EQ(owner(slot), kNewMac);
    EXPECT_EQ(kiv::total_entries, 4);
    EXPECT_TRUE(used_bit(slot));
    EXPECT_FALSE(offline_bit(slot));
    EXPECT_EQ(get_ascii("Kivsignature", slot, "DeviceHua"), "hua-text");
    EXPECT_EQ(get_ascii("Kivsignature", slot, "DeviceDHCPOptions"), "1,3,6,15");
    EXPECT_EQ(get_ascii("Kivsignature", slot, "DeviceDHCPVendor"), "MSFT 5.0");
    EXPECT_EQ(get_string("Kivsignature", slot, "DeviceDHCPHostname"), "laptop-50");
    EXPECT_EQ(get_string("DeviceIdList", slot, "DeviceHostname"), "laptop-50");
    EXPECT_EQ(get_string("DeviceIdList", slot, "DisplayNameDPI"), "laptop-50");
    EXPECT_EQ(get_ascii("Kivsignature", slot, "DeviceConnectionInterface"), "wlan0");
    EXPECT_EQ(get_ascii("Kivsignature", slot, "DeviceCategory"), "computer");
    EXPECT_EQ(get_enum("Kivsignature", slot, "Devicestate"), "UP");
    EXPECT_EQ(get_uint("Kivsignature", slot, "Producerid"), 20u);
    EXPECT_EQ(get_ipv4_text("Kivsignature", slot, "DeviceIP"), "192.168.1.50");
    EXPECT_EQ(get_bool("Kivsignature", slot, "KIVSignatureUpdateStatus"), 1);
    const long stamp = std::stol(get_ascii("DeviceIdList", slot, "Timestamp"));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, now_seconds());
    // The detail update's producer field is another table's.
    EXPECT_EQ(get_uint("DeviceIdList", slot, "Producerid"), 100u);

    // A successful lookup replaces the sentinel with 0, and the global producer is left holding
    // the id passed in.
    EXPECT_EQ(sig_thread_exit_status, 0);
    EXPECT_EQ(producer, 20);
    EXPECT_EQ(kivtest::count_log(1, "KIV:MAC Address sanity check passed \n"), 1);
    EXPECT_EQ(kivtest::count_log(1, "KIV:IP Address sanity check passed \n"), 1);
}

// The slot is seeded in upper case and the record comes in lower case. If the lookup missed, the
// device would be taken for a new one and land in slot 0, the lowest free one; the last check
// rules that out.
TEST_F(SignatureTest, KnownDeviceKeepsItsSlotWhateverTheLetterCase) {
    seed_device(7, "AA:BB:CC:DD:EE:07");
    start();
    device_signature_record r = full_record("aa:bb:cc:dd:ee:07");
    put(r.device_category, "tv");
    EXPECT_EQ(update_device_signature(r, 40), 0);
    EXPECT_EQ(kiv::total_entries, 1);
    EXPECT_EQ(get_ascii("Kivsignature", 7, "DeviceCategory"), "tv");
    EXPECT_EQ(get_uint("Kivsignature", 7, "Producerid"), 40u);
    EXPECT_EQ(owner(0), kFreeMac);
}

// Two statuses are involved: the log line carries -8, while the caller and the status word both
// get -12. The table is empty here, so lack of room cannot be the reason for the refusal.
TEST_F(SignatureTest, Producer30NeverAssignsASlot) {
    start();
    freeze_sync_stamp();
    sig_thread_exit_status = kSentinel;
    int32_t status = 0;
    // The helper returns the counts of store calls, so the update's own status has to leave the
    // lambda through the captured variable.
    const auto calls = store_calls_of([&] { status = update_device_signature(full_record(kNewMac), 30); });
    EXPECT_EQ(status, -12);
    EXPECT_EQ(sig_thread_exit_status, -12);
    EXPECT_EQ(calls.sets, 0u);
    EXPECT_EQ(kiv::total_entries, 0);
    EXPECT_EQ(owner(0), kFreeMac);
    EXPECT_EQ(kivtest::count_log(4, "KIV: Signature update failed status -8\n"), 1);
}

// ------------------------------------------------------------------ empty texts

TEST_F(SignatureTest, EmptyTextsKeepWhatTheDeviceAnnouncedButNotTheRest) {
    seed_device(4, kNewMac);
    start();
    fill_keepable_fields(4);
    set_ascii("Kivsignature", 4, "DeviceConnectionInterface", "old-interface");
    set_ascii("Kivsignature", 4, "DeviceCategory", "old-category");

    // This record has only MAC, state and IP. The six fields seeded by the helper survive it, but
    // interface and category are overwritten with the empty text.
    EXPECT_EQ(update_device_signature(signature(kNewMac, "UP"), 20), 0);

    EXPECT_EQ(get_ascii("Kivsignature", 4, "DeviceHua"), "old-hua");
    EXPECT_EQ(get_ascii("Kivsignature", 4, "DeviceDHCPOptions"), "old-options");
    EXPECT_EQ(get_ascii("Kivsignature", 4, "DeviceDHCPVendor"), "old-vendor");
    EXPECT_EQ(get_string("Kivsignature", 4, "DeviceDHCPHostname"), "old-host");
    EXPECT_EQ(get_string("DeviceIdList", 4, "DeviceHostname"), "old-host");
    EXPECT_EQ(get_string("DeviceIdList", 4, "DisplayNameDPI"), "old-host");
    EXPECT_EQ(get_ascii("Kivsignature", 4, "DeviceConnectionInterface"), "");
    EXPECT_EQ(get_ascii("Kivsignature", 4, "DeviceCategory"), "");
}

TEST_F(SignatureTest, EachAnnouncedTextIsWrittenOnItsOwnStrength) {
    seed_device(4, kNewMac);
    start();
    // Only the vendor is given: it is written although the options before it are empty.
    fill_keepable_fields(4);
    device_signature_record r = signature(kNewMac);
    put(r.device_dhcp_vendor, "new-vendor");
    EXPECT_EQ(update_device_signature(r, 20), 0);
    EXPECT_EQ(get_ascii("Kivsignature", 4, "DeviceDHCPVendor"), "new-vendor");
    EXPECT_EQ(get_ascii("Kivsignature", 4, "DeviceDHCPOptions"), "old-options");
    EXPECT_EQ(get_ascii("Kivsignature", 4, "DeviceHua"), "old-hua");

    // Only the host name: all three host name fields, nothing else.
    fill_keepable_fields(4);
    // Starting from a new record drops the vendor put in above. Together with the refill of the
    // stored fields, this makes "old-vendor" at the end show that the second update left the
    // vendor alone.
    r = signature(kNewMac);
    put(r.device_dhcp_hostname, "new-host");
    EXPECT_EQ(update_device_signature(r, 20), 0);
    EXPECT_EQ(get_string("Kivsignature", 4, "DeviceDHCPHostname"), "new-host");
    EXPECT_EQ(get_string("DeviceIdList", 4, "DeviceHostname"), "new-host");
    EXPECT_EQ(get_string("DeviceIdList", 4, "DisplayNameDPI"), "new-host");
    EXPECT_EQ(get_ascii("Kivsignature", 4, "DeviceDHCPVendor"), "old-vendor");
}

// ------------------------------------------------------------------ state

TEST_F(SignatureTest, OnlyDownAndUnknownMarkTheDeviceOfflineAndNothingIsAnnounced) {
    seed_device(5, kNewMac, "UP");
    start();
    // test_kivctl.cpp expects a plain field update to DOWN on a device tagged BOTH to announce its
    // slot in Index. With the same tag set here, an unchanged Index shows that the signature
    // update does not announce.
    set_enum("Kivsignature", 5, "IsTagged", "BOTH");
    // 99 is not the slot under test, so an announcement of slot 5 would change it.
    set_int("DALHNotifyDTN", 0, "Index", 99);
    struct Case {
        const char *state;
        bool offline;
    };
    // The match is case-sensitive: "down" is stored as given but counts as online. The order also
    // makes the bit change both ways: DOWN sets it, UP clears it, unknown sets it again and "down"
    // clears it again.
    for (const Case c : {Case{"DOWN", true}, Case{"UP", false}, Case{"unknown", true}, Case{"down", false},
                         Case{"up", false}}) {
        SCOPED_TRACE(c.state);
        // A slot stays listed after its device comes back online, so without this reset the UP
        // pass would still find slot 5 listed from the DOWN pass. The timestamp is emptied for a
        // similar reason: text found there afterwards comes from this update.
        kiv::init_gc_list();
        set_ascii("DeviceIdList", 5, "Timestamp", "");
        EXPECT_EQ(update_device_signature(signature(kNewMac, c.state), 20), 0);
        EXPECT_EQ(get_enum("Kivsignature", 5, "Devicestate"), c.state);
        EXPECT_EQ(offline_bit(5), c.offline);
        EXPECT_EQ(in_candidate_list(5), c.offline);
        EXPECT_FALSE(get_ascii("DeviceIdList", 5, "Timestamp").empty());
        EXPECT_EQ(get_uint("DALHNotifyDTN", 0, "Index"), 99u);
    }
}

// ------------------------------------------------------------------ refusals

TEST_F(SignatureTest, RefusedRecordsWriteNothingAndTakeNoSlot) {
    start();
    // Keeps a rebuild from touching the in-memory table, so the counts below reflect the refused
    // calls alone.
    freeze_sync_stamp();
    struct Case {
        const char *name;
        device_signature_record record;
        int32_t producer_id;
        int32_t status;
        std::string message;
    };
    // Each record is wrong in one respect only, so the status names the check that refused it: -3
    // for the producer, -8 for the MAC, -13 for the IP. The all-zero MAC is well formed but marks
    // a free slot, so no device may own it.
    const Case cases[] = {
        {"producer 25", signature(kNewMac), 25, -3, "KIV:KIV Illegal Producer is passed :-3\n"},
        {"producer 105", signature(kNewMac), 105, -3, "KIV:KIV Illegal Producer is passed :-3\n"},
        {"short MAC", signature("AA:BB:CC:DD:EE"), 20, -8,
         "KIV:ILLEGAL MAC address passed(AA:BB:CC:DD:EE) in signature .Operation not permitted\n"},
        {"free-slot MAC", signature(kFreeMac), 20, -8,
         "KIV:ILLEGAL MAC address passed(00:00:00:00:00:00) in signature .Operation not permitted\n"},
        {"IP out of range", signature(kNewMac, "UP", "192.168.1.300"), 20, -13,
         "KIV:ILLEGAL IP address passed(192.168.1.300) in signature .Operation not permitted\n"},
        {"empty IP", signature(kNewMac, "UP", ""), 20, -13,
         "KIV:ILLEGAL IP address passed() in signature .Operation not permitted\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both producer cases log the same text, so without clearing, the second would count 2
        // lines.
        kivtest::clear_logs();
        sig_thread_exit_status = kSentinel;
        int32_t status = 0;
        const auto calls = store_calls_of([&] { status = update_device_signature(c.record, c.producer_id); });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(calls.sets, 0u);
        EXPECT_EQ(sig_thread_exit_status, kSentinel);  // only a lookup's result reaches the word
        EXPECT_EQ(kiv::total_entries, 0);
        EXPECT_EQ(kivtest::count_log(4, c.message), 1);
    }
}

TEST_F(SignatureTest, StoppedLibraryRefusesWithMinus2) {
    // Runs before start(), so the library has not been initialised yet. The second half reaches
    // the same status after kiv_uninit(), this time through the handler.
    EXPECT_EQ(update_device_signature(signature(kNewMac), 20), -2);
    EXPECT_EQ(kivtest::count_log(4, "KIV: Library not initialised.Operation not permitted\n"), 1);
    start();
    ASSERT_EQ(kiv_uninit(), 0);
    device_signature_request request{signature(kNewMac), 20};
    EXPECT_EQ(update_device_signature_handler(&request), -2);
}

TEST_F(SignatureTest, NullRequestIsRefused) {
    // Starting the library first rules out the -2 of a stopped one.
    start();
    EXPECT_EQ(update_device_signature_handler(nullptr), -11);
    EXPECT_EQ(kivtest::count_log(4, "KIV:No request passed to update_device_signature_handler. "
                                    "Operation not permitted\n"),
              1);
}

// ------------------------------------------------------------------ callers' fields

// Each text is read up to its width and no further, whatever follows it in the record.
TEST_F(SignatureTest, UnterminatedFieldsAreReadOnlyUpToTheirWidth) {
    start();
    device_signature_record r = signature(kNewMac, "UP", "1.1.1.1111111111");  // 16 bytes, no NUL
    // The logged address ends after its 16th character, which shows that the bytes following the
    // field in the record were not read as part of it.
    EXPECT_EQ(update_device_signature(r, 20), -13);
    EXPECT_EQ(kivtest::count_log(4, "KIV:ILLEGAL IP address passed(1.1.1.1111111111) in signature "
                                    ".Operation not permitted\n"),
              1);

    // The MAC is its first 17 characters; the category fills its 33 bytes exactly.
    r = signature("AA:BB:CC:DD:EE:51Z");
    // The 256 characters fill the field without a NUL and must be stored whole.
    put(r.device_hua, std::string(256, 'h'));
    put(r.device_category, std::string(33, 'c'));
    // The update still returns 0 although the store refuses the category, so success here does not
    // mean that each text was stored.
    EXPECT_EQ(update_device_signature(r, 20), 0);
    EXPECT_EQ(owner(0), "AA:BB:CC:DD:EE:51");
    EXPECT_EQ(get_ascii("Kivsignature", 0, "DeviceHua"), std::string(256, 'h'));
    // Longer than the store keeps: refused by the store, so the field stays as it was.
    EXPECT_EQ(get_ascii("Kivsignature", 0, "DeviceCategory"), "");
}

// ------------------------------------------------------------------ collection

// 179 devices, 15 of them offline since 1000 .. 1014 in scattered slots.
class SignatureCollectionTest : public SignatureTest {
protected:
    // One below the threshold of 180, so a single new device reaches it.
    static constexpr int kInUse = 179;

    static std::map<int, std::string> offline_devices() {
        std::map<int, std::string> offline;
        // Because 7 and 15 share no factor, k * 7 % 15 yields each of 0 to 14 once, so no two
        // stamps tie. The ages do not follow slot order: slot 2 gets 1000, slot 13 gets 1007, slot
        // 24 gets 1014 and slot 35 gets 1006.
        for (int k = 0; k < 15; ++k) offline[11 * k + 2] = std::to_string(1000 + (k * 7) % 15);
        return offline;
    }

    void SetUp() override {
        SignatureTest::SetUp();
        // The devices must be in the store before start(), which loads them, and the stamp is
        // frozen only after that. Logs are cleared last, so that the tests count only their own
        // lines.
        seed_devices(kInUse, offline_devices());
        start();  // below 180: start-up leaves them all
        freeze_sync_stamp();
        kivtest::clear_logs();
    }
};

TEST_F(SignatureCollectionTest, TheUpdateThatFillsSlot180FreesTheTenOldestOfflineDevices) {
    ASSERT_EQ(kiv::total_entries, kInUse);
    EXPECT_EQ(update_device_signature(signature(kNewMac), 20), 0);

    EXPECT_EQ(owner(kInUse), kNewMac);
    // The new device is stored first and the collection follows: 179 + 1 - 10 = 170. The new
    // device itself stays in slot 179.
    EXPECT_EQ(kiv::total_entries, kInUse + 1 - 10);
    EXPECT_EQ(kivtest::count_log(1, "KIV:Clean up sucessfully removed 10 entries \n"), 1);
    const auto offline = offline_devices();
    for (int slot = 0; slot < kInUse; ++slot) {
        const auto down = offline.find(slot);
        // The ten oldest stamps are 1000 to 1009. Slot 13 with 1007 is therefore freed, while slot
        // 24 with 1014 is one of the five offline devices that remain.
        const bool collected = down != offline.end() && std::stoi(down->second) < 1010;
        EXPECT_EQ(owner(slot), collected ? kFreeMac : mac_for(slot)) << "slot " << slot;
        EXPECT_EQ(used_bit(slot), !collected) << "slot " << slot;
    }
}

TEST_F(SignatureCollectionTest, Below180NothingIsCollected) {
    // Slot 10 is online and known, so the update adds an offline device but no entry. The count
    // stays at 179, and even with sixteen offline devices nothing is freed.
    device_signature_record r = signature(mac_for(10), "DOWN");
    EXPECT_EQ(update_device_signature(r, 20), 0);
    EXPECT_EQ(kiv::total_entries, kInUse);
    EXPECT_EQ(kivtest::count_log_containing("Clean up"), 0);
    for (const auto &[slot, stamp] : offline_devices()) EXPECT_EQ(owner(slot), mac_for(slot));
}

// A table of devices that are all online, frozen after start-up.
class SignatureFrozenTableTest : public SignatureTest {
protected:
    // Same order as in the collection fixture: seed, start, freeze, clear. Later changes to the
    // table then come from the test's own calls.
    void start_with(int devices) {
        seed_devices(devices);
        start();
        freeze_sync_stamp();
        kivtest::clear_logs();
    }
    static int32_t sign(const std::string &mac, const char *state) {
        return update_device_signature(signature(mac, state), 20);
    }
};

// A device that went offline and came back keeps its place in the candidate list until
// the next rebuild; collection must still leave it alone.
TEST_F(SignatureFrozenTableTest, DeviceBackOnlineIsNeverCollected) {
    start_with(179);
    const std::string back = mac_for(10);
    EXPECT_EQ(sign(back, "DOWN"), 0);         // first candidate
    EXPECT_EQ(sign(mac_for(20), "DOWN"), 0);  // second candidate
    EXPECT_EQ(sign(back, "UP"), 0);           // online again, still listed first
    // The test depends on this: were slot 10 no longer listed, its survival below would prove
    // nothing.
    ASSERT_EQ(gc_epochtime_array[0].slot, 10);

    EXPECT_EQ(sign(kNewMac, "UP"), 0);  // takes slot 179: 180 in use
    EXPECT_EQ(owner(10), back);
    EXPECT_TRUE(used_bit(10));
    // Counts the owned slots afresh. A collection that lowered the total for a slot it then
    // skipped, or freed one without lowering it, would make the two numbers differ.
    int owners = 0;
    for (int slot = 0; slot < 256; ++slot) owners += owner(slot) != kFreeMac;
    EXPECT_EQ(kiv::total_entries, owners);
}

TEST_F(SignatureFrozenTableTest, FullTableRefusesANewDeviceButMakesRoomForItsRepeat) {
    start_with(256);
    // With all devices online, start-up finds nothing to collect even at 256, so the table really
    // is full.
    ASSERT_EQ(kiv::total_entries, 256);
    // Slot 100 goes offline without a rebuild, so neither start-up nor a guard collects it.
    ASSERT_EQ(kiv_update_table_field(mac_for(100).c_str(), 6, "DOWN", 5, 20), 0);
    kivtest::clear_logs();

    sig_thread_exit_status = kSentinel;
    // The status word and the return value are the same as for producer 30, but the log gives -4
    // here instead of -8, which tells a full table from a producer that may not assign slots.
    EXPECT_EQ(sign(kNewMac, "UP"), -12);
    EXPECT_EQ(sig_thread_exit_status, -12);
    const int failed = log_position("KIV: Signature update failed status -4\n");
    const int cleaned = log_position("KIV:Clean up sucessfully removed 1 entries \n");
    // log_position gives -1 for a missing line, and any found line would be greater than that.
    // This check is needed for the comparison of positions to mean anything.
    EXPECT_GE(failed, 0);
    EXPECT_GT(cleaned, failed);
    EXPECT_EQ(owner(100), kFreeMac);

    // The refused call freed slot 100 only after it had failed and did not try again itself. The
    // repeat finds that slot and brings the total from 255 back to 256.
    EXPECT_EQ(sign(kNewMac, "UP"), 0);
    EXPECT_EQ(owner(100), kNewMac);
    EXPECT_EQ(kiv::total_entries, 256);
}

}  // namespace

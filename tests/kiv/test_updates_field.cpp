// One field of a known device by field code: where each code writes, empty and long
// values, refusals, the device-state steps and the access-decision notification.
#include <string>
#include <vector>

#include "updates_fixture.h"

namespace {

using updatestest::in_candidate_list;
using updatestest::now_seconds;
using updatestest::offline_bit;
using updatestest::store_calls_of;

constexpr int kSlot = 3;
constexpr const char *kMac = "AA:BB:CC:DD:EE:03";
constexpr int32_t kSentinel = 4242;  // no slot has this number
constexpr const char *kSanity = "KIV:MAC Address sanity check passed \n";

enum class Type { Ascii, String, Enum, Ipv4, Mac };

struct Field {
    const char *table;
    const char *field;
    Type type;
};

class FieldTest : public updatestest::UpdatesTest {
protected:
    void SetUp() override {
        UpdatesTest::SetUp();
        seed_device(kSlot, kMac, "UP", "5");
        start();
        // No rebuilds from here on: store call counts are the update's own.
        freeze_sync_stamp();
        kivtest::clear_logs();
    }

    // The value as a text with its NUL, as most producers pass it.
    static int32_t update(uint32_t code, const std::string &value, int32_t producer_id = 20,
                          const char *mac = kMac) {
        return kiv_update_table_field(mac, code, value.c_str(), static_cast<int32_t>(value.size() + 1),
                                      producer_id);
    }

    std::string read(const Field &f) {
        switch (f.type) {
        case Type::Ascii: return get_ascii(f.table, kSlot, f.field);
        case Type::String: return get_string(f.table, kSlot, f.field);
        case Type::Enum: return get_enum(f.table, kSlot, f.field);
        case Type::Ipv4: return get_ipv4_text(f.table, kSlot, f.field);
        case Type::Mac: return get_mac_text(f.table, kSlot, f.field);
        }
        return "";
    }
    void write(const Field &f, const std::string &value) {
        switch (f.type) {
        case Type::Ascii: set_ascii(f.table, kSlot, f.field, value); break;
        case Type::String: set_string(f.table, kSlot, f.field, value); break;
        case Type::Enum: set_enum(f.table, kSlot, f.field, value); break;
        case Type::Ipv4: set_ipv4_text(f.table, kSlot, f.field, value); break;
        case Type::Mac: set_mac_text(f.table, kSlot, f.field, value); break;
        }
    }

    static table_field_request request(uint32_t code, const std::string &value,
                                       const std::string &mac = kMac, int32_t producer_id = 20) {
        table_field_request r{};
        updatestest::put(r.mac, mac);
        r.field_code = code;
        std::memcpy(r.value, value.c_str(), std::min<std::size_t>(value.size() + 1, sizeof r.value));
        r.value_length = static_cast<int32_t>(value.size() + 1);
        r.producer_id = producer_id;
        return r;
    }

    uint32_t dtn_index() { return get_uint("DALHNotifyDTN", 0, "Index"); }
    uint32_t cd_index() { return get_uint("DALHNotifyCDUPDATE", 0, "IndexCD"); }
};

// ------------------------------------------------------------------ the 21 codes

TEST_F(FieldTest, EachCodeWritesItsFieldsWithTheirStoreTypesAndNothingElse) {
    struct Case {
        uint32_t code;
        std::string value;
        std::vector<Field> fields;  // every field written, in the store's type
        std::string stored;         // as read back
        uint64_t sets;
    };
    const std::vector<Case> cases = {
        {1, "hua-text", {{"Kivsignature", "DeviceHua", Type::Ascii}}, "hua-text", 1},
        {2, "opt-text", {{"Kivsignature", "DeviceDHCPOptions", Type::Ascii}}, "opt-text", 1},
        {3, "host-3",
         {{"Kivsignature", "DeviceDHCPHostname", Type::String},
          {"DeviceIdList", "DeviceHostname", Type::String},
          {"DeviceIdList", "DisplayNameDPI", Type::String}},
         "host-3", 3},
        {4, "vendor-4", {{"Kivsignature", "DeviceDHCPVendor", Type::Ascii}}, "vendor-4", 1},
        {5, "10.0.0.9", {{"Kivsignature", "DeviceIP", Type::Ipv4}}, "10.0.0.9", 1},
        // "DOWN" also stamps "Timestamp".
        {6, "DOWN", {{"Kivsignature", "Devicestate", Type::Enum}}, "DOWN", 2},
        {7, "eth1", {{"Kivsignature", "DeviceConnectionInterface", Type::Ascii}}, "eth1", 1},
        {8, "Camera", {{"DeviceIdList", "DeviceTypeCustom", Type::Ascii}}, "Camera", 1},
        {9, "Kitchen TV", {{"DeviceIdList", "DisplayNameCustom", Type::String}}, "Kitchen TV", 1},
        {10, "BOTH", {{"Kivsignature", "IsTagged", Type::Enum}}, "BOTH", 1},
        {11, "Model-11", {{"DeviceIdList", "DisplayModelCustom", Type::Ascii}}, "Model-11", 1},
        // Producer 20 announces the decision as well.
        {12, "block", {{"Kivsignature", "AllowOrBlock", Type::Enum}}, "block", 2},
        {13, "HomeNet", {{"ConnectDeviceinfo", "ConnSSID", Type::Ascii}}, "HomeNet", 1},
        {14, "866", {{"ConnectDeviceinfo", "DeviceLinkRate", Type::Ascii}}, "866", 1},
        {15, "100", {{"ConnectDeviceinfo", "DownloadBW", Type::Ascii}}, "100", 1},
        {16, "20", {{"ConnectDeviceinfo", "UploadBW", Type::Ascii}}, "20", 1},
        {17, "-40", {{"ConnectDeviceinfo", "DeviceSignalStrength", Type::Ascii}}, "-40", 1},
        {18, "11:22:33:44:55:66", {{"ConnectDeviceinfo", "ConnAPMac", Type::Mac}}, "11:22:33:44:55:66", 1},
        {19, "Brand-19", {{"DeviceIdList", "DisplayBrandCustom", Type::Ascii}}, "Brand-19", 1},
        {20, "phone", {{"Kivsignature", "DeviceCategory", Type::Ascii}}, "phone", 1},
        {21, "uuid-21", {{"DeviceIdList", "DeviceUUID", Type::Ascii}}, "uuid-21", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("code " + std::to_string(c.code));
        int32_t status = -99;
        const auto calls = store_calls_of([&] { status = update(c.code, c.value); });
        EXPECT_EQ(status, 0);
        for (const Field &f : c.fields) EXPECT_EQ(read(f), c.stored) << f.table << "." << f.field;
        EXPECT_EQ(calls.sets, c.sets);
    }
}

TEST_F(FieldTest, EmptyTextKeepsProducerFieldsButClearsCustomOnes) {
    struct Case {
        uint32_t code;
        std::vector<Field> fields;
        bool keeps;
    };
    const std::vector<Case> cases = {
        {1, {{"Kivsignature", "DeviceHua", Type::Ascii}}, true},
        {2, {{"Kivsignature", "DeviceDHCPOptions", Type::Ascii}}, true},
        {3,
         {{"Kivsignature", "DeviceDHCPHostname", Type::String},
          {"DeviceIdList", "DeviceHostname", Type::String},
          {"DeviceIdList", "DisplayNameDPI", Type::String}},
         true},
        {4, {{"Kivsignature", "DeviceDHCPVendor", Type::Ascii}}, true},
        {8, {{"DeviceIdList", "DeviceTypeCustom", Type::Ascii}}, false},
        {9, {{"DeviceIdList", "DisplayNameCustom", Type::String}}, false},
        {11, {{"DeviceIdList", "DisplayModelCustom", Type::Ascii}}, false},
        {19, {{"DeviceIdList", "DisplayBrandCustom", Type::Ascii}}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("code " + std::to_string(c.code));
        for (const Field &f : c.fields) write(f, "old");
        EXPECT_EQ(update(c.code, ""), 0);  // length 1: a single NUL
        for (const Field &f : c.fields) EXPECT_EQ(read(f), c.keeps ? "old" : "") << f.field;
    }
}

TEST_F(FieldTest, ValueWithoutItsNulIsStoredAsTheSameText) {
    EXPECT_EQ(kiv_update_table_field(kMac, 13, "HomeNet", 7, 20), 0);
    EXPECT_EQ(get_ascii("ConnectDeviceinfo", kSlot, "ConnSSID"), "HomeNet");
}

TEST_F(FieldTest, LowerCaseMacOfAKnownDeviceUpdatesItsSlot) {
    EXPECT_EQ(update(7, "wlan0", 20, "aa:bb:cc:dd:ee:03"), 0);
    EXPECT_EQ(get_ascii("Kivsignature", kSlot, "DeviceConnectionInterface"), "wlan0");
}

TEST_F(FieldTest, UnconvertibleIpv4WritesNothingAndSucceeds) {
    set_ipv4_text("Kivsignature", kSlot, "DeviceIP", "10.1.1.1");
    int32_t status = -99;
    const auto calls = store_calls_of([&] { status = update(5, "not-an-address"); });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(calls.sets, 0u);
    EXPECT_EQ(get_ipv4_text("Kivsignature", kSlot, "DeviceIP"), "10.1.1.1");
}

// ------------------------------------------------------------------ long values

// The working buffer holds 256 bytes, its NUL included: 255 characters fit, whether or
// not the caller counts the NUL; anything longer is refused before any store call.
TEST_F(FieldTest, LongestTextThatFitsIsStoredWhole) {
    const std::string text(255, 'h');
    EXPECT_EQ(kiv_update_table_field(kMac, 1, text.c_str(), 256, 20), 0);
    EXPECT_EQ(get_ascii("Kivsignature", kSlot, "DeviceHua"), text);
    set_ascii("Kivsignature", kSlot, "DeviceHua", "");
    EXPECT_EQ(kiv_update_table_field(kMac, 1, text.c_str(), 255, 20), 0);  // no NUL counted
    EXPECT_EQ(get_ascii("Kivsignature", kSlot, "DeviceHua"), text);
}

TEST_F(FieldTest, LongerValuesAreRefusedWithMinus15AndAMessage) {
    std::vector<char> bytes(400, 'h');
    set_ascii("Kivsignature", kSlot, "DeviceHua", "old");
    for (int32_t length : {256, 257, 400}) {
        SCOPED_TRACE(length);
        kivtest::clear_logs();
        int32_t status = -99;
        const auto calls = store_calls_of(
            [&] { status = kiv_update_table_field(kMac, 1, bytes.data(), length, 20); });
        EXPECT_EQ(status, -15);
        EXPECT_EQ(calls.sets, 0u);
        EXPECT_EQ(kivtest::count_log(4, "KIV:Value of " + std::to_string(length) +
                                            " bytes too long for field code 1 (at most 255 and a NUL). "
                                            "Operation not permitted\n"),
                  1);
    }
    EXPECT_EQ(get_ascii("Kivsignature", kSlot, "DeviceHua"), "old");
}

TEST_F(FieldTest, HandlerRefusesALengthBeyondItsOwnValueField) {
    for (int32_t length : {256, 300, 100000}) {
        SCOPED_TRACE(length);
        table_field_request r = request(1, "");
        std::memset(r.value, 'h', sizeof r.value);
        r.value_length = length;
        kivtest::clear_logs();
        EXPECT_EQ(kiv_update_table_field_handler(&r), -15);
        EXPECT_EQ(kivtest::count_log_containing("too long for field code 1"), 1);
    }
    EXPECT_EQ(get_ascii("Kivsignature", kSlot, "DeviceHua"), "");
}

// ------------------------------------------------------------------ refusals

TEST_F(FieldTest, CallRefusesBadArgumentsSilentlyAndBeforeAnyStoreWrite) {
    struct Case {
        const char *name;
        int32_t producer_id;
        const char *mac;
        uint32_t code;
        const void *value;
        int32_t length;
        int32_t status;
    };
    const Case cases[] = {
        {"producer 25", 25, kMac, 1, "x", 2, -3},
        {"producer 110", 110, kMac, 1, "x", 2, -3},
        {"null MAC", 20, nullptr, 1, "x", 2, -8},
        {"code 0", 20, kMac, 0, "x", 2, -14},
        {"code 22", 20, kMac, 22, "x", 2, -14},
        {"length 0", 20, kMac, 1, "x", 0, -15},
        {"negative length", 20, kMac, 1, "x", -1, -15},
        {"null value", 20, kMac, 1, nullptr, 4, -15},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kivtest::clear_logs();
        int32_t status = -99;
        const auto calls = store_calls_of(
            [&] { status = kiv_update_table_field(c.mac, c.code, c.value, c.length, c.producer_id); });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(calls.sets, 0u);
        for (const auto &line : kivtest::logs()) EXPECT_NE(line.level, 4) << line.text;
    }
}

TEST_F(FieldTest, ProducerIdIsRecordedEvenWhenALaterCheckFails) {
    EXPECT_EQ(kiv_update_table_field(kMac, 22, "x", 2, 40), -14);
    EXPECT_EQ(producer, 40);
}

TEST_F(FieldTest, HandlerChecksOnItsOwnAndLogsWhatItRefuses) {
    struct Case {
        const char *name;
        table_field_request request;
        int32_t status;
        std::string message;  // level 4, empty: none at all
    };
    auto with_length = [](table_field_request r, int32_t length) {
        r.value_length = length;
        return r;
    };
    const Case cases[] = {
        {"length 0", with_length(request(7, "x"), 0), -15, ""},
        {"negative length", with_length(request(7, "x"), -5), -15, ""},
        {"short MAC", request(7, "x", "AA:BB:CC:DD:EE"), -8,
         "KIV:ILLEGAL MAC address passed(AA:BB:CC:DD:EE). Operation not permitted\n"},
        {"free-slot MAC", request(7, "x", "00:00:00:00:00:00"), -8,
         "KIV:ILLEGAL MAC address passed(00:00:00:00:00:00). Operation not permitted\n"},
        {"code 22", request(22, "x"), -14, "KIV:ILLEGAL Field code passed(22). Illegal operation requested\n"},
        {"code 0", request(0, "x"), -14, "KIV:ILLEGAL Field code passed(0). Illegal operation requested\n"},
        {"MAC without a slot", request(7, "x", "AA:BB:CC:DD:EE:77"), -12,
         "KIV:kiv_update_table_field:illegal count for Table index -8\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        table_field_request r = c.request;
        kivtest::clear_logs();
        int32_t status = -99;
        const auto calls = store_calls_of([&] { status = kiv_update_table_field_handler(&r); });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(calls.sets, 0u);
        int errors = 0;
        for (const auto &line : kivtest::logs()) errors += line.level == 4;
        EXPECT_EQ(errors, c.message.empty() ? 0 : 1);
        if (!c.message.empty()) {
            EXPECT_EQ(kivtest::count_log(4, c.message), 1);
        }
    }
}

TEST_F(FieldTest, MacWithoutASlotGetsNone) {
    const int32_t in_use = kiv::total_entries;
    EXPECT_EQ(update(7, "eth0", 20, "AA:BB:CC:DD:EE:77"), -12);
    EXPECT_EQ(kiv::total_entries, in_use);
    EXPECT_EQ(owner(0), kFreeMac);
    EXPECT_EQ(get_ascii("general", 0, "KIVSyncTimestamp"), "-1");  // no stamp written
    EXPECT_EQ(check_macaddress_entry(std::string("AA:BB:CC:DD:EE:77").data()), -1);
}

TEST_F(FieldTest, NullRequestIsRefused) {
    EXPECT_EQ(kiv_update_table_field_handler(nullptr), -11);
    EXPECT_EQ(kivtest::count_log(4, "KIV:No request passed to kiv_update_table_field_handler. "
                                    "Operation not permitted\n"),
              1);
}

TEST_F(FieldTest, HandlerRefusesWhileTheLibraryIsStopped) {
    ASSERT_EQ(kiv_uninit(), 0);
    table_field_request r = request(7, "eth0");
    EXPECT_EQ(kiv_update_table_field_handler(&r), -2);
    EXPECT_EQ(kivtest::count_log(4, "KIV: Library not initialised.Operation not permitted\n"), 1);
    EXPECT_EQ(kiv_update_table_field(kMac, 7, "eth0", 5, 20), -2);
}

// A MAC field with no NUL in its 18 bytes is taken as its first 17 characters.
TEST_F(FieldTest, UnterminatedMacFieldIsReadAsItsFirst17Characters) {
    table_field_request r = request(7, "eth9", "AA:BB:CC:DD:EE:03Z");
    EXPECT_EQ(kiv_update_table_field_handler(&r), 0);
    EXPECT_EQ(get_ascii("Kivsignature", kSlot, "DeviceConnectionInterface"), "eth9");
}

// ------------------------------------------------------------------ access point MAC

TEST_F(FieldTest, AccessPointMacIsCheckedBeforeItIsWritten) {
    set_mac_text("ConnectDeviceinfo", kSlot, "ConnAPMac", "0A:0B:0C:0D:0E:0F");
    for (const char *text : {"00:00:00:00:00:00", "11:22:33:44:55", "ZZ:22:33:44:55:66", ""}) {
        SCOPED_TRACE(text);
        kivtest::clear_logs();
        int32_t status = -99;
        const auto calls = store_calls_of([&] { status = update(18, text); });
        EXPECT_EQ(status, -8);
        EXPECT_EQ(calls.sets, 0u);
        EXPECT_EQ(kivtest::count_log(4, std::string("KIV:ILLEGAL Conn MAC address passed(") + text +
                                            ") .Operation not permitted\n"),
                  1);
    }
    EXPECT_EQ(get_mac_text("ConnectDeviceinfo", kSlot, "ConnAPMac"), "0A:0B:0C:0D:0E:0F");

    kivtest::clear_logs();
    EXPECT_EQ(update(18, "a1:b2:c3:d4:e5:f6"), 0);
    EXPECT_EQ(get_mac_text("ConnectDeviceinfo", kSlot, "ConnAPMac"), "A1:B2:C3:D4:E5:F6");
    EXPECT_EQ(kivtest::count_log(1, kSanity), 2);  // the device's MAC, then the access point's
}

// ------------------------------------------------------------------ device state

// Only "DOWN" and "unknown" mark a device offline; either case of "DOWN" and "UP" is
// announced to the services that tagged the device for it; "unknown" never is.
TEST_F(FieldTest, StateAndTaggingDecideOfflineBitTimestampCandidateAndNotification) {
    struct Case {
        const char *state;
        const char *tagged;
        bool offline;
        bool notified;
    };
    const Case cases[] = {
        {"DOWN", "untag", true, false},   {"DOWN", "OFFLINE", true, true},
        {"DOWN", "offline", true, true},  {"DOWN", "BOTH", true, true},
        {"DOWN", "both", true, true},     {"DOWN", "ONLINE", true, false},
        {"down", "OFFLINE", false, true}, {"down", "offline", false, true},
        {"down", "BOTH", false, true},    {"down", "both", false, true},
        {"down", "ONLINE", false, false}, {"down", "untag", false, false},
        {"unknown", "BOTH", true, false}, {"unknown", "OFFLINE", true, false},
        {"UP", "ONLINE", false, true},    {"UP", "online", false, true},
        {"UP", "BOTH", false, true},      {"UP", "both", false, true},
        {"UP", "OFFLINE", false, false},  {"UP", "untag", false, false},
        {"up", "ONLINE", false, true},    {"up", "both", false, true},
        {"up", "offline", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.state) + " tagged " + c.tagged);
        set_enum("Kivsignature", kSlot, "IsTagged", c.tagged);
        set_ascii("DeviceIdList", kSlot, "Timestamp", "");
        set_int("DALHNotifyDTN", 0, "Index", kSentinel);
        kiv::init_gc_list();
        // Start from the opposite bit, so that the update has to move it.
        if (c.offline) kiv::clear_slot_bit(kiv::offline_slot_bitmap, kSlot);
        else kiv::set_slot_bit(kiv::offline_slot_bitmap, kSlot);

        const int32_t before = now_seconds();
        EXPECT_EQ(update(6, c.state), 0);
        EXPECT_EQ(get_enum("Kivsignature", kSlot, "Devicestate"), c.state);
        EXPECT_EQ(offline_bit(kSlot), c.offline);
        EXPECT_EQ(in_candidate_list(kSlot), c.offline);
        const std::string stamp = get_ascii("DeviceIdList", kSlot, "Timestamp");
        if (c.offline) {
            ASSERT_FALSE(stamp.empty());
            EXPECT_GE(std::stol(stamp), before);
            EXPECT_LE(std::stol(stamp), now_seconds());
            EXPECT_EQ(gc_epochtime_array[0].epoch, std::stol(stamp));
            EXPECT_EQ(gc_epochtime_array[0].slot, kSlot);
        } else {
            EXPECT_EQ(stamp, "");
        }
        EXPECT_EQ(dtn_index(), c.notified ? uint32_t(kSlot) : uint32_t(kSentinel));
    }
}

// A failing store takes the writes in order: the skip-N rule lets exactly the first N
// writes through, so what survives shows the order.
TEST_F(FieldTest, StateIsWrittenBeforeItsTimestampAndTheNotificationLast) {
    set_enum("Kivsignature", kSlot, "IsTagged", "OFFLINE");
    struct Case {
        uint32_t writes_through;
        bool timestamp;
        bool notified;
    };
    for (const Case c : {Case{1, false, false}, Case{2, true, false}, Case{3, true, true}}) {
        SCOPED_TRACE(c.writes_through);
        set_enum("Kivsignature", kSlot, "Devicestate", "UP");
        set_ascii("DeviceIdList", kSlot, "Timestamp", "");
        set_int("DALHNotifyDTN", 0, "Index", kSentinel);
        inject_fault("set", nullptr, -1, nullptr, Q7_E_INJECTED, c.writes_through, -1);
        EXPECT_EQ(update(6, "DOWN"), 0);  // failed writes do not change the status
        q7test_clear_faults();
        EXPECT_EQ(get_enum("Kivsignature", kSlot, "Devicestate"), "DOWN");
        EXPECT_EQ(get_ascii("DeviceIdList", kSlot, "Timestamp").empty(), !c.timestamp);
        EXPECT_EQ(dtn_index(), c.notified ? uint32_t(kSlot) : uint32_t(kSentinel));
    }
}

TEST_F(FieldTest, HostNameFieldsAreWrittenInOrderAndEarlierOnesStayWhenLaterFail) {
    const Field order[] = {{"Kivsignature", "DeviceDHCPHostname", Type::String},
                           {"DeviceIdList", "DeviceHostname", Type::String},
                           {"DeviceIdList", "DisplayNameDPI", Type::String}};
    for (uint32_t through = 1; through <= 2; ++through) {
        SCOPED_TRACE(through);
        for (const Field &f : order) write(f, "old");
        inject_fault("set", nullptr, -1, nullptr, Q7_E_INJECTED, through, -1);
        EXPECT_EQ(update(3, "new"), 0);
        q7test_clear_faults();
        for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(read(order[i]), i < through ? "new" : "old") << i;
    }
}

// ------------------------------------------------------------------ access decision

TEST_F(FieldTest, AccessDecisionIsAnnouncedUnlessProducer10OrANegativeIdMadeIt) {
    struct Case {
        int32_t producer_id;
        bool announced;
    };
    const std::string line = "KIV:update indexCD to notify Relkin to: block a device\n";
    for (const Case c : {Case{0, true}, Case{20, true}, Case{100, true}, Case{10, false}, Case{-10, false}}) {
        SCOPED_TRACE(c.producer_id);
        set_enum("Kivsignature", kSlot, "AllowOrBlock", "allow");
        set_uint("DALHNotifyCDUPDATE", 0, "IndexCD", kSentinel);
        kivtest::clear_logs();
        EXPECT_EQ(update(12, "block", c.producer_id), 0);
        EXPECT_EQ(get_enum("Kivsignature", kSlot, "AllowOrBlock"), "block");
        EXPECT_EQ(cd_index(), c.announced ? uint32_t(kSlot) : uint32_t(kSentinel));
        EXPECT_EQ(kivtest::count_log(1, line), c.announced ? 1 : 0);
    }
}

TEST_F(FieldTest, AccessDecisionIsWrittenBeforeItIsAnnounced) {
    set_uint("DALHNotifyCDUPDATE", 0, "IndexCD", kSentinel);
    inject_fault("set", nullptr, -1, nullptr, Q7_E_INJECTED, 1, -1);
    EXPECT_EQ(update(12, "block", 0), 0);
    q7test_clear_faults();
    EXPECT_EQ(get_enum("Kivsignature", kSlot, "AllowOrBlock"), "block");
    EXPECT_EQ(cd_index(), uint32_t(kSentinel));
}

}  // namespace

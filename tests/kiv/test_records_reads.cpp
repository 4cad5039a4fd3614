// Device information reads by slot (worker thread) and by MAC (caller's thread): every
// field of the record with its width and zero padding, the two MAC texts, the checks
// and their order, store failures, and the exported workers.
#include <pthread.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "records_fixture.h"

namespace {

// Slots 0 to 4 stay free below the device, so a wrongly registered MAC has a lower slot to land
// in, and the reassignment test can fill them first.
constexpr int kSlot = 5;
// Every byte contains a letter, so lower-case and mixed-case spellings of the address really
// differ from the stored one.
const char *const kMac = "0A:1B:2C:3D:4E:5F";
const char *const kApMac = "AA:BB:CC:00:11:22";

// The kind decides which setter fills the field in the store and how the record is compared: a
// number by value, an address up to its NUL, everything else over the full width.
enum class Kind { Ascii, String, Enum, Ipv4, Uint };

// One field of the record, listed in the order in which the store is read.
struct RecordField {
    // The member name only labels failures. The offset and width let the checks look at raw bytes,
    // and the table and field name the place in the store.
    const char *member;
    std::size_t offset;
    std::size_t width;
    const char *table;
    const char *field;
    Kind kind;
};

// Offset and width come from the structure itself, so the list follows a change of layout by
// itself. The widths in LongerStoredTextIsCutToTheFieldWidth are written out and do not.
#define FIELD(member, table, field, kind) \
    RecordField { #member, offsetof(device_info, member), sizeof(device_info::member), table, field, kind }

// The position in this list matters: the field order test makes the read at a given position fail
// and expects exactly that field to be empty. A new field belongs where the library reads it. The
// two MAC texts are not listed and have their own checks, so 33 fields and two MACs make the 35
// device reads counted below.
const std::vector<RecordField> &record_fields() {
    static const std::vector<RecordField> fields = {
        FIELD(device_dhcp_options, "Kivsignature", "DeviceDHCPOptions", Kind::Ascii),
        FIELD(device_hua, "Kivsignature", "DeviceHua", Kind::Ascii),
        FIELD(device_ip, "Kivsignature", "DeviceIP", Kind::Ipv4),
        FIELD(device_connection_interface, "Kivsignature", "DeviceConnectionInterface", Kind::Ascii),
        FIELD(device_category, "Kivsignature", "DeviceCategory", Kind::Ascii),
        FIELD(device_state, "Kivsignature", "Devicestate", Kind::Enum),
        FIELD(device_dhcp_hostname, "Kivsignature", "DeviceDHCPHostname", Kind::String),
        FIELD(device_dhcp_vendor, "Kivsignature", "DeviceDHCPVendor", Kind::Ascii),
        FIELD(is_tagged, "Kivsignature", "IsTagged", Kind::Enum),
        FIELD(allow_or_block, "Kivsignature", "AllowOrBlock", Kind::Enum),
        FIELD(device_hostname, "DeviceIdList", "DeviceHostname", Kind::String),
        FIELD(device_brand, "DeviceIdList", "DeviceBrand", Kind::Ascii),
        FIELD(device_model, "DeviceIdList", "DeviceModel", Kind::Ascii),
        FIELD(device_os, "DeviceIdList", "DeviceOS", Kind::Ascii),
        FIELD(device_mac_vendor, "DeviceIdList", "DeviceMacVendor", Kind::Ascii),
        FIELD(device_os_version, "DeviceIdList", "DeviceOSVersion", Kind::Ascii),
        FIELD(device_type_custom, "DeviceIdList", "DeviceTypeCustom", Kind::Ascii),
        FIELD(device_type_dpi, "DeviceIdList", "DeviceTypeDPI", Kind::Ascii),
        FIELD(device_type_zentora, "DeviceIdList", "DeviceTypeZentora", Kind::Ascii),
        FIELD(device_uuid, "DeviceIdList", "DeviceUUID", Kind::Ascii),
        FIELD(display_model_custom, "DeviceIdList", "DisplayModelCustom", Kind::Ascii),
        FIELD(display_brand_custom, "DeviceIdList", "DisplayBrandCustom", Kind::Ascii),
        FIELD(display_name_custom, "DeviceIdList", "DisplayNameCustom", Kind::String),
        FIELD(display_name_dpi, "DeviceIdList", "DisplayNameDPI", Kind::String),
        FIELD(display_name_zentora, "DeviceIdList", "DisplayNameZentora", Kind::Ascii),
        FIELD(fing_response_status, "DeviceIdList", "FingResponsestatus", Kind::Ascii),
        FIELD(producer_id, "DeviceIdList", "Producerid", Kind::Uint),
        FIELD(timestamp, "DeviceIdList", "Timestamp", Kind::Ascii),
        FIELD(conn_ssid, "ConnectDeviceinfo", "ConnSSID", Kind::Ascii),
        FIELD(device_link_rate, "ConnectDeviceinfo", "DeviceLinkRate", Kind::Ascii),
        FIELD(device_signal_strength, "ConnectDeviceinfo", "DeviceSignalStrength", Kind::Ascii),
        FIELD(download_bw, "ConnectDeviceinfo", "DownloadBW", Kind::Ascii),
        FIELD(upload_bw, "ConnectDeviceinfo", "UploadBW", Kind::Ascii),
    };
    return fields;
}
#undef FIELD

// Takes raw bytes, including those after the NUL, which a comparison of C strings would miss.
std::string bytes_of(const device_info &r, std::size_t offset, std::size_t width) {
    return std::string(reinterpret_cast<const char *>(&r) + offset, width);
}
std::string bytes_of(const device_info &r, const RecordField &f) { return bytes_of(r, f.offset, f.width); }

// Text, its NUL and zero bytes up to the width: what a text field must hold.
std::string padded(const std::string &text, std::size_t width) {
    // A text must be shorter than the width, or resize would cut it and leave no NUL. padded("UP",
    // 8) is UP followed by six zero bytes.
    std::string out = text;
    out.resize(width, '\0');
    return out;
}

// A filler pattern so that an untouched byte shows.
device_info untouched_record() {
    device_info r;
    // The pattern also fills any padding between members, because is_untouched compares the whole
    // structure byte by byte.
    std::memset(&r, 0xAA, sizeof r);
    return r;
}
bool is_untouched(const device_info &r) {
    const device_info fresh = untouched_record();
    return std::memcmp(&r, &fresh, sizeof r) == 0;
}

// The address is formatted straight into its field: the text and its NUL; what follows
// the NUL is the caller's.
std::string ip_text_of(const device_info &r) {
    // The search stops at the end of the field, so a missing NUL is reported as a failure and does
    // not run on into the next member.
    const std::size_t length = strnlen(r.device_ip, sizeof r.device_ip);
    EXPECT_LT(length, sizeof r.device_ip) << "device_ip without its NUL";
    return std::string(r.device_ip, length);
}

uint32_t producer_of(const device_info &r) {
    uint32_t id;
    // Copying the bytes gives the number without relying on the type or alignment of the member.
    std::memcpy(&id, reinterpret_cast<const char *>(&r) + offsetof(device_info, producer_id), sizeof id);
    return id;
}

// `length` characters, different for every field.
std::string text_of(std::size_t length, std::size_t seed) {
    std::string s;
    // The letters wrap after z: length 3 with seed 25 gives "zab". Neighbouring fields have
    // neighbouring seeds, so a value that lands in the field next to its own does not match.
    for (std::size_t i = 0; i < length; ++i) s += static_cast<char>('a' + (seed + i) % 26);
    return s;
}

// FullWidth fills the text fields up to the byte before the NUL, which shows a cut or an overflow.
// Short leaves room that has to come back as zero bytes.
enum class Values { FullWidth, Short };

class ReadTest : public recordstest::RecordsTest {
protected:
    // The value each field is given in the store, as the record must show it.
    std::string stored_value(const RecordField &f, std::size_t seed, Values values) {
        // The enum, address and number fields get fixed values because generated letters would not
        // be valid there.
        const std::string name = f.field;
        if (name == "Devicestate") return "UP";
        if (name == "IsTagged") return values == Values::Short ? "BOTH" : "OFFLINE";
        if (name == "AllowOrBlock") return "block";
        if (f.kind == Kind::Ipv4) return "192.168.1.10";
        if (f.kind == Kind::Uint) return "40";
        // A field 16 bytes wide gets 15 characters in the full-width case, which leaves the last
        // byte for the NUL.
        return text_of(values == Values::FullWidth ? f.width - 1 : 3, seed);
    }

    void write_field(const RecordField &f, const std::string &value) {
        // Each kind goes through the setter of its own type, so that the store holds the field in
        // the form in which the library reads it.
        switch (f.kind) {
        case Kind::Ascii: set_ascii(f.table, kSlot, f.field, value); break;
        case Kind::String: set_string(f.table, kSlot, f.field, value); break;
        case Kind::Enum: set_enum(f.table, kSlot, f.field, value); break;
        case Kind::Ipv4: set_ipv4_text(f.table, kSlot, f.field, value); break;
        case Kind::Uint: set_int(f.table, kSlot, f.field, std::stoi(value)); break;
        }
    }

    // Seeds the device with every field set, then starts the library.
    void start_with_device(Values values = Values::FullWidth) {
        // The device and its fields are stored before the library starts. Tests that need another
        // value write it after this call.
        seed_device(kSlot, kMac, "UP", "");
        set_mac_text("ConnectDeviceinfo", kSlot, "ConnAPMac", kApMac);
        // The index is also the seed. expect_field uses the same index, so it works out the same
        // text without having to store it.
        for (std::size_t i = 0; i < record_fields().size(); ++i)
            write_field(record_fields()[i], stored_value(record_fields()[i], i, values));
        start();
    }

    // Field i as a successful read must have left it.
    void expect_field(const device_info &r, std::size_t i, Values values = Values::FullWidth) {
        const RecordField &f = record_fields()[i];
        // The expected value is computed again, so values must be the same choice that
        // start_with_device was given, or the text fields will not match.
        const std::string value = stored_value(f, i, values);
        if (f.kind == Kind::Uint) EXPECT_EQ(producer_of(r), std::stoul(value)) << f.member;
        else if (f.kind == Kind::Ipv4) EXPECT_EQ(ip_text_of(r), value) << f.member;
        else EXPECT_EQ(bytes_of(r, f), padded(value, f.width)) << f.member;
    }

    // Field i as a failed store read leaves it: empty text, 0.0.0.0 or 0.
    void expect_field_unread(const device_info &r, std::size_t i) {
        // An unread address is still written, as the text 0.0.0.0. Finding the filler here would
        // mean that the field had been skipped.
        const RecordField &f = record_fields()[i];
        if (f.kind == Kind::Uint) EXPECT_EQ(producer_of(r), 0u) << f.member;
        else if (f.kind == Kind::Ipv4) EXPECT_EQ(ip_text_of(r), "0.0.0.0") << f.member;
        else EXPECT_EQ(bytes_of(r, f), padded("", f.width)) << f.member;
    }

    void expect_all_fields(const device_info &r, Values values = Values::FullWidth) {
        for (std::size_t i = 0; i < record_fields().size(); ++i) expect_field(r, i, values);
        // The two MACs are checked apart from the list: 17 characters and a NUL in 18 bytes.
        EXPECT_EQ(bytes_of(r, offsetof(device_info, device_mac), 18), padded(kMac, 18));
        EXPECT_EQ(bytes_of(r, offsetof(device_info, conn_ap_mac), 18), padded(kApMac, 18));
    }

    // Stops every rebuild, so that the store calls of a read are its own.
    void freeze_stamp() { set_ascii("general", 0, "KIVSyncTimestamp", "-1"); }
};

// ------------------------------------------------------------ both reads, every field

enum class Read { BySlot, ByMac };

int32_t read_device(Read how, device_info *r, const char *mac = kMac, int32_t slot = kSlot) {
    // Each route uses only its own key: the MAC is ignored for a read by slot, and the slot for a
    // read by MAC.
    return how == Read::BySlot ? get_device_info_at_index(r, slot) : get_device_info_by_mac(r, mac);
}

class EveryField : public ReadTest,
                   public ::testing::WithParamInterface<std::tuple<Read, Values>> {};

TEST_P(EveryField, HoldsItsValueAndZeroBytesUpToItsWidth) {
    const auto [how, values] = GetParam();
    start_with_device(values);
    device_info r = untouched_record();
    // A failed read ends the test here, so that it does not go on to report every field as wrong.
    ASSERT_EQ(read_device(how, &r), 0);
    expect_all_fields(r, values);
}

// Two routes and two value sets give four tests, with names such as BySlotFullWidth and
// ByMacShort.
INSTANTIATE_TEST_SUITE_P(Reads, EveryField,
                         ::testing::Combine(::testing::Values(Read::BySlot, Read::ByMac),
                                            ::testing::Values(Values::FullWidth, Values::Short)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param) == Read::BySlot ? "BySlot" : "ByMac") +
                                    (std::get<1>(info.param) == Values::FullWidth ? "FullWidth" : "Short");
                         });

TEST_F(ReadTest, StateUpIsUPAndSixZeroBytes) {
    start_with_device(Values::Short);
    device_info r = untouched_record();
    ASSERT_EQ(get_device_info_at_index(&r, kSlot), 0);
    // The explicit length of 8 keeps the zero bytes in the expected string, which would otherwise
    // end after UP.
    EXPECT_EQ(bytes_of(r, offsetof(device_info, device_state), 8), std::string("UP\0\0\0\0\0\0", 8));
}

TEST_F(ReadTest, SsidOf31CharactersArrivesWholeWithItsNulLast) {
    start_with_device();
    // 31 characters and the NUL fill the 32 bytes exactly, so this is the longest name that comes
    // back uncut.
    const std::string ssid = text_of(31, 3);
    set_ascii("ConnectDeviceinfo", kSlot, "ConnSSID", ssid);
    device_info r = untouched_record();
    ASSERT_EQ(get_device_info_at_index(&r, kSlot), 0);
    EXPECT_EQ(std::string(r.conn_ssid, 31), ssid);
    EXPECT_EQ(r.conn_ssid[31], '\0');
}

// Where the store holds more than a field's width, the field gets width - 1 characters
// and its NUL, and nothing spills into the next field.
TEST_F(ReadTest, LongerStoredTextIsCutToTheFieldWidth) {
    struct Case {
        const char *field;
        std::size_t stored_length;
        std::size_t offset, width;
    };
    // The widths are spelled out, so a change to the record layout shows up here. A stored text of
    // 64 characters in a field 33 bytes wide must come back as 32 characters and a NUL.
    const Case cases[] = {
        {"DeviceMacVendor", 129, offsetof(device_info, device_mac_vendor), 64},
        {"DeviceTypeZentora", 64, offsetof(device_info, device_type_zentora), 32},
        {"DisplayModelCustom", 64, offsetof(device_info, display_model_custom), 33},
        {"DisplayNameZentora", 67, offsetof(device_info, display_name_zentora), 64},
        {"Timestamp", 49, offsetof(device_info, timestamp), 16},
    };
    start_with_device();
    // The texts are written after the start, so the read has to take them from the store at the
    // time of the call.
    for (auto &c : cases) set_ascii("DeviceIdList", kSlot, c.field, text_of(c.stored_length, 7));
    device_info r = untouched_record();
    ASSERT_EQ(get_device_info_by_mac(&r, kMac), 0);
    for (auto &c : cases)
        EXPECT_EQ(bytes_of(r, c.offset, c.width), padded(text_of(c.width - 1, 7), c.width)) << c.field;
}

// A slot that was freed and given to a new device shows the reset defaults.
TEST_F(ReadTest, ReassignedSlotShowsTheDefaults) {
    start_with_device();
    // The state is neither UP nor "unknown" when the device is removed, so "unknown" below can
    // come only from the reset.
    set_enum("Kivsignature", kSlot, "Devicestate", "DOWN");
    ASSERT_EQ(kiv_remove_macaddress_entry(kMac), 0);
    // The slots below kSlot are free and go first; then the new device gets kSlot.
    for (int s = 0; s <= kSlot; ++s) {
        char mac[18];
        // Copies 17 characters and the NUL. Five different filler devices take slots 0 to 4, and
        // only the sixth MAC reaches the slot under test.
        std::memcpy(mac, s < kSlot ? mac_for(0x200 + s).c_str() : "02:00:00:00:00:9B", 18);
        ASSERT_EQ(check_update_mapping_table(mac, 0), s);
    }

    device_info r = untouched_record();
    ASSERT_EQ(get_device_info_at_index(&r, kSlot), 0);
    EXPECT_EQ(bytes_of(r, offsetof(device_info, device_mac), 18), padded("02:00:00:00:00:9B", 18));
    EXPECT_EQ(bytes_of(r, offsetof(device_info, device_state), 8), padded("unknown", 8));
    EXPECT_EQ(bytes_of(r, offsetof(device_info, allow_or_block), 8), padded("allow", 8));
    EXPECT_EQ(bytes_of(r, offsetof(device_info, is_tagged), 32), padded("untag", 32));
    EXPECT_EQ(bytes_of(r, offsetof(device_info, fing_response_status), 32), padded("None", 32));
    EXPECT_EQ(bytes_of(r, offsetof(device_info, conn_ap_mac), 18), padded("00:00:00:00:00:00", 18));
    EXPECT_EQ(ip_text_of(r), "0.0.0.0");
    // The old device had 255 characters here, so every byte must have been cleared, not just the
    // first.
    EXPECT_EQ(bytes_of(r, offsetof(device_info, device_hua), 256), padded("", 256));
    EXPECT_EQ(producer_of(r), 100u);
}

// ------------------------------------------------------------------- store failures

// The k-th read after the owner MAC fails: only the k-th field in read order comes back
// unread; the store is therefore read in that order, and the call still succeeds.
TEST_F(ReadTest, ReadsTheStoreInItsFieldOrderAndAFailedReadLeavesOnlyThatFieldEmpty) {
    start_with_device();
    // Without this a rebuild could make store reads of its own and use up the count after which
    // the fault strikes.
    freeze_stamp();
    for (std::size_t k = 0; k < record_fields().size(); ++k) {
        SCOPED_TRACE(record_fields()[k].member);
        q7test_clear_faults();
        // With no table or field given, the fault counts every read of this slot: 1 + k reads pass
        // and the next one fails, once. For k = 0 the owner MAC passes and the DHCP options fail;
        // for k = 32 the upload bandwidth fails.
        inject_fault("get", nullptr, kSlot, nullptr, Q7_E_INJECTED, 1 + static_cast<uint32_t>(k), 1);
        device_info r = untouched_record();
        ASSERT_EQ(get_device_info_at_index(&r, kSlot), 0);
        for (std::size_t i = 0; i < record_fields().size(); ++i) {
            if (i == k) expect_field_unread(r, i);
            else expect_field(r, i);
        }
        // The access point MAC still arrives, because the fault strikes only once.
        EXPECT_EQ(bytes_of(r, offsetof(device_info, conn_ap_mac), 18), padded(kApMac, 18));
    }
}

TEST_F(ReadTest, MakesOneStoreCallPerFieldAndNoWrite) {
    start_with_device();
    freeze_stamp();
    for (Read how : {Read::BySlot, Read::ByMac}) {
        device_info r;
        // The counters are reset right before the call, so that the store calls made by the start
        // are not included.
        q7test_reset_counts();
        ASSERT_EQ(read_device(how, &r), 0);
        q7test_counts counts{};
        q7test_get_counts(&counts);
        EXPECT_EQ(counts.sets, 0u);
        // 35 reads of the device plus the guards' stamp reads; a read by MAC reads the
        // slot's owner once more after the record, to see that the slot did not change hands.
        const uint64_t device_reads = how == Read::ByMac ? 36u : 35u;
        // The bounds leave room for up to three stamp reads: 35 to 38 gets by slot and 36 to 39 by
        // MAC.
        EXPECT_GE(counts.gets, device_reads);
        EXPECT_LE(counts.gets, device_reads + 3u);
    }
}

TEST_F(ReadTest, UnreadableAccessPointMacGivesMinus2WithEveryOtherFieldFilled) {
    start_with_device();
    inject_fault("get_mac", "ConnectDeviceinfo", kSlot, "ConnAPMac");
    for (Read how : {Read::BySlot, Read::ByMac}) {
        kivtest::clear_logs();
        device_info r = untouched_record();
        // -2 is also the status for a library that is not started and for an unknown MAC, so it
        // does not tell a caller whether the record was filled. Here it was, apart from this one
        // field.
        ASSERT_EQ(read_device(how, &r), -2);
        for (std::size_t i = 0; i < record_fields().size(); ++i) expect_field(r, i);
        EXPECT_EQ(bytes_of(r, offsetof(device_info, device_mac), 18), padded(kMac, 18));
        // The field keeps the caller's bytes; it is neither emptied nor set to a zero address.
        EXPECT_EQ(bytes_of(r, offsetof(device_info, conn_ap_mac), 18), std::string(18, '\xAA'));
        EXPECT_EQ(kivtest::count_log(4, "KIV: Connnected device MAC Address not present at this index\n"), 1);
    }
}

TEST_F(ReadTest, UnreadableOwnerMacGivesMinus2AndLeavesTheRecordAlone) {
    start_with_device();
    freeze_stamp();
    inject_fault("get_mac", "Kivsignature", kSlot, "DeviceMAC");
    for (Read how : {Read::BySlot, Read::ByMac}) {
        kivtest::clear_logs();
        device_info r = untouched_record();
        EXPECT_EQ(read_device(how, &r), -2);
        // The owner MAC is read before anything is written, so a failure there must leave every
        // byte of the record as it was.
        EXPECT_TRUE(is_untouched(r));
        EXPECT_EQ(kivtest::count_log(4, "KIV: MAC Address not present at this index\n"), 1);
    }
}

// Other unreadable fields are not reported: empty text, 0.0.0.0, producer id 0.
TEST_F(ReadTest, UnreadableFieldsReadAsEmptyAndTheCallSucceeds) {
    struct Case {
        const char *op, *table, *field;
        std::size_t index;  // in record_fields()
    };
    auto index_of = [](const char *field) {
        for (std::size_t i = 0; i < record_fields().size(); ++i)
            if (std::string(record_fields()[i].field) == field) return i;
        // Every name passed below is in the list. A misspelt one would fall back to the first
        // field, which holds text, and the check for an empty field would fail.
        return std::size_t{0};
    };
    // Between them the rows cover the five typed reads. Each fault names its operation, so a row
    // also shows that the library reads that field with that type.
    const Case cases[] = {
        {"get_ipv4", "Kivsignature", "DeviceIP", index_of("DeviceIP")},
        {"get_ascii", "Kivsignature", "DeviceHua", index_of("DeviceHua")},
        {"get_string", "DeviceIdList", "DisplayNameCustom", index_of("DisplayNameCustom")},
        {"get_enum", "Kivsignature", "AllowOrBlock", index_of("AllowOrBlock")},
        {"get_uint", "DeviceIdList", "Producerid", index_of("Producerid")},
        {"get_ascii", "ConnectDeviceinfo", "UploadBW", index_of("UploadBW")},
    };
    start_with_device();
    for (auto &c : cases) {
        SCOPED_TRACE(c.field);
        // Only one field may be unreadable at a time, so the fault of the row before is removed
        // first.
        q7test_clear_faults();
        inject_fault(c.op, c.table, kSlot, c.field);
        device_info r = untouched_record();
        ASSERT_EQ(get_device_info_by_mac(&r, kMac), 0);
        expect_field_unread(r, c.index);
    }
}

// ------------------------------------------------------------------ read by slot

TEST_F(ReadTest, BySlotRefusesWhatItCannotRead) {
    struct Case {
        bool started;
        bool null_record;
        int32_t slot;
        int32_t status;
    };
    // The rows fix the order of the checks. A null record with slot -1 gives -11, so the pointer
    // comes before the range; slot 256 without a start gives -7, so the range comes before the
    // initialisation. Last comes the free slot, 6, with -12.
    const Case cases[] = {
        {true, false, -1, -7},      {true, false, 256, -7},     {true, true, kSlot, -11},
        {true, true, -1, -11},      {true, false, 6, -12},      {false, false, kSlot, -2},
        {false, false, 256, -7},    {false, true, kSlot, -11},
    };
    seed_device(kSlot, kMac);
    for (auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "started " << c.started << " null " << c.null_record
                                          << " slot " << c.slot);
        // The library is started or stopped only when a row needs the other state, so with this
        // order of rows it starts once and stops once.
        if (c.started && kiv::library_initialised != 1) start();
        if (!c.started && kiv::library_initialised == 1) {
            ASSERT_EQ(kiv_uninit(), 0);
        }
        device_info r = untouched_record();
        EXPECT_EQ(get_device_info_at_index(c.null_record ? nullptr : &r, c.slot), c.status);
        // None of the refusals writes to the record, whichever check it fails.
        EXPECT_TRUE(is_untouched(r));
    }
}

TEST_F(ReadTest, BySlotLogsItsEntryAndEachRefusal) {
    seed_device(kSlot, kMac);
    device_info r;
    // This read runs before the start, so it logs the refusal counted next; the logs are then
    // cleared so that its entry line is not collected below.
    EXPECT_EQ(get_device_info_at_index(&r, kSlot), -2);
    EXPECT_EQ(kivtest::count_log(4, "KIV:UnAuthorized Access..KIV Library not initialised \n"), 1);
    start();
    kivtest::clear_logs();
    EXPECT_EQ(get_device_info_at_index(&r, 6), -12);
    EXPECT_EQ(kivtest::count_log(4, "KIV: NULL MAC-address :Un-Used/Un-occupied Entry has been requested\n"), 1);
    EXPECT_EQ(get_device_info_at_index(&r, 300), -7);
    EXPECT_EQ(get_device_info_at_index(nullptr, 6), -11);

    std::vector<std::string> entries;
    for (auto &line : kivtest::logs()) {
        // %n stores how many characters were consumed, so comparing it with the length shows that
        // nothing follows the index. The newline is checked separately, because whitespace in the
        // format also matches no characters at all.
        int source_line = 0, index = 0, used = -1;
        if (std::sscanf(line.text.c_str(), "KIV:Entry Function:get_device_info_handler Line:%d index:%d\n%n",
                        &source_line, &index, &used) == 2 &&
            used == static_cast<int>(line.text.size()) && line.text.back() == '\n') {
            EXPECT_EQ(line.level, 1);
            entries.push_back(std::to_string(index));
        }
    }
    // The null record is refused before the entry is logged; a bad slot after it.
    EXPECT_EQ(entries, (std::vector<std::string>{"6", "300"}));
    // Still one: only the request for slot 6 got as far as looking at the entry.
    EXPECT_EQ(kivtest::count_log(4, "KIV: NULL MAC-address :Un-Used/Un-occupied Entry has been requested\n"), 1);
}

TEST_F(ReadTest, BySlotWithoutAWorkerThreadGivesMinus16) {
    start_with_device();
    // Only the next thread creation fails, so the read at the end of the test succeeds again
    // without further setup.
    kivtest::fail_thread_creation(1);
    device_info r = untouched_record();
    EXPECT_EQ(get_device_info_at_index(&r, kSlot), -16);
    EXPECT_TRUE(is_untouched(r));
    EXPECT_EQ(kivtest::count_log(4, "KIV:get_info_process thread creation failed with status 11\n"), 1);
    EXPECT_EQ(get_device_info_at_index(&r, kSlot), 0);
}

// Concurrent reads by slot each get their own worker's status.
TEST_F(ReadTest, ConcurrentReadsBySlotEachGetTheirOwnStatus) {
    start_with_device();
    auto reader = [](int32_t slot, int32_t expected, int *wrong) {
        for (int i = 0; i < 40; ++i) {
            device_info r;
            if (get_device_info_at_index(&r, slot) != expected) ++*wrong;
        }
    };
    int wrong_a = 0, wrong_b = 0;
    // Slot 5 is occupied and slot 7 is free, so the two threads expect different statuses, 0 and
    // -12. A status that leaked from one read into the other would be counted as wrong.
    std::thread a(reader, kSlot, 0, &wrong_a), b(reader, 7, -12, &wrong_b);
    // Each counter belongs to one thread and is read only after the join, so it needs no lock.
    a.join();
    b.join();
    EXPECT_EQ(wrong_a, 0);
    EXPECT_EQ(wrong_b, 0);
}

// The exported worker refuses a null request like a null record.
TEST_F(ReadTest, SlotWorkerRefusesANullRequest) {
    start_with_device();
    pthread_t thread;
    // The worker has the signature of a thread's start routine, so the test can run it directly,
    // without the checks that get_device_info_at_index makes first.
    ASSERT_EQ(pthread_create(&thread, nullptr, get_device_info_handler, nullptr), 0);
    void *result = nullptr;
    ASSERT_EQ(pthread_join(thread, &result), 0);
    // The thread hands back the address of the status and not the number itself, so the value has
    // to be read through it.
    ASSERT_EQ(result, &sig_thread_exit_status);
    EXPECT_EQ(sig_thread_exit_status, -11);
}

// ------------------------------------------------------------------- read by MAC

TEST_F(ReadTest, ByMacFindsTheDeviceInEitherCaseAndLeavesTheCallersTextAlone) {
    start_with_device();
    // The third text goes on after the address: as in the pause list, what follows the first 17
    // characters does not matter.
    const char *texts[] = {"0a:1b:2c:3d:4e:5f", "0A:1b:2C:3d:4E:5f", "0a:1b:2c:3d:4e:5f and more"};
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        std::string caller = text;
        device_info r = untouched_record();
        ASSERT_EQ(get_device_info_by_mac(&r, caller.c_str()), 0);
        // The worker upper-cases the MAC in its request, so the caller's text must not be the
        // buffer it works on.
        EXPECT_EQ(caller, text);
        expect_all_fields(r);
    }
}

TEST_F(ReadTest, ByMacRefusesWhatItCannotRead) {
    struct Case {
        const char *mac;
        bool null_record;
        int32_t status;
    };
    // Malformed and all-zero addresses give -8. A well-formed address that no device holds gives
    // -2, and a null record with a good address gives -11.
    const Case cases[] = {
        {nullptr, false, -8},
        {"00:00:00:00:00:00", false, -8},
        {"0A-1B:2C:3D:4E:5F", false, -8},
        {"0A:1B:2C:3D:4E", false, -8},
        {kMac, true, -11},
        {"0A:1B:2C:3D:4E:60", false, -2},  // valid, but no device holds it
    };
    start_with_device();
    // The count is taken after the start, when the seeded device is already included.
    const int32_t entries = kiv::total_entries;
    for (auto &c : cases) {
        SCOPED_TRACE(c.mac ? c.mac : "null");
        device_info r = untouched_record();
        EXPECT_EQ(get_device_info_by_mac(c.null_record ? nullptr : &r, c.mac), c.status);
        EXPECT_TRUE(is_untouched(r));
    }
    // The unknown MAC got no slot.
    EXPECT_EQ(kiv::total_entries, entries);
    // Slot 0 is the lowest free slot, so a lookup that registered the MAC would be expected to
    // leave it there.
    EXPECT_EQ(get_mac_text("Kivsignature", 0, "DeviceMAC"), "00:00:00:00:00:00");
}

TEST_F(ReadTest, ByMacBeforeStartGivesMinus2AndLogs) {
    seed_device(kSlot, kMac);
    device_info r = untouched_record();
    // The G in the last byte makes the text invalid. This call must not log the refusal, since
    // only one such line is counted at the end.
    EXPECT_EQ(get_device_info_by_mac(&r, "0A:1B:2C:3D:4E:5G"), -8);  // the text is checked first
    EXPECT_EQ(get_device_info_by_mac(&r, kMac), -2);
    EXPECT_TRUE(is_untouched(r));
    EXPECT_EQ(kivtest::count_log(4, "KIV:UnAuthorized Access..KIV Library not initialised \n"), 1);
}

// The table still names the device but the store's owner is gone: -8, not -12.
TEST_F(ReadTest, ByMacOfASlotWhoseStoredMacIsZeroGivesMinus8) {
    start_with_device();
    // The stamp is frozen before the MAC is cleared, so that no rebuild drops the device from the
    // table and turns the result into the -2 of an unknown MAC.
    freeze_stamp();
    set_mac_text("Kivsignature", kSlot, "DeviceMAC", "00:00:00:00:00:00");
    device_info r = untouched_record();
    EXPECT_EQ(get_device_info_by_mac(&r, kMac), -8);
    EXPECT_TRUE(is_untouched(r));
    EXPECT_EQ(kivtest::count_log(4, "KIV: NULL MAC-address :Un-Used/Un-occupied Entry has been requested\n"), 1);
}

TEST_F(ReadTest, MacWorkerRefusesANullRequestOrRecord) {
    start_with_device();
    // This worker returns its status directly and runs on the calling thread, unlike the one for
    // reads by slot.
    EXPECT_EQ(get_device_info_mac_handler(nullptr), -11);
    device_info_mac_request request{nullptr, {}};
    // The MAC is valid, so the -11 can only be due to the missing record.
    std::memcpy(request.mac, kMac, 18);
    EXPECT_EQ(get_device_info_mac_handler(&request), -11);
}

TEST_F(ReadTest, MacWorkerUpperCasesTheRequestsMac) {
    start_with_device();
    device_info r;
    device_info_mac_request request{&r, {}};
    std::memcpy(request.mac, "0a:1b:2c:3d:4e:5f", 18);
    EXPECT_EQ(get_device_info_mac_handler(&request), 0);
    // The letters are changed in the request itself, so whoever fills a request must expect its
    // MAC to come back in upper case.
    EXPECT_STREQ(request.mac, kMac);
}

}  // namespace

namespace {

// A request whose MAC fills all 18 bytes (and whatever follows) without a NUL: only its
// first 17 characters are used, and nothing past the request is read.
TEST_F(ReadTest, MacWorkerReadsNoFurtherThanTheRequestsMac) {
    start_with_device();
    // The request is allocated on the heap at its exact size, so a memory checker can report a
    // read past its end.
    auto request = std::make_unique<device_info_mac_request>();
    // The fill overwrites the whole request, so the record pointer has to be set after it.
    std::memset(reinterpret_cast<char *>(request.get()), 'x', sizeof *request);
    device_info r;
    request->record = &r;
    // Only 17 bytes are copied. The 18th stays x, so the text has no NUL to stop at.
    std::memcpy(request->mac, "0a:1b:2c:3d:4e:5f", 17);
    EXPECT_EQ(get_device_info_mac_handler(request.get()), 0);
    // The 18th byte is still x: the worker upper-cased the 17 characters in place and wrote no NUL
    // behind them.
    EXPECT_EQ(std::string(request->mac, 18), std::string(kMac) + "x");
    // The record nevertheless gets a complete text with its own NUL.
    EXPECT_EQ(bytes_of(r, offsetof(device_info, device_mac), 18), padded(kMac, 18));
}

}  // namespace

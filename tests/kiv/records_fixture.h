// records_fixture.h - what the device-record tests share: the defaults of a freed slot,
// field by field in write order, and a fixture that reads, fills and compares fields.
#pragma once

#include <string>
#include <vector>

#include "kivtest.h"

namespace recordstest {

// The enumerator decides which accessor a field goes through in read_field, write_non_default and
// setter_name. A new one needs a case in all three: without it the first and last return an empty
// text and write_non_default silently writes nothing.
enum class Type { Ascii, String, Enum, Bool, Int, Mac, Ipv4 };

// Holds bare pointers, so the texts must outlive every copy of a row; the lists below use string
// literals, which last for the whole run.
struct FieldDefault {
    const char *table;
    const char *field;
    Type type;
    const char *value;  // as the fixture reads it back: text, "0"/"1", decimal, address text
};

// Every field a slot reset writes, per table in the order of its writes.
inline const std::vector<FieldDefault> &signature_defaults() {
    // Built on the first call and then shared, so the returned reference stays valid. DeviceMAC
    // has no row: comparing a slot with this list says nothing about whether its address was
    // cleared.
    static const std::vector<FieldDefault> fields = {
        {"Kivsignature", "KIVSignatureUpdateStatus", Type::Bool, "0"},
        {"Kivsignature", "DeviceDHCPOptions", Type::Ascii, ""},
        {"Kivsignature", "DeviceDHCPVendor", Type::Ascii, ""},
        {"Kivsignature", "DeviceDHCPHostname", Type::String, ""},
        {"Kivsignature", "DeviceHua", Type::Ascii, ""},
        {"Kivsignature", "DeviceConnectionInterface", Type::Ascii, ""},
        {"Kivsignature", "DeviceCategory", Type::Ascii, ""},
        {"Kivsignature", "AllowOrBlock", Type::Enum, "allow"},
        {"Kivsignature", "Devicestate", Type::Enum, "unknown"},
        {"Kivsignature", "IsTagged", Type::Enum, "untag"},
        {"Kivsignature", "NDNEventStatus", Type::Enum, "None"},
        {"Kivsignature", "worthToQueryUpdate", Type::Bool, "0"},
        {"Kivsignature", "Producerid", Type::Int, "100"},
        {"Kivsignature", "DeviceIP", Type::Ipv4, "0.0.0.0"},
    };
    return fields;
}

inline const std::vector<FieldDefault> &idlist_defaults() {
    // Values are compared as exact text, so the capital in "None" for FingResponsestatus and the
    // small letter in "none" for fingRecognitionResult both matter. Producerid is also a field of
    // Kivsignature, so a field name alone does not identify a row.
    static const std::vector<FieldDefault> fields = {
        {"DeviceIdList", "DeviceHostname", Type::String, ""},
        {"DeviceIdList", "DeviceMacVendor", Type::Ascii, ""},
        {"DeviceIdList", "DeviceTypeZentora", Type::Ascii, ""},
        {"DeviceIdList", "DeviceTypeCustom", Type::Ascii, ""},
        {"DeviceIdList", "DeviceTypeDPI", Type::Ascii, ""},
        {"DeviceIdList", "DisplayModelCustom", Type::Ascii, ""},
        {"DeviceIdList", "DisplayBrandCustom", Type::Ascii, ""},
        {"DeviceIdList", "DisplayNameCustom", Type::String, ""},
        {"DeviceIdList", "DisplayNameDPI", Type::String, ""},
        {"DeviceIdList", "DisplayNameZentora", Type::Ascii, ""},
        {"DeviceIdList", "FingResponsestatus", Type::Ascii, "None"},
        {"DeviceIdList", "fingRecognitionResult", Type::Enum, "none"},
        {"DeviceIdList", "DeviceModel", Type::Ascii, ""},
        {"DeviceIdList", "DeviceUUID", Type::Ascii, ""},
        {"DeviceIdList", "DeviceBrand", Type::Ascii, ""},
        {"DeviceIdList", "DeviceOS", Type::Ascii, ""},
        {"DeviceIdList", "DeviceOSVersion", Type::Ascii, ""},
        {"DeviceIdList", "DeviceDisplayName", Type::String, ""},
        {"DeviceIdList", "DeviceDisplayModel", Type::String, ""},
        {"DeviceIdList", "DeviceDisplayBrand", Type::String, ""},
        {"DeviceIdList", "DisplayType", Type::String, ""},
        {"DeviceIdList", "TervinSoTResponseStatus", Type::Bool, "0"},
        {"DeviceIdList", "Timestamp", Type::Ascii, ""},
        {"DeviceIdList", "Producerid", Type::Int, "100"},
    };
    return fields;
}

inline const std::vector<FieldDefault> &connect_defaults() {
    // A cleared ConnAPMac reads back as the text of the all-zero address, not as an empty text
    // like the Ascii rows.
    static const std::vector<FieldDefault> fields = {
        {"ConnectDeviceinfo", "ConnAPMac", Type::Mac, "00:00:00:00:00:00"},
        {"ConnectDeviceinfo", "ConnSSID", Type::Ascii, ""},
        {"ConnectDeviceinfo", "DeviceLinkRate", Type::Ascii, ""},
        {"ConnectDeviceinfo", "DeviceSignalStrength", Type::Ascii, ""},
        {"ConnectDeviceinfo", "DownloadBW", Type::Ascii, ""},
        {"ConnectDeviceinfo", "UploadBW", Type::Ascii, ""},
    };
    return fields;
}

inline std::vector<FieldDefault> all_defaults() {
    // Takes a copy, because appending to the shared static list would change it for every later
    // caller. The result has the 14 signature rows, then 24 of DeviceIdList, then 6 of
    // ConnectDeviceinfo: 44 in all.
    std::vector<FieldDefault> all = signature_defaults();
    for (auto *part : {&idlist_defaults(), &connect_defaults()})
        all.insert(all.end(), part->begin(), part->end());
    return all;
}

// The accessor name of a type, as the store's messages spell it.
inline const char *setter_name(Type type) {
    // There is no default label, so a compiler with switch warnings on can point out an enumerator
    // that was forgotten here.
    switch (type) {
    case Type::Ascii: return "q7_set_ascii";
    case Type::String: return "q7_set_string";
    case Type::Enum: return "q7_set_enum";
    case Type::Bool: return "q7_set_bool";
    case Type::Int: return "q7_set_int";
    case Type::Mac: return "q7_set_mac";
    case Type::Ipv4: return "q7_set_ipv4";
    }
    return "";
}

class RecordsTest : public kivtest::KivTest {
protected:
    // A field's value in the store, in the form of FieldDefault::value.
    std::string read_field(const FieldDefault &f, int slot) {
        // Everything is turned into text so that one string comparison serves all types: a Bool of
        // 0 becomes "0" and a Producerid of 100 becomes "100".
        switch (f.type) {
        case Type::Ascii: return get_ascii(f.table, slot, f.field);
        case Type::String: return get_string(f.table, slot, f.field);
        case Type::Enum: return get_enum(f.table, slot, f.field);
        case Type::Bool: return std::to_string(get_bool(f.table, slot, f.field));
        case Type::Int: return std::to_string(get_uint(f.table, slot, f.field));
        case Type::Mac: return get_mac_text(f.table, slot, f.field);
        case Type::Ipv4: return get_ipv4_text(f.table, slot, f.field);
        }
        return "";
    }

    // Some value other than the default, within every field's limits where the
    // enumeration allows one ("NDNEventStatus" and "fingRecognitionResult" admit only
    // their default in the shipped schema).
    void write_non_default(const FieldDefault &f, int slot) {
        // Made a std::string so that the comparisons below look at the characters and not at the
        // pointers.
        const std::string field = f.field;
        switch (f.type) {
        case Type::Ascii: set_ascii(f.table, slot, f.field, "v"); break;
        case Type::String: set_string(f.table, slot, f.field, "v"); break;
        // An enumeration without a branch keeps whatever the slot held. For NDNEventStatus and
        // fingRecognitionResult a later check for the default therefore cannot show that a reset
        // wrote them.
        case Type::Enum:
            if (field == "AllowOrBlock") set_enum(f.table, slot, f.field, "block");
            else if (field == "Devicestate") set_enum(f.table, slot, f.field, "UP");
            else if (field == "IsTagged") set_enum(f.table, slot, f.field, "BOTH");
            break;
        case Type::Bool: set_bool(f.table, slot, f.field, 1); break;
        // Any number but 100, the default of both Producerid rows, would do here.
        case Type::Int: set_int(f.table, slot, f.field, 7); break;
        case Type::Mac: set_mac_text(f.table, slot, f.field, "AA:BB:CC:DD:EE:01"); break;
        case Type::Ipv4: set_ipv4_text(f.table, slot, f.field, "10.1.2.3"); break;
        }
    }

    void write_non_defaults(const std::vector<FieldDefault> &fields, int slot) {
        for (auto &f : fields) write_non_default(f, slot);
    }

    // Every listed field holds its default, apart from `except` (a field name or null).
    void expect_defaults(const std::vector<FieldDefault> &fields, int slot,
                         const char *except = nullptr) {
        // The exception is matched by field name only. With all_defaults(), passing "Producerid"
        // skips the rows of both Kivsignature and DeviceIdList.
        for (auto &f : fields) {
            if (except && std::string(except) == f.field) continue;
            // A non-fatal check, so one run reports every field that differs, each with its table
            // and name.
            EXPECT_EQ(read_field(f, slot), f.value) << f.table << "." << f.field;
        }
    }

    // Binds the library's store handle without starting the library.
    void bind_store() {
        // Only the handle is set; library_initialised is left as it was, so kiv_init does not take
        // the library for started.
        kiv::store_handle = q7_init_ex(0);
        // A fatal assertion in a helper leaves only the helper. The calling test runs on unless it
        // checks HasFatalFailure().
        ASSERT_NE(kiv::store_handle, nullptr);
    }
};

}  // namespace recordstest

namespace recordstest {
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FieldDefault. Without it a failing parameter would be printed as raw bytes.
inline void PrintTo(const FieldDefault &f, std::ostream *out) { *out << f.table << "." << f.field; }
}  // namespace recordstest

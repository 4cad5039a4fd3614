// defaults.cpp - the defaults that a freed slot's three records go back to. Slot
// reclamation (slot_table.cpp) writes them under the assignment lock. The file only
// writes the store and calls nothing of the library above core.cpp.
#include "kiv_internal.h"

namespace kiv {
namespace {

// One row of a per-slot table being put back to its defaults. Every write's status goes
// to the log; a failed field never stops the fields after it. The writes are handed to
// the store together (one commit for the row, or for all of a slot's rows).
class DefaultsWriter {
public:
    DefaultsWriter(store::Batch &batch, const char *table, int32_t slot) : batch_(batch), table_(table), slot_(slot) {}

    void write_ascii(const char *field, const char *text) { batch_.write_ascii(table_, slot_, field, text, kLogged); }
    void write_string(const char *field, const char *text) { batch_.write_string(table_, slot_, field, text, kLogged); }
    void write_enum(const char *field, const char *value) { batch_.write_enum(table_, slot_, field, value, kLogged); }
    void write_bool(const char *field, bool value) { batch_.write_bool(table_, slot_, field, value ? 1 : 0, kLogged); }
    void write_int(const char *field, int32_t value) { batch_.write_int(table_, slot_, field, value, kLogged); }
    void write_zero_mac(const char *field) {
        const uint8_t zero[6] = {};
        batch_.write_mac(table_, slot_, field, zero, kLogged);
    }
    void write_zero_ipv4(const char *field) {
        const uint8_t zero[4] = {};
        batch_.write_ipv4(table_, slot_, field, zero, kLogged);
    }

private:
    static constexpr store::Batch::Failure kLogged = store::Batch::Failure::Logged;
    store::Batch &batch_;
    const char *table_;
    int32_t slot_;
};

// The highest producer id that check_producer_id accepts: the "nobody yet" owner.
constexpr int32_t kDefaultProducer = 100;

}  // namespace

void reset_signature_record(int32_t slot) {
    store::Batch batch;
    add_signature_defaults(batch, slot);
}

void add_signature_defaults(store::Batch &batch, int32_t slot) {
    DefaultsWriter row{batch, kSignatureTable, slot};
    row.write_bool("KIVSignatureUpdateStatus", false);
    row.write_ascii("DeviceDHCPOptions", "");
    row.write_ascii("DeviceDHCPVendor", "");
    row.write_string("DeviceDHCPHostname", "");
    row.write_ascii("DeviceHua", "");
    row.write_ascii("DeviceConnectionInterface", "");
    row.write_ascii("DeviceCategory", "");
    row.write_enum("AllowOrBlock", "allow");
    row.write_enum("Devicestate", "unknown");
    row.write_enum("IsTagged", "untag");
    row.write_enum("NDNEventStatus", "None");
    row.write_bool("worthToQueryUpdate", false);
    row.write_int("Producerid", kDefaultProducer);
    row.write_zero_ipv4("DeviceIP");
}

void reset_idlist_record(int32_t slot) {
    store::Batch batch;
    add_idlist_defaults(batch, slot);
}

void add_idlist_defaults(store::Batch &batch, int32_t slot) {
    DefaultsWriter row{batch, kIdListTable, slot};
    row.write_string("DeviceHostname", "");
    row.write_ascii("DeviceMacVendor", "");
    row.write_ascii("DeviceTypeZentora", "");
    row.write_ascii("DeviceTypeCustom", "");
    row.write_ascii("DeviceTypeDPI", "");
    row.write_ascii("DisplayModelCustom", "");
    row.write_ascii("DisplayBrandCustom", "");
    row.write_string("DisplayNameCustom", "");
    row.write_string("DisplayNameDPI", "");
    row.write_ascii("DisplayNameZentora", "");
    row.write_ascii("FingResponsestatus", "None");
    row.write_enum("fingRecognitionResult", "none");
    row.write_ascii("DeviceModel", "");
    row.write_ascii("DeviceUUID", "");
    row.write_ascii("DeviceBrand", "");
    row.write_ascii("DeviceOS", "");
    row.write_ascii("DeviceOSVersion", "");
    row.write_string("DeviceDisplayName", "");
    row.write_string("DeviceDisplayModel", "");
    row.write_string("DeviceDisplayBrand", "");
    row.write_string("DisplayType", "");
    row.write_bool("TervinSoTResponseStatus", false);
    row.write_ascii("Timestamp", "");
    row.write_int("Producerid", kDefaultProducer);
}

void reset_connect_record(int32_t slot) {
    store::Batch batch;
    add_connect_defaults(batch, slot);
}

void add_connect_defaults(store::Batch &batch, int32_t slot) {
    DefaultsWriter row{batch, kConnectTable, slot};
    row.write_zero_mac("ConnAPMac");
    row.write_ascii("ConnSSID", "");
    row.write_ascii("DeviceLinkRate", "");
    row.write_ascii("DeviceSignalStrength", "");
    row.write_ascii("DownloadBW", "");
    row.write_ascii("UploadBW", "");
}

}  // namespace kiv

// records.cpp - the device records: reads, the state summary and removal. (The defaults
// a freed slot's records go back to are in defaults.cpp, below the slot table.)
#include "kiv_internal.h"

namespace kiv {
namespace {

// ------------------------------------------------------------------ device reads

// One field of a device information record: where the store keeps it, how it is read,
// and where it lies in the record. Texts are copied with the field's own width: the
// value, its NUL and zero bytes up to the width; a failed read gives the empty text.
enum class Access { kAscii, kString, kEnum, kIpv4, kUint };
struct RecordField {
    const char *table, *field;
    Access access;
    std::size_t offset, width;
};

#define KIV_RECORD_FIELD(table, name, access, member) \
    RecordField { table, name, Access::access, offsetof(device_info, member), sizeof(device_info::member) }

// Everything but the owner and the access point MAC, in the store's read order (the
// record's field order is fixed by its layout, not by this order).
constexpr RecordField kRecordFields[] = {
    KIV_RECORD_FIELD(kSignatureTable, "DeviceDHCPOptions", kAscii, device_dhcp_options),
    KIV_RECORD_FIELD(kSignatureTable, "DeviceHua", kAscii, device_hua),
    KIV_RECORD_FIELD(kSignatureTable, "DeviceIP", kIpv4, device_ip),
    KIV_RECORD_FIELD(kSignatureTable, "DeviceConnectionInterface", kAscii, device_connection_interface),
    KIV_RECORD_FIELD(kSignatureTable, "DeviceCategory", kAscii, device_category),
    KIV_RECORD_FIELD(kSignatureTable, "Devicestate", kEnum, device_state),
    KIV_RECORD_FIELD(kSignatureTable, "DeviceDHCPHostname", kString, device_dhcp_hostname),
    KIV_RECORD_FIELD(kSignatureTable, "DeviceDHCPVendor", kAscii, device_dhcp_vendor),
    KIV_RECORD_FIELD(kSignatureTable, "IsTagged", kEnum, is_tagged),
    KIV_RECORD_FIELD(kSignatureTable, "AllowOrBlock", kEnum, allow_or_block),
    KIV_RECORD_FIELD(kIdListTable, "DeviceHostname", kString, device_hostname),
    KIV_RECORD_FIELD(kIdListTable, "DeviceBrand", kAscii, device_brand),
    KIV_RECORD_FIELD(kIdListTable, "DeviceModel", kAscii, device_model),
    KIV_RECORD_FIELD(kIdListTable, "DeviceOS", kAscii, device_os),
    KIV_RECORD_FIELD(kIdListTable, "DeviceMacVendor", kAscii, device_mac_vendor),
    KIV_RECORD_FIELD(kIdListTable, "DeviceOSVersion", kAscii, device_os_version),
    KIV_RECORD_FIELD(kIdListTable, "DeviceTypeCustom", kAscii, device_type_custom),
    KIV_RECORD_FIELD(kIdListTable, "DeviceTypeDPI", kAscii, device_type_dpi),
    KIV_RECORD_FIELD(kIdListTable, "DeviceTypeZentora", kAscii, device_type_zentora),
    KIV_RECORD_FIELD(kIdListTable, "DeviceUUID", kAscii, device_uuid),
    KIV_RECORD_FIELD(kIdListTable, "DisplayModelCustom", kAscii, display_model_custom),
    KIV_RECORD_FIELD(kIdListTable, "DisplayBrandCustom", kAscii, display_brand_custom),
    KIV_RECORD_FIELD(kIdListTable, "DisplayNameCustom", kString, display_name_custom),
    KIV_RECORD_FIELD(kIdListTable, "DisplayNameDPI", kString, display_name_dpi),
    KIV_RECORD_FIELD(kIdListTable, "DisplayNameZentora", kAscii, display_name_zentora),
    KIV_RECORD_FIELD(kIdListTable, "FingResponsestatus", kAscii, fing_response_status),
    KIV_RECORD_FIELD(kIdListTable, "Producerid", kUint, producer_id),
    KIV_RECORD_FIELD(kIdListTable, "Timestamp", kAscii, timestamp),
    KIV_RECORD_FIELD(kConnectTable, "ConnSSID", kAscii, conn_ssid),
    KIV_RECORD_FIELD(kConnectTable, "DeviceLinkRate", kAscii, device_link_rate),
    KIV_RECORD_FIELD(kConnectTable, "DeviceSignalStrength", kAscii, device_signal_strength),
    KIV_RECORD_FIELD(kConnectTable, "DownloadBW", kAscii, download_bw),
    KIV_RECORD_FIELD(kConnectTable, "UploadBW", kAscii, upload_bw),
};
#undef KIV_RECORD_FIELD

constexpr std::size_t kStagingSize = 256;
static_assert(sizeof(device_info::device_hua) <= kStagingSize, "a field wider than the staging buffer");

char *field_in(device_info *record, const RecordField &f) { return reinterpret_cast<char *>(record) + f.offset; }

// One field of one row. A text goes through a staging buffer cleared for the field, so a
// failed read copies the empty text; an unreadable address is 0.0.0.0, an unreadable
// number 0.
void read_field(int32_t slot, const RecordField &f, device_info *record) {
    char *destination = field_in(record, f);
    switch (f.access) {
    case Access::kIpv4: {
        uint8_t ip[4] = {};
        store::read_ipv4(f.table, slot, f.field, ip);
        format_ipv4(ip, destination, f.width);
        return;
    }
    case Access::kUint: {
        uint32_t value = 0;
        store::read_uint(f.table, slot, f.field, &value);
        std::memcpy(destination, &value, sizeof value);
        return;
    }
    default: break;
    }
    char staging[kStagingSize] = {};
    if (f.access == Access::kAscii) q7_get_ascii(store_handle, f.table, slot, f.field, staging, f.width);
    else if (f.access == Access::kString) q7_get_string(store_handle, f.table, slot, f.field, staging, f.width);
    else q7_get_enum(store_handle, f.table, slot, f.field, staging, f.width);
    std::memcpy(destination, staging, f.width);
}

void fill_record(int32_t slot, const char (&mac_text)[20], device_info *record) {
    std::memcpy(record->device_mac, mac_text, sizeof record->device_mac);
    for (const RecordField &f : kRecordFields) read_field(slot, f, record);
}

// The slot's owner as MAC text; false when the store cannot deliver it.
bool read_owner_mac(int32_t slot, char (&mac_text)[20]) {
    uint8_t mac[6];
    if (store::read_mac(kSignatureTable, slot, "DeviceMAC", mac) != 0) {
        KIV_LOG(kLogError, "KIV: MAC Address not present at this index\n");
        return false;
    }
    format_mac(mac, mac_text, sizeof mac_text);
    return true;
}


// The last step of both reads; on failure every other field stays filled and
// conn_ap_mac keeps what the caller had in it.
bool read_access_point_mac(int32_t slot, device_info *record) {
    uint8_t mac[6];
    if (store::read_mac(kConnectTable, slot, "ConnAPMac", mac) != 0) {
        KIV_LOG(kLogError, "KIV: Connnected device MAC Address not present at this index\n");
        return false;
    }
    char text[20] = {};
    format_mac(mac, text, sizeof text);
    std::memcpy(record->conn_ap_mac, text, sizeof record->conn_ap_mac);
    return true;
}

void log_not_initialised() {
    KIV_LOG(kLogError, "KIV:UnAuthorized Access..KIV Library not initialised \n");
}

// The record of a slot in range, as the read by slot gives it: 0; -2 the store could not
// deliver the owner or the access point MAC; -12 the slot is free (`free_slot_said` logs it).
int32_t read_slot_record(int32_t slot, device_info *record, bool free_slot_said) {
    char mac_text[20] = {};
    if (!read_owner_mac(slot, mac_text)) return kStoreRefused;
    if (is_free_mac_text(mac_text)) {
        if (free_slot_said) KIV_LOG(kLogError, "KIV: NULL MAC-address :Un-Used/Un-occupied Entry has been requested\n");
        return kNoDevice;
    }
    fill_record(slot, mac_text, record);
    return read_access_point_mac(slot, record) ? kOk : kStoreRefused;
}

int32_t read_device_by_slot(const device_info_request *request) {
    if (request == nullptr || request->record == nullptr) return kNullPointer;
    const int32_t slot = request->index;
    KIV_LOG(kLogTrace, "KIV:Entry Function:%s Line:%d index:%d\n", "get_device_info_handler",
            __LINE__, slot);
    if (!slot_in_range(slot)) return kSlotOutOfRange;
    if (!await_initialised()) {
        log_not_initialised();
        return kNotInitialised;
    }
    return read_slot_record(slot, request->record, true);
}

// ------------------------------------------------------------------ the device list

inline constexpr int kListReads = 3;

bool same_store_contents(const q7_change_token &a, const q7_change_token &b) {
    return a.store == b.store && a.commit == b.commit;
}

// The list record by record, each read as the read by slot reads it. A slot freed since
// the view was built is left out, as the read by slot refuses it.
int32_t read_list_by_records(kiv_device_entry *entries, int32_t capacity) {
    int32_t listed = 0;
    for (int32_t slot = 0; slot < kSlots; ++slot) {
        if (!slot_bit(used_slot_bitmap, slot)) continue;
        if (listed >= capacity) {  // cut: counted from the view alone
            ++listed;
            continue;
        }
        kiv_device_entry &entry = entries[listed];
        entry = {};
        entry.slot = slot;
        entry.status = read_slot_record(slot, &entry.record, false);
        if (entry.status != kNoDevice) ++listed;
    }
    return listed;
}

// The rows a list read by fields fills: the slots of its entries, in entry order.
struct ListRows {
    int32_t slots[kSlots];
    std::size_t count = 0;
};

// A MAC field of every row, as text in the entries (`member`: where in the record).
bool read_mac_field(const char *table, const char *field, const ListRows &rows, kiv_device_entry *entries,
                    std::size_t member) {
    uint8_t macs[kSlots][6];
    if (q7_get_rows(store_handle, Q7_ROWS_MAC, table, field, rows.slots, rows.count, macs, 6, 6) != Q7_OK) return false;
    for (std::size_t i = 0; i < rows.count; ++i)
        format_mac(macs[i], reinterpret_cast<char *>(&entries[i].record) + member, 18);
    return true;
}

// One field of every row, straight into the entries' records.
bool read_record_field(const RecordField &f, const ListRows &rows, kiv_device_entry *entries) {
    char *first = field_in(&entries[0].record, f);
    switch (f.access) {
    case Access::kAscii:
    case Access::kString:
    case Access::kEnum: {
        const int access = f.access == Access::kAscii    ? Q7_ROWS_ASCII
                           : f.access == Access::kString ? Q7_ROWS_STRING
                                                         : Q7_ROWS_ENUM;
        return q7_get_rows(store_handle, access, f.table, f.field, rows.slots, rows.count, first,
                           sizeof(kiv_device_entry), f.width) == Q7_OK;
    }
    case Access::kUint:
        return q7_get_rows(store_handle, Q7_ROWS_UINT, f.table, f.field, rows.slots, rows.count, first,
                           sizeof(kiv_device_entry), sizeof(uint32_t)) == Q7_OK;
    case Access::kIpv4: {
        uint8_t ips[kSlots][4];
        if (q7_get_rows(store_handle, Q7_ROWS_IPV4, f.table, f.field, rows.slots, rows.count, ips, 4, 4) != Q7_OK)
            return false;
        for (std::size_t i = 0; i < rows.count; ++i) format_ipv4(ips[i], field_in(&entries[i].record, f), f.width);
        return true;
    }
    }
    return false;
}

// The list field by field: each field of every listed slot in one store call, so that
// neighbouring keys are read one after the other. It gives the records the read by slot
// gives while every read succeeds; false at the first failure, which it does not log:
// the caller then reads record by record, so a failure reads and logs as it always did.
bool read_list_by_fields(kiv_device_entry *entries, int32_t capacity, int32_t &listed) {
    ListRows used;
    for (int32_t slot = 0; slot < kSlots; ++slot)
        if (slot_bit(used_slot_bitmap, slot)) used.slots[used.count++] = slot;
    uint8_t owners[kSlots][6];
    if (q7_get_rows(store_handle, Q7_ROWS_MAC, kSignatureTable, "DeviceMAC", used.slots, used.count, owners, 6, 6) !=
        Q7_OK)
        return false;

    ListRows rows;
    listed = 0;
    for (std::size_t i = 0; i < used.count; ++i) {
        if (listed >= capacity) {  // cut: counted from the view alone
            ++listed;
            continue;
        }
        char mac_text[20] = {};
        format_mac(owners[i], mac_text, sizeof mac_text);
        if (is_free_mac_text(mac_text)) continue;
        kiv_device_entry &entry = entries[listed++];
        entry = {};
        entry.slot = used.slots[i];
        std::memcpy(entry.record.device_mac, mac_text, sizeof entry.record.device_mac);
        rows.slots[rows.count++] = used.slots[i];
    }
    if (rows.count == 0) return true;  // no room, or nothing left in use
    for (const RecordField &f : kRecordFields)
        if (!read_record_field(f, rows, entries)) return false;
    return read_mac_field(kConnectTable, "ConnAPMac", rows, entries, offsetof(device_info, conn_ap_mac));
}

// One read of the list: the guard, then every slot in use of the view it leaves.
int32_t read_list_once(kiv_device_entry *entries, int32_t capacity) {
    if (sync_guard() != 0) return kRebuildFailed;
    if (!await_initialised()) {
        log_not_initialised();
        return kNotInitialised;
    }
    int32_t listed = 0;
    if (read_list_by_fields(entries, capacity, listed)) return listed;
    return read_list_by_records(entries, capacity);
}

int32_t read_device_list(kiv_device_entry *entries, int32_t capacity) {
    if (capacity < 0 || (entries == nullptr && capacity > 0)) return kNullPointer;
    ViewLock view;  // no rebuild of another thread between the guard and the reads
    int32_t listed = 0;
    for (int read = 0; read < kListReads; ++read) {
        q7_change_token before{}, after{};
        const bool known = q7_change_token_get(store_handle, &before) == Q7_OK;
        listed = read_list_once(entries, capacity);
        if (listed < 0) return listed;
        // No commit from before the guard to after the last read: one store state.
        if (known && q7_change_token_get(store_handle, &after) == Q7_OK && same_store_contents(before, after)) break;
    }
    return listed;
}

// The slot of a request's MAC, looked up without assigning one; the request's MAC comes
// back upper-cased. The lookup gets a terminated copy: the request is the caller's, and
// its 18 bytes need not end in a NUL.
int32_t look_up_slot(char (&mac)[18]) {
    char text[18] = {};
    std::memcpy(text, mac, 17);
    const int32_t slot = slot_of_mac(text, kLookupOnly);
    std::memcpy(mac, text, 17);
    return slot;
}

// ------------------------------------------------------------------ state summary

enum StateSelector : uint32_t { kSelectInUse = 0, kSelectUp = 1, kSelectDown = 2, kSelectFree = 3 };

bool is_selected(int32_t slot, uint32_t selector) {
    if (is_free_mac_text(mapping_table[slot].MACData)) return selector == kSelectFree;
    switch (selector) {
    case kSelectInUse: return true;
    case kSelectUp: return store::read_enum<8>(kSignatureTable, slot, "Devicestate").is("UP");
    case kSelectDown: return store::read_enum<8>(kSignatureTable, slot, "Devicestate").is("DOWN");
    default: return false;
    }
}

// ------------------------------------------------------------------------ removal


int32_t remove_device(const device_remove_request *request) {
    if (request == nullptr) return kInvalidMac;
    ViewLock view;  // the slot found below is the one the guard's rebuild shows
    if (!await_initialised()) {
        KIV_LOG(kLogError, "KIV: KIV Library not initialised.Operation not permitted\n");
        return kNotInitialised;
    }
    if (sync_guard_logged("kiv_remove_macaddress_entry_handler", __LINE__) != 0) return kRebuildFailed;

    char mac[18] = {};
    std::memcpy(mac, request->mac, request->length < 17 ? request->length : 17);
    KIV_LOG(kLogTrace, "KIV:Entry Function:%s Line:%d devicemac:%s \n",
            "kiv_remove_macaddress_entry_handler", __LINE__, mac);
    upper_case(mac, sizeof mac);

    const int32_t slot = slot_holding(mac);
    if (slot < 0) return kNoDevice;
    if (store::read_enum<8>(kSignatureTable, slot, "Devicestate").is("UP")) return kDeviceOnline;

    KIV_LOG(kLogTrace, " **********Going to reset signature device detail***********\n");
    // Another process may have freed the slot since the view was built (-12). A candidate
    // naming it would let collection free whichever device gets it next: it goes too. A
    // store that refuses to free the slot keeps the device, and the caller learns it (-2).
    const int32_t freed = free_slot_of_device(slot, mac);
    if (freed != 0) {
        if (freed == kStoreRefused)
            KIV_LOG(kLogError, "KIV:Removal of %s failed: the store did not free slot %d. The device stays\n",
                    mac, slot);
        return freed;
    }

    if (sync_guard_logged("kiv_remove_macaddress_entry_handler", __LINE__) != 0) return kRebuildFailed;
    return 0;
}

// Reads by MAC (get_device_info_mac_handler) and the workers of the read by slot and the
// removal.
int32_t read_device_by_mac(device_info_mac_request *request) {
    if (request == nullptr || request->record == nullptr) return kNullPointer;
    if (!await_initialised()) {
        log_not_initialised();
        return kNotInitialised;
    }
    // Another process may free the slot and give it to another device between the lookup
    // and the reads. The owner is read before and after them, and a record whose slot
    // changed hands meanwhile is never handed out: the MAC is looked up once more (the
    // lookup's guard sees the move), and a second move refuses the read as no such device.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int32_t slot = look_up_slot(request->mac);
        if (!slot_in_range(slot)) return kNoSlot;
        char owner[20] = {};
        if (!read_owner_mac(slot, owner)) return kStoreRefused;
        if (is_free_mac_text(owner)) {
            KIV_LOG(kLogError, "KIV: NULL MAC-address :Un-Used/Un-occupied Entry has been requested\n");
            return kFreeSlotByMac;
        }
        if (!same_mac_text(owner, request->mac)) continue;
        device_info staged = *request->record;  // conn_ap_mac keeps the caller's on a failed read
        fill_record(slot, owner, &staged);
        const bool access_point = read_access_point_mac(slot, &staged);
        char owner_after[20] = {};
        if (!read_owner_mac(slot, owner_after)) return kStoreRefused;
        if (!same_mac_text(owner_after, request->mac)) continue;
        *request->record = staged;
        return access_point ? kOk : kStoreRefused;
    }
    KIV_LOG(kLogError, "KIV: Device %.17s changed slots while it was read. Operation not permitted\n",
            request->mac);
    return kNoSlot;
}

void *device_info_worker(void *request) {
    auto *slot_request = static_cast<device_info_request *>(request);
    return finish_worker(&sig_thread_exit_status, read_device_by_slot(slot_request), request);
}

void *removal_worker(void *request) {
    auto *removal = static_cast<device_remove_request *>(request);
    return finish_worker(&sig_thread_exit_status, remove_device(removal), request);
}

}  // namespace
}  // namespace kiv

using namespace kiv;

extern "C" {

KIV_API int32_t get_device_info_at_index(device_info *record, int32_t slot) {
    if (sync_guard() != 0) return kRebuildFailed;
    device_info_request request{record, slot};
    return run_request(device_info_worker, &request,
                       "KIV:get_info_process thread creation failed with status %d\n");
}

KIV_API void *get_device_info_handler(void *request) { return device_info_worker(request); }

KIV_API int32_t get_device_info_by_mac(device_info *record, const char *mac) {
    const int32_t guard = sync_guard_logged("get_device_info_by_mac", __LINE__);
    if (guard != 0) return kRebuildFailed;
    if (mac == nullptr || is_valid_mac_string(mac) != 1) return kInvalidMac;
    device_info_mac_request request{record, {}};
    std::memcpy(request.mac, mac, 17);  // the check has seen 17 characters
    return read_device_by_mac(&request);
}

KIV_API int32_t get_device_info_mac_handler(device_info_mac_request *request) {
    return read_device_by_mac(request);
}

KIV_API int32_t kiv_read_device_list(kiv_device_entry *entries, int32_t capacity) {
    return read_device_list(entries, capacity);
}

KIV_API int32_t kiv_device_state_info(uint32_t *bitmap, uint32_t count, uint32_t selector) {
    if (bitmap == nullptr || count != static_cast<uint32_t>(kBitmapWords) || selector > kSelectFree)
        return kRefused;
    ViewLock view;
    if (!await_initialised()) {
        log_not_initialised();
        return kQueryNotInitialised;
    }
    if (sync_guard() != 0) return kRebuildFailed;

    uint32_t selected[kBitmapWords] = {};
    for (int32_t slot = 0; slot < kSlots; ++slot) {
        uint8_t mac[6];
        if (store::read_mac(kSignatureTable, slot, "DeviceMAC", mac) != 0) {
            KIV_LOG(kLogError, "KIV: MAC Address not present at this index\n");
            return kMacReadFailed;
        }
        if (is_selected(slot, selector)) set_slot_bit(selected, slot);
    }
    std::memcpy(bitmap, selected, sizeof selected);

    int32_t total = 0;
    for (int32_t word = 0; word < kBitmapWords; ++word) {
        KIV_LOG(kLogTrace, "KIV: index [%d]:value:%X \n", word, selected[word]);
        total += count_set_bits(selected[word]);
    }
    return total;
}

KIV_API int32_t kiv_remove_macaddress_entry(const char *mac) {
    if (mac == nullptr || is_valid_mac_string(mac) != 1) return kInvalidMac;
    device_remove_request request{};  // a shorter text is padded with NULs
    const std::size_t length = std::strlen(mac);
    std::memcpy(request.mac, mac, length < sizeof request.mac ? length : sizeof request.mac);
    request.length = static_cast<uint32_t>(length);
    return run_request(removal_worker, &request,
                       "KIV:deletion_device_entry_thread creation failed with status %d\n");
}

KIV_API void *kiv_remove_macaddress_entry_handler(void *request) { return removal_worker(request); }

}  // extern "C"

// records.cpp - the device records: reads, the state summary and removal. (The defaults
// a freed slot's records go back to are in defaults.cpp, below the slot table.)
#include "kiv_internal.h"

namespace kiv {
namespace {

// ------------------------------------------------------------------ device reads

using TextGetter = int (*)(q7_handle *, const char *, int32_t, const char *, char *, std::size_t);

// Copies fields of one row into a device information record. Each text goes through a
// staging buffer cleared for every field and read with the field's own width, and then
// exactly that width is copied: the value, its NUL and zero bytes up to the width. A
// failed read leaves the staging buffer clear, so the field gets the empty text.
class RecordReader {
public:
    RecordReader(const char *table, int32_t slot) : table_(table), slot_(slot) {}

    template <std::size_t Width>
    void read_ascii(const char *field, char (&destination)[Width]) {
        copy_text(q7_get_ascii, field, destination);
    }
    template <std::size_t Width>
    void read_string(const char *field, char (&destination)[Width]) {
        copy_text(q7_get_string, field, destination);
    }
    template <std::size_t Width>
    void read_enum(const char *field, char (&destination)[Width]) {
        copy_text(q7_get_enum, field, destination);
    }

private:
    static constexpr std::size_t kStagingSize = 256;

    template <std::size_t Width>
    void copy_text(TextGetter get, const char *field, char (&destination)[Width]) {
        static_assert(Width <= kStagingSize, "field wider than the staging buffer");
        std::memset(staging_, 0, sizeof staging_);
        get(store_handle, table_, slot_, field, staging_, Width);
        std::memcpy(destination, staging_, Width);
    }

    const char *table_;
    int32_t slot_;
    char staging_[kStagingSize];
};

// The device's IPv4 address as text; an unreadable address is 0.0.0.0.
void read_device_ip(int32_t slot, device_info *record) {
    uint8_t ip[4] = {};
    store::read_ipv4(kSignatureTable, slot, "DeviceIP", ip);
    format_ipv4(ip, record->device_ip, sizeof record->device_ip);
}

// An unreadable producer id is 0.
void read_producer_id(int32_t slot, device_info *record) {
    uint32_t id = 0;
    store::read_uint(kIdListTable, slot, "Producerid", &id);
    record->producer_id = id;
}

// Everything but the access point MAC, in the store's read order (the record's field
// order is fixed by its layout, not by this order).
void fill_record(int32_t slot, const char (&mac_text)[20], device_info *record) {
    std::memcpy(record->device_mac, mac_text, sizeof record->device_mac);

    RecordReader signature{kSignatureTable, slot};
    signature.read_ascii("DeviceDHCPOptions", record->device_dhcp_options);
    signature.read_ascii("DeviceHua", record->device_hua);
    read_device_ip(slot, record);
    signature.read_ascii("DeviceConnectionInterface", record->device_connection_interface);
    signature.read_ascii("DeviceCategory", record->device_category);
    signature.read_enum("Devicestate", record->device_state);
    signature.read_string("DeviceDHCPHostname", record->device_dhcp_hostname);
    signature.read_ascii("DeviceDHCPVendor", record->device_dhcp_vendor);
    signature.read_enum("IsTagged", record->is_tagged);
    signature.read_enum("AllowOrBlock", record->allow_or_block);

    RecordReader identity{kIdListTable, slot};
    identity.read_string("DeviceHostname", record->device_hostname);
    identity.read_ascii("DeviceBrand", record->device_brand);
    identity.read_ascii("DeviceModel", record->device_model);
    identity.read_ascii("DeviceOS", record->device_os);
    identity.read_ascii("DeviceMacVendor", record->device_mac_vendor);
    identity.read_ascii("DeviceOSVersion", record->device_os_version);
    identity.read_ascii("DeviceTypeCustom", record->device_type_custom);
    identity.read_ascii("DeviceTypeDPI", record->device_type_dpi);
    identity.read_ascii("DeviceTypeZentora", record->device_type_zentora);
    identity.read_ascii("DeviceUUID", record->device_uuid);
    identity.read_ascii("DisplayModelCustom", record->display_model_custom);
    identity.read_ascii("DisplayBrandCustom", record->display_brand_custom);
    identity.read_string("DisplayNameCustom", record->display_name_custom);
    identity.read_string("DisplayNameDPI", record->display_name_dpi);
    identity.read_ascii("DisplayNameZentora", record->display_name_zentora);
    identity.read_ascii("FingResponsestatus", record->fing_response_status);
    read_producer_id(slot, record);
    identity.read_ascii("Timestamp", record->timestamp);

    RecordReader connection{kConnectTable, slot};
    connection.read_ascii("ConnSSID", record->conn_ssid);
    connection.read_ascii("DeviceLinkRate", record->device_link_rate);
    connection.read_ascii("DeviceSignalStrength", record->device_signal_strength);
    connection.read_ascii("DownloadBW", record->download_bw);
    connection.read_ascii("UploadBW", record->upload_bw);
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

// One read of the list: the guard, then every slot in use of the view it leaves. A slot
// freed since the view was built is left out, as the read by slot refuses it.
int32_t read_list_once(kiv_device_entry *entries, int32_t capacity) {
    if (sync_guard() != 0) return kRebuildFailed;
    if (!await_initialised()) {
        log_not_initialised();
        return kNotInitialised;
    }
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

// updates.cpp - what producers report: one field, a signature, details, a connection.
//
// Every record that reaches a handler belongs to its caller, so each text field is read
// through a FieldText (at most its width, terminated in our own copy whatever the caller
// left in the last byte) and a device's MAC through a MacText (its first 17 characters).
// The handlers only read their requests.
#include <atomic>
#include <cstring>

#include "kiv_internal.h"

namespace kiv {
namespace {

// The working buffer of a field update; a text value must keep its NUL inside it.
constexpr int32_t kValueBytes = 256;
constexpr int32_t kFieldCodes = 21;

// A text field of a caller's record, cut at its width and terminated.
template <std::size_t Width>
struct FieldText : StoreText<Width + 1> {
    explicit FieldText(const char (&field)[Width]) {
        std::memcpy(this->text, field, strnlen(field, Width));
    }
};

// A device's MAC text is its first 17 characters; the lookups get this terminated copy
// and never the caller's field.
struct MacText {
    char text[18] = {};
    explicit MacText(const char (&field)[18]) { std::memcpy(text, field, strnlen(field, 17)); }
};

template <std::size_t Width>
bool marks_offline(const StoreText<Width> &state) {
    return state.is("DOWN") || state.is("unknown");
}

// The DHCP host name is also the device's host name and its DPI display name.
void add_host_name(store::Batch &batch, int32_t slot, const char *name) {
    batch.write_string(kSignatureTable, slot, "DeviceDHCPHostname", name);
    batch.write_string(kIdListTable, slot, "DeviceHostname", name);
    batch.write_string(kIdListTable, slot, "DisplayNameDPI", name);
}

// Runs the collection when the table is nearly full and a slot is offline. Returns
// false when it did not run; otherwise its result is in *result.
bool collect_when_nearly_full(int32_t *result) {
    if (!collection_due()) return false;
    *result = collect_garbage();
    return true;
}

// ----------------------------------------------------------------- table field update

bool field_code_known(uint32_t code) { return code >= 1 && code <= kFieldCodes; }

// A value that would leave no terminator in the working buffer is refused.
bool value_fits(const uint8_t *value, int32_t length) {
    return length < kValueBytes || (length == kValueBytes && value[kValueBytes - 1] == 0);
}

void log_value_too_long(int32_t length, uint32_t code) {
    KIV_LOG(kLogError,
            "KIV:Value of %d bytes too long for field code %d (at most 255 and a NUL). "
            "Operation not permitted\n",
            length, static_cast<int>(code));
}

using ValueText = StoreText<kValueBytes>;

enum class Write {
    Text,             // ascii, whatever the value
    TextUnlessEmpty,  // ascii; an empty value keeps the stored text
    String,           // string, whatever the value
    HostName,         // the three host name fields; an empty value keeps them
    Enum,
    Ipv4,
    DeviceState,
    AccessDecision,
    AccessPointMac,
};

struct FieldCode {
    const char *table;
    const char *field;
    Write write;
};

constexpr FieldCode kFieldCode[kFieldCodes + 1] = {
    {nullptr, nullptr, Write::Text},  // no code 0
    {kSignatureTable, "DeviceHua", Write::TextUnlessEmpty},
    {kSignatureTable, "DeviceDHCPOptions", Write::TextUnlessEmpty},
    {kSignatureTable, "DeviceDHCPHostname", Write::HostName},
    {kSignatureTable, "DeviceDHCPVendor", Write::TextUnlessEmpty},
    {kSignatureTable, "DeviceIP", Write::Ipv4},
    {kSignatureTable, "Devicestate", Write::DeviceState},
    {kSignatureTable, "DeviceConnectionInterface", Write::Text},
    {kIdListTable, "DeviceTypeCustom", Write::Text},
    {kIdListTable, "DisplayNameCustom", Write::String},
    {kSignatureTable, "IsTagged", Write::Enum},
    {kIdListTable, "DisplayModelCustom", Write::Text},
    {kSignatureTable, "AllowOrBlock", Write::AccessDecision},
    {kConnectTable, "ConnSSID", Write::Text},
    {kConnectTable, "DeviceLinkRate", Write::Text},
    {kConnectTable, "DownloadBW", Write::Text},
    {kConnectTable, "UploadBW", Write::Text},
    {kConnectTable, "DeviceSignalStrength", Write::Text},
    {kConnectTable, "ConnAPMac", Write::AccessPointMac},
    {kIdListTable, "DisplayBrandCustom", Write::Text},
    {kSignatureTable, "DeviceCategory", Write::Text},
    {kIdListTable, "DeviceUUID", Write::Text},
};

void notify_state_change(int32_t slot) { store::write_int("DALHNotifyDTN", 0, "Index", slot); }

// After "Devicestate": the offline bit, the timestamp, the candidate list and the
// announcement to the services that asked for this device's state changes.
void follow_device_state(int32_t slot, const ValueText &state) {
    const auto tagged = store::read_enum<8>(kSignatureTable, slot, "IsTagged");

    if (marks_offline(state)) {
        set_slot_bit(offline_slot_bitmap, slot);
        const TimeText now = current_time_text();
        store::write_ascii(kIdListTable, slot, "Timestamp", now.text);
        gc_list_offer(now.text, slot);
    } else {
        clear_slot_bit(offline_slot_bitmap, slot);
    }

    // The announcements take either letter case, but "unknown" is never announced.
    const bool both = tagged.is("BOTH") || tagged.is("both");
    const bool went_down = state.is("DOWN") || state.is("down");
    const bool came_up = state.is("UP") || state.is("up");
    if (went_down && (both || tagged.is("OFFLINE") || tagged.is("offline"))) notify_state_change(slot);
    if (came_up && (both || tagged.is("ONLINE") || tagged.is("online"))) notify_state_change(slot);
}

// The decision and its announcement are one commit. Producer 10 (and any negative id)
// changes the access decision without announcing it.
void write_access_decision(int32_t slot, const FieldCode &target, int32_t producer_id, const ValueText &value) {
    const bool announced = producer_id >= 0 && producer_id != 10;
    {
        store::Batch batch;
        batch.write_enum(target.table, slot, target.field, value.text);
        if (announced) batch.write_uint("DALHNotifyCDUPDATE", 0, "IndexCD", static_cast<uint32_t>(slot));
    }
    if (announced) KIV_LOG(kLogTrace, "KIV:update indexCD to notify Relkin to: %s a device\n", value.text);
}

int32_t write_access_point_mac(int32_t slot, const ValueText &value) {
    if (is_valid_mac_string(value.text) != 1) {
        KIV_LOG(kLogError, "KIV:ILLEGAL Conn MAC address passed(%s) .Operation not permitted\n",
                value.text);
        return kInvalidMac;
    }
    KIV_LOG(kLogTrace, "KIV:MAC Address sanity check passed \n");
    uint8_t mac[6] = {};
    if (q7_string2mac(value.text, mac) == 0) store::write_mac(kConnectTable, slot, "ConnAPMac", mac);
    return 0;
}

int32_t write_field(int32_t slot, uint32_t code, int32_t producer_id, const ValueText &value) {
    const FieldCode &target = kFieldCode[code];
    switch (target.write) {
    case Write::Text:
        store::write_ascii(target.table, slot, target.field, value.text);
        break;
    case Write::TextUnlessEmpty:
        if (!value.empty()) store::write_ascii(target.table, slot, target.field, value.text);
        break;
    case Write::String:
        store::write_string(target.table, slot, target.field, value.text);
        break;
    case Write::HostName:
        if (!value.empty()) {
            store::Batch batch;
            add_host_name(batch, slot, value.text);
        }
        break;
    case Write::Enum:
        store::write_enum(target.table, slot, target.field, value.text);
        break;
    case Write::Ipv4: {
        uint8_t ip[4] = {};
        if (q7_string2ipv4(value.text, ip) == 0) store::write_ipv4(target.table, slot, target.field, ip);
        break;
    }
    case Write::DeviceState:
        store::write_enum(target.table, slot, target.field, value.text);
        follow_device_state(slot, value);
        break;
    case Write::AccessDecision: write_access_decision(slot, target, producer_id, value); break;
    case Write::AccessPointMac:
        return write_access_point_mac(slot, value);
    }
    return 0;
}

int32_t update_table_field(table_field_request &request) {
    if (!await_initialised()) {
        KIV_LOG(kLogError, "KIV: Library not initialised.Operation not permitted\n");
        return kNotInitialised;
    }
    if (request.value_length <= 0) return kValueLengthRefused;
    if (!value_fits(request.value, request.value_length)) {
        log_value_too_long(request.value_length, request.field_code);
        return kValueLengthRefused;
    }
    MacText mac(request.mac);
    if (is_valid_mac_string(mac.text) != 1) {
        KIV_LOG(kLogError, "KIV:ILLEGAL MAC address passed(%s). Operation not permitted\n", mac.text);
        return kInvalidMac;
    }
    KIV_LOG(kLogTrace, "KIV:MAC Address sanity check passed \n");
    if (!field_code_known(request.field_code)) {
        KIV_LOG(kLogError, "KIV:ILLEGAL Field code passed(%d). Illegal operation requested\n",
                static_cast<int>(request.field_code));
        return kUnknownFieldCode;
    }
    // Look up only: a device enters the table through its signature, never here. As every
    // slot lookup does, it upper-cases the request's MAC in place.
    upper_case(request.mac, sizeof request.mac);
    const int32_t slot = slot_of_mac(mac.text, kLookupOnly);
    if (!slot_in_range(slot)) {
        KIV_LOG(kLogError, "KIV:kiv_update_table_field:illegal count for Table index %d\n", slot);
        return kNoDevice;
    }
    ValueText value;
    std::memcpy(value.text, request.value, static_cast<std::size_t>(request.value_length));
    return write_field(slot, request.field_code, request.producer_id, value);
}

// ------------------------------------------------------------------- signature update

void write_signature(int32_t slot, const device_signature_record &record, int32_t producer_id) {
    const FieldText hua(record.device_hua);
    const FieldText options(record.device_dhcp_options);
    const FieldText vendor(record.device_dhcp_vendor);
    const FieldText host_name(record.device_dhcp_hostname);
    const FieldText connection(record.device_connection_interface);
    const FieldText category(record.device_category);
    const FieldText state(record.device_state);
    const FieldText ip_text(record.device_ip);

    // What the device announced about itself never gives way to an empty report. The
    // report's fields up to the state are one commit, those after the view's bits another.
    {
        store::Batch batch;
        if (!hua.empty()) batch.write_ascii(kSignatureTable, slot, "DeviceHua", hua.text);
        if (!options.empty()) batch.write_ascii(kSignatureTable, slot, "DeviceDHCPOptions", options.text);
        if (!vendor.empty()) batch.write_ascii(kSignatureTable, slot, "DeviceDHCPVendor", vendor.text);
        if (!host_name.empty()) add_host_name(batch, slot, host_name.text);
        batch.write_ascii(kSignatureTable, slot, "DeviceConnectionInterface", connection.text);
        batch.write_ascii(kSignatureTable, slot, "DeviceCategory", category.text);
        batch.write_enum(kSignatureTable, slot, "Devicestate", state.text);
    }

    if (marks_offline(state)) {
        set_slot_bit(offline_slot_bitmap, slot);
        gc_list_offer(current_time_text().text, slot);
    } else {
        clear_slot_bit(offline_slot_bitmap, slot);
    }

    store::Batch batch;
    batch.write_int(kSignatureTable, slot, "Producerid", producer_id);
    uint8_t ip[4] = {};
    if (q7_string2ipv4(ip_text.text, ip) == 0) batch.write_ipv4(kSignatureTable, slot, "DeviceIP", ip);
    const TimeText now = current_time_text();
    batch.write_ascii(kIdListTable, slot, "Timestamp", now.text);
    batch.write_bool(kSignatureTable, slot, "KIVSignatureUpdateStatus", 1);
}

int32_t update_signature(const device_signature_request &request) {
    const device_signature_record &record = request.record;
    if (!await_initialised()) {
        KIV_LOG(kLogError, "KIV: Library not initialised.Operation not permitted\n");
        return kNotInitialised;
    }
    const int32_t accepted = check_producer_id(request.producer_id);
    if (accepted < 0) {
        KIV_LOG(kLogError, "KIV:KIV Illegal Producer is passed :%d\n", accepted);
        return kProducerRefused;
    }
    MacText mac(record.device_mac);
    if (is_valid_mac_string(mac.text) != 1) {
        KIV_LOG(kLogError, "KIV:ILLEGAL MAC address passed(%s) in signature .Operation not permitted\n",
                mac.text);
        return kInvalidMac;
    }
    KIV_LOG(kLogTrace, "KIV:MAC Address sanity check passed \n");
    const FieldText ip(record.device_ip);
    FieldText ip_check(record.device_ip);  // the check writes over the dots
    if (!is_dotted_ipv4(ip_check.text)) {
        KIV_LOG(kLogError, "KIV:ILLEGAL IP address passed(%s) in signature .Operation not permitted\n",
                ip.text);
        return kInvalidIp;
    }
    KIV_LOG(kLogTrace, "KIV:IP Address sanity check passed \n");

    const int32_t slot = slot_of_mac(mac.text, request.producer_id);
    if (slot_in_range(slot))
        write_signature(slot, record, request.producer_id);
    else
        KIV_LOG(kLogError, "KIV: Signature update failed status %d\n", slot);

    // Even a refused new device makes room for the next report.
    int32_t freed = 0;
    if (collect_when_nearly_full(&freed)) {
        if (freed >= 0)
            KIV_LOG(kLogTrace, "KIV:Clean up sucessfully removed %d entries \n", freed);
        else
            KIV_LOG(kLogError, "KIV:Clean up failed status:%d\n", freed);
    }
    const int32_t status = slot < 0 ? kNoDevice : kOk;
    std::atomic_ref(sig_thread_exit_status).store(status);
    return status;
}

// ------------------------------------------------- connection and detail updates

// The slot of a known device; the lookup compares upper-case text and never assigns.
bool find_known_device(const MacText &mac, int32_t *slot) {
    MacText upper = mac;
    upper_case(upper.text, sizeof upper.text);
    return check_mac_pre_existing(upper.text, slot) == 1 && slot_in_range(*slot);
}

// The connection record's fields are one commit.
void write_connection(int32_t slot, const connected_device_info_record &record) {
    const FieldText ssid(record.conn_ssid);
    const FieldText rate(record.device_link_rate);
    const FieldText down(record.download_bw);
    const FieldText up(record.upload_bw);
    const FieldText signal(record.device_signal_strength);
    store::Batch batch;
    batch.write_ascii(kConnectTable, slot, "ConnSSID", ssid.text);
    batch.write_ascii(kConnectTable, slot, "DeviceLinkRate", rate.text);
    batch.write_ascii(kConnectTable, slot, "DownloadBW", down.text);
    batch.write_ascii(kConnectTable, slot, "UploadBW", up.text);
    batch.write_ascii(kConnectTable, slot, "DeviceSignalStrength", signal.text);
    // Only converted, not checked: a text the store cannot read keeps the stored MAC.
    uint8_t access_point[6] = {};
    if (q7_string2mac(FieldText(record.conn_ap_mac).text, access_point) == 0)
        batch.write_mac(kConnectTable, slot, "ConnAPMac", access_point);
}

int32_t update_connection(const connected_device_info_request &request) {
    const connected_device_info_record &record = request.record;
    if (!await_initialised()) {
        KIV_LOG(kLogError, "KIV: Library not initialised.Operation not permitted\n");
        return kNotInitialised;
    }
    const int32_t accepted = check_producer_id(request.producer_id);
    if (accepted < 0) {
        KIV_LOG(kLogError, "KIV:KIV Illegal Producer is passed :%d\n", accepted);
        return kProducerRefused;
    }
    const MacText mac(record.device_mac);
    if (is_valid_mac_string(mac.text) != 1) {
        KIV_LOG(kLogError,
                "KIV:ILLEGAL MAC address passed(%s) in Connect device info .Operation not permitted\n",
                mac.text);
        return kInvalidMac;
    }
    KIV_LOG(kLogTrace, "KIV:MAC Address sanity check passed \n");
    int32_t slot = -1;
    if (!find_known_device(mac, &slot)) {
        KIV_LOG(kLogError,
                "KIV:ILLEGAL MAC address passed(%s) in connected device info .Operation not permitted\n",
                mac.text);
        return kNoDevice;
    }

    write_connection(slot, record);

    int32_t freed = 0;
    if (collect_when_nearly_full(&freed)) {
        if (freed >= 0)
            KIV_LOG(kLogTrace, "KIV:Clean up sucessfully removed %d entries \n", freed);
        else
            KIV_LOG(kLogError, "KIV:Clean up failed status:%d\n", freed);
    }
    return 0;
}

// A detail update reports some failures through one status word and some through the other.
struct WorkerResult {
    int32_t *word;
    int32_t status;
};

// The record's fields are one commit.
void write_details(int32_t slot, const device_detail_record &record, int32_t producer_id) {
    const FieldText model(record.device_model);
    const FieldText brand(record.device_brand);
    const FieldText os(record.device_os);
    const FieldText type(record.device_type_dpi);
    const FieldText vendor(record.device_mac_vendor);
    const TimeText now = current_time_text();
    store::Batch batch;
    batch.write_ascii(kIdListTable, slot, "DeviceModel", model.text);
    batch.write_ascii(kIdListTable, slot, "DeviceBrand", brand.text);
    batch.write_ascii(kIdListTable, slot, "DeviceOS", os.text);
    batch.write_ascii(kIdListTable, slot, "DeviceTypeDPI", type.text);
    batch.write_ascii(kIdListTable, slot, "DeviceMacVendor", vendor.text);
    batch.write_ascii(kIdListTable, slot, "Timestamp", now.text);
    batch.write_int(kIdListTable, slot, "Producerid", producer_id);
}

// post_processor_update: the display type, then the display name.
int32_t update_display_identity(const char *mac, const char *type, const char *name, int32_t producer_id) {
    if (mac == nullptr) {
        KIV_LOG(kLogError, "KIV:No MAC address passed to post_processor_update. Operation not permitted\n");
        return kRefused;
    }
    // The length 4 only passes the callees' length checks; their copies bound the texts.
    const int32_t typed = request_display_type(mac, type ? type : "", 4, producer_id);
    if (typed != 0) {
        KIV_LOG(kLogError, "KIV:Device Displaytype Update failed %d \n", typed);
        return kRefused;
    }
    KIV_LOG(kLogTrace, "KIV:Device Displaytype is successfully Updated\n");
    const int32_t named = request_display_name(mac, name ? name : "", 4, producer_id);
    if (named != 0) {
        KIV_LOG(kLogError, "KIV:Device Displayname Update failed %d \n", named);
        return kRefused;
    }
    KIV_LOG(kLogTrace, "KIV:Device Displayname is successfully Updated\n");
    return 0;
}

// The display type and name follow from the details just written. The scope keeps the
// derive path to this thread: a managing client's display call elsewhere stays custom
// while the shared flags are 1.
void post_process(int32_t slot, const char *mac, const char *device_type, int32_t producer_id) {
    const PostProcessingScope scope;
    std::atomic_ref(FingPostProcessorName).store(1);
    std::atomic_ref(FingPostProcessorType).store(1);
    if (update_display_identity(mac, device_type, "", producer_id) == 0)
        KIV_LOG(kLogTrace, "KIV:post_processor_update completed status:%d \n", slot);
}

WorkerResult update_detail(const device_detail_request &request) {
    const device_detail_record &record = request.record;
    if (!await_initialised()) {
        KIV_LOG(kLogError, "KIV:KIV Library not initialised.Operation not permitted\n");
        return {&dd_thread_exit_status, kNotInitialised};
    }
    const int32_t accepted = check_producer_id(request.producer_id);
    if (accepted < 0) {
        KIV_LOG(kLogError, "KIV:Illegal Producer is passed :%d\n", accepted);
        return {&dd_thread_exit_status, kProducerRefused};
    }
    const MacText mac(record.device_mac);
    if (is_valid_mac_string(mac.text) != 1) {
        KIV_LOG(kLogTrace, "KIV:ILLEGAL MAC address passed(%s)in Device Detail.Operation not permitted\n",
                mac.text);
        return {&sig_thread_exit_status, kInvalidMac};
    }
    KIV_LOG(kLogTrace, "KIV:MAC Address sanity check passed \n");
    int32_t slot = -1;
    if (!find_known_device(mac, &slot)) {
        KIV_LOG(kLogError, "KIV:ILLEGAL MAC address passed(%s) in device detail information\n", mac.text);
        return {&sig_thread_exit_status, kNoDevice};
    }

    write_details(slot, record, request.producer_id);
    post_process(slot, mac.text, FieldText(record.device_type_dpi).text, request.producer_id);

    int32_t freed = 0;
    if (collect_when_nearly_full(&freed)) {
        if (freed >= 0)
            KIV_LOG(kLogTrace, "KIV:KIV Clean up sucessfully removed %d entries \n", freed);
        else
            KIV_LOG(kLogError, "KIV:KIV Clean up failed status:%d\n", freed);
    }
    return {&dd_thread_exit_status, 0};
}

// The workers of update_device_detail and update_connected_device_info.
void *detail_worker(void *request) {
    if (request == nullptr) {
        log_null_request("update_device_detail_handler");
        return finish_worker(&dd_thread_exit_status, kNullPointer, request);
    }
    const WorkerResult result = update_detail(*static_cast<const device_detail_request *>(request));
    return finish_worker(result.word, result.status, request);
}

void *connection_worker(void *request) {
    if (request == nullptr) {
        log_null_request("update_connected_device_info_handler");
        return finish_worker(&sig_thread_exit_status, kNullPointer, request);
    }
    const int32_t status = update_connection(*static_cast<const connected_device_info_request *>(request));
    return finish_worker(&sig_thread_exit_status, status, request);
}

}  // namespace
}  // namespace kiv

using namespace kiv;

extern "C" {

KIV_API int32_t kiv_update_table_field(const char *mac, uint32_t field_code, const void *value,
                                       int32_t value_length, int32_t producer_id) {
    if (check_producer_id(producer_id) != 0) return kProducerRefused;
    if (mac == nullptr) return kInvalidMac;
    table_field_request request{};  // a shorter MAC text is padded with NULs
    std::memcpy(request.mac, mac, strnlen(mac, sizeof request.mac));
    if (!field_code_known(field_code)) return kUnknownFieldCode;
    // The handler refuses a negative length too; it is never copied.
    if (value_length <= 0 || value == nullptr) return kValueLengthRefused;
    const auto *bytes = static_cast<const uint8_t *>(value);
    if (!value_fits(bytes, value_length)) {
        log_value_too_long(value_length, field_code);
        return kValueLengthRefused;
    }
    std::memcpy(request.value, bytes, static_cast<std::size_t>(value_length));
    request.field_code = field_code;
    request.value_length = value_length;
    request.producer_id = producer_id;

    if (sync_guard_logged("kiv_update_table_field", __LINE__) != 0) return kRebuildFailed;
    return update_table_field(request);
}

KIV_API int32_t kiv_update_table_field_handler(table_field_request *request) {
    if (request == nullptr) {
        log_null_request("kiv_update_table_field_handler");
        return kNullPointer;
    }
    return update_table_field(*request);
}

KIV_API int32_t update_device_signature(device_signature_record record, int32_t producer_id) {
    device_signature_request request{record, producer_id};
    if (sync_guard_logged("update_device_signature", __LINE__) != 0) return kRebuildFailed;
    return update_signature(request);
}

KIV_API int32_t update_device_signature_handler(device_signature_request *request) {
    if (request == nullptr) {
        log_null_request("update_device_signature_handler");
        return kNullPointer;
    }
    return update_signature(*request);
}

KIV_API int32_t update_device_detail(device_detail_record record, int32_t producer_id) {
    device_detail_request request{record, producer_id};
    // Every detail update rebuilds the view from the store, asked or not; without a store
    // there is nothing to rebuild from, and the worker reports the library as stopped.
    if (store_handle != nullptr) {
        const int32_t rebuilt = sync_global_data();
        if (rebuilt != 0) {
            KIV_LOG(kLogError, "KIV:Entry Function:%s Line:%d sync_global_data failed:%d \n",
                    "update_device_detail", __LINE__, rebuilt);
            return kRebuildFailed;
        }
    }
    return run_request(detail_worker, &request,
                       "KIV:Preprocessor Device detail thread creation failed with status %d\n");
}

KIV_API void *update_device_detail_handler(void *request) { return detail_worker(request); }

KIV_API int32_t post_processor_update(const char *mac, const char *type, const char *name,
                                      int32_t producer_id) {
    return update_display_identity(mac, type, name, producer_id);
}

KIV_API int32_t update_connected_device_info(connected_device_info_record record, int32_t producer_id) {
    connected_device_info_request request{record, producer_id};
    if (sync_guard_logged("update_connected_device_info", __LINE__) != 0) return kRebuildFailed;
    return run_request(connection_worker, &request,
                       "KIV:Deviceinformation thread creation failed with status %d\n");
}

KIV_API void *update_connected_device_info_handler(void *request) { return connection_worker(request); }
}

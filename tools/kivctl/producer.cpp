// The producer updates and the managing client's custom values, as kivctl and its demo
// make them: checked text in, the library's own record and call out.
#include <string>

#include "kivctl.h"
#include "kivtools/text_check.h"

namespace kivctl {
namespace {

// The text is already checked to fit with its NUL.
template <size_t N>
void put(char (&field)[N], const std::string &text) {
    std::memset(field, 0, N);
    text.copy(field, N - 1);
}

void check_given(std::string_view what, const Given &value, size_t max_length) {
    if (value) check_length(what, *value, max_length);
}

// A field of the device in `slot` read from the store at its full width (the library's
// record is a byte narrower than the store for some fields, and would cut a long text);
// "" for a device not in the table or a field that cannot be read.
class StoredFields {
public:
    StoredFields(q7_handle *store, const std::string &mac) : store_(store), slot_(slot_of(mac)) {}
    std::string operator()(const char *table, const char *field) const {
        char text[257] = {};  // the longest text field (256) and its NUL
        if (slot_ < 0 || q7_get_ascii(store_, table, slot_, field, text, sizeof text) != Q7_OK) return "";
        return text;
    }

private:
    q7_handle *store_;
    int32_t slot_;
};

}  // namespace

void check_report(SignatureReport &r) {
    r.ip = ipv4_text(r.ip);
    r.state = canonical_case_state(r.state);
    check_one_of("state", r.state, {"UP", "DOWN", "unknown"});
    check_given("--hua", r.hua, 256);
    check_given("--dhcp-hostname", r.dhcp_hostname, 64);
    check_given("--dhcp-vendor", r.dhcp_vendor, 64);
    check_given("--dhcp-options", r.dhcp_options, 64);
    check_given("--interface", r.interface, 32);
    check_given("--category", r.category, 32);
}

void check_report(DetailReport &r) {
    check_given("--vendor", r.vendor, 129);
    check_given("--model", r.model, 32);
    check_given("--os", r.os, 32);
    check_given("--brand", r.brand, 32);
    check_given("--type", r.type, 32);
}

void check_report(ConnectionReport &r) {
    if (r.ap_mac && !r.ap_mac->empty()) r.ap_mac = any_mac(*r.ap_mac);
    check_given("--ssid", r.ssid, 31);  // the record has no room for a NUL after 31
    check_given("--link-rate", r.link_rate, 8);
    check_given("--download", r.download, 8);
    check_given("--upload", r.upload, 8);
    check_given("--signal", r.signal, 8);
}

// The signature update itself keeps the stored HUA and DHCP texts when they come empty;
// the interface and the category it writes as they come.
void report_signature(q7_handle *store, const SignatureReport &r) {
    const StoredFields stored(store, r.mac);
    device_signature_record record{};
    put(record.device_mac, r.mac);
    put(record.device_ip, r.ip);
    put(record.device_state, r.state);
    put(record.device_hua, r.hua.value_or(""));
    put(record.device_dhcp_hostname, r.dhcp_hostname.value_or(""));
    put(record.device_dhcp_vendor, r.dhcp_vendor.value_or(""));
    put(record.device_dhcp_options, r.dhcp_options.value_or(""));
    put(record.device_connection_interface, r.interface.value_or(stored("Kivsignature", "DeviceConnectionInterface")));
    put(record.device_category, r.category.value_or(stored("Kivsignature", "DeviceCategory")));
    const int32_t status = update_device_signature(record, r.producer);
    if (status == -12 && r.producer == 30)
        throw CallFailed{"update_device_signature", status,
                         "no slot for the device: producer 30 only looks devices up, it never gives one a slot"};
    expect_zero("update_device_signature", status);
}

void report_detail(q7_handle *store, const DetailReport &r) {
    const StoredFields stored(store, r.mac);
    device_detail_record record{};
    put(record.device_mac, r.mac);
    put(record.device_mac_vendor, r.vendor.value_or(stored("DeviceIdList", "DeviceMacVendor")));
    put(record.device_model, r.model.value_or(stored("DeviceIdList", "DeviceModel")));
    put(record.device_os, r.os.value_or(stored("DeviceIdList", "DeviceOS")));
    put(record.device_brand, r.brand.value_or(stored("DeviceIdList", "DeviceBrand")));
    put(record.device_type_dpi, r.type.value_or(stored("DeviceIdList", "DeviceTypeDPI")));
    expect_zero("update_device_detail", update_device_detail(record, r.producer));
}

// The connection update keeps the stored access point when it comes empty.
void report_connection(q7_handle *store, const ConnectionReport &r) {
    const StoredFields stored(store, r.mac);
    connected_device_info_record record{};
    put(record.device_mac, r.mac);
    put(record.conn_ssid, r.ssid.value_or(stored("ConnectDeviceinfo", "ConnSSID")));
    put(record.conn_ap_mac, r.ap_mac.value_or(""));
    put(record.device_link_rate, r.link_rate.value_or(stored("ConnectDeviceinfo", "DeviceLinkRate")));
    put(record.download_bw, r.download.value_or(stored("ConnectDeviceinfo", "DownloadBW")));
    put(record.upload_bw, r.upload.value_or(stored("ConnectDeviceinfo", "UploadBW")));
    put(record.device_signal_strength, r.signal.value_or(stored("ConnectDeviceinfo", "DeviceSignalStrength")));
    expect_zero("update_connected_device_info", update_connected_device_info(record, r.producer));
}

// A custom value is stored as given or refused: the field keeps its text with a NUL, so
// a name holds 63 bytes and the others 31.
void check_custom(CustomValue what, const std::string &value) {
    const std::string refused = kivtools::text_refusal(value, what == CustomValue::name ? 63 : 31);
    if (!refused.empty()) usage_error("the value " + refused);
}

const char *custom_call(CustomValue what) {
    switch (what) {
    case CustomValue::name: return "update_device_displayname";
    case CustomValue::type: return "update_device_displaytype";
    case CustomValue::model: return "update_device_displaymodel";
    case CustomValue::brand: return "update_device_displaybrand";
    }
    return "";
}

void set_custom(CustomValue what, const std::string &mac, const std::string &value, int32_t producer) {
    // A custom value is the managing client's own: the display calls must not derive one.
    FingPostProcessorName = 0;
    FingPostProcessorType = 0;
    const auto length = static_cast<int32_t>(value.size());
    int32_t status = 0;
    switch (what) {
    case CustomValue::name:
        status = update_device_displayname(mac.c_str(), value.c_str(), static_cast<uint32_t>(length), producer);
        break;
    case CustomValue::type: status = update_device_displaytype(mac.c_str(), value.c_str(), length, producer); break;
    case CustomValue::model: status = update_device_displaymodel(mac.c_str(), value.c_str(), length, producer); break;
    case CustomValue::brand: status = update_device_displaybrand(mac.c_str(), value.c_str(), length, producer); break;
    }
    expect_zero(custom_call(what), status);
}

}  // namespace kivctl

// The producer updates and the managing client's custom values, as kivctl and its demo
// make them: checked text in, the library's own record and call out.
#include <string>

#include "kivctl.h"

namespace kivctl {
namespace {

// The text is already checked to fit with its NUL.
template <size_t N>
void put(char (&field)[N], const std::string &text) {
    std::memset(field, 0, N);
    text.copy(field, N - 1);
}

}  // namespace

void check_report(SignatureReport &r) {
    r.mac = device_mac(r.mac);
    r.ip = ipv4_text(r.ip);
    check_one_of("state", r.state, device_state_values());
    check_length("--hua", r.hua, 256);
    check_length("--dhcp-hostname", r.dhcp_hostname, 64);
    check_length("--dhcp-vendor", r.dhcp_vendor, 64);
    check_length("--dhcp-options", r.dhcp_options, 64);
    check_length("--interface", r.interface, 32);
    check_length("--category", r.category, 32);
}

void check_report(DetailReport &r) {
    r.mac = device_mac(r.mac);
    check_length("--vendor", r.vendor, 129);
    check_length("--model", r.model, 32);
    check_length("--os", r.os, 32);
    check_length("--brand", r.brand, 32);
    check_length("--type", r.type, 32);
}

void check_report(ConnectionReport &r) {
    r.mac = device_mac(r.mac);
    if (!r.ap_mac.empty()) r.ap_mac = any_mac(r.ap_mac);
    check_length("--ssid", r.ssid, 31);  // the record has no room for a NUL after 31
    check_length("--link-rate", r.link_rate, 8);
    check_length("--download", r.download, 8);
    check_length("--upload", r.upload, 8);
    check_length("--signal", r.signal, 8);
}

void report_signature(const SignatureReport &r) {
    device_signature_record record{};
    put(record.device_mac, r.mac);
    put(record.device_ip, r.ip);
    put(record.device_state, r.state);
    put(record.device_hua, r.hua);
    put(record.device_dhcp_hostname, r.dhcp_hostname);
    put(record.device_dhcp_vendor, r.dhcp_vendor);
    put(record.device_dhcp_options, r.dhcp_options);
    put(record.device_connection_interface, r.interface);
    put(record.device_category, r.category);
    const int32_t status = update_device_signature(record, r.producer);
    if (status == -12 && r.producer == 30)
        throw CallFailed{"update_device_signature", status,
                         "no slot for the device: producer 30 only looks devices up, it never gives one a slot"};
    expect_zero("update_device_signature", status);
}

void report_detail(const DetailReport &r) {
    device_detail_record record{};
    put(record.device_mac, r.mac);
    put(record.device_mac_vendor, r.vendor);
    put(record.device_model, r.model);
    put(record.device_os, r.os);
    put(record.device_brand, r.brand);
    put(record.device_type_dpi, r.type);
    expect_zero("update_device_detail", update_device_detail(record, r.producer));
}

void report_connection(const ConnectionReport &r) {
    connected_device_info_record record{};
    put(record.device_mac, r.mac);
    put(record.conn_ssid, r.ssid);
    put(record.conn_ap_mac, r.ap_mac);
    put(record.device_link_rate, r.link_rate);
    put(record.download_bw, r.download);
    put(record.upload_bw, r.upload);
    put(record.device_signal_strength, r.signal);
    expect_zero("update_connected_device_info", update_connected_device_info(record, r.producer));
}

void check_custom(CustomValue what, const std::string &value) {
    check_length("the value", value, what == CustomValue::name ? 64 : 32);
}

void set_custom(CustomValue what, const std::string &mac, const std::string &value, int32_t producer) {
    // A custom value is the managing client's own: the display calls must not derive one.
    FingPostProcessorName = 0;
    FingPostProcessorType = 0;
    const auto length = static_cast<int32_t>(value.size());
    switch (what) {
    case CustomValue::name:
        expect_zero("update_device_displayname",
                    update_device_displayname(mac.c_str(), value.c_str(), static_cast<uint32_t>(length), producer));
        break;
    case CustomValue::type:
        expect_zero("update_device_displaytype", update_device_displaytype(mac.c_str(), value.c_str(), length, producer));
        break;
    case CustomValue::model:
        expect_zero("update_device_displaymodel", update_device_displaymodel(mac.c_str(), value.c_str(), length, producer));
        break;
    case CustomValue::brand:
        expect_zero("update_device_displaybrand", update_device_displaybrand(mac.c_str(), value.c_str(), length, producer));
        break;
    }
}

}  // namespace kivctl

// The reports that send back what they leave out: one exact read of the stored fields,
// then the library's update call, for the producers and for the operator's tools alike.
#include "kivtools/report.h"

#include <cstdio>
#include <cstring>

#include "kivtools/device_view.h"
#include "kivtools/failure.h"
#include "kivtools/input.h"
#include "kivtools/oui.h"
#include "kivtools/producer.h"
#include "kivtools/text_check.h"

namespace kivtools {

// The accessor of the field's own type: the store refuses the other one (and the texts it
// keeps are never longer than the schema's longest).
std::string stored_text(q7_handle *store, const names::TextField &field, int32_t slot) {
    if (slot < 0 || slot >= KIV_MAX_SLOTS) return "";
    char text[names::kLongestText + 1] = {};
    const int status = field.type == names::TextType::utf8
                           ? q7_get_string(store, field.table, slot, field.name, text, sizeof text)
                           : q7_get_ascii(store, field.table, slot, field.name, text, sizeof text);
    return status == Q7_OK ? text : "";
}

namespace {

// Widths of the signature record's texts, without their NUL: what a report keeps of them.
constexpr size_t kHostnameWidth = sizeof(device_signature_record::device_dhcp_hostname) - 1;
constexpr size_t kVendorClassWidth = sizeof(device_signature_record::device_dhcp_vendor) - 1;
constexpr size_t kOptionsWidth = sizeof(device_signature_record::device_dhcp_options) - 1;
constexpr size_t kInterfaceWidth = sizeof(device_signature_record::device_connection_interface) - 1;
constexpr size_t kCategoryWidth = sizeof(device_signature_record::device_category) - 1;

// The copy fits with its NUL: the caller has cut or checked it to the field's width.
template <size_t N>
void put(char (&field)[N], const std::string &text) {
    std::memset(field, 0, N);
    text.copy(field, N - 1);
}

void check_given(std::string_view what, const Given &value, size_t max_length) {
    if (value) check_length(what, *value, max_length);
}

void check_given_number(std::string_view what, const Given &value, size_t max_length) {
    if (value) check_number(what, *value, max_length);
}

std::string read_ip(q7_handle *store, int32_t slot) {
    uint8_t ip[4] = {};
    if (q7_get_ipv4(store, names::kSignatureTable, slot, names::kIp, ip) != Q7_OK) return "";
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
    return text;
}

Stored read_stored_at(q7_handle *store, int32_t slot) {
    Stored stored;
    stored.slot = slot;
    stored.state = stored_text(store, names::kState, slot);
    stored.ip = read_ip(store, slot);
    stored.hostname = stored_text(store, names::kDhcpHostname, slot);
    stored.dhcp_vendor = stored_text(store, names::kDhcpVendor, slot);
    stored.dhcp_options = stored_text(store, names::kDhcpOptions, slot);
    stored.interface = stored_text(store, names::kInterface, slot);
    stored.category = stored_text(store, names::kCategory, slot);
    stored.model = stored_text(store, names::kModel, slot);
    stored.os = stored_text(store, names::kOs, slot);
    stored.brand = stored_text(store, names::kBrand, slot);
    stored.type_dpi = stored_text(store, names::kTypeDpi, slot);
    stored.mac_vendor = stored_text(store, names::kMacVendor, slot);
    return stored;
}

}  // namespace

Stored read_stored(q7_handle *store, const std::string &mac) {
    const int32_t slot = slot_of(mac);
    if (slot < 0 || slot >= KIV_MAX_SLOTS) return Stored{};
    return read_stored_at(store, slot);
}

Stored peek_stored(q7_handle *store, const std::string &mac) {
    uint8_t wanted[6];
    if (store == nullptr || !oui::parse_mac(mac, wanted)) return Stored{};
    for (int32_t slot = 0; slot < KIV_MAX_SLOTS; ++slot) {
        uint8_t held[6] = {};
        if (q7_get_mac(store, names::kSignatureTable, slot, names::kMac, held) == Q7_OK && std::memcmp(held, wanted, 6) == 0)
            return read_stored_at(store, slot);
    }
    return Stored{};
}

bool changes_nothing(const Signature &s, const Stored &stored) {
    const auto same = [](const std::string &reported, size_t width, const std::string &held) {
        return reported.empty() || cut(reported, width) == held;  // an empty text leaves the stored one
    };
    uint8_t mac[6];
    const bool wants_vendor = oui::parse_mac(s.mac, mac) && !oui::is_locally_administered(mac) && stored.mac_vendor.empty();
    return stored.slot >= 0 && !wants_vendor && stored.state == s.state && stored.ip == s.ip &&
           same(s.hostname, kHostnameWidth, stored.hostname) &&
           same(s.dhcp_vendor, kVendorClassWidth, stored.dhcp_vendor) &&
           same(s.dhcp_options, kOptionsWidth, stored.dhcp_options) && same(s.interface, kInterfaceWidth, stored.interface);
}

int32_t report_signature(const Signature &s, const Stored &stored, int32_t producer_id) {
    device_signature_record record{};
    put(record.device_mac, s.mac);
    put(record.device_ip, s.ip);
    put(record.device_state, s.state);
    put(record.device_dhcp_hostname, fit("host name", names::kDhcpHostname.name, s.hostname, kHostnameWidth));
    put(record.device_dhcp_vendor, fit("vendor class", names::kDhcpVendor.name, s.dhcp_vendor, kVendorClassWidth));
    put(record.device_dhcp_options, fit("requested options", names::kDhcpOptions.name, s.dhcp_options, kOptionsWidth));
    const std::string &interface = s.interface.empty() ? stored.interface : s.interface;
    put(record.device_connection_interface, fit("interface", names::kInterface.name, interface, kInterfaceWidth));
    put(record.device_category, fit("stored category", names::kCategory.name, stored.category, kCategoryWidth));
    return update_device_signature(record, producer_id);
}

int32_t report_field(const std::string &mac, uint32_t field_code, const std::string &value, int32_t producer_id) {
    return kiv_update_table_field(mac.c_str(), field_code, value.c_str(), static_cast<int32_t>(value.size() + 1),
                                  producer_id);
}

int32_t report_vendor(q7_handle *store, const std::string &mac, int32_t producer_id,
                      const std::string &registry_dir, bool one_lookup) {
    uint8_t bytes[6];
    if (!oui::parse_mac(mac, bytes) || oui::is_locally_administered(bytes)) return 0;
    const Stored stored = read_stored(store, mac);
    if (stored.slot < 0 || !stored.mac_vendor.empty()) return 0;
    const std::string vendor = one_lookup ? oui::vendor_in_files(registry_dir, bytes)
                                          : oui::registry(registry_dir).vendor_of(bytes);
    if (vendor.empty()) return 0;

    device_detail_record record{};
    put(record.device_mac, mac);
    put(record.device_mac_vendor,
        fit("vendor name", names::kMacVendor.name, vendor, sizeof record.device_mac_vendor - 1));
    put(record.device_model, fit("stored model", names::kModel.name, stored.model, sizeof record.device_model - 1));
    put(record.device_os, fit("stored OS", names::kOs.name, stored.os, sizeof record.device_os - 1));
    put(record.device_brand, fit("stored brand", names::kBrand.name, stored.brand, sizeof record.device_brand - 1));
    put(record.device_type_dpi,
        fit("stored DPI type", names::kTypeDpi.name, stored.type_dpi, sizeof record.device_type_dpi - 1));
    return update_device_detail(record, producer_id);
}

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
    check_given_number("--link-rate", r.link_rate, 8);
    check_given_number("--download", r.download, 8);
    check_given_number("--upload", r.upload, 8);
    check_given_number("--signal", r.signal, 8);
}

// The signature update itself keeps the stored HUA and DHCP texts when they come empty;
// the interface and the category it writes as they come.
void report_signature(q7_handle *store, const SignatureReport &r) {
    const Stored stored = read_stored(store, r.mac);
    device_signature_record record{};
    put(record.device_mac, r.mac);
    put(record.device_ip, r.ip);
    put(record.device_state, r.state);
    put(record.device_hua, r.hua.value_or(""));
    put(record.device_dhcp_hostname, r.dhcp_hostname.value_or(""));
    put(record.device_dhcp_vendor, r.dhcp_vendor.value_or(""));
    put(record.device_dhcp_options, r.dhcp_options.value_or(""));
    put(record.device_connection_interface, r.interface.value_or(stored.interface));
    put(record.device_category, r.category.value_or(stored.category));
    const int32_t status = update_device_signature(record, r.producer);
    if (status == -12 && r.producer == 30)
        throw CallFailed{"update_device_signature", status,
                         "no slot for the device: producer 30 only looks devices up, it never gives one a slot"};
    expect_zero("update_device_signature", status);
}

void report_detail(q7_handle *store, const DetailReport &r) {
    const Stored stored = read_stored(store, r.mac);
    device_detail_record record{};
    put(record.device_mac, r.mac);
    put(record.device_mac_vendor, r.vendor.value_or(stored.mac_vendor));
    put(record.device_model, r.model.value_or(stored.model));
    put(record.device_os, r.os.value_or(stored.os));
    put(record.device_brand, r.brand.value_or(stored.brand));
    put(record.device_type_dpi, r.type.value_or(stored.type_dpi));
    expect_zero("update_device_detail", update_device_detail(record, r.producer));
}

// The connection update keeps the stored access point when it comes empty.
void report_connection(q7_handle *store, const ConnectionReport &r) {
    const int32_t slot = slot_of(r.mac);
    const auto stored = [&](const names::TextField &field) { return stored_text(store, field, slot); };
    connected_device_info_record record{};
    put(record.device_mac, r.mac);
    put(record.conn_ssid, r.ssid.value_or(stored(names::kSsid)));
    put(record.conn_ap_mac, r.ap_mac.value_or(""));
    put(record.device_link_rate, r.link_rate.value_or(stored(names::kLinkRate)));
    put(record.download_bw, r.download.value_or(stored(names::kDownload)));
    put(record.upload_bw, r.upload.value_or(stored(names::kUpload)));
    put(record.device_signal_strength, r.signal.value_or(stored(names::kSignal)));
    expect_zero("update_connected_device_info", update_connected_device_info(record, r.producer));
}

// A custom value is stored as given or refused: the field keeps its text with a NUL, so
// a name holds 63 bytes and the others 31.
void check_custom(CustomValue what, const std::string &value) {
    const std::string refused = text_refusal(value, what == CustomValue::name ? 63 : 31);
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

}  // namespace kivtools

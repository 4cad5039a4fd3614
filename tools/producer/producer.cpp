// producer: the store reads and library calls that the producers share.
#include "producer.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kivtools/status_text.h"
#include "kivtools/text_check.h"
#include "oui.h"

namespace producers {
namespace {

// Reads a device's stored record, compares it with what a producer knows, and sends signatures,
// single fields and vendor names through the library. A Session starts the library and opens the
// store handle that read_stored uses; peek_stored needs only a store handle. The resulting Stored
// lets changes_nothing decide whether a report is needed, and supplies report_signature and
// report_vendor with the fields they must send back. Texts for whole records are cut to the field
// widths first, and the library's status goes back to the caller.
constexpr const char *kSignatureTable = "Kivsignature";
constexpr const char *kIdListTable = "DeviceIdList";

// Widths of the signature record's texts, without their NUL: what a report keeps of them.
constexpr size_t kHostnameWidth = sizeof(device_signature_record::device_dhcp_hostname) - 1;
constexpr size_t kVendorClassWidth = sizeof(device_signature_record::device_dhcp_vendor) - 1;
constexpr size_t kOptionsWidth = sizeof(device_signature_record::device_dhcp_options) - 1;
constexpr size_t kInterfaceWidth = sizeof(device_signature_record::device_connection_interface) - 1;
constexpr size_t kCategoryWidth = sizeof(device_signature_record::device_category) - 1;

// The copy fits with its NUL: the caller has cut it to the field's width.
template <size_t N>
void put(char (&field)[N], const std::string &text) {
    // Clearing the whole field and copying at most N - 1 bytes leaves a NUL at the end and no
    // stale bytes after a short text.
    std::memset(field, 0, N);
    text.copy(field, N - 1);
}

// Tries the ASCII read first and falls back to the string read when that fails. The buffer is
// cleared in between so that nothing from the first attempt can mix into the second, and its last
// byte is forced to NUL before it becomes a string.
std::string read_text(q7_handle *store, const char *table, int32_t slot, const char *field) {
    char buffer[260] = {};
    if (q7_get_ascii(store, table, slot, field, buffer, sizeof buffer) != Q7_OK) {
        std::memset(buffer, 0, sizeof buffer);
        q7_get_string(store, table, slot, field, buffer, sizeof buffer);
    }
    buffer[sizeof buffer - 1] = '\0';
    return buffer;
}

std::string read_ip(q7_handle *store, int32_t slot) {
    uint8_t ip[4] = {};
    if (q7_get_ipv4(store, kSignatureTable, slot, "DeviceIP", ip) != Q7_OK) return "";
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
    return text;
}

}  // namespace

// The text is formatted into a fixed buffer first, so a message longer than 1023 bytes is cut, not
// refused.
void say(const char *format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, line);
}

// Reported text is made fit by the rule every program keeps (kivtools): control characters
// and malformed bytes left out, then cut on a character boundary.
std::string cut(std::string_view text, size_t width) {
    return kivtools::cut_to_fit(kivtools::without_controls(text), width);
}

std::string fit(std::string_view what, std::string_view text, size_t width) {
    const std::string clean = kivtools::without_controls(text);
    if (clean.size() < text.size())
        say("notice: %.*s holds control characters or malformed UTF-8, left out", static_cast<int>(what.size()),
            what.data());
    std::string kept = kivtools::cut_to_fit(clean, width);
    if (kept.size() < clean.size())
        say("notice: %.*s is %zu bytes, stored cut to %zu", static_cast<int>(what.size()), what.data(), clean.size(),
            kept.size());
    return kept;
}

Session::Session(int log_level) {
    __log_level = log_level;
    status_ = kiv_init();
    if (status_ == -4) kiv_uninit();  // started, but its clean-up failed
    // Only a full start is undone by the destructor; after -4 the library has already been shut
    // down above, and a second kiv_uninit must not follow.
    started_ = status_ == 0;
    if (status_ != 0) {
        say("%s", call_failed("kiv_init", status_).c_str());
        return;
    }
    store_ = q7_init_ex(0);
    if (store_ == nullptr) {
        say("cannot open the store for reading");
        // started_ stays true here, so the destructor still shuts the library down although the
        // store did not open.
        status_ = -24;
    }
}

Session::~Session() {
    // Undone in reverse order of the constructor: the store handle goes before the library.
    if (store_ != nullptr) q7_destroy(store_);
    if (started_) kiv_uninit();
}

// Both tables are read at the same slot number, so one slot describes one device across them.
Stored read_stored_at(q7_handle *store, int32_t slot) {
    Stored stored;
    stored.slot = slot;
    stored.state = read_text(store, kSignatureTable, slot, "Devicestate");
    stored.ip = read_ip(store, slot);
    stored.hostname = read_text(store, kSignatureTable, slot, "DeviceDHCPHostname");
    stored.dhcp_vendor = read_text(store, kSignatureTable, slot, "DeviceDHCPVendor");
    stored.dhcp_options = read_text(store, kSignatureTable, slot, "DeviceDHCPOptions");
    stored.interface = read_text(store, kSignatureTable, slot, "DeviceConnectionInterface");
    stored.category = read_text(store, kSignatureTable, slot, "DeviceCategory");
    stored.model = read_text(store, kIdListTable, slot, "DeviceModel");
    stored.os = read_text(store, kIdListTable, slot, "DeviceOS");
    stored.brand = read_text(store, kIdListTable, slot, "DeviceBrand");
    stored.type_dpi = read_text(store, kIdListTable, slot, "DeviceTypeDPI");
    stored.mac_vendor = read_text(store, kIdListTable, slot, "DeviceMacVendor");
    return stored;
}

Stored read_stored(const Session &session, const std::string &mac) {
    // The key is zeroed and one byte longer than the 17 copied at most, so it is always
    // terminated.
    char key[18] = {};
    mac.copy(key, 17);
    const int32_t slot = check_macaddress_entry(key);
    if (slot < 0 || slot >= KIV_MAX_SLOTS) return Stored{};
    return read_stored_at(session.store(), slot);
}

// Walks the slots in order and compares the six bytes, not the text, so the case of `mac` does not
// matter here. A slot whose MAC cannot be read is passed over.
Stored peek_stored(q7_handle *store, const std::string &mac) {
    uint8_t wanted[6];
    if (store == nullptr || !oui::parse_mac(mac, wanted)) return Stored{};
    for (int32_t slot = 0; slot < KIV_MAX_SLOTS; ++slot) {
        uint8_t held[6] = {};
        if (q7_get_mac(store, kSignatureTable, slot, "DeviceMAC", held) == Q7_OK && std::memcmp(held, wanted, 6) == 0)
            return read_stored_at(store, slot);
    }
    return Stored{};
}

bool changes_nothing(const Signature &s, const Stored &stored) {
    const auto same = [](const std::string &reported, size_t width, const std::string &held) {
        // The reported text is cut as report_signature would cut it. Without that, a host name
        // longer than its field would never equal the stored one and would be reported again each
        // time.
        return reported.empty() || cut(reported, width) == held;  // an empty text leaves the stored one
    };
    uint8_t mac[6];
    const bool wants_vendor = oui::parse_mac(s.mac, mac) && !oui::is_locally_administered(mac) && stored.mac_vendor.empty();
    // State and address are compared as they are, without the rule for empty texts. A device that
    // is not in the table has slot -1 and so always needs a report.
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
    put(record.device_dhcp_hostname, fit("host name", s.hostname, kHostnameWidth));
    put(record.device_dhcp_vendor, fit("vendor class", s.dhcp_vendor, kVendorClassWidth));
    put(record.device_dhcp_options, fit("requested options", s.dhcp_options, kOptionsWidth));
    // Falls back to the stored interface, since an empty one in the record would overwrite it.
    const std::string &interface = s.interface.empty() ? stored.interface : s.interface;
    put(record.device_connection_interface, fit("interface", interface, kInterfaceWidth));
    put(record.device_category, fit("stored category", stored.category, kCategoryWidth));
    return update_device_signature(record, producer_id);
}

int32_t report_field(const std::string &mac, uint32_t field_code, const std::string &value, int32_t producer_id) {
    // The length passed counts the terminating NUL: a value of one character is sent as 2.
    return kiv_update_table_field(mac.c_str(), field_code, value.c_str(), static_cast<int32_t>(value.size() + 1),
                                  producer_id);
}

int32_t report_vendor(const Session &session, const std::string &mac, int32_t producer_id,
                      const std::string &registry_dir, bool one_lookup) {
    uint8_t bytes[6];
    if (!oui::parse_mac(mac, bytes) || oui::is_locally_administered(bytes)) return 0;
    // Read afresh here, so the fields sent back below are the current ones and the vendor check
    // sees a name stored meanwhile. It also comes before the lookup, which spares reading the
    // registry files for a device that needs no name.
    const Stored stored = read_stored(session, mac);
    if (stored.slot < 0 || !stored.mac_vendor.empty()) return 0;
    const std::string vendor = one_lookup ? oui::vendor_in_files(registry_dir, bytes)
                                          : oui::registry(registry_dir).vendor_of(bytes);
    if (vendor.empty()) return 0;

    // The record is written whole, so the four stored texts travel with the new vendor name;
    // leaving one out would blank it.
    device_detail_record record{};
    put(record.device_mac, mac);
    put(record.device_mac_vendor, fit("vendor name", vendor, sizeof record.device_mac_vendor - 1));
    put(record.device_model, fit("stored model", stored.model, sizeof record.device_model - 1));
    put(record.device_os, fit("stored OS", stored.os, sizeof record.device_os - 1));
    put(record.device_brand, fit("stored brand", stored.brand, sizeof record.device_brand - 1));
    put(record.device_type_dpi, fit("stored DPI type", stored.type_dpi, sizeof record.device_type_dpi - 1));
    return update_device_detail(record, producer_id);
}

std::string call_failed(std::string_view call, int32_t status) {
    return std::string(call) + " returned " + std::to_string(status) + ": " + kivtools::status_meaning(call, status);
}

// Parsing and formatting again gives one spelling per address: "dc:a6:32:01:02:03" becomes
// "DC:A6:32:01:02:03", the upper case that read_stored expects.
std::string normal_mac(std::string_view text) {
    uint8_t bytes[6];
    return oui::parse_mac(text, bytes) ? oui::mac_text(bytes) : "";
}

}  // namespace producers

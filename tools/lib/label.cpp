// The label order, and the test for generated names.
#include "kivtools/label.h"

#include <algorithm>
#include <cctype>

#include "kivtools/device_view.h"

namespace kivtools {
namespace {

bool is_hex(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

bool is_upper_alnum(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c));
    });
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

bool equals_ci(std::string_view a, std::string_view b) { return a.size() == b.size() && starts_with_ci(a, b); }

// The parts of `text` between its dashes.
std::vector<std::string_view> dash_parts(std::string_view text) {
    std::vector<std::string_view> parts;
    for (size_t at = 0;;) {
        const size_t dash = text.find('-', at);
        parts.push_back(text.substr(at, dash == std::string_view::npos ? std::string_view::npos : dash - at));
        if (dash == std::string_view::npos) return parts;
        at = dash + 1;
    }
}

// Names that systems make up from a serial number, a MAC or random digits.
bool is_system_name(std::string_view name) {
    // Android before 8: android- and the device id in hex.
    if (starts_with_ci(name, "android-") && name.size() >= 16 && is_hex(name.substr(8))) return true;
    // Windows setup's names: DESKTOP-, LAPTOP- or WIN- and 7 or 8 capitals and digits.
    for (std::string_view prefix : {"DESKTOP-", "LAPTOP-", "WIN-"}) {
        const std::string_view rest = name.substr(std::min(name.size(), prefix.size()));
        if (starts_with_ci(name, prefix) && (rest.size() == 7 || rest.size() == 8) && is_upper_alnum(rest)) return true;
    }
    // Espressif's SDK default: ESP_ or ESP- and six hex digits.
    if (name.size() == 10 && starts_with_ci(name, "ESP") && (name[3] == '_' || name[3] == '-') &&
        is_hex(name.substr(4)))
        return true;
    // Plug firmwares: their name, then the MAC's end in hex (and a number).
    if (starts_with_ci(name, "shelly") || starts_with_ci(name, "tasmota")) {
        const auto parts = dash_parts(name);
        for (size_t i = 1; i < parts.size(); ++i)
            if (parts[i].size() >= 4 && parts[i].size() <= 12 && is_hex(parts[i])) return true;
    }
    // A MAC or a serial in hex; names that say nothing; a bare model.
    if (name.size() >= 12 && is_hex(name)) return true;
    for (std::string_view empty : {"localhost", "unknown", "none", "*", "iPhone", "iPad"})
        if (equals_ci(name, empty)) return true;
    return false;
}

std::string friendly_name(const Evidence &e) {
    if (!e.ssdp.friendly_name.empty()) return e.ssdp.friendly_name;
    for (const auto &[service, keys] : e.mdns.txt)
        if (service == "_googlecast._tcp")
            if (const auto fn = keys.find("fn"); fn != keys.end()) return fn->second;
    return "";
}

}  // namespace

bool is_generated_name(std::string_view name) { return !name.empty() && is_system_name(name); }

Label choose_label(const device_info &record, const Evidence &evidence) {
    const std::string custom = text_of(record.display_name_custom);
    if (!custom.empty()) return {custom, "custom"};
    const std::string dhcp =
        text_of(record.device_dhcp_hostname).empty() ? evidence.dhcp.hostname : text_of(record.device_dhcp_hostname);
    const std::pair<std::string, const char *> own[] = {
        {friendly_name(evidence), "friendly"}, {dhcp, "dhcp"}, {evidence.mdns.hostname, "mdns"}};
    for (const auto &[name, source] : own)
        if (!name.empty() && !is_generated_name(name)) return {name, source};
    const std::string composed = text_of(record.display_name_zentora);
    const std::string vendor = text_of(record.device_mac_vendor);
    // "DEV-" and the MAC's end is the library's name for a device it knows nothing of.
    if (!composed.empty() && composed.rfind("DEV-", 0) != 0 && composed != vendor) return {composed, "composed"};
    if (!vendor.empty()) return {vendor, "vendor"};
    for (const auto &[name, source] : own)
        if (!name.empty()) return {name, "generated"};
    return {text_of(record.device_mac), "mac"};
}

std::vector<std::string> every_name(const device_info &record, const Evidence &e, const Label &label) {
    std::vector<std::string> names;
    const auto add = [&](const std::string &name) {
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    };
    add(label.text);
    add(text_of(record.display_name_custom));
    add(text_of(record.device_dhcp_hostname));
    add(e.dhcp.hostname);
    add(e.mdns.hostname);
    add(friendly_name(e));
    add(text_of(record.display_name_zentora));
    add(text_of(record.device_mac_vendor));
    add(text_of(record.device_brand));
    add(text_of(record.display_brand_custom));
    add(text_of(record.device_model));
    add(text_of(record.display_model_custom));
    add(text_of(record.device_ip));
    add(text_of(record.device_mac));
    return names;
}

}  // namespace kivtools

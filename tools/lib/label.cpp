// The label order, and the test for generated names.
#include "kivtools/label.h"

#include <algorithm>
#include <regex>

#include "kivtools/device_view.h"

namespace kivtools {
namespace {

// Names that systems make up from a serial number, a MAC or random digits.
const std::vector<std::regex> &generated_patterns() {
    static const std::vector<std::regex> patterns = [] {
        const char *sources[] = {
            "android-[0-9a-f]{8,}",                // Android before 8: android- and the device id
            "(DESKTOP|LAPTOP|WIN)-[0-9A-Z]{7,8}",  // Windows setup's names
            "ESP[_-][0-9A-F]{6}",                  // Espressif's SDK default
            "(shelly|tasmota)[0-9a-z-]*-[0-9a-f]{4,12}(-[0-9]{1,4})?",
            "[0-9a-f]{12,}",  // a MAC or a serial in hex
            "(localhost|unknown|none|\\*)",
            "(iPhone|iPad)",  // the model, nothing of the owner's
        };
        std::vector<std::regex> out;
        for (const char *source : sources)
            out.emplace_back(source, std::regex::icase | std::regex::ECMAScript | std::regex::optimize);
        return out;
    }();
    return patterns;
}

std::string friendly_name(const Evidence &e) {
    if (!e.ssdp.friendly_name.empty()) return e.ssdp.friendly_name;
    for (const auto &[service, keys] : e.mdns.txt)
        if (service == "_googlecast._tcp")
            if (const auto fn = keys.find("fn"); fn != keys.end()) return fn->second;
    return "";
}

}  // namespace

bool is_generated_name(std::string_view name) {
    if (name.empty()) return false;
    const std::string text(name);
    return std::any_of(generated_patterns().begin(), generated_patterns().end(),
                       [&](const std::regex &p) { return std::regex_match(text, p); });
}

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

// The label order, and the test for generated names.
#include "kivtools/label.h"

#include <algorithm>
#include <cctype>

#include "kivtools/device_view.h"

namespace kivtools {
namespace {

// Empty text is refused by hand, because all_of is true for an empty range.
bool is_hex(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// True for empty text, so the caller checks the length as well.
bool is_upper_alnum(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c));
    });
}

// The size is compared first, since std::equal reads as many characters of `text` as the prefix
// has.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// With equal sizes, a matching prefix is the whole text.
bool equals_ci(std::string_view a, std::string_view b) { return a.size() == b.size() && starts_with_ci(a, b); }

// The parts of `text` between its dashes.
std::vector<std::string_view> dash_parts(std::string_view text) {
    // The parts are views into `text` and live no longer than it does. There is at least one part,
    // and a dash at the end gives an empty last one: "a-b-" gives "a", "b" and "".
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
        // substr throws when its start lies past the end, so the start is limited to the name's
        // length. "DESKTOP-AB12CD3" leaves "AB12CD3", seven characters, and counts as generated;
        // "DESKTOP-KITCHEN-PC" leaves ten with a dash among them, and does not.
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
        // The first part is the firmware's or model's name and is skipped. In
        // "shellyplug-s-A1B2C3" the "s" is too short, but "A1B2C3" is hex and makes the name
        // generated; "tasmota-kitchen" has no such part and stays a name someone chose.
        for (size_t i = 1; i < parts.size(); ++i)
            if (parts[i].size() >= 4 && parts[i].size() <= 12 && is_hex(parts[i])) return true;
    }
    // A MAC or a serial in hex; names that say nothing; a bare model.
    if (name.size() >= 12 && is_hex(name)) return true;
    // These must match the whole name, in either case: "iphone" says nothing, while "Kitchen iPad"
    // is kept.
    for (std::string_view empty : {"localhost", "unknown", "none", "*", "iPhone", "iPad"})
        if (equals_ci(name, empty)) return true;
    return false;
}

// The SSDP name goes before the "fn" entry of the cast service's TXT record. The result is a view
// into `e`, or empty when neither is there, so `e` must outlive it.
std::string_view friendly_name(const Evidence &e) {
    if (!e.ssdp.friendly_name.empty()) return e.ssdp.friendly_name;
    if (const auto cast = e.mdns.txt.find("_googlecast._tcp"); cast != e.mdns.txt.end())
        if (const auto fn = cast->second.find("fn"); fn != cast->second.end()) return fn->second;
    return {};
}

}  // namespace

// An empty name is not generated but missing, so callers test for empty separately.
bool is_generated_name(std::string_view name) { return !name.empty() && is_system_name(name); }

// Goes from the most to the least telling name and returns the first that fits, with the word for
// where it came from. A custom name wins without the test for generated names, because a user's
// choice stands whatever it looks like.
Label choose_label(const device_info &record, const Evidence &evidence) {
    const std::string_view custom = view_of(record.display_name_custom);
    if (!custom.empty()) return {std::string(custom), "custom"};
    // The hostname in the record goes before the one in the evidence, which only fills in when the
    // record has none.
    const std::string_view dhcp = view_of(record.device_dhcp_hostname).empty()
                                      ? std::string_view(evidence.dhcp.hostname)
                                      : view_of(record.device_dhcp_hostname);
    // The order here is the rank, and the array is gone through twice: now for names that say
    // something, and near the end for generated ones.
    const std::pair<std::string_view, const char *> own[] = {
        {friendly_name(evidence), "friendly"}, {dhcp, "dhcp"}, {evidence.mdns.hostname, "mdns"}};
    for (const auto &[name, source] : own)
        if (!name.empty() && !is_generated_name(name)) return {std::string(name), source};
    // A composed name that is just the vendor is passed over here, so that the same text comes
    // back below with the source "vendor".
    const std::string_view composed = view_of(record.display_name_zentora);
    const std::string_view vendor = view_of(record.device_mac_vendor);
    // "DEV-" and the MAC's end is the library's name for a device it knows nothing of.
    if (!composed.empty() && !composed.starts_with("DEV-") && composed != vendor)
        return {std::string(composed), "composed"};
    if (!vendor.empty()) return {std::string(vendor), "vendor"};
    // The first pass turned down only empty and generated names, so a name found now is a
    // generated one. "DESKTOP-AB12CD3" is thus used only when there is neither a usable composed
    // name nor a vendor.
    for (const auto &[name, source] : own)
        if (!name.empty()) return {std::string(name), "generated"};
    return {text_of(record.device_mac), "mac"};
}

// The label's text comes first, and each later name is added only if the list does not hold it
// yet, compared exactly: "TV" and "tv" both stay. The candidates are views into the arguments; the
// result holds copies and can outlive them.
std::vector<std::string> every_name(const device_info &record, const Evidence &e, const Label &label) {
    const std::string_view candidates[] = {label.text,
                                           view_of(record.display_name_custom),
                                           view_of(record.device_dhcp_hostname),
                                           e.dhcp.hostname,
                                           e.mdns.hostname,
                                           friendly_name(e),
                                           view_of(record.display_name_zentora),
                                           view_of(record.device_mac_vendor),
                                           view_of(record.device_brand),
                                           view_of(record.display_brand_custom),
                                           view_of(record.device_model),
                                           view_of(record.display_model_custom),
                                           view_of(record.device_ip),
                                           view_of(record.device_mac)};
    std::vector<std::string> names;
    names.reserve(std::size(candidates));
    for (const std::string_view name : candidates)
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
    return names;
}

}  // namespace kivtools

// The linking rule: when two MACs are one device (kivtools/history.h says the rule).
#include <algorithm>
#include <cctype>
#include <string>

#include "kivtools/history.h"

namespace kivtools {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool all_hex(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The name without a trailing number, or a hex tail after a separator: what a maker's
// default names of one kind share.
std::string stem(std::string_view name) {
    std::string text = lower(name);
    const size_t cut = text.find_last_of("-_ ");
    if (cut != std::string::npos && all_hex(std::string_view(text).substr(cut + 1))) text.resize(cut);
    while (!text.empty() && std::isdigit(static_cast<unsigned char>(text.back()))) text.pop_back();
    while (!text.empty() && (text.back() == '-' || text.back() == '_' || text.back() == ' ')) text.pop_back();
    return text;
}

// A client identifier that is only hardware type 1 and the MAC: it changes with the MAC,
// so it tells nothing the MAC does not.
bool is_mac_client_id(std::string_view client_id, std::string_view mac) {
    std::string id, own = "01";
    for (char c : client_id)
        if (c != ':' && c != '-') id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char c : mac)
        if (c != ':') own += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return id == own;
}

std::string usable_client_id(const LinkSide &side) {
    const std::string &id = side.evidence.client_id;
    return id.empty() || is_mac_client_id(id, side.mac) ? "" : lower(id);
}

// The distinctive names of a side, in lower case.
std::vector<std::string> names_of(const LinkEvidence &evidence) {
    std::vector<std::string> names;
    for (const std::string *name : {&evidence.hostname, &evidence.mdns_hostname})
        if (!is_generic_host_name(*name)) names.push_back(lower(*name));
    return names;
}

bool share_a_name(const LinkEvidence &a, const LinkEvidence &b) {
    const std::vector<std::string> mine = names_of(a), theirs = names_of(b);
    return std::any_of(mine.begin(), mine.end(), [&](const std::string &name) {
        return std::find(theirs.begin(), theirs.end(), name) != theirs.end();
    });
}

bool same_fingerprint(const LinkEvidence &a, const LinkEvidence &b) {
    return !a.options.empty() && a.options == b.options && a.vendor_class == b.vendor_class;
}

}  // namespace

const std::vector<std::string> &generic_host_names() {
    // Names that makers give every unit of a kind, and names systems fall back to.
    static const std::vector<std::string> names = {
        "android",   "iphone",   "ipad",     "ipod",      "macbook", "macbook-pro", "macbook-air", "imac",
        "apple-tv",  "galaxy",   "samsung",  "pixel",     "huawei",  "xiaomi",      "redmi",       "oneplus",
        "oppo",      "nokia",    "motorola", "localhost", "unknown", "none",        "null",        "default",
        "host",      "client",   "device",   "phone",     "mobile",  "tablet",      "laptop",      "desktop",
        "pc",        "computer", "windows",  "linux",     "debian",  "ubuntu",      "raspberrypi", "esp",
        "espressif", "esp32",    "esp8266",  "tasmota",   "shelly",  "arduino",     "chromecast",  "google-home",
        "amazon",    "echo",     "kindle",   "fire-tv",   "roku",    "tv",          "smart-tv",    "printer",
        "camera",    "dhcpcd",   "wlan",     "wlan0",     "eth0",    "udhcp",       "busybox",     "openwrt",
        "router"};
    return names;
}

bool is_generic_host_name(std::string_view name) {
    if (name.size() < 3) return true;
    const std::string s = stem(name);
    if (s.size() < 3) return true;
    const std::vector<std::string> &generic = generic_host_names();
    auto listed = [&](const std::string &word) {
        return std::find(generic.begin(), generic.end(), word) != generic.end();
    };
    if (listed(s)) return true;
    // A maker's word and a model code ("Galaxy-S23", "iPhone-15-Pro"): every unit of the
    // model has it.
    const std::string whole = lower(name);
    const size_t cut = whole.find_first_of("-_ ");
    if (cut == std::string::npos) return false;
    const std::string model = whole.substr(cut + 1);
    return listed(whole.substr(0, cut)) && model.size() <= 6 &&
           std::any_of(model.begin(), model.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

LinkEvidence link_evidence(const Evidence &evidence) {
    return {evidence.dhcp.client_id, evidence.dhcp.hostname, evidence.mdns.hostname, evidence.dhcp.options,
            evidence.dhcp.vendor_class};
}

LinkDecision link_decision(const LinkSide &known, const LinkSide &newcomer) {
    if (known.online && newcomer.online) return {false, "both online"};
    const std::string a = usable_client_id(known), b = usable_client_id(newcomer);
    if (!a.empty() && !b.empty()) {
        if (a == b) return {true, "same DHCP client id"};
        return {false, "different DHCP client ids"};
    }
    if (!share_a_name(known.evidence, newcomer.evidence)) return {false, "no distinctive name in common"};
    if (!same_fingerprint(known.evidence, newcomer.evidence)) return {false, "a host name alone"};
    return {true, "same host name and DHCP fingerprint"};
}

}  // namespace kivtools

// Checks of the text a user types, so that bad input never reaches the store.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kivapi.h"
#include "kivtools/failure.h"
#include "kivtools/input.h"
#include "kivtools/text_check.h"

namespace kivtools {
namespace {

// Turns typed text into checked values before a store call uses them: MAC addresses, IPv4
// addresses, slot numbers, device states, decimal numbers and field names. The small predicates in
// the unnamed namespace decide whether a text has the right form; the public functions call them
// and either return the value or hand a message to usage_error. Code after such a call relies on
// it not returning. Typed text goes into those messages through printable, so control characters
// show as visible text. A device may be named by MAC or by slot: device_arg picks the form, and
// mac_of later resolves a slot through the running library.
constexpr const char *kMacExample = "six hex pairs with colons, e.g. 0A:1B:2C:3D:4E:5F";

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The lambda takes unsigned char because std::toupper is undefined for a negative char, which a
// byte above 0x7F can be.
std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Exactly "HH:HH:HH:HH:HH:HH", and the library's own loose check agrees.
bool is_mac_text(const std::string &text) {
    if (text.size() != 17) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        // Colons belong at indexes 2, 5, 8, 11 and 14, the places where i % 3 is 2; every other
        // index must hold a hex digit.
        const bool colon_place = i % 3 == 2;
        if (colon_place ? text[i] != ':' : !is_hex(text[i])) return false;
    }
    return checkMacAddr(text.c_str()) == 1;
}

// One dotted group: 1 to 3 digits, no leading zero, at most 255. The store's conversion
// refuses leading zeros that the library's own check lets through.
bool is_ipv4_group(const std::string &group) {
    // The length and digit tests come before std::stoi, which throws on text without digits and on
    // overflow. "0" passes, "01" and "256" do not.
    if (group.empty() || group.size() > 3) return false;
    if (!std::all_of(group.begin(), group.end(), is_digit)) return false;
    if (group.size() > 1 && group[0] == '0') return false;
    return std::stoi(group) <= 255;
}

bool is_ipv4_text(const std::string &text) {
    // Starting with one empty group makes stray dots show up: "1..2.3" yields an empty group and
    // "1.2.3.4." a fifth one, and both are refused.
    std::vector<std::string> groups(1);
    for (char c : text) {
        if (c == '.') groups.emplace_back();
        else groups.back() += c;
    }
    if (groups.size() != 4 || !std::all_of(groups.begin(), groups.end(), is_ipv4_group)) return false;
    // Four groups of at most three digits and three dots make 15 bytes, so the text fits and the
    // zeroed last byte ends it.
    char copy[16] = {};  // is_valid_ip writes over the dots
    text.copy(copy, sizeof copy - 1);
    return is_valid_ip(copy) == 1;
}

// The sizes are compared first because this form of std::equal reads as many characters from b as
// a has.
bool same_letters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// These lists must stay above kFields, which copies them while the file's globals are initialised
// in order of definition.
const std::vector<std::string> kDeviceStates = {"UP", "DOWN", "unknown", "up", "down"};
const std::vector<std::string> kTagging = {"untag", "ONLINE", "OFFLINE", "BOTH", "online", "offline", "both"};
const std::vector<std::string> kAccess = {"allow", "block"};

// The longest text each field keeps is the store's; code 1 is bound by the request's 255 bytes.
const std::vector<FieldInfo> kFields = {
    {1, "DeviceHua", FieldKind::text, 255, {}},
    {2, "DeviceDHCPOptions", FieldKind::text, 64, {}},
    {3, "DeviceDHCPHostname", FieldKind::text, 64, {}},
    {4, "DeviceDHCPVendor", FieldKind::text, 64, {}},
    {5, "DeviceIP", FieldKind::ipv4, 15, {}},
    {6, "Devicestate", FieldKind::enumeration, 0, kDeviceStates},
    {7, "DeviceConnectionInterface", FieldKind::text, 32, {}},
    {8, "DeviceTypeCustom", FieldKind::text, 32, {}},
    {9, "DisplayNameCustom", FieldKind::text, 64, {}},
    {10, "IsTagged", FieldKind::enumeration, 0, kTagging},
    {11, "DisplayModelCustom", FieldKind::text, 64, {}},
    {12, "AllowOrBlock", FieldKind::enumeration, 0, kAccess},
    {13, "ConnSSID", FieldKind::text, 32, {}},
    {14, "DeviceLinkRate", FieldKind::number, 8, {}},
    {15, "DownloadBW", FieldKind::number, 8, {}},
    {16, "UploadBW", FieldKind::number, 8, {}},
    {17, "DeviceSignalStrength", FieldKind::number, 8, {}},
    {18, "ConnAPMac", FieldKind::mac, 17, {}},
    {19, "DisplayBrandCustom", FieldKind::text, 32, {}},
    {20, "DeviceCategory", FieldKind::text, 32, {}},
    {21, "DeviceUUID", FieldKind::text, 64, {}},
};

// Code 3 writes the DHCP host name into these fields as well.
constexpr std::string_view kHostnameAliases[] = {"DeviceHostname", "DisplayNameDPI"};

}  // namespace

std::string device_mac(const std::string &text) {
    if (!is_mac_text(text)) usage_error("invalid MAC address \"" + printable(text) + "\" (" + kMacExample + ")");
    // Well formed but refused here; any_mac accepts it.
    if (text == "00:00:00:00:00:00") usage_error("00:00:00:00:00:00 marks a free slot, not a device");
    return upper(text);
}

std::string any_mac(const std::string &text) {
    if (!is_mac_text(text)) usage_error("invalid MAC address \"" + printable(text) + "\" (" + kMacExample + ")");
    return upper(text);
}

std::string ipv4_text(const std::string &text) {
    if (!is_ipv4_text(text))
        usage_error("invalid IP address \"" + printable(text) + "\" (four numbers 0 to 255, e.g. 192.168.1.20)");
    return text;
}

int32_t slot_number(const std::string &text) {
    // At most three digits keeps std::stoi in range. Leading zeros are accepted, so "007" is slot
    // 7.
    if (text.empty() || text.size() > 3 || !std::all_of(text.begin(), text.end(), is_digit) ||
        std::stoi(text) > 255)
        usage_error("invalid slot \"" + printable(text) + "\" (0 to 255)");
    return std::stoi(text);
}

// Deliberately looser than slot_number: "-1" or "1000" is taken for a slot, so the user reads a
// message about slots and not about MACs. A MAC, with 17 characters, never matches.
bool looks_like_slot(const std::string &text) {
    return !text.empty() && text.size() <= 4 && text.find_first_not_of("-+0123456789") == std::string::npos;
}

std::string printable(std::string_view text) { return visible_text(text); }

DeviceArg device_arg(const std::string &text) {
    if (looks_like_slot(text)) return {"", slot_number(text)};
    // Slot -1 marks a device given by MAC, which is what mac_of tests for.
    return {device_mac(text), -1};
}

std::string mac_of(const DeviceArg &device) {
    if (device.slot < 0) return device.mac;
    char *text = check_macaddress_by_index(device.slot);
    // The text is copied before it is freed, and a null result becomes an empty string, refused
    // below like a free slot.
    const std::string mac = text ? text : "";
    std::free(text);
    if (mac.empty() || mac == "00:00:00:00:00:00") refuse("slot " + std::to_string(device.slot) + " is free");
    return mac;
}

// "Up" becomes "UP" and "UNKNOWN" becomes "unknown"; any other text comes back as typed, so a
// later check can quote it.
std::string canonical_case_state(const std::string &state) {
    const std::string upper_case = upper(state);
    if (upper_case == "UP" || upper_case == "DOWN") return upper_case;
    return upper_case == "UNKNOWN" ? "unknown" : state;
}

// A decimal number as the connection fields hold them: "866", "-48", "54.5".
bool is_decimal_text(std::string_view text) {
    if (!text.empty() && text.front() == '-') text.remove_prefix(1);
    const size_t point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? "" : text.substr(point + 1);
    const auto digits = [](std::string_view part) { return std::all_of(part.begin(), part.end(), is_digit); };
    // The empty tests are needed because all_of is true for an empty range: "-", ".5" and "5." are
    // refused. "1.2.3" fails as its fraction "2.3" holds a point.
    return !whole.empty() && digits(whole) &&
           (point == std::string_view::npos || (!fraction.empty() && digits(fraction)));
}

void check_number(std::string_view what, const std::string &value, size_t max_length) {
    if (!value.empty() && !is_decimal_text(value))
        usage_error("invalid " + std::string(what) + " \"" + printable(value) +
                    "\" (a number such as 866, -48 or 54.5; empty clears it)");
    check_length(what, value, max_length);
}

std::string spelled_as_stored(const std::string &value, const std::vector<std::string> &values) {
    // An exact match goes first because a list may hold two spellings: with the device states "up"
    // stays "up", while "Up" takes the first match, "UP".
    if (std::find(values.begin(), values.end(), value) != values.end()) return value;
    for (const auto &v : values)
        if (same_letters(v, value)) return v;
    return value;
}

void check_length(std::string_view what, const std::string &value, size_t max_length) {
    if (value.size() > max_length)
        usage_error(std::string(what) + " is " + std::to_string(value.size()) + " bytes long; at most " +
                    std::to_string(max_length) + " fit");
}

// Compares letter case exactly; a caller that accepts any case runs spelled_as_stored first.
void check_one_of(std::string_view what, const std::string &value, const std::vector<std::string> &values) {
    if (std::find(values.begin(), values.end(), value) != values.end()) return;
    std::string list;
    for (const auto &v : values) list += (list.empty() ? "" : ", ") + v;
    usage_error("invalid " + std::string(what) + " \"" + printable(value) + "\" (one of: " + list + ")");
}

const std::vector<FieldInfo> &table_fields() { return kFields; }

const FieldInfo &field_by_code_or_name(const std::string &text) {
    if (!text.empty() && text.size() <= 2 && std::all_of(text.begin(), text.end(), is_digit)) {
        const uint32_t code = static_cast<uint32_t>(std::stoul(text));
        // Indexing by code - 1 requires kFields to stay in code order without gaps. A number
        // outside the range, such as 0 or 22, matches no name either and ends in the error.
        if (code >= 1 && code <= kFields.size()) return kFields[code - 1];
    }
    for (const auto &field : kFields)
        if (same_letters(field.name, text)) return field;
    for (std::string_view alias : kHostnameAliases)
        if (same_letters(alias, text)) return kFields[2];
    usage_error("unknown field \"" + printable(text) + "\" (a code 1 to 21 or a field name; see kivctl set --help)");
}

}  // namespace kivtools

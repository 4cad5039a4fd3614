// Checks of the text a user types (kivctl's arguments, kivweb's requests), so that bad
// input never reaches the store. A check that fails throws UsageError (kivtools/failure.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kivtools {

// Text fit for a terminal or a message: control characters and bytes that are not UTF-8
// shown as \xNN.
std::string printable(std::string_view text);

// A device's MAC text: six hex pairs with colons, not all zero. Returned upper-cased.
std::string device_mac(const std::string &text);
// An access point's MAC text: as a device MAC, but all zero is allowed.
std::string any_mac(const std::string &text);
// Dotted-decimal IPv4 text, four groups of 0 to 255.
std::string ipv4_text(const std::string &text);
// A slot number 0 to 255 written in decimal.
int32_t slot_number(const std::string &text);
// True when the text is written as a slot number (digits or a sign, at most 4 characters).
bool looks_like_slot(const std::string &text);

// A device as the command line names it: by MAC or by slot number. The slot's device is
// looked up once the library runs.
struct DeviceArg {
    std::string mac;    // upper case; empty when given by slot
    int32_t slot = -1;  // -1 when given by MAC
};
DeviceArg device_arg(const std::string &text);
// The MAC of the device; for a slot, the MAC in that slot (Refused when it is free).
std::string mac_of(const DeviceArg &device);
// "UP", "DOWN" and "unknown" for any letter case of them; other values unchanged.
std::string canonical_case_state(const std::string &state);
// Refuses a value that is neither empty nor a decimal number ("866", "-48", "54.5"), or
// longer than `max_length` bytes.
void check_number(std::string_view what, const std::string &value, size_t max_length);
// The value as the store spells it: itself when it is one of `values`, else the first of
// them with the same letters in another case; unchanged when none is.
std::string spelled_as_stored(const std::string &value, const std::vector<std::string> &values);
// Refuses a value longer than `max_length` bytes.
void check_length(std::string_view what, const std::string &value, size_t max_length);
// Refuses a value that is not one of `values`.
void check_one_of(std::string_view what, const std::string &value,
                  const std::vector<std::string> &values);

// The fields of the table field update, by code 1 to 21.
enum class FieldKind { text, number, ipv4, mac, enumeration };
struct FieldInfo {
    uint32_t code;
    const char *name;        // the store field (code 3 writes two more, see aliases)
    FieldKind kind;
    size_t max_length;                // text, number: the longest value the store keeps
    std::vector<std::string> values;  // enumeration: the store's values
};
// FIELD by code ("6") or by store field name ("Devicestate", any letter case).
const FieldInfo &field_by_code_or_name(const std::string &text);
const std::vector<FieldInfo> &table_fields();

}  // namespace kivtools

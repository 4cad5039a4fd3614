// A device of the history as a person names it: by id, by one of its MACs, or by slot.
#include "kivtools/history_ref.h"

#include <algorithm>
#include <cctype>

#include "kivtools/failure.h"
#include "kivtools/input.h"

namespace kivtools {
namespace {

// An empty text does not count as digits, so a lone "#" is refused as an id. The unsigned char
// parameter matters: std::isdigit is undefined for a negative char.
bool all_digits(const std::string &text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The id of "#ID" (or of plain digits when `bare`): 1 to 4294967295.
uint32_t id_number(const std::string &digits, const std::string &text) {
    // The order keeps std::stoull from throwing: it only sees one to ten digits, which fit 64
    // bits. "#4294967296" passes the length test and fails the last one; "#00000000007" is refused
    // for its length alone.
    if (!all_digits(digits) || digits.size() > 10 || std::stoull(digits) == 0 || std::stoull(digits) > UINT32_MAX)
        usage_error("invalid device id \"" + printable(text) + "\" (#1 to #4294967295)");
    return static_cast<uint32_t>(std::stoull(digits));
}

}  // namespace

HistoryRef history_ref(const std::string &text) {
    HistoryRef ref;
    if (!text.empty() && text.front() == '#') ref.id = id_number(text.substr(1), text);
    else if (looks_like_slot(text)) ref.slot = slot_number(text);
    else ref.mac = device_mac(text);
    return ref;
}

HistoryRef history_id_or_mac(const std::string &text) {
    HistoryRef ref;
    if (!text.empty() && text.front() == '#') ref.id = id_number(text.substr(1), text);
    else if (all_digits(text)) ref.id = id_number(text, text);
    else ref.mac = device_mac(text);
    return ref;
}

std::string ref_text(const HistoryRef &ref) {
    if (ref.id) return "#" + std::to_string(ref.id);
    // Slot 0 is a real slot, hence >= 0, while id 0 can mean "none" because id_number refuses it.
    if (ref.slot >= 0) return "slot " + std::to_string(ref.slot);
    return ref.mac;
}

std::optional<HistoryDevice> find_device(History &history, const HistoryRef &ref) {
    if (ref.slot >= 0) return history.find_slot(ref.slot);
    if (ref.id) return history.find_id(ref.id);
    return history.find(ref.mac);
}

bool has_mac(const HistoryDevice &device, const std::string &mac) {
    const auto same = [&](const HistoryMac &m) {
        // The sizes must be compared first: this std::equal takes no end for `mac` and would read
        // past a shorter one.
        return m.mac.size() == mac.size() &&
               std::equal(m.mac.begin(), m.mac.end(), mac.begin(),
                          [](unsigned char a, unsigned char b) { return std::toupper(a) == std::toupper(b); });
    };
    return std::any_of(device.macs.begin(), device.macs.end(), same);
}

}  // namespace kivtools

// The device view: one device as the project's programs show it, the stored record plus
// the fields derived from it. `kivctl list --json`, `kivctl show --json` and kivweb's API
// print exactly this, so a script written against one works against the others.
//
// JSON keys of one device, always all of them, in this order (the stable key set):
//   slot            number   0 to 255
//   mac             text     "AA:BB:CC:DD:EE:FF", upper case
//   ip              text     dotted quad
//   state           text     "UP", "DOWN" or "unknown"; a stored "up"/"down" is given as "UP"/"DOWN"
//   online          boolean  state is "UP"
//   access          text     "allow" or "block"
//   display_name    text     custom name, else the composed name, else the DHCP host name
//   type            text     custom type, else the derived (Zentora) type
//   vendor          text     the MAC vendor a producer reported
//   is_private_mac  boolean  the locally administered bit of the MAC is set (a private,
//                            randomised address: its vendor cannot be known)
//   last_update     number   the record's "Timestamp", seconds since the epoch; null when unset
//   then every field of the record under its kivapi.h member name (device_hua ...
//   device_signal_strength), as the text the library hands out, and producer_id (number),
//   then
//   label           text     the one name to show (kivtools/label.h gives the order)
//   label_source    text     where it came from: custom, friendly, dhcp, mdns, composed,
//                            vendor, generated or mac
//   names           array    every name of the device, label first (what a search matches)
//   recognised      object   what the recognition service reported: type, brand, model,
//                            os, each {"value": text, "from": the evidence in words}, and
//                            time (number, seconds since the epoch; null when never)
//   evidence        object   the raw evidence: dhcp {options, vendor_class, client_id,
//                            hostname, domain, user_class, seen}, mdns {hostname,
//                            services (array), txt (object by service type), seen}, ssdp
//                            {device_type, manufacturer, model_name, model_number,
//                            friendly_name, seen}; seen: seconds since the epoch or null
// Keys are only ever added at the end; none is renamed or removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "kivapi.h"
#include "kivtools/evidence.h"
#include "kivtools/json_text.h"
#include "kivtools/label.h"

namespace kivtools {

using json = nlohmann::ordered_json;

// The text of a fixed-width record field, up to its NUL or its width.
template <size_t N>
std::string text_of(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}
// The same text without a copy, valid while the record is.
template <size_t N>
std::string_view view_of(const char (&field)[N]) {
    return {field, strnlen(field, N)};
}

// "AA:BB:CC:DD:EE:FF" (either case) to six bytes; false when the text is not a MAC.
bool parse_mac(std::string_view text, uint8_t mac[6]);
// A private (randomised) address: the locally administered bit of the first byte.
bool is_private_mac(const uint8_t mac[6]);
bool is_private_mac(std::string_view mac_text);  // false for text that is no MAC

// The state in canonical case: "UP", "DOWN", or "unknown" for anything else.
std::string canonical_state(std::string_view stored);
// Seconds since the epoch of a "Timestamp" text; 0 when empty, 0 or not a number.
int64_t epoch_of(std::string_view timestamp_text);

struct DeviceView {
    int32_t slot = -1;
    std::string mac;
    std::string ip;
    std::string state;  // canonical
    bool online = false;
    std::string access;
    std::string display_name;
    std::string type;
    std::string vendor;
    bool is_private_mac = false;
    int64_t last_update = 0;  // 0: unset
    device_info record{};     // everything the library handed out
    Evidence evidence;        // from the store's "KivEvidence"; empty when none
    Label label;
    std::vector<std::string> names;
};

DeviceView make_device_view(int32_t slot, const device_info &record, Evidence evidence = {});

// The view's JSON object, keys as listed above.
json to_json(const DeviceView &view);
json to_json(const std::vector<DeviceView> &views);
// dump_json(to_json(views), indent), written without building the value (a tenth of the
// work at 256 devices). `room`: a string whose memory the text may take over (the last
// list's, say), so that a program writing the list again and again reuses its pages.
std::string device_list_json(const std::vector<DeviceView> &views, int indent = -1, std::string room = {});
// Every key of to_json(view), in order.
const std::vector<std::string> &device_view_keys();

// Text fields of the record, in record order, with their kivapi.h member names.
struct RecordField {
    const char *name;
    std::string (*text)(const device_info &);
};
const std::vector<RecordField> &record_fields();

// JSON text; bytes that are not UTF-8 become U+FFFD, so a hostile DHCP text still gives
// valid JSON. indent < 0: one line.
std::string dump_json(const json &value, int indent = -1);

// ------------------------------------------------------------ library reads

// The outcome of a library call: the call's name and its status (0 done).
struct CallStatus {
    std::string call;
    int32_t status = 0;
    bool ok() const { return status == 0; }
};

// Room for the records of every slot (390 KB at 256): a program that reads the list again
// and again keeps one, so each reading writes pages already in use; a fresh page costs
// more than writing it.
struct DeviceListRoom {
    std::unique_ptr<kiv_device_entry[]> entries = std::make_unique_for_overwrite<kiv_device_entry[]>(KIV_MAX_SLOTS);
};

// Every device in use, in slot order (a slot freed while reading is left out). The
// evidence is read through `store`, or through a handle of its own when that is null;
// the records into `room`, or into room of the call's own.
CallStatus read_device_views(std::vector<DeviceView> &views, q7_handle *store = nullptr,
                             DeviceListRoom *room = nullptr);
// read_device_views into `views` when anything they show changed (changed = true); when
// every device's slot, record and evidence is what `views` holds already, they are left as
// they are (changed = false): a view is made of nothing else, so they are what a new
// reading would make. On a failure `views` are left as they are too.
CallStatus refresh_device_views(std::vector<DeviceView> &views, bool &changed, q7_handle *store, DeviceListRoom &room);
// The same devices handed to `each` one at a time, the view the callee's to keep, move
// or drop: the same reads and failures, all of them before the first device is handed
// over, without holding every view at once.
CallStatus for_each_device_view(const std::function<void(DeviceView &)> &each, q7_handle *store = nullptr,
                                DeviceListRoom *room = nullptr);

// The device list's JSON written a device at a time, byte for byte device_list_json of
// the same devices, handed to `sink` in pieces (the text is never held whole).
class DeviceListJson {
public:
    DeviceListJson(int indent, JsonText::Sink sink);
    void add(const DeviceView &view);
    void finish();  // the closing bracket, then what the sink has not had yet

private:
    JsonText text_;
};
CallStatus read_device_view(int32_t slot, DeviceView &view);
CallStatus read_device_view(const std::string &mac, DeviceView &view);
// Slot of a MAC in the table, or -1 (also when the lookup fails).
int32_t slot_of(const std::string &mac);

// Counts by state and the state of every slot, from the devices' own records, so that a
// stored "up" counts as UP and every count comes from one reading of each record.
struct SlotSummary {
    int in_use = 0, up = 0, down = 0, unknown = 0, free = KIV_MAX_SLOTS;
    std::vector<std::string> slots = std::vector<std::string>(KIV_MAX_SLOTS, "free");  // or the state
};
SlotSummary summarise(const std::vector<DeviceView> &views);
// summarise() of every device in use, read without the evidence and views it does not
// need; the same call and the same failures as read_device_views.
CallStatus read_slot_summary(SlotSummary &summary);
// {"in_use": n, "up": n, "down": n, "unknown": n, "free": n, "slots": [256 x "UP"|"DOWN"|"unknown"|"free"]}
json to_json(const SlotSummary &summary);

}  // namespace kivtools

// Reports to the device list that never blank what another producer reported. The update
// calls write whole records, so every field a report leaves out is read back from the store
// first and sent as it stands. The read-back is exact: the store's own field at its full
// width (the library's records are a byte narrower in a few fields and would cut a long
// text), through the accessor of the field's type.
//
// Two kinds of reporter use it: the gateway's producers (the DHCP lease hook, the presence
// daemon), which cut long texts to the record and say so, and the operator's tools
// (kivctl's report commands, kivweb's custom values), which refuse a long text up front.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kivapi.h"
#include "kivtools/store_names.h"
#include "q7lib.h"

namespace kivtools {

// ------------------------------------------------------------ reading back

// The text of one field of the device in `slot`; "" for a slot out of range or a field
// that cannot be read.
std::string stored_text(q7_handle *store, const names::TextField &field, int32_t slot);

// A device as the store holds it, the parts that reporters send back. slot -1: not in the table.
struct Stored {
    int32_t slot = -1;
    std::string state, ip, hostname, dhcp_vendor, dhcp_options, interface, category;  // "Kivsignature"
    std::string model, os, brand, type_dpi, mac_vendor;            // "DeviceIdList"
};
// The device of `mac` (upper case), found through the running library. Fields that cannot
// be read stay empty.
Stored read_stored(q7_handle *store, const std::string &mac);
// The same, found by scanning the store's MACs, without the library: for a program that
// may have nothing to do (the library's start builds its whole table first). `store` may
// be null (then: not in the table).
Stored peek_stored(q7_handle *store, const std::string &mac);

// ------------------------------------------------------ the producers' reports

// A signature as the producer knows it; an empty text means "not known here".
struct Signature {
    std::string mac, ip, state, hostname, dhcp_vendor, dhcp_options, interface;
};
// update_device_signature: the stored category goes back, and so does the stored
// interface when this producer knows none (the library writes both fields always).
// Texts are cut to the record's widths. Returns the library's status.
int32_t report_signature(const Signature &signature, const Stored &stored, int32_t producer_id);
// True when reporting `signature` would change no stored field, and the device needs no
// vendor name: then there is nothing to report.
bool changes_nothing(const Signature &signature, const Stored &stored);

// One field through kiv_update_table_field (6 "Devicestate", 5 "DeviceIP",
// 7 "DeviceConnectionInterface"). Returns the library's status.
int32_t report_field(const std::string &mac, uint32_t field_code, const std::string &value,
                     int32_t producer_id);
inline constexpr uint32_t kFieldIp = 5;
inline constexpr uint32_t kFieldState = 6;
inline constexpr uint32_t kFieldInterface = 7;

// The maker's name of a device that has none yet, through update_device_detail with the
// stored model, OS, brand and DPI type sent back (the library writes all five, and
// derives the display type and name from them). Nothing is sent for a private MAC, an
// unknown maker or a device that has a vendor already. Returns 0 or the library's status.
// one_lookup: a program that exits after this lookup scans the files instead of loading
// the process's registry.
int32_t report_vendor(q7_handle *store, const std::string &mac, int32_t producer_id,
                      const std::string &registry_dir, bool one_lookup = false);

// ------------------------------------------------------ the operator's reports

// What an operator reports. A text left out (nullopt) is sent back as the device has it,
// because the update calls write whole records: a report never blanks what another
// producer reported. An empty text is reported empty. check_* refuses bad text
// (UsageError); report_* reads the device's record, fills in the texts left out and makes
// the library call (CallFailed).
using Given = std::optional<std::string>;
struct SignatureReport {
    std::string mac, ip, state;
    Given hua, dhcp_hostname, dhcp_vendor, dhcp_options, interface, category;
    int32_t producer = 0;
};
struct DetailReport {
    std::string mac;
    Given vendor, model, os, brand, type;
    int32_t producer = 0;
};
struct ConnectionReport {
    std::string mac;
    Given ssid, ap_mac, link_rate, download, upload, signal;
    int32_t producer = 0;
};
void check_report(SignatureReport &report);
void check_report(DetailReport &report);
void check_report(ConnectionReport &report);
void report_signature(q7_handle *store, const SignatureReport &report);
void report_detail(q7_handle *store, const DetailReport &report);
void report_connection(q7_handle *store, const ConnectionReport &report);

// The managing client's custom values, through the display calls.
enum class CustomValue { name, type, model, brand };
void check_custom(CustomValue what, const std::string &value);
// The display call that sets the value ("update_device_displayname" for the name).
const char *custom_call(CustomValue what);
void set_custom(CustomValue what, const std::string &mac, const std::string &value, int32_t producer);

}  // namespace kivtools

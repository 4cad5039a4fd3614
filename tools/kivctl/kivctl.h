// kivctl: the pieces its commands share. The tool uses the public interface only:
// kivapi.h for the device list, q7lib.h to open the store and to follow its changes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "kivapi.h"
#include "q7lib.h"
#include "kivtools/device_view.h"
#include "kivtools/status_text.h"

namespace kivctl {

using kivtools::DeviceView;
using kivtools::json;
using kivtools::text_of;

// ------------------------------------------------------------------ failures

// Bad command line or bad input text: exit 2, before anything reaches the store.
struct UsageError {
    std::string text;
};

// A library or store call failed: exit 1 with the call, its status and what it means.
struct CallFailed {
    std::string call;
    int32_t status;
    std::string meaning;
};

// The command cannot be done for a reason kivctl found itself (an unknown device, a free
// slot, a missing store): exit 1 with the text.
struct Refused {
    std::string text;
};
[[noreturn]] void refuse(std::string text);

[[noreturn]] void usage_error(std::string text);
// Throws CallFailed with the meaning that `status` has for `call`.
[[noreturn]] void call_failed(std::string_view call, int32_t status);
// Throws CallFailed for a store call, with the store's own text for the status.
[[noreturn]] void store_failed(std::string_view call, int status);
// Throws CallFailed unless status is 0.
void expect_zero(std::string_view call, int32_t status);

// ---------------------------------------------------------------- the library

struct Options {
    int log_level = 5;   // the library's log lines on stderr from this level up (5: none)
    bool quiet = false;  // -q: changing commands print nothing when they succeed
    bool json = false;   // --json: print JSON instead of text
};

// What a command does with a store that does not exist yet.
enum class StoreUse {
    existing,  // refuse it: a reading command must not answer from an empty new store
    create,    // create it, as any producer's first start does
};

// The store handle, then kiv_init; kiv_uninit and the handle's release on destruction.
// Holding the handle while the library runs keeps the library on the store that was
// checked to exist (the library's own open shares it).
class Library {
public:
    Library(const Options &options, StoreUse use);
    ~Library();
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;
    q7_handle *store() const { return store_; }

private:
    q7_handle *store_ = nullptr;
};

// Opens the store named by Q7_STORE_DIR; a missing one is refused when `use` says so.
// Throws Refused with the store's own reason.
q7_handle *open_store(StoreUse use);

// ----------------------------------------------------------------- input text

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

// --------------------------------------------------------------------- output

// Text fit for a terminal: control characters shown as \xNN.
std::string printable(std::string_view text);
// Seconds since the epoch (as the store keeps "Timestamp") as local time; "-" when unset.
std::string local_time_of(const std::string &epoch_text);

// A table whose columns are as wide as their widest cell, two spaces apart.
class Table {
public:
    explicit Table(std::vector<std::string> headers);
    void add(std::vector<std::string> row);
    void print(std::ostream &out) const;

private:
    std::vector<std::vector<std::string>> rows_;
};

// ---------------------------------------------------------------- device list

// Every device in use, in slot order.
std::vector<DeviceView> read_devices();
// The device of a MAC or a slot; throws CallFailed when the call fails.
DeviceView read_device(const std::string &mac);
DeviceView read_device(int32_t slot);
using kivtools::slot_of;

void print_record(std::ostream &out, const DeviceView &device);
void print_device_list(std::ostream &out, const std::vector<DeviceView> &devices);
void print_summary(std::ostream &out, const kivtools::SlotSummary &summary);

// ------------------------------------------------------------ producer calls

// What a producer reports. A text left out (nullopt) is sent back as the device has it,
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

// ------------------------------------------------------------------- commands

void run_demo(const Options &options);

struct WatchOptions {
    int count = 0;        // stop after this many changes; 0: until interrupted
    int duration_ms = 0;  // stop after this long; 0: until interrupted
};
void run_watch(const Options &options, const WatchOptions &watch);

}  // namespace kivctl

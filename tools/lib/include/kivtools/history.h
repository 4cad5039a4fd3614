// The household's history: every device the gateway has seen, kept after its slot is freed,
// with its MACs (a phone's rotating private addresses linked into one device), its online
// sessions, and the household events ("new device", "online", ...). kivhistory writes it
// from the store's change journal; kivctl and kivweb read it, and forget, merge and split
// by hand. It lives in the project's own tables beside the device list's (format 1, see
// "KivHistoryInfo" "Version"; docs/store-format.md):
//
//   "KivHistoryInfo" row 0
//     "Version"     uint    the format of the three tables; this is 1. A program refuses to
//                           write a history of a newer format than its own, and reads it
//                           only as far as it understands it.
//     "NextDevice"  uint    the last device id given out (ids 1, 2, ... never reused)
//     "NextEvent"   uint    the seq of the last event written (1, 2, ...)
//     "Pending"     ascii   a change of two devices in progress ({"op":"merge",...}), or "":
//                           the next writer finishes it before anything else
//     "Rows"        uint    rows of "KivHistory" ever used (the rows past it are free), so
//                           that a reader of a small history reads only its rows; raised
//                           before a row past it is written
//   "KivHistory" rows 0-4095   one device a row, "" a free row
//     "Device"      string  the whole device in one compact JSON text (below), so one set
//                           writes it whole: a reader never sees a half-written device, a
//                           session without its end or start, or a MAC of no device
//   "KivHouseholdEvent" rows 0-1023   the ring of the newest events, event seq S in row
//                           S % 1024
//     "Event"       string  the whole event in one JSON text (the keys of to_json below)
//
// Stored device ("Device"), short keys:
//   {"id":7,"f":first_seen,"l":last_seen,"c":last_change,"on":0|1,"n":label,"t":type,
//    "v":vendor,"ip":"10.0.0.4","if":"wlan0","s":slot|-1,
//    "m":[["AA:..",first,last,slot|-1,0|1],...] newest first, each MAC's own slot and
//        online state last (a row written without them: the newest MAC has the device's),
//    "ss":[[start,end,["10.0.0.4",...],"wlan0"],...] newest first,
//    "e":{"ci":client id,"h":DHCP host name,"mh":mDNS host name,"o":option 55,"vc":vendor
//         class}  the evidence the linking rule compares (the newest MAC's)}
//
// Writers (kivhistory and the forget/merge/split calls here, in any process) take the lock
// file "kivhistory.lock" in the store directory (flock) around each change of the history;
// readers take no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kivtools/device_view.h"
#include "kivtools/evidence.h"
#include "q7lib.h"

namespace kivtools {

inline constexpr const char *kHistoryInfoTable = "KivHistoryInfo";
inline constexpr const char *kHistoryTable = "KivHistory";
inline constexpr const char *kHouseholdEventTable = "KivHouseholdEvent";
inline constexpr uint32_t kHistoryFormat = 1;
inline constexpr size_t kHistoryRows = 4096;  // the most devices the store can keep
inline constexpr size_t kEventRing = 1024;    // the events kept
inline constexpr const char *kHistoryLockFile = "kivhistory.lock";

// Statuses of History's calls (beside Q7_OK, 0).
inline constexpr int kHistoryNoDevice = -1;     // no such device (or the MAC is not one of its)
inline constexpr int kHistoryStoreFailed = -2;  // the store failed (q7_last_error says why)
inline constexpr int kHistoryRefused = -3;      // a device with itself, a split of its only MAC
inline constexpr int kHistoryNewerFormat = -4;  // the store's history is newer than this program
// The text of a status above (or of Q7_OK).
const char *history_status_text(int status);

// One online session (kivtools::Session is the library started for a run): from `start` to `end` (0: still open), the addresses it had and its
// interface.
struct OnlineSession {
    int64_t start = 0, end = 0;
    std::vector<std::string> ips;
    std::string iface;
    bool operator==(const OnlineSession &) const = default;
};

struct HistoryMac {
    std::string mac;  // "AA:BB:CC:DD:EE:FF"
    int64_t first_seen = 0, last_seen = 0;
    int32_t slot = -1;    // the slot this MAC holds now; -1: none
    bool online = false;  // ... and whether it is online there
    bool operator==(const HistoryMac &) const = default;
};

// What the linking rule compares (the newest evidence of the device's MACs).
struct LinkEvidence {
    std::string client_id, hostname, mdns_hostname, options, vendor_class;
    bool operator==(const LinkEvidence &) const = default;
};

// One household device. Times are seconds since the epoch.
struct HistoryDevice {
    uint32_t id = 0;
    int64_t first_seen = 0, last_seen = 0, last_change = 0;
    bool online = false, is_private = false;     // is_private: its newest MAC is locally administered
    std::string label, type, vendor, ip, iface;  // as the device view showed them last
    int32_t slot = -1;                           // the slot of its current MAC; -1: none now
    std::vector<HistoryMac> macs;                // newest first, at least one
    std::vector<OnlineSession> sessions;         // newest first
    bool blocked = false;                        // its access was "block" last
    LinkEvidence evidence;
};

// JSON keys of a device, always all of them, in this order:
//   id (number), first_seen, last_seen, last_change (numbers, seconds since the epoch),
//   online (bool), private (bool), label, type, vendor, ip, iface (text; "" unknown),
//   slot (number, null when none: its newest online MAC's), macs [{mac, first_seen,
//   last_seen, slot (number, null when none: the slot this MAC holds now), online (bool)}]
//   newest first,
//   sessions [{start, end (null: open), ips [text], iface}] newest first, blocked (bool).
// Keys are only ever added at the end.
json to_json(const HistoryDevice &device);

// Kinds of household events.
//   new        a device never seen before (a private MAC linked to a known device is not)
//   online     offline     its state changed
//   renamed    its label changed
//   blocked    allowed     its access changed
//   removed    its slot was freed (removed or collected); its history stays
//   forgotten  its history went (aged out, the cap, or forgotten by hand)
//   linked     a new MAC joined a known device (the rule below)
//   merged     two devices made one by hand (device: the one kept)
//   split      a MAC made a device of its own by hand (device: the new one)
struct HouseholdEvent {
    uint64_t seq = 0;  // 1, 2, ... in the order written
    int64_t time = 0;  // seconds since the epoch
    std::string kind;
    uint32_t device = 0;
    std::string label, type, vendor, ip, mac;
    int32_t slot = -1;
    bool operator==(const HouseholdEvent &) const = default;
};

// JSON keys of an event, always all of them, in this order:
//   seq, time (numbers), kind, device (number), label, type, vendor, ip, mac (text),
//   slot (number, null when none). Keys are only ever added at the end.
json to_json(const HouseholdEvent &event);
// The event parsed back from to_json's text; nullopt when it is not one.
std::optional<HouseholdEvent> event_from_json(std::string_view text);
// One line: "new device: Pixel 8, 10.0.0.41 (AA:BB:CC:DD:EE:FF, slot 5)".
std::string event_text(const HouseholdEvent &event);

// How long, and how much, the history keeps.
struct HistoryLimits {
    size_t max_devices = kHistoryRows;   // at most kHistoryRows; the oldest forgotten first
    int64_t keep_known = 365 * 86400;    // a device unseen this long is forgotten
    int64_t keep_brief_private = 86400;  // ... a private-MAC device seen for less than a day
    int64_t brief = 86400;               // what "less than a day" is
    size_t max_sessions = 16;            // sessions per device, the oldest dropped
    size_t max_macs = 8;                 // MACs per device, the oldest dropped
};

class History {
public:
    // Over an open store (which must outlive it).
    explicit History(q7_handle *store, HistoryLimits limits = {});

    // Every device the history keeps, with or without a slot, by id.
    std::vector<HistoryDevice> devices();
    // A MAC (any of the device's MACs, either case), or "#7" / "7" (the id).
    std::optional<HistoryDevice> find(std::string_view mac_or_id);
    std::optional<HistoryDevice> find_slot(int32_t slot);
    std::optional<HistoryDevice> find_id(uint32_t id);

    // Forgets the device: its history goes, a "forgotten" event; it comes back as "new".
    int forget(uint32_t id);
    // Makes `other` part of `keep` (its MACs and sessions); a "merged" event.
    int merge(uint32_t keep, uint32_t other);
    // Makes `mac` a device of its own (never linked back automatically); a "split" event
    // naming the new device. The new device takes its slot, state, names and address from
    // the device list as it is now (read by MAC); its sessions start empty.
    int split(uint32_t id, std::string_view mac);

    // The newest `max` events the ring keeps, oldest first.
    std::vector<HouseholdEvent> recent_events(size_t max);

    // ---- what kivhistory writes (each call takes the writers' lock) ----
    // How a change is taken: as it happens (events written), or found when the history is
    // brought up to date from the device list (no events: nobody knows when it happened).
    enum class Mode { announce, quiet };
    // The device in `view`'s slot as the device list shows it now: made (a "new" event),
    // linked to a known device by the linking rule when its MAC is private ("linked"), or
    // brought up to date ("online", "offline", "renamed", "blocked", "allowed").
    // `events` (may be null) receives the events written.
    int observe(const DeviceView &view, int64_t now, Mode mode, std::vector<HouseholdEvent> *events = nullptr);
    // The slot of `mac` was freed: the device keeps its history without a slot ("removed").
    int slot_freed(int32_t slot, std::string_view mac, int64_t now, Mode mode,
                   std::vector<HouseholdEvent> *events = nullptr);
    // The whole device list as it is now (quiet): devices of the history that claim a slot
    // the list gives another MAC, or none, lose it; every view is observed.
    int reconcile(const std::vector<DeviceView> &views, int64_t now);
    // Forgets the devices past their time and the oldest above the cap ("forgotten").
    int age(int64_t now, std::vector<HouseholdEvent> *events = nullptr);

    const HistoryLimits &limits() const { return limits_; }
    q7_handle *store() const { return store_; }

private:
    int load();
    bool changed_rows(std::set<size_t> &rows);
    int load_rows(const std::set<size_t> &rows);
    std::optional<HistoryDevice> scan(const std::string &needle, const std::function<bool(const HistoryDevice &)> &is);
    int finish_pending();
    int write_device(HistoryDevice &device);
    int clear_device(uint32_t id);
    int append_event(const std::string &kind, const HistoryDevice &device, const std::string &mac, int64_t now,
                     std::vector<HouseholdEvent> *events);
    int next_counter(const char *field, uint32_t &value);
    int forget_locked(uint32_t id, int64_t now, std::vector<HouseholdEvent> *events);
    int observe_locked(const DeviceView &view, int64_t now, Mode mode, std::vector<HouseholdEvent> *events);
    int make_room(int64_t now, std::vector<HouseholdEvent> *events);
    HistoryDevice *by_id(uint32_t id);
    HistoryDevice *by_mac(std::string_view mac);

    q7_handle *store_;
    HistoryLimits limits_;
    // The rows as last read: their text and the device in each ("" and nullopt: free).
    std::vector<std::string> texts_;
    std::vector<std::optional<HistoryDevice>> rows_;
    size_t used_rows_ = 0;  // "Rows" as last read
    bool loaded_ = false;   // every row read once (texts_ holds them)
    // The store's journal as far as the rows were read; without it every load reads
    // every row.
    bool journal_known_ = false;
    uint64_t journal_seen_ = 0;
};

// What is wrong with the stored history, one line each (empty: nothing): a row that is no
// device, an id twice, a MAC in two devices outside a change in progress, a session that
// ends before it starts, an open session of an offline device, a device without a MAC, a
// device whose slot none of its MACs holds.
// It takes the writers' lock, so that it sees no live writer's change half way; a change
// left half done by a writer that died is no problem (the next writer finishes it).
// A reader without the lock (devices(), find()) may, for that moment, see a MAC of a
// device being merged or split in both devices.
std::vector<std::string> history_problems(q7_handle *store);

// The household events as they are written, from any process.
class EventFeed {
public:
    // From now on.
    explicit EventFeed(q7_handle *store);
    // The events after `after_event_seq` the ring still keeps, then the new ones.
    EventFeed(q7_handle *store, uint64_t after_event_seq);

    // Waits at most timeout_ms (< 0: for ever) and appends the events written since the
    // last call, in seq order. Q7_OK when some came, Q7_E_TIMEOUT when none, else the
    // store's status. Events the ring no longer keeps are skipped.
    int next(std::vector<HouseholdEvent> &out, int timeout_ms);
    uint64_t position() const { return after_; }

private:
    q7_handle *store_;
    uint64_t after_ = 0;          // the last event seq handed out
    uint64_t journal_after_ = 0;  // the last journal change looked at
    bool rescan_ = true;          // read the whole ring at the next call
};

// ------------------------------------------------------------ the linking rule
// Two MACs are one device when all of these hold:
//  1. they are not online at the same time (one device has one radio on one network);
//  2. either both sent a DHCP client identifier (not one that is only the MAC itself,
//     "01" + the MAC's hex) and they are equal;
//     or, when at most one of them sent one, they share a host name (DHCP or mDNS, case
//     ignored) that is not generic AND the same DHCP fingerprint: the same non-empty
//     parameter request list (option 55) and the same vendor class (option 60).
// Two different client identifiers are two devices, whatever the names say. A host name
// alone, however distinctive, never links.
// Generic host names (many devices share them) never count: empty, shorter than three
// characters, and every name whose stem is in generic_host_names(): the stem is the name
// in lower case without a trailing number or hex tail after "-", "_" or " "
// ("ESP_3A1F2C" -> "esp", "android-5f3a9c0d1e2b4a6f" -> "android", "iPhone12" ->
// "iphone", "iPad-2" -> "ipad"), and a listed word followed by a model code of at most six
// characters with a digit ("Galaxy-S23", "iPhone-15-Pro").
struct LinkSide {
    std::string mac;  // upper case
    LinkEvidence evidence;
    bool online = false;
};

struct LinkDecision {
    bool same = false;
    std::string why;  // "same DHCP client id", "both online", ...
};

LinkDecision link_decision(const LinkSide &known, const LinkSide &newcomer);
bool is_generic_host_name(std::string_view name);
const std::vector<std::string> &generic_host_names();
// The evidence of a view that the rule compares.
LinkEvidence link_evidence(const Evidence &evidence);

}  // namespace kivtools

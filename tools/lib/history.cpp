// The household's history in the store (kivtools/history.h): the stored form of a device
// and of an event, the writers' lock, the devices' changes and their events.
#include "kivtools/history.h"

#include <sys/file.h>
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <tuple>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>

// json's errors are caught as std::exception: on the 32-bit ARM build a catch of
// json::exception did not match the error thrown a few lines above it (that ABI compares
// the types' names by address, and the program links hidden copies of them);
// std::exception's type is libstdc++'s own.
namespace kivtools {
namespace {

constexpr size_t kDeviceText = 4096;  // the width of "KivHistory" "Device"
constexpr size_t kEventText = 1024;   // ... of "KivHouseholdEvent" "Event"

// ------------------------------------------------------------ the stored forms

json encode_evidence(const LinkEvidence &e) {
    // These keys are part of the stored form, and decode looks for the same ones.
    return {{"ci", e.client_id}, {"h", e.hostname}, {"mh", e.mdns_hostname}, {"o", e.options}, {"vc", e.vendor_class}};
}

json encode(const HistoryDevice &d) {
    json macs = json::array(), sessions = json::array();
    // MACs and sessions are stored as arrays read by position, so a new element can only go at the
    // end. decode tells the older MAC entries, without slot and online, by their length below 5.
    for (const HistoryMac &m : d.macs) macs.push_back({m.mac, m.first_seen, m.last_seen, m.slot, m.online ? 1 : 0});
    for (const OnlineSession &s : d.sessions) sessions.push_back({s.start, s.end, s.ips, s.iface});
    // The order of the keys matters to the searches on the raw text: find_id looks for {"id":N, so
    // "id" must stay first, and find_slot looks for "s":N, with the comma, so "s" must not become
    // the last key.
    return {{"id", d.id},
            {"f", d.first_seen},
            {"l", d.last_seen},
            {"c", d.last_change},
            {"on", d.online ? 1 : 0},
            {"n", d.label},
            {"t", d.type},
            {"v", d.vendor},
            {"ip", d.ip},
            {"if", d.iface},
            {"s", d.slot},
            {"m", macs},
            {"ss", sessions},
            {"b", d.blocked ? 1 : 0},
            {"e", encode_evidence(d.evidence)}};
}

// Gives nothing for a text that is not JSON, lacks a required key or has a value of the wrong
// type. at() and get() throw in those cases, and the catch below turns that into an empty result.
std::optional<HistoryDevice> decode(std::string_view text) {
    const json j = json::parse(text, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    try {
        HistoryDevice d;
        d.id = j.at("id").get<uint32_t>();
        d.first_seen = j.at("f").get<int64_t>();
        d.last_seen = j.at("l").get<int64_t>();
        d.last_change = j.at("c").get<int64_t>();
        d.online = j.at("on").get<int>() != 0;
        d.label = j.at("n").get<std::string>();
        d.type = j.at("t").get<std::string>();
        d.vendor = j.at("v").get<std::string>();
        d.ip = j.at("ip").get<std::string>();
        d.iface = j.at("if").get<std::string>();
        d.slot = j.at("s").get<int32_t>();
        for (const json &m : j.at("m")) {
            HistoryMac mac{m.at(0).get<std::string>(), m.at(1).get<int64_t>(), m.at(2).get<int64_t>()};
            if (m.size() >= 5) {
                mac.slot = m.at(3).get<int32_t>();
                mac.online = m.at(4).get<int>() != 0;
            }
            d.macs.push_back(std::move(mac));
        }
        for (const json &s : j.at("ss"))
            d.sessions.push_back({s.at(0).get<int64_t>(), s.at(1).get<int64_t>(),
                                  s.at(2).get<std::vector<std::string>>(), s.at(3).get<std::string>()});
        // "b" and "e" may be absent, which reads as not blocked and no evidence. The keys read
        // with at() above are required.
        d.blocked = j.value("b", 0) != 0;
        if (j.contains("e")) {
            const json &e = j.at("e");
            d.evidence = {e.value("ci", ""), e.value("h", ""), e.value("mh", ""), e.value("o", ""), e.value("vc", "")};
        }
        // Every decoded device has an id other than 0 and at least one MAC. The rest of the code
        // calls macs.front() without checking and relies on this.
        if (d.id == 0 || d.macs.empty()) return std::nullopt;
        if (j.at("m").at(0).size() < 5) {
            // Written before each MAC kept its own slot: the device's is its newest MAC's.
            d.macs.front().slot = d.slot;
            d.macs.front().online = d.online;
        }
        // Not stored: it is worked out from the newest MAC, here and wherever the MACs change.
        d.is_private = is_private_mac(d.macs.front().mac);
        return d;
    } catch (const std::exception &) {  // json's errors, by their base (see the top)
        return std::nullopt;
    }
}

// The device's text within the field's width: the oldest sessions go first, then the
// oldest MACs (the newest stays), then the texts are cut.
std::string encoded_within(HistoryDevice &d) {
    // Trims `d` itself, not a copy, so that the device write_device keeps in rows_ is the one
    // whose text it stored. Each pass drops one entry and encodes again until the text fits.
    for (;;) {
        std::string text = dump_json(encode(d));
        if (text.size() <= kDeviceText) return text;
        // Both lists run newest first, so pop_back takes the oldest entry.
        if (!d.sessions.empty()) d.sessions.pop_back();
        else if (d.macs.size() > 1) d.macs.pop_back();
        else {
            // Reached with no session and a single MAC left, when only the texts and the evidence
            // can still shrink.
            for (std::string *field : {&d.label, &d.type, &d.vendor})
                field->resize(std::min<size_t>(field->size(), 64));
            d.evidence = {};
            return dump_json(encode(d));
        }
    }
}

// The steady clock is used for waiting, so a change of the wall clock neither shortens nor
// stretches a timeout.
int64_t time_us_now() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string upper(std::string_view text) {
    std::string out(text);
    // toupper is undefined for negative values other than EOF, which a plain char above 127 may
    // be; hence the cast to unsigned char first.
    for (char &c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// ------------------------------------------------------------ the writers' lock

class WriteLock {
public:
    // Waits until the other writers have let go. A failure leaves fd_ at -1 instead of throwing,
    // so callers must ask held() before they touch the store.
    explicit WriteLock(q7_handle *store) {
        if (q7_lock_file(store, kHistoryLockFile, &fd_) != Q7_OK) {
            fd_ = -1;
            return;
        }
        // A signal may interrupt the wait; only that case is tried again, any other error gives
        // the lock up.
        while (flock(fd_, LOCK_EX) != 0)
            if (errno != EINTR) {
                close(fd_);
                fd_ = -1;
                return;
            }
    }
    ~WriteLock() {
        if (fd_ >= 0) close(fd_);  // closing drops the flock
    }
    // A copy would close the same descriptor twice and drop the lock while the other object still
    // counts on it.
    WriteLock(const WriteLock &) = delete;
    WriteLock &operator=(const WriteLock &) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Folds every store error into the one status that history callers know.
int store_status(int status) { return status == Q7_OK ? Q7_OK : kHistoryStoreFailed; }

// An empty field and a failed read both return "", so `status` is what tells them apart.
std::string read_text(q7_handle *store, const char *table, int32_t row, const char *field, size_t width, int &status) {
    std::string buffer(width + 1, '\0');
    status = q7_get_string(store, table, row, field, buffer.data(), buffer.size());
    if (status != Q7_OK) return "";
    // The buffer has the field's full width; this cuts it at the terminator, so that texts can be
    // compared and searched.
    buffer.resize(strnlen(buffer.data(), buffer.size()));
    return buffer;
}

int check_format(q7_handle *store) {
    uint32_t version = kHistoryFormat;
    // An equal or older number passes, and write_device then stamps the current one. A newer one
    // stops the writer before any row is changed.
    if (q7_get_uint(store, kHistoryInfoTable, 0, "Version", &version) != Q7_OK) return kHistoryStoreFailed;
    return version > kHistoryFormat ? kHistoryNewerFormat : Q7_OK;
}

// ------------------------------------------------------------ changes of a device

void touch_mac(HistoryDevice &d, const std::string &mac, int64_t now, size_t max_macs) {
    auto it = std::find_if(d.macs.begin(), d.macs.end(), [&](const HistoryMac &m) { return m.mac == mac; });
    // Copied out before the erase below, which would leave `it` invalid. A MAC not known yet
    // starts with both its times at `now`.
    HistoryMac entry = it != d.macs.end() ? *it : HistoryMac{mac, now, now};
    if (it != d.macs.end()) d.macs.erase(it);
    // A MAC's last sight never moves back, even if `now` is earlier than what is stored.
    entry.last_seen = std::max(entry.last_seen, now);
    // The front of macs is the newest MAC, the one that stands for the device throughout; dropping
    // from the end removes the oldest.
    d.macs.insert(d.macs.begin(), entry);
    if (d.macs.size() > max_macs) d.macs.resize(max_macs);
    d.is_private = is_private_mac(d.macs.front().mac);
}

// `mac` holds `slot` now (-1: none), online or not; no other MAC of the device holds it.
// False when the device already showed it so.
bool place_mac(HistoryDevice &d, const std::string &mac, int32_t slot, bool online) {
    bool changed = false;
    for (HistoryMac &m : d.macs) {
        if (m.mac == mac) {
            // Compared before the assignments below, since the result tells the caller whether a
            // store write is needed.
            changed |= m.slot != slot || m.online != online;
            m.slot = slot;
            m.online = online;
        } else if (slot >= 0 && m.slot == slot) {
            // A slot has one holder within the device. If A holds slot 4 and B is placed there, A
            // goes to -1 and offline; with slot -1 no other MAC is touched.
            m.slot = -1;
            m.online = false;
            changed = true;
        }
    }
    return changed;
}

void open_session(HistoryDevice &d, int64_t now, size_t max_sessions) {
    // An end of 0 marks the session as open. Sessions are kept newest first, so the new one goes
    // to the front.
    OnlineSession s{now, 0, {}, d.iface};
    if (!d.ip.empty()) s.ips.push_back(d.ip);
    d.sessions.insert(d.sessions.begin(), s);
    if (d.sessions.size() > max_sessions) d.sessions.resize(max_sessions);
}

void close_session(HistoryDevice &d, int64_t end) {
    // Closes every open session, and none ends before it began: a start of 200 with an end of 150
    // is closed at 200.
    for (OnlineSession &s : d.sessions)
        if (s.end == 0) s.end = std::max(end, s.start);
}

// A device's slot is one of its MACs' (its newest online one's), and it is online only
// when that MAC is. When none holds it any more (the MAC that held it was dropped as the
// oldest) the device has no slot now; when the MAC that holds it is offline (an older MAC
// took the slot), neither is the device: its open session closes when it was last seen.
void settle_slot(HistoryDevice &d) {
    if (d.slot < 0) return;
    const auto holder =
        std::find_if(d.macs.begin(), d.macs.end(), [&](const HistoryMac &m) { return m.slot == d.slot; });
    // Nothing to settle when the holder is online, or when the device is offline like its holder;
    // an offline device may keep its slot.
    if (holder != d.macs.end() && (holder->online || !d.online)) return;
    if (holder == d.macs.end()) d.slot = -1;
    if (d.online) close_session(d, d.last_seen);
    d.online = false;
}

// What the device list shows of a device: its names, address, interface and access.
void take_names_and_address(HistoryDevice &d, const DeviceView &view) {
    d.label = view.label.text;
    d.type = view.type;
    d.vendor = view.vendor;
    d.ip = view.ip;
    d.iface = text_of(view.record.device_connection_interface);
    // Any access other than "block" counts as allowed.
    d.blocked = view.access == "block";
}

// A MAC split off into `alone` (a copy of its old device): its place as the device list
// shows it now (its slot, state, names, address); no slot when the list has it not. Its
// sessions stay empty: the old device's cannot be told apart per MAC.
void take_listed_view(HistoryDevice &alone, const std::string &mac, bool was_current) {
    DeviceView view;
    // The view is used only if it has a slot and really is of this MAC; otherwise the branch below
    // falls back on what the history knew.
    if (read_device_view(mac, view).ok() && view.slot >= 0 && upper(view.mac) == mac) {
        alone.slot = view.slot;
        alone.online = view.online;
        take_names_and_address(alone, view);
    } else {
        // Not in the list now (or the list cannot be read): what the history knew of it.
        alone.label = "";
        // The copied slot, state and address described the old device's newest MAC. They stay if
        // that was the MAC split off; for an older MAC they belong to the device left behind.
        if (!was_current) {
            alone.slot = -1;
            alone.online = false;
            alone.ip.clear();
        }
    }
    // Gives the MAC's own entry the device's slot and state. Otherwise settle_slot, run by
    // write_device, could find no holder and take the slot away again.
    place_mac(alone, mac, alone.slot, alone.online);
}

// Both devices as one: `keep`'s id and label, the newer one's place (slot, state, address).
HistoryDevice combined(const HistoryDevice &keep, const HistoryDevice &other, const HistoryLimits &limits) {
    const bool other_newer = other.last_seen > keep.last_seen;
    // The newer device supplies every field not set below, such as the type, vendor and evidence;
    // on a tie `keep` does.
    HistoryDevice d = other_newer ? other : keep;
    d.id = keep.id;
    // The other device's label stays only when it is the newer one and `keep` has none.
    if (!keep.label.empty()) d.label = keep.label;
    d.first_seen = std::min(keep.first_seen, other.first_seen);
    d.last_seen = std::max(keep.last_seen, other.last_seen);
    d.last_change = std::max(keep.last_change, other.last_change);
    // Where both devices know a MAC, the entry of `keep` is used.
    d.macs = keep.macs;
    for (const HistoryMac &m : other.macs)
        if (std::none_of(d.macs.begin(), d.macs.end(), [&](const HistoryMac &k) { return k.mac == m.mac; }))
            d.macs.push_back(m);
    // Sorting puts the newest MAC back at the front before the oldest are cut off.
    std::stable_sort(d.macs.begin(), d.macs.end(),
                     [](const HistoryMac &a, const HistoryMac &b) { return a.last_seen > b.last_seen; });
    if (d.macs.size() > limits.max_macs) d.macs.resize(limits.max_macs);
    d.sessions = keep.sessions;
    d.sessions.insert(d.sessions.end(), other.sessions.begin(), other.sessions.end());
    std::stable_sort(d.sessions.begin(), d.sessions.end(),
                     [](const OnlineSession &a, const OnlineSession &b) { return a.start > b.start; });
    // One device is online once: only the newest open session stays open.
    bool open_seen = false;
    for (OnlineSession &s : d.sessions)
        if (s.end == 0) {
            // The sessions run newest first, so the first open one met is the newest. It stays
            // open only if the device is online; the others end at the last sight, but not before
            // their own start.
            if (open_seen || !d.online) s.end = std::max(s.start, d.last_seen);
            open_seen = true;
        }
    if (d.sessions.size() > limits.max_sessions) d.sessions.resize(limits.max_sessions);
    d.is_private = is_private_mac(d.macs.front().mac);
    return d;
}

// A merge or split in progress as "Pending" names it; op "" when it names none (or holds
// something else: a damaged text is dropped, never thrown).
struct PendingChange {
    // A merge fills `keep` and `other`; a split fills `id`, `mac` and `fresh`. A number left at 0
    // names no device, since decode refuses that id.
    std::string op, mac;
    uint32_t keep = 0, other = 0, id = 0, fresh = 0;
};

PendingChange pending_change(std::string_view text) {
    PendingChange c;
    const json p = json::parse(text, nullptr, false);
    if (!p.is_object()) return c;
    try {
        // value() covers a missing key with its default but throws when the key has another type.
        c.op = p.value("op", "");
        c.mac = p.value("mac", "");
        c.keep = p.value("keep", 0u);
        c.other = p.value("other", 0u);
        c.id = p.value("id", 0u);
        c.fresh = p.value("new", 0u);
    } catch (const std::exception &) {  // json's errors, by their base (see the top)
        // Returns a new, empty change, so that an operation name already read does not survive
        // with half its numbers.
        return {};
    }
    return c;
}

const char *kind_phrase(const std::string &kind) {
    // Built once, on the first call. A kind that is not listed gives "event", so texts with
    // unknown kinds can still be shown.
    static const std::map<std::string, const char *> phrases = {
        {"new", "new device"},        {"online", "online"},   {"offline", "offline"}, {"renamed", "renamed"},
        {"blocked", "blocked"},       {"allowed", "allowed"}, {"removed", "removed"}, {"forgotten", "forgotten"},
        {"linked", "new address of"}, {"merged", "merged"},   {"split", "split off"}};
    auto it = phrases.find(kind);
    return it == phrases.end() ? "event" : it->second;
}

}  // namespace

const char *history_status_text(int status) {
    switch (status) {
    case Q7_OK: return "done";
    case kHistoryNoDevice: return "no such device";
    case kHistoryStoreFailed: return "the store failed";
    case kHistoryRefused: return "refused (a device with itself, or its only MAC)";
    case kHistoryNewerFormat: return "the store's history is of a newer format than this program's";
    default: return "unknown status";
    }
}

// ------------------------------------------------------------ JSON and text

json to_json(const HistoryDevice &d) {
    // The form for readers, with full key names and null for "no slot" and "still open". decode
    // reads the short form of encode, not this one.
    json macs = json::array(), sessions = json::array();
    for (const HistoryMac &m : d.macs)
        macs.push_back({{"mac", m.mac},
                        {"first_seen", m.first_seen},
                        {"last_seen", m.last_seen},
                        {"slot", m.slot >= 0 ? json(m.slot) : json(nullptr)},
                        {"online", m.online}});
    for (const OnlineSession &s : d.sessions)
        sessions.push_back(
            {{"start", s.start}, {"end", s.end ? json(s.end) : json(nullptr)}, {"ips", s.ips}, {"iface", s.iface}});
    return {{"id", d.id},
            {"first_seen", d.first_seen},
            {"last_seen", d.last_seen},
            {"last_change", d.last_change},
            {"online", d.online},
            {"private", d.is_private},
            {"label", d.label},
            {"type", d.type},
            {"vendor", d.vendor},
            {"ip", d.ip},
            {"iface", d.iface},
            {"slot", d.slot >= 0 ? json(d.slot) : json(nullptr)},
            {"macs", macs},
            {"sessions", sessions},
            {"blocked", d.blocked}};
}

json to_json(const HouseholdEvent &e) {
    // This is also the form append_event stores. event_from_json asks for each of these keys, so
    // renaming one would make the events already in the ring unreadable.
    return {{"seq", e.seq},       {"time", e.time},
            {"kind", e.kind},     {"device", e.device},
            {"label", e.label},   {"type", e.type},
            {"vendor", e.vendor}, {"ip", e.ip},
            {"mac", e.mac},       {"slot", e.slot >= 0 ? json(e.slot) : json(nullptr)}};
}

std::optional<HouseholdEvent> event_from_json(std::string_view text) {
    const json j = json::parse(text, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    try {
        HouseholdEvent e;
        e.seq = j.at("seq").get<uint64_t>();
        e.time = j.at("time").get<int64_t>();
        e.kind = j.at("kind").get<std::string>();
        e.device = j.at("device").get<uint32_t>();
        e.label = j.at("label").get<std::string>();
        e.type = j.at("type").get<std::string>();
        e.vendor = j.at("vendor").get<std::string>();
        e.ip = j.at("ip").get<std::string>();
        e.mac = j.at("mac").get<std::string>();
        // The counterpart of to_json, which writes a missing slot as null.
        e.slot = j.at("slot").is_null() ? -1 : j.at("slot").get<int32_t>();
        // Counting starts at 1, so 0 marks something that is not a stored event.
        if (e.seq == 0) return std::nullopt;
        return e;
    } catch (const std::exception &) {  // json's errors, by their base (see the top)
        return std::nullopt;
    }
}

std::string event_text(const HouseholdEvent &e) {
    // Without a label the MAC stands in for it. An "online" event of "TV" without an address reads
    // "online: TV (", then the MAC, then ", slot 4, device #7)".
    std::string text = std::string(kind_phrase(e.kind)) + ": " + (e.label.empty() ? e.mac : e.label);
    if (!e.ip.empty()) text += ", " + e.ip;
    text += " (" + e.mac;
    if (e.slot >= 0) text += ", slot " + std::to_string(e.slot);
    return text + ", device #" + std::to_string(e.device) + ")";
}

// ------------------------------------------------------------ reading

History::History(q7_handle *store, HistoryLimits limits)
    : store_(store), limits_(limits), texts_(kHistoryRows), rows_(kHistoryRows) {
    // A limit of 0 would leave nothing to work with, so each is at least 1. Devices are also
    // capped at the number of rows, and keeping one MAC is what makes macs.front() valid after a
    // cut.
    limits_.max_devices = std::clamp<size_t>(limits_.max_devices, 1, kHistoryRows);
    limits_.max_sessions = std::max<size_t>(limits_.max_sessions, 1);
    limits_.max_macs = std::max<size_t>(limits_.max_macs, 1);
}

// The rows of the history that the store's journal shows changed since the last load
// (by any process); false when it cannot tell (changes lost, too many, a failed read):
// then every row is read.
bool History::changed_rows(std::set<size_t> &rows) {
    // Reads the journal in batches until an empty one. After about as many entries as the history
    // has rows it gives up, as reading every row then costs no more.
    constexpr size_t kBatch = 64;
    std::vector<q7_change> batch(kBatch);
    uint64_t after = journal_seen_;
    for (size_t looked = 0; looked < kHistoryRows; looked += kBatch) {
        size_t count = 0;
        uint64_t lost = 0;
        // A lost entry may have named one of our rows, so the partial set cannot be used.
        if (q7_change_read(store_, after, batch.data(), kBatch, &count, &lost) != Q7_OK || lost) return false;
        for (size_t i = 0; i < count; ++i)
            if (std::string_view(batch[i].table) == kHistoryTable && batch[i].row >= 0 &&
                static_cast<size_t>(batch[i].row) < kHistoryRows)
                rows.insert(static_cast<size_t>(batch[i].row));
        if (count == 0) {
            // The position is saved only once the end is reached; a false return leaves it where
            // it was.
            journal_seen_ = after;
            return true;
        }
        after = batch[count - 1].seq;
    }
    return false;
}

// Reads the rows; a row whose text is as last read keeps its parsed device. After the
// first load only the rows the journal shows changed since are read again.
int History::load() {
    uint32_t used = 0;
    if (q7_get_uint(store_, kHistoryInfoTable, 0, "Rows", &used) != Q7_OK) return kHistoryStoreFailed;
    const size_t before_rows = used_rows_;
    used_rows_ = std::min<size_t>(used, kHistoryRows);
    std::set<size_t> changed;
    if (journal_known_ && changed_rows(changed)) {
        // Rows between the old and the new count are looked at whatever the journal says. If the
        // count goes from 5 to 8, rows 5, 6 and 7 are added; if it shrinks, load_rows empties
        // those past the end.
        for (size_t row = std::min(before_rows, used_rows_); row < std::max(before_rows, used_rows_); ++row)
            changed.insert(row);
        return load_rows(changed);
    }
    // Every row, the journal's position taken first: a change made during the read is
    // read again at the next load.
    uint64_t last = 0;
    journal_known_ = q7_change_last(store_, &last) == Q7_OK;
    std::set<size_t> all;
    for (size_t row = 0; row < kHistoryRows; ++row) all.insert(row);
    if (int status = load_rows(all); status != Q7_OK) {
        // Some rows may be stale now, so the next load must read them all and not trust the
        // journal.
        journal_known_ = false;
        return status;
    }
    journal_seen_ = last;
    loaded_ = true;
    return Q7_OK;
}

int History::load_rows(const std::set<size_t> &rows) {
    for (size_t row : rows) {
        if (row >= used_rows_) {
            // A row past the count in use holds nothing, so its cached copy is dropped without a
            // read.
            rows_[row].reset();
            texts_[row].clear();
            continue;
        }
        int status = Q7_OK;
        std::string text = read_text(store_, kHistoryTable, static_cast<int32_t>(row), "Device", kDeviceText, status);
        if (status != Q7_OK) return kHistoryStoreFailed;
        if (loaded_ && text == texts_[row]) continue;
        // A text that does not parse gives no device, yet it stays in texts_. That keeps
        // write_device from treating the row as free, and lets make_room find it and take it back.
        rows_[row] = text.empty() ? std::nullopt : decode(text);
        texts_[row] = std::move(text);
    }
    return Q7_OK;
}

// The pointer leads into rows_, and clearing or rewriting the row changes what it shows. Callers
// copy the device before they alter the store.
HistoryDevice *History::by_id(uint32_t id) {
    for (auto &row : rows_)
        if (row && row->id == id) return &*row;
    return nullptr;
}

// Stored MACs are compared in upper case, so the argument may come in either case.
HistoryDevice *History::by_mac(std::string_view mac) {
    const std::string wanted = upper(mac);
    for (auto &row : rows_)
        if (row &&
            std::any_of(row->macs.begin(), row->macs.end(), [&](const HistoryMac &m) { return m.mac == wanted; }))
            return &*row;
    return nullptr;
}

std::vector<HistoryDevice> History::devices() {
    std::vector<HistoryDevice> out;
    // No lock is taken here. A failed load gives an empty list, just like a history without
    // devices.
    if (load() != Q7_OK) return out;
    for (const auto &row : rows_)
        if (row) out.push_back(*row);
    // Rows are reused after a device is forgotten, so their order says nothing about age; ids are
    // handed out in rising order.
    std::sort(out.begin(), out.end(), [](const HistoryDevice &a, const HistoryDevice &b) { return a.id < b.id; });
    return out;
}

// One device, without parsing every row: only the rows whose text holds `needle` are
// parsed, and the first whose device `is` says so is it.
std::optional<HistoryDevice> History::scan(const std::string &needle,
                                           const std::function<bool(const HistoryDevice &)> &is) {
    // Reads the store directly and leaves the cached rows alone, so no load() is needed before.
    uint32_t used = 0;
    if (q7_get_uint(store_, kHistoryInfoTable, 0, "Rows", &used) != Q7_OK) return std::nullopt;
    for (size_t row = 0; row < std::min<size_t>(used, kHistoryRows); ++row) {
        int status = Q7_OK;
        const std::string text =
            read_text(store_, kHistoryTable, static_cast<int32_t>(row), "Device", kDeviceText, status);
        if (status != Q7_OK) return std::nullopt;
        // The needle is a cheap first test that spares parsing. It may also turn up inside a
        // label, so the parsed device is still checked by `is`.
        if (text.find(needle) == std::string::npos) continue;
        if (std::optional<HistoryDevice> d = decode(text); d && is(*d)) return d;
    }
    return std::nullopt;
}

std::optional<HistoryDevice> History::find_id(uint32_t id) {
    // The comma closes the number: a search for id 1 looks for {"id":1, and passes over {"id":12,
    // without parsing it.
    return scan("{\"id\":" + std::to_string(id) + ",", [&](const HistoryDevice &d) { return d.id == id; });
}

// Accepts a MAC, in either case, or a device number with or without a leading '#', so "#7" and "7"
// find the same device.
std::optional<HistoryDevice> History::find(std::string_view key) {
    uint8_t bytes[6];
    if (parse_mac(key, bytes)) {
        const std::string mac = upper(key);
        return scan("\"" + mac + "\"", [&](const HistoryDevice &d) {
            return std::any_of(d.macs.begin(), d.macs.end(), [&](const HistoryMac &m) { return m.mac == mac; });
        });
    }
    if (!key.empty() && key.front() == '#') key.remove_prefix(1);
    // Ten digits are enough for the largest id, 4294967295. Signs, spaces and anything else that
    // strtoul would skip or accept are ruled out here.
    if (key.empty() || key.size() > 10 ||
        !std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const unsigned long id = std::strtoul(std::string(key).c_str(), nullptr, 10);
    if (id == 0 || id > UINT32_MAX) return std::nullopt;
    return find_id(static_cast<uint32_t>(id));
}

std::optional<HistoryDevice> History::find_slot(int32_t slot) {
    if (slot < 0) return std::nullopt;
    // As in find_id, the closing comma keeps slot 3 from matching slot 30. The sessions' key "ss"
    // does not match either, because of the quote before the "s".
    return scan("\"s\":" + std::to_string(slot) + ",", [&](const HistoryDevice &d) { return d.slot == slot; });
}

std::vector<HouseholdEvent> History::recent_events(size_t max) {
    std::vector<HouseholdEvent> events;
    for (size_t row = 0; row < kEventRing; ++row) {
        int status = Q7_OK;
        const std::string text =
            read_text(store_, kHouseholdEventTable, static_cast<int32_t>(row), "Event", kEventText, status);
        // One failed read gives up the whole list, so the caller does not get one with an
        // unnoticed gap.
        if (status != Q7_OK) return {};
        if (auto e = event_from_json(text)) events.push_back(*e);
    }
    // The ring's rows are not in order of time once it has wrapped, so the events are sorted by
    // number before the oldest are dropped: of 10 events with max 3, the first 7 go.
    std::sort(events.begin(), events.end(),
              [](const HouseholdEvent &a, const HouseholdEvent &b) { return a.seq < b.seq; });
    if (events.size() > max) events.erase(events.begin(), events.end() - static_cast<ptrdiff_t>(max));
    return events;
}

// ------------------------------------------------------------ writing (the lock held)

int History::next_counter(const char *field, uint32_t &value) {
    // Must run under the writers' lock; two writers reading the same last value would hand out the
    // same number.
    uint32_t last = 0;
    if (q7_get_uint(store_, kHistoryInfoTable, 0, field, &last) != Q7_OK) return kHistoryStoreFailed;
    value = last + 1;
    // Given out before it is used: a crash leaves a gap, never a number used twice.
    return store_status(q7_set_uint(store_, kHistoryInfoTable, 0, field, value));
}

int History::write_device(HistoryDevice &d) {
    // Done first, so that the slot and state that are encoded agree with the MAC entries.
    settle_slot(d);
    int32_t row = -1, free_row = -1;
    for (size_t r = 0; r < kHistoryRows; ++r) {
        if (rows_[r] && rows_[r]->id == d.id) row = static_cast<int32_t>(r);
        // Free means neither a device nor a text: a row whose text did not parse is not
        // overwritten here.
        if (!rows_[r] && texts_[r].empty() && free_row < 0) free_row = static_cast<int32_t>(r);
    }
    if (row < 0) row = free_row;
    if (row < 0) return kHistoryStoreFailed;  // make_room runs before a device is made
    std::string text = encoded_within(d);
    // The count is raised before the row is written. A crash in between leaves an empty row that
    // is counted, whereas the other order would leave a device past the count, which load()
    // ignores.
    if (static_cast<size_t>(row) >= used_rows_) {
        if (q7_set_uint(store_, kHistoryInfoTable, 0, "Rows", static_cast<uint32_t>(row + 1)) != Q7_OK)
            return kHistoryStoreFailed;
        used_rows_ = static_cast<size_t>(row) + 1;
    }
    if (q7_set_uint(store_, kHistoryInfoTable, 0, "Version", kHistoryFormat) != Q7_OK ||
        q7_set_string(store_, kHistoryTable, row, "Device", text.c_str()) != Q7_OK)
        return kHistoryStoreFailed;
    // The cache follows only after the store has accepted the row, so a failed write leaves both
    // as they were.
    rows_[row] = d;
    texts_[row] = std::move(text);
    return Q7_OK;
}

// Empties the row but leaves the "Rows" count alone; the row becomes the free one for a later
// device.
int History::clear_device(uint32_t id) {
    for (size_t r = 0; r < kHistoryRows; ++r)
        if (rows_[r] && rows_[r]->id == id) {
            if (q7_set_string(store_, kHistoryTable, static_cast<int32_t>(r), "Device", "") != Q7_OK)
                return kHistoryStoreFailed;
            rows_[r].reset();
            texts_[r].clear();
            return Q7_OK;
        }
    return kHistoryNoDevice;
}

int History::append_event(const std::string &kind, const HistoryDevice &d, const std::string &mac, int64_t now,
                          std::vector<HouseholdEvent> *events) {
    uint32_t seq = 0;
    if (int status = next_counter("NextEvent", seq); status != Q7_OK) return status;
    // Without a MAC the event names the device's newest one. The names are copied in, so the event
    // still reads well after the device is forgotten.
    HouseholdEvent e{seq,   now, kind, d.id, d.label, d.type, d.vendor, d.ip, mac.empty() ? d.macs.front().mac : mac,
                     d.slot};
    std::string text = dump_json(to_json(e));
    // The long texts are cut to 64 bytes only when the whole would not fit the field.
    if (text.size() > kEventText) {
        e.label.resize(std::min<size_t>(e.label.size(), 64));
        e.type.resize(std::min<size_t>(e.type.size(), 64));
        e.vendor.resize(std::min<size_t>(e.vendor.size(), 64));
        text = dump_json(to_json(e));
    }
    // The number picks the row, so the ring overwrites its oldest event: event kEventRing + 1 goes
    // to row 1, over event 1.
    if (q7_set_string(store_, kHouseholdEventTable, static_cast<int32_t>(seq % kEventRing), "Event", text.c_str()) !=
        Q7_OK)
        return kHistoryStoreFailed;
    if (events) events->push_back(e);
    return Q7_OK;
}

// A merge or a split writes two devices; "Pending" names it first, so that a writer that
// dies between the two is finished by the next one. Doing it again is harmless.
int History::finish_pending() {
    char text[256] = "";
    if (q7_get_ascii(store_, kHistoryInfoTable, 0, "Pending", text, sizeof text) != Q7_OK) return kHistoryStoreFailed;
    // An empty text means that no change is under way, the usual case.
    if (!*text) return Q7_OK;
    const PendingChange p = pending_change(text);
    if (p.op == "merge") {
        HistoryDevice *keep = by_id(p.keep), *other = by_id(p.other);
        // If one of the two is gone, there is nothing left to combine, and only "Pending" has to
        // be cleared.
        if (keep && other) {
            HistoryDevice both = combined(*keep, *other, limits_);
            const uint32_t other_id = other->id;
            // The combined device is written before the other is cleared, so a crash in between
            // leaves its data in two rows and never in none.
            if (int status = write_device(both); status != Q7_OK) return status;
            if (int status = clear_device(other_id); status != Q7_OK) return status;
        }
    } else if (p.op == "split") {
        const std::string &mac = p.mac;
        const uint32_t new_id = p.fresh;
        HistoryDevice *from = by_id(p.id);
        auto has_mac = [&](const HistoryDevice &d) {
            return std::any_of(d.macs.begin(), d.macs.end(), [&](const HistoryMac &m) { return m.mac == mac; });
        };
        // Once the old device has lost the MAC, both steps are done and the whole block is
        // skipped.
        if (from && has_mac(*from) && from->macs.size() > 1) {
            // If the new device is already there, an earlier writer got as far as the first step,
            // and only the old device remains to be written.
            if (!by_id(new_id)) {
                HistoryDevice alone = *from;
                const auto it = std::find_if(from->macs.begin(), from->macs.end(),
                                             [&](const HistoryMac &m) { return m.mac == mac; });
                // Whether the MAC is the device's newest decides whether the copied slot, state
                // and address describe it.
                const bool current = it == from->macs.begin();
                alone.id = new_id;
                alone.macs = {*it};
                alone.sessions.clear();
                alone.first_seen = it->first_seen;
                alone.last_seen = it->last_seen;
                alone.is_private = is_private_mac(mac);
                take_listed_view(alone, mac, current);
                if (int status = write_device(alone); status != Q7_OK) return status;
                // Looked up again because write_device has changed the cached rows.
                from = by_id(p.id);
            }
            HistoryDevice rest = *from;
            const bool current = rest.macs.front().mac == mac;
            rest.macs.erase(
                std::remove_if(rest.macs.begin(), rest.macs.end(), [&](const HistoryMac &m) { return m.mac == mac; }),
                rest.macs.end());
            // The slot and state belonged to the MAC that leaves, so the old device goes offline
            // as of its last sight, unless the loop below finds another of its MACs online.
            if (current) {
                rest.slot = -1;
                if (rest.online) close_session(rest, rest.last_seen);
                rest.online = false;
            }
            for (const HistoryMac &m : rest.macs)
                if (m.online && m.slot >= 0) {
                    // Another of its MACs is online in its slot: the device is there now.
                    rest.slot = m.slot;
                    rest.online = true;
                    break;
                }
            rest.is_private = is_private_mac(rest.macs.front().mac);
            if (int status = write_device(rest); status != Q7_OK) return status;
        }
    }
    // Cleared last: until then every writer that gets this far takes the change up again. An
    // unknown or damaged entry is dropped here too.
    return store_status(q7_set_ascii(store_, kHistoryInfoTable, 0, "Pending", ""));
}

// Every writing call: the lock, the format, the rows, a change left half done.
#define HISTORY_WRITE_BEGIN()                                              \
    WriteLock lock(store_);                                                \
    if (!lock.held()) return kHistoryStoreFailed;                          \
    if (int status = check_format(store_); status != Q7_OK) return status; \
    if (int status = load(); status != Q7_OK) return status;               \
    if (int status = finish_pending(); status != Q7_OK) return status

int History::forget_locked(uint32_t id, int64_t now, std::vector<HouseholdEvent> *events) {
    // Expects the caller to hold the lock and to have loaded the rows, so that age and make_room
    // can forget several devices within one call.
    const HistoryDevice *d = by_id(id);
    if (!d) return kHistoryNoDevice;
    // A copy, because clear_device destroys the cached device and the event still needs its names
    // and MAC.
    const HistoryDevice gone = *d;
    if (int status = clear_device(id); status != Q7_OK) return status;
    return append_event("forgotten", gone, "", now, events);
}

int History::forget(uint32_t id) {
    // The macro declares the lock as a local of this function, so it is held until the return.
    // That is why it stands first in each writing call and the helpers called afterwards do not
    // take the lock themselves.
    HISTORY_WRITE_BEGIN();
    return forget_locked(id, time(nullptr), nullptr);
}

int History::merge(uint32_t keep, uint32_t other) {
    HISTORY_WRITE_BEGIN();
    // Merging a device with itself would write it and then clear that same row, so it is refused;
    // an unknown id is reported as such.
    if (keep == other) return by_id(keep) ? kHistoryRefused : kHistoryNoDevice;
    if (!by_id(keep) || !by_id(other)) return kHistoryNoDevice;
    const json pending = {{"op", "merge"}, {"keep", keep}, {"other", other}};
    // The change is announced in "Pending" and then carried out by finish_pending, so the normal
    // path and the recovery after a crash run the same code.
    if (q7_set_ascii(store_, kHistoryInfoTable, 0, "Pending", dump_json(pending).c_str()) != Q7_OK)
        return kHistoryStoreFailed;
    if (int status = finish_pending(); status != Q7_OK) return status;
    const HistoryDevice *d = by_id(keep);
    return d ? append_event("merged", *d, "", time(nullptr), nullptr) : kHistoryStoreFailed;
}

int History::split(uint32_t id, std::string_view mac_text) {
    HISTORY_WRITE_BEGIN();
    const HistoryDevice *d = by_id(id);
    const std::string mac = upper(mac_text);
    if (!d || std::none_of(d->macs.begin(), d->macs.end(), [&](const HistoryMac &m) { return m.mac == mac; }))
        return kHistoryNoDevice;
    // Taking the only MAC away would leave a device without any, which decode does not accept.
    if (d->macs.size() < 2) return kHistoryRefused;
    // Room and the new id are settled before "Pending" is written, since finish_pending needs a
    // free row and a fixed id to be repeatable.
    if (int status = make_room(time(nullptr), nullptr); status != Q7_OK) return status;
    uint32_t new_id = 0;
    if (int status = next_counter("NextDevice", new_id); status != Q7_OK) return status;
    const json pending = {{"op", "split"}, {"id", id}, {"mac", mac}, {"new", new_id}};
    if (q7_set_ascii(store_, kHistoryInfoTable, 0, "Pending", dump_json(pending).c_str()) != Q7_OK)
        return kHistoryStoreFailed;
    if (int status = finish_pending(); status != Q7_OK) return status;
    const HistoryDevice *alone = by_id(new_id);
    // The event names the new device and the MAC that was split off, not the device it came from.
    return alone ? append_event("split", *alone, mac, time(nullptr), nullptr) : kHistoryStoreFailed;
}

// Ageing: a device without a slot now that was last seen longer ago than it is kept.
// Then the cap, the devices seen longest ago first (those without a slot before those
// with one).
int History::age(int64_t now, std::vector<HouseholdEvent> *events) {
    HISTORY_WRITE_BEGIN();
    // The ids are collected first, because forgetting clears rows that the loop is still walking
    // over.
    std::vector<uint32_t> expired;
    for (const auto &row : rows_) {
        if (!row || row->slot >= 0) continue;
        // A private MAC that was around for less than limits_.brief gets its own keeping time; all
        // other devices get keep_known.
        const bool brief_private = row->is_private && row->last_seen - row->first_seen < limits_.brief;
        const int64_t keep = brief_private ? limits_.keep_brief_private : limits_.keep_known;
        // The limit itself still counts as kept: last seen at 50 with a keeping time of 100, a
        // device stays at 150 and goes at 151.
        if (now - row->last_seen > keep) expired.push_back(row->id);
    }
    for (uint32_t id : expired)
        if (int status = forget_locked(id, now, events); status != Q7_OK) return status;
    std::vector<const HistoryDevice *> kept;
    for (const auto &row : rows_)
        if (row) kept.push_back(&*row);
    if (kept.size() <= limits_.max_devices) return Q7_OK;
    // false sorts before true, so devices without a slot come first, then the longest unseen; the
    // id settles ties.
    std::sort(kept.begin(), kept.end(), [](const HistoryDevice *a, const HistoryDevice *b) {
        return std::make_tuple(a->slot >= 0, a->last_seen, a->id) < std::make_tuple(b->slot >= 0, b->last_seen, b->id);
    });
    // Copied as ids, since the pointers in `kept` lead to devices that are cleared one after
    // another below.
    std::vector<uint32_t> over;
    // With 12 devices and a cap of 10, kept[0] and kept[1] go.
    for (size_t i = 0; i < kept.size() - limits_.max_devices; ++i) over.push_back(kept[i]->id);
    for (uint32_t id : over)
        if (int status = forget_locked(id, now, events); status != Q7_OK) return status;
    return Q7_OK;
}

// Room for one more device: the one seen longest ago goes when the cap is reached.
int History::make_room(int64_t now, std::vector<HouseholdEvent> *events) {
    size_t used = 0;
    for (const auto &row : rows_) used += row ? 1 : 0;
    // The same order as in age(): any device without a slot goes before one with a slot, and then
    // the earlier last sight decides.
    const HistoryDevice *oldest = nullptr;
    for (const auto &row : rows_)
        if (row && (!oldest || std::make_tuple(row->slot >= 0, row->last_seen) <
                                   std::make_tuple(oldest->slot >= 0, oldest->last_seen)))
            oldest = &*row;
    bool no_free_row = true;
    // Uses the same idea of a free row as write_device, which would fail if none were left.
    for (size_t r = 0; r < kHistoryRows && no_free_row; ++r) no_free_row = rows_[r] || !texts_[r].empty();
    if ((used < limits_.max_devices && !no_free_row) || !oldest) return Q7_OK;
    if (no_free_row) {
        // A row that holds no device (it did not parse) is taken back first.
        for (size_t r = 0; r < kHistoryRows; ++r)
            if (!rows_[r] && !texts_[r].empty()) {
                if (q7_set_string(store_, kHistoryTable, static_cast<int32_t>(r), "Device", "") != Q7_OK)
                    return kHistoryStoreFailed;
                texts_[r].clear();
                // The row taken back is enough unless the cap on devices is reached too; in that
                // case a device still has to go.
                if (used < limits_.max_devices) return Q7_OK;
                break;
            }
    }
    return forget_locked(oldest->id, now, events);
}

int History::observe(const DeviceView &view, int64_t now, Mode mode, std::vector<HouseholdEvent> *events) {
    HISTORY_WRITE_BEGIN();
    // Split from observe so that reconcile can run many views under one lock, with the rows loaded
    // once.
    return observe_locked(view, now, mode, events);
}

int History::observe_locked(const DeviceView &view, int64_t now, Mode mode, std::vector<HouseholdEvent> *events) {
    // Without it the state is still written, but the events of this view are not.
    const bool announce = mode == Mode::announce;
    const std::string mac = upper(view.mac);
    const LinkEvidence evidence = link_evidence(view.evidence);
    HistoryDevice *known = by_mac(mac);
    std::string first_event;
    if (!known && view.is_private_mac) {
        // A private MAC never seen: one of a known device's, by the rule, when the device
        // is not online under another MAC. The best: the one seen last.
        const LinkSide newcomer{mac, evidence, view.online};
        for (auto &row : rows_) {
            if (!row || !link_decision({row->macs.front().mac, row->evidence, row->online}, newcomer).same) continue;
            // Among several matches the one seen last wins; on equal times the earlier row stays.
            if (!known || row->last_seen > known->last_seen) known = &*row;
        }
        if (known) first_event = "linked";
    }
    // An older MAC of a device, still in its slot and offline there, tells nothing of the
    // device now (it may be online under its newest MAC).
    if (known && first_event.empty() && known->macs.front().mac != mac && !view.online) {
        HistoryDevice d = *known;
        // Only this MAC's slot and state are updated, and the row is written only if they differ.
        // The device's own names, address and sessions are left as its newest MAC shows them.
        return place_mac(d, mac, view.slot, false) ? write_device(d) : Q7_OK;
    }
    HistoryDevice d;
    if (known) {
        d = *known;
    } else {
        if (int status = make_room(now, events); status != Q7_OK) return status;
        // The id comes from the store's counter, so a number once given to a forgotten device is
        // not given out again.
        if (int status = next_counter("NextDevice", d.id); status != Q7_OK) return status;
        d.first_seen = d.last_seen = d.last_change = now;
        first_event = "new";
    }
    // Changes are made to `d` and compared with this copy further down, to find out what happened
    // and whether to write at all.
    const HistoryDevice before = d;
    // Must be asked before touch_mac, which moves this MAC to the front in any case.
    const bool was_current = !d.macs.empty() && d.macs.front().mac == mac;
    // Being listed offline is no sight of the device: a known one keeps its last_seen here, while
    // an online or new one gets `now`.
    touch_mac(d, mac, view.online || !known ? now : d.last_seen, limits_.max_macs);
    if (!view.online && was_current && known) {
        // Seen offline: its MAC's last sight stays when it was last online.
        d.macs.front().last_seen = before.macs.front().last_seen;
    }
    d.slot = view.slot;
    place_mac(d, mac, view.slot, view.online);
    take_names_and_address(d, view);
    // A view without evidence does not wipe what was learnt before; link_decision needs it to
    // recognise a later private MAC.
    if (evidence != LinkEvidence{}) d.evidence = evidence;
    if (view.online) d.last_seen = now;
    // A linked MAC that is online starts a session of its own even if the device was marked
    // online, and the earlier session is closed first.
    const bool went_online = view.online && (!before.online || first_event == "linked");
    const bool went_offline = !view.online && before.online && first_event.empty();
    if (went_online) {
        if (before.online) close_session(d, now);
        open_session(d, now, limits_.max_sessions);
        d.last_change = now;
    } else if (went_offline) {
        // When announcing, the session ends now; in quiet mode it ends at the last sight, because
        // the device may have left long before this call.
        close_session(d, announce ? now : before.last_seen);
        d.last_change = now;
    } else if (view.online && !d.sessions.empty() && d.sessions.front().end == 0) {
        // Still online: the open session gathers each address once, and takes the interface only
        // if it had none.
        OnlineSession &open = d.sessions.front();
        if (!d.ip.empty() && std::find(open.ips.begin(), open.ips.end(), d.ip) == open.ips.end())
            open.ips.push_back(d.ip);
        if (open.iface.empty()) open.iface = d.iface;
    }
    d.online = view.online;
    // An online view moves last_seen and so is normally written; an offline view that repeats what
    // is known ends here without a store write.
    if (first_event.empty() && encode(d) == encode(before)) return Q7_OK;
    // The state goes in before the events. A crash in between loses an event, but none is
    // announced for a state that was not stored.
    if (int status = write_device(d); status != Q7_OK) return status;
    if (!announce) return Q7_OK;
    std::vector<std::string> kinds;
    if (!first_event.empty()) kinds.push_back(first_event);
    // A new or linked device reports no rename, and neither does one that gets its first label.
    if (first_event.empty() && !before.label.empty() && before.label != d.label) kinds.push_back("renamed");
    if (first_event.empty() && before.blocked != d.blocked) kinds.push_back(d.blocked ? "blocked" : "allowed");
    if (went_online) kinds.push_back("online");
    if (went_offline) kinds.push_back("offline");
    // Written in the order collected, so "new" or "linked" gets a lower number than the "online"
    // that belongs to it.
    for (const std::string &kind : kinds)
        if (int status = append_event(kind, d, mac, now, events); status != Q7_OK) return status;
    return Q7_OK;
}

int History::slot_freed(int32_t slot, std::string_view mac_text, int64_t now, Mode mode,
                        std::vector<HouseholdEvent> *events) {
    HISTORY_WRITE_BEGIN();
    HistoryDevice *known = by_mac(mac_text);
    if (!known) return kHistoryNoDevice;
    // The freed slot is not where the device is now: it has another slot, or a newer MAC stands
    // for it. Only the older MAC's entry may then change.
    if (known->slot != slot || known->macs.front().mac != upper(mac_text)) {
        HistoryDevice d = *known;
        const auto it =
            std::find_if(d.macs.begin(), d.macs.end(), [&](const HistoryMac &m) { return m.mac == upper(mac_text); });
        // The MAC has already left that slot, so this late notice changes nothing.
        if (it == d.macs.end() || it->slot != slot) return Q7_OK;
        place_mac(d, it->mac, -1, false);
        return write_device(d);
    }
    HistoryDevice d = *known;
    place_mac(d, d.macs.front().mac, -1, false);
    d.slot = -1;
    // As in observe_locked, an announced removal ends the session now and a quiet one at the last
    // sight.
    if (d.online) close_session(d, mode == Mode::announce ? now : d.last_seen);
    d.online = false;
    if (int status = write_device(d); status != Q7_OK) return status;
    // d.slot is already -1 at this point, so the event carries the MAC but no slot.
    return mode == Mode::announce ? append_event("removed", d, upper(mac_text), now, events) : Q7_OK;
}

// Brings the history in line with the whole device list at once. `views` must therefore be
// complete: a device missing from it is taken to have lost its slot.
int History::reconcile(const std::vector<DeviceView> &views, int64_t now) {
    HISTORY_WRITE_BEGIN();
    std::map<int32_t, std::string> slot_macs;
    for (const DeviceView &v : views) slot_macs[v.slot] = upper(v.mac);
    // True when the list shows exactly this MAC in the slot; a slot that has passed to another MAC
    // counts as lost.
    auto holds = [&](int32_t slot, const std::string &mac) {
        auto it = slot_macs.find(slot);
        return it != slot_macs.end() && it->second == mac;
    };
    // Collected first and written after the loop, since write_device changes rows_.
    std::vector<HistoryDevice> lost;
    for (const auto &row : rows_) {
        if (!row) continue;
        HistoryDevice d = *row;
        bool changed = false;
        // Walks the stored MACs while place_mac alters the copy, so each test sees the state from
        // before.
        for (const HistoryMac &m : row->macs)
            if (m.slot >= 0 && !holds(m.slot, m.mac)) changed |= place_mac(d, m.mac, -1, false);
        // The device's own slot has to be held by its newest MAC. If not, the device goes offline
        // as of its last sight.
        if (d.slot >= 0 && !holds(d.slot, d.macs.front().mac)) {
            d.slot = -1;
            if (d.online) close_session(d, d.last_seen);
            d.online = false;
            changed = true;
        }
        if (changed) lost.push_back(std::move(d));
    }
    // Stale holders are written before the views are applied, so a slot that changed hands is
    // given up before its new device takes it.
    for (HistoryDevice &d : lost)
        if (int status = write_device(d); status != Q7_OK) return status;
    for (const DeviceView &v : views)
        if (int status = observe_locked(v, now, Mode::quiet, nullptr); status != Q7_OK) return status;
    return Q7_OK;
}

#undef HISTORY_WRITE_BEGIN

// ------------------------------------------------------------ the invariant check

std::vector<std::string> history_problems(q7_handle *store) {
    // Goes through everything and gathers what it finds, not stopping at the first problem; an
    // empty list means none was found.
    std::vector<std::string> problems;
    // Under the writers' lock: a reader without it may see a merge or split of a live
    // writer half way (a MAC in both devices after the names were read).
    WriteLock lock(store);
    if (!lock.held()) return {"the writers' lock cannot be taken"};
    char pending_text[256] = "";
    q7_get_ascii(store, kHistoryInfoTable, 0, "Pending", pending_text, sizeof pending_text);
    const PendingChange pending = pending_change(pending_text);
    std::set<uint32_t> in_change;
    // The numbers the operation does not use are 0 here, which does no harm as no decoded device
    // has that id.
    if (!pending.op.empty()) in_change = {pending.keep, pending.other, pending.id, pending.fresh};
    std::map<uint32_t, size_t> ids;
    std::map<std::string, uint32_t> owner;
    uint32_t used = 0;
    q7_get_uint(store, kHistoryInfoTable, 0, "Rows", &used);
    // All rows, not just those counted as in use, so that a device left past the count is noticed.
    for (size_t row = 0; row < kHistoryRows; ++row) {
        int status = Q7_OK;
        const std::string text =
            read_text(store, kHistoryTable, static_cast<int32_t>(row), "Device", kDeviceText, status);
        const std::string where = "history row " + std::to_string(row);
        if (status == Q7_OK && !text.empty() && row >= used)
            problems.push_back(where + ": past the rows in use (" + std::to_string(used) + ")");
        if (status != Q7_OK) {
            problems.push_back(where + ": cannot be read");
            continue;
        }
        if (text.empty()) continue;
        const std::optional<HistoryDevice> d = decode(text);
        if (!d) {
            problems.push_back(where + ": not a device");
            continue;
        }
        if (ids.count(d->id))
            problems.push_back(where + ": device #" + std::to_string(d->id) + " is also in row " +
                               std::to_string(ids[d->id]));
        ids[d->id] = row;
        for (const HistoryMac &m : d->macs) {
            // emplace keeps the first owner, so a second device with the same MAC is reported
            // against it. Between the devices of an unfinished merge or split this is expected and
            // passed over.
            auto [it, fresh] = owner.emplace(m.mac, d->id);
            if (!fresh && !(in_change.count(it->second) && in_change.count(d->id)))
                problems.push_back(where + ": " + m.mac + " belongs to devices #" + std::to_string(it->second) +
                                   " and #" + std::to_string(d->id));
        }
        if (d->slot >= 0 &&
            std::none_of(d->macs.begin(), d->macs.end(), [&](const HistoryMac &m) { return m.slot == d->slot; }))
            problems.push_back(where + ": device #" + std::to_string(d->id) + " holds slot " + std::to_string(d->slot) +
                               " under none of its MACs");
        int open = 0;
        for (const OnlineSession &s : d->sessions) {
            if (s.start <= 0 || (s.end != 0 && s.end < s.start))
                problems.push_back(where + ": a session from " + std::to_string(s.start) + " to " +
                                   std::to_string(s.end));
            open += s.end == 0 ? 1 : 0;
        }
        // An online device may have one open session and an offline one none; an online device
        // without an open session is not reported.
        if (open > (d->online ? 1 : 0))
            problems.push_back(where + ": " + std::to_string(open) + " open sessions of a device " +
                               (d->online ? "online" : "offline"));
    }
    uint32_t next = 0;
    q7_get_uint(store, kHistoryInfoTable, 0, "NextDevice", &next);
    for (const auto &[id, row] : ids)
        if (id > next)
            problems.push_back("history row " + std::to_string(row) + ": device #" + std::to_string(id) +
                               " was never given out");
    return problems;
}

// ------------------------------------------------------------ the event feed

EventFeed::EventFeed(q7_handle *store) : store_(store), rescan_(false) {
    uint32_t last = 0;
    // Starts after the newest event, so a new feed hands out only what follows.
    if (q7_get_uint(store, kHistoryInfoTable, 0, "NextEvent", &last) == Q7_OK) after_ = last;
    q7_change_last(store, &journal_after_);
    // An event written between the two reads above comes again from the ring: look once.
    rescan_ = true;
}

// Resumes after an event number the caller remembers, so what was handed out earlier is not
// repeated.
EventFeed::EventFeed(q7_handle *store, uint64_t after_event_seq) : store_(store), after_(after_event_seq) {
    q7_change_last(store, &journal_after_);
}

int EventFeed::next(std::vector<HouseholdEvent> &out, int timeout_ms) {
    // `out` may already hold events; the comparison with this size tells whether this call added
    // any.
    const size_t before = out.size();
    std::vector<HouseholdEvent> found;
    auto take = [&](int32_t row) -> int {
        int status = Q7_OK;
        const std::string text = read_text(store_, kHouseholdEventTable, row, "Event", kEventText, status);
        if (status != Q7_OK) return status;
        // Empty or unreadable texts and events already handed out are passed over, so a row may be
        // looked at more than once.
        if (auto e = event_from_json(text); e && e->seq > after_) found.push_back(*e);
        return Q7_OK;
    };
    auto hand_out = [&] {
        // Rows arrive in the order of the ring, so the events are sorted by number first. after_
        // then moves with each one handed out, which also drops an event found twice.
        std::sort(found.begin(), found.end(),
                  [](const HouseholdEvent &a, const HouseholdEvent &b) { return a.seq < b.seq; });
        for (const HouseholdEvent &e : found)
            if (e.seq > after_) {
                out.push_back(e);
                after_ = e.seq;
            }
        found.clear();
    };
    if (rescan_) {
        rescan_ = false;
        for (size_t row = 0; row < kEventRing; ++row)
            if (int status = take(static_cast<int32_t>(row)); status != Q7_OK) return status;
        hand_out();
        if (out.size() > before) return Q7_OK;
    }
    // A negative timeout means to wait without limit, and the deadline is then not used.
    const auto deadline = timeout_ms < 0 ? 0 : time_us_now() + int64_t{timeout_ms} * 1000;
    for (;;) {
        const int64_t left_us = timeout_ms < 0 ? -1 : std::max<int64_t>(0, deadline - time_us_now());
        // The rest is rounded up to whole milliseconds: 1 microsecond left waits 1 ms and 1500
        // wait 2 ms. Rounded down, the last moment would turn into a run of zero waits.
        int status =
            q7_change_wait(store_, journal_after_, timeout_ms < 0 ? -1 : static_cast<int>((left_us + 999) / 1000));
        if (status == Q7_E_TIMEOUT) return out.size() > before ? Q7_OK : Q7_E_TIMEOUT;
        if (status != Q7_OK) return status;
        q7_change batch[64];
        size_t count = 0;
        uint64_t lost = 0;
        if ((status = q7_change_read(store_, journal_after_, batch, 64, &count, &lost)) != Q7_OK) return status;
        // A set, so that a row written several times within the batch is read once.
        std::set<int32_t> rows;
        for (size_t i = 0; i < count; ++i)
            if (std::string_view(batch[i].table) == kHouseholdEventTable) rows.insert(batch[i].row);
        // Moves past entries of other tables as well, or the next wait would return for them again
        // at once.
        if (count) journal_after_ = batch[count - 1].seq;
        if (lost) {
            // The lost entries may have named any row, so the whole ring is read; after_ sorts out
            // what is already known.
            for (size_t row = 0; row < kEventRing; ++row)
                if ((status = take(static_cast<int32_t>(row))) != Q7_OK) return status;
        } else {
            for (int32_t row : rows)
                if ((status = take(row)) != Q7_OK) return status;
        }
        hand_out();
        if (out.size() > before) return Q7_OK;
        if (count == 0 && !lost) {
            uint64_t last = 0;
            // Nothing was read although the journal has gone on: try again at once, before looking
            // at the deadline.
            if (q7_change_last(store_, &last) == Q7_OK && last > journal_after_) continue;
        }
        // Writes to other tables also end the wait, so without this check a busy store could hold
        // the caller past its timeout.
        if (timeout_ms >= 0 && time_us_now() >= deadline) return Q7_E_TIMEOUT;
    }
}

}  // namespace kivtools

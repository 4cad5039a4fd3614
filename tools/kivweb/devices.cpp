// The device list and its changes, through the same calls as kivctl: the reads and the
// device view of kivtools, kivctl's own input checks and custom value calls. Every call holds
// the library lock; every change answers with the call, its status and what that status means.
#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "kivtools/change_feed.h"
#include "kivtools/device_view.h"
#include "kivtools/failure.h"
#include "kivtools/report.h"
#include "kivtools/status_text.h"
#include "kivweb.h"
#include "q7lib.h"

namespace kivweb {
namespace {

using kivtools::CallFailed;
using kivtools::DeviceView;

json outcome(const std::string &call, int32_t status) {
    return {{"ok", status == 0},
            {"call", call},
            {"status", status},
            {"message", status == 0 ? std::string("done") : kivtools::status_meaning(call, status)}};
}

// The one place where a library status becomes an HTTP status.
int http_status_of(const std::string &call, int32_t status) {
    if (status == 0) return 200;
    const std::string meaning = kivtools::status_meaning(call, status);
    if (meaning == "no such device" || meaning.rfind("no such device,", 0) == 0 ||
        (call == "get_device_info_by_mac" && status == -8))
        return 404;
    if (status == -17 || status == -22) return 409;  // online, not removed; nothing changed
    if (status == -16) return 503;                   // the store could not be read now
    return 500;
}

Reply failure(const std::string &call, int32_t status) { return {http_status_of(call, status), outcome(call, status)}; }

Reply failure(const CallFailed &failed) { return failure(failed.call, failed.status); }

// The device of a MAC, or the reply that says why there is none.
std::optional<Reply> missing_device(const std::string &mac, DeviceView &device) {
    const kivtools::CallStatus read = kivtools::read_device_view(mac, device);
    if (read.ok()) return std::nullopt;
    return failure(read.call, read.status);
}

Reply done(const std::string &call, const std::string &mac) {
    Reply reply{200, outcome(call, 0)};
    DeviceView device;
    if (kivtools::read_device_view(mac, device).ok()) reply.body["device"] = kivtools::to_json(device);
    return reply;  // a device removed meanwhile has no view; the change itself is done
}

// A handle of the reads' own on the store, for its change journal; null when it cannot be opened.
q7_handle *journal() {
    static q7_handle *store = q7_init_ex(Q7_OPEN_EXISTING);
    return store;
}

// The store's newest change; nothing when it cannot be read.
std::optional<uint64_t> store_change() {
    uint64_t seq = 0;
    if (!journal() || q7_change_last(journal(), &seq) != Q7_OK) return std::nullopt;
    return seq;
}

// The memory of the list's last text, handed back by whoever drops the last hold of that
// text (an answer's thread once it is sent, or the cache when no answer holds it): the
// next text takes it over, as 440 KB of fresh pages for each new text cost more than
// writing it.
class SpareText {
public:
    void put(std::string &&text) {
        std::lock_guard lock(mutex_);
        text_ = std::move(text);
    }
    std::string take() {
        std::lock_guard lock(mutex_);
        return std::exchange(text_, {});
    }

private:
    std::mutex mutex_;
    std::string text_;
};

std::shared_ptr<std::string> shared_text(std::string text, const std::shared_ptr<SpareText> &spare) {
    return {new std::string(std::move(text)), [spare](std::string *done) {
                spare->put(std::move(*done));
                delete done;
            }};
}

// Every device, read again only when the store changed since the last reading: reading
// 256 records costs a rebuild of the slot table per record, the journal's newest change
// one read. The change is taken before the records, so a change made while they are read
// makes the next request read them again. After changes that each concern one device's
// record, only those devices are read again (the change feed names their slots).
struct DeviceCache {
    std::vector<DeviceView> devices;  // in slot order
    kivtools::DeviceListRoom room;    // the records' room, kept from one reading to the next
    // As JSON text; replaced, never changed while an answer may still be sending it.
    std::shared_ptr<std::string> list;
    std::shared_ptr<SpareText> spare = std::make_shared<SpareText>();
    std::shared_ptr<const std::string> summary;
    // Follows the journal on from what the list holds: its position is the newest change
    // read into the list. Null when the journal could not be read (the next request reads all).
    std::unique_ptr<kivtools::ChangeFeed> feed;
};

void encode(DeviceCache &cache) {
    cache.list.reset();  // its memory is spare now, unless an answer still sends it
    cache.list = shared_text(kivtools::device_list_json(cache.devices, -1, cache.spare->take()), cache.spare);
    cache.summary =
        std::make_shared<const std::string>(kivtools::dump_json(kivtools::to_json(kivtools::summarise(cache.devices))));
}

// Kinds of change that concern one slot's record (the change's slot), and kinds that
// concern no record; any other (a new device's slot table stamp, settings, upgrades, lost
// changes) makes everything be read again.
bool is_record_change(const std::string &kind) {
    static const std::set<std::string> kinds = {"added",     "removed", "state",  "ip",        "access",
                                                "signature", "name",    "detail", "timestamp", "connection"};
    return kinds.count(kind) > 0;
}
bool is_outside_records(const std::string &kind) { return kind == "acl" || kind == "announce"; }

// The slots whose records changed since the cache's reading; nothing when some change may
// concern more than that.
std::optional<std::set<int32_t>> changed_slots(kivtools::ChangeFeed &feed) {
    std::vector<kivtools::DeviceChange> changes;
    const int status = feed.next(changes, 0);
    if (status != Q7_OK) return std::nullopt;
    std::set<int32_t> slots;
    for (const auto &change : changes) {
        if (is_outside_records(change.kind)) continue;
        if (!is_record_change(change.kind) || change.slot < 0) return std::nullopt;
        slots.insert(change.slot);
    }
    return slots;
}

// Reads again the devices whose records changed since the cache's reading, up to `now`
// at least; false when that is not enough (then everything is read again).
bool read_changed(DeviceCache &cache, uint64_t now) {
    if (!cache.feed || now < cache.feed->position()) return false;  // a store made anew goes back
    const auto slots = changed_slots(*cache.feed);
    if (!slots || cache.feed->position() < now) return false;
    for (const int32_t slot : *slots) {
        DeviceView view;
        const kivtools::CallStatus read = kivtools::read_device_view(slot, view);
        const auto at = std::lower_bound(cache.devices.begin(), cache.devices.end(), slot,
                                         [](const DeviceView &d, int32_t s) { return d.slot < s; });
        const bool held = at != cache.devices.end() && at->slot == slot;
        if (read.status == -12) {  // the slot is free now
            if (held) cache.devices.erase(at);
        } else if (!read.ok()) {
            return false;
        } else if (held) {
            *at = std::move(view);
        } else {
            cache.devices.insert(at, std::move(view));
        }
    }
    encode(cache);
    return true;
}

std::optional<Reply> read_all(DeviceCache &cache) {
    const std::optional<uint64_t> now = store_change();
    if (now && cache.feed && cache.feed->position() == *now) return std::nullopt;
    if (now && read_changed(cache, *now)) return std::nullopt;
    cache.feed.reset();
    // After a change that is no device's (a setting, say) the list is most often what it
    // was: then the records and evidence are read again and compared, and its text kept.
    bool changed = true;
    const kivtools::CallStatus read = kivtools::refresh_device_views(cache.devices, changed, journal(), cache.room);
    if (!read.ok()) return failure(read.call, read.status);
    if (changed || !cache.list) encode(cache);
    if (now) cache.feed = std::make_unique<kivtools::ChangeFeed>(journal(), *now);
    return std::nullopt;
}

DeviceCache &device_cache() {
    static DeviceCache cache;
    return cache;
}

}  // namespace

std::mutex &library_lock() {
    static std::mutex lock;
    return lock;
}

Reply device_list() {
    std::lock_guard lock(library_lock());
    if (auto failed = read_all(device_cache())) return *failed;
    return {200, {}, device_cache().list};
}

Reply device_one(const std::string &mac) {
    std::lock_guard lock(library_lock());
    DeviceView device;
    if (auto refused = missing_device(mac, device)) return *refused;
    return {200, kivtools::to_json(device)};
}

Reply summary() {
    std::lock_guard lock(library_lock());
    if (auto failed = read_all(device_cache())) return *failed;
    return {200, {}, device_cache().summary};
}

json device_types() {
    auto catalogue = json::array();
    for (int row = 0; row < KIV_DEVICE_TYPE_COUNT; ++row) {
        const device_type_entry &entry = Newtypestorage[row];
        catalogue.push_back({{"fing_type", kivtools::text_of(entry.fing_type)},
                             {"type_id", entry.type_id},
                             {"type_name", kivtools::text_of(entry.type_name)}});
    }
    auto names = json::array();
    for (int32_t id = 1;; ++id) {
        const char *name = get_zentora_device_type(id);
        if (!name) break;
        names.push_back({{"type_id", id}, {"type_name", name}});
    }
    return {{"types", names}, {"catalogue", catalogue}};
}

Reply set_custom_values(const std::string &mac, const json &values) {
    struct Change {
        kivtools::CustomValue what;
        std::string value;
    };
    static const std::pair<const char *, kivtools::CustomValue> kKeys[] = {
        {"name", kivtools::CustomValue::name},
        {"type", kivtools::CustomValue::type},
        {"model", kivtools::CustomValue::model},
        {"brand", kivtools::CustomValue::brand},
    };
    std::vector<Change> changes;
    for (const auto &[key, what] : kKeys) {
        if (!values.contains(key)) continue;
        if (!values[key].is_string()) return {400, {{"error", std::string(key) + " must be a string"}}};
        changes.push_back({what, values[key].get<std::string>()});
        kivtools::check_custom(what, changes.back().value);
    }
    for (const auto &item : values.items())
        if (std::none_of(std::begin(kKeys), std::end(kKeys), [&](const auto &k) { return item.key() == k.first; }))
            return {400, {{"error", "unknown key \"" + item.key() + "\" (name, type, model, brand)"}}};
    if (changes.empty()) return {400, {{"error", "nothing to change: give name, type, model or brand"}}};

    std::lock_guard lock(library_lock());
    DeviceView device;
    if (auto refused = missing_device(mac, device)) return *refused;
    // One call per value, in order, the first failure ending them: "calls" says which were
    // done, so a failure midway does not hide the values already changed.
    auto calls = json::array();
    std::string call;
    Reply reply;
    try {
        for (const auto &change : changes) {
            call = kivtools::custom_call(change.what);
            kivtools::set_custom(change.what, mac, change.value, 0);
            calls.push_back(outcome(call, 0));
        }
        reply = done(call, mac);
    } catch (const CallFailed &failed) {
        reply = failure(failed);
        calls.push_back(outcome(failed.call, failed.status));
    }
    reply.body["calls"] = std::move(calls);
    return reply;
}

Reply set_access(const std::string &mac, const std::string &access) {
    if (access != "allow" && access != "block")
        return {400, {{"error", "access must be \"allow\" or \"block\""}}};
    std::lock_guard lock(library_lock());
    DeviceView device;
    if (auto refused = missing_device(mac, device)) return *refused;
    const char *list[] = {mac.c_str()};
    const int32_t status = kiv_update_pause_list(list, access == "block" ? 0 : 1, 1, 0);
    if (access == "block" && (status == 0 || status == -22)) release_hold(mac);
    if (status != 0) return failure("kiv_update_pause_list", status);
    return done("kiv_update_pause_list", mac);
}

Reply remove_device(const std::string &mac) {
    std::lock_guard lock(library_lock());
    const int32_t status = kiv_remove_macaddress_entry(mac.c_str());
    return failure("kiv_remove_macaddress_entry", status);  // 0 gives 200 and "done"
}

Reply acl_state() {
    std::lock_guard lock(library_lock());
    const int32_t now = kiv_get_ACL();
    if (now < 0) return failure("kiv_get_ACL", now);
    return {200, {{"acl", now == 1}}};
}

Reply set_acl(bool on) {
    std::lock_guard lock(library_lock());
    const int32_t status = kiv_set_ACL(on ? 1 : 0);
    Reply reply = failure("kiv_set_ACL", status);
    if (status == 0) reply.body["acl"] = kiv_get_ACL() == 1;
    return reply;
}

}  // namespace kivweb

// The change feed: the store's change journal turned into device-level events.
#include "kivtools/change_feed.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string_view>

#include "kivtools/store_names.h"

namespace kivtools {
namespace {

constexpr std::string_view kFreeMac = "00:00:00:00:00:00";
constexpr size_t kBatch = 64;

// The three per-slot tables: a row is a slot. The MAC of a slot is in all three.
constexpr std::string_view kSignature = names::kSignatureTable;
constexpr std::string_view kDetail = names::kDetailTable;
constexpr std::string_view kConnection = names::kConnectionTable;
// The project's evidence table: a row is a slot too, but its MAC follows the slot's.
constexpr std::string_view kEvidence = "KivEvidence";

struct Rule {
    std::string_view table;
    std::string_view field;  // "" matches every field of the table
    const char *kind;
};

// First match wins. Per-slot fields first, then the one-row tables.
constexpr Rule kRules[] = {
    {kSignature, "Devicestate", "state"},
    {kSignature, "DeviceIP", "ip"},
    {kSignature, "AllowOrBlock", "access"},
    {kSignature, "", "signature"},
    {kDetail, "DisplayNameCustom", "name"},
    {kDetail, "DisplayNameDPI", "name"},
    {kDetail, "DisplayNameZentora", "name"},
    {kDetail, "DeviceDisplayName", "name"},
    {kDetail, "DeviceHostname", "name"},
    {kDetail, "Timestamp", "timestamp"},
    {kDetail, "", "detail"},
    {kConnection, "", "connection"},
    {kEvidence, "", "evidence"},
    {"DALHNotifyDTN", "Index", "announce"},
    {"DALHNotifyCDUPDATE", "IndexCD", "announce"},
    {"KIVGeneral", "", "announce"},  // the slot of a custom value, and its producer
    {"FeatureCfg", "ACLEnable", "acl"},
    {"General", "KIVTableupgradestatus", "upgrade"},
    {"KivFWupgrade", "", "upgrade"},
    {"kivgeneral", "WeeklyRefreshType", "refresh"},
    {"kivgeneral", "RefreshComplete", "refresh"},
    {"general", "KIVSyncTimestamp", "sync"},
};

const char *kind_of(std::string_view table, std::string_view field) {
    for (const auto &rule : kRules)
        if (rule.table == table && (rule.field.empty() || rule.field == field)) return rule.kind;
    return "setting";
}

bool is_slot_table(std::string_view table) { return table == kSignature || table == kDetail || table == kConnection; }

// The slot a notification field names; -1 when its value is no slot.
int32_t announced_slot(std::string_view field, std::string_view value) {
    if (field == "Producerid") return -1;  // the producer of a custom value, no slot
    int32_t slot = -1;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), slot);
    if (error != std::errc() || end != value.data() + value.size() || slot < 0 || slot >= KIV_MAX_SLOTS) return -1;
    return slot;
}

std::string read_mac(q7_handle *store, int32_t slot) {
    uint8_t mac[6] = {};
    if (q7_get_mac(store, names::kSignatureTable, slot, names::kMac, mac) != Q7_OK) return "";
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text == kFreeMac ? "" : text;
}

// The store's newest change; 0 when the journal cannot be read.
uint64_t last_change(q7_handle *store) {
    uint64_t seq = 0;
    q7_change_last(store, &seq);
    return seq;
}

const std::vector<std::string> kKeys = {"seq", "time_us", "kind", "slot", "mac", "table",
                                        "field", "old", "new", "lost"};

}  // namespace

json to_json(const DeviceChange &c) {
    json j;
    j["seq"] = c.seq;
    j["time_us"] = c.time_us;
    j["kind"] = c.kind;
    j["slot"] = c.slot < 0 ? json(nullptr) : json(c.slot);
    j["mac"] = c.mac.empty() ? json(nullptr) : json(c.mac);
    j["table"] = c.table;
    j["field"] = c.field;
    j["old"] = c.old_value;
    j["new"] = c.new_value;
    j["lost"] = c.lost;
    return j;
}

const std::vector<std::string> &device_change_keys() { return kKeys; }

ChangeFeed::ChangeFeed(q7_handle *store) : ChangeFeed(store, last_change(store)) {}

ChangeFeed::ChangeFeed(q7_handle *store, uint64_t after) : store_(store), after_(after) {
    for (int32_t slot = 0; slot < KIV_MAX_SLOTS; ++slot) last_macs_[slot] = macs_[slot] = read_mac(store_, slot);
}

std::string ChangeFeed::mac_of_row(int32_t row) const {
    if (row < 0 || row >= KIV_MAX_SLOTS) return "";
    return macs_[row].empty() ? last_macs_[row] : macs_[row];
}

void ChangeFeed::follow(const q7_change &c, std::vector<DeviceChange> &out) {
    DeviceChange e;
    e.seq = c.seq;
    e.time_us = c.time_us;
    e.table = c.table;
    e.field = c.field;
    e.old_value = c.old_value;
    e.new_value = c.new_value;
    const bool in_range = c.row >= 0 && c.row < KIV_MAX_SLOTS;
    const bool per_slot = (is_slot_table(e.table) || e.table == kEvidence) && in_range;

    if (is_slot_table(e.table) && in_range && e.field == "DeviceMAC") {
        // Each of the three tables holds the MAC; the signature table's change is the one shown.
        const std::string old_mac = e.old_value == kFreeMac ? "" : e.old_value;
        const std::string new_mac = e.new_value == kFreeMac ? "" : e.new_value;
        macs_[c.row] = new_mac;
        if (!new_mac.empty()) last_macs_[c.row] = new_mac;
        if (e.table != kSignature) return;
        e.slot = c.row;
        if (!old_mac.empty()) {
            DeviceChange removed = e;
            removed.kind = "removed";
            removed.mac = old_mac;
            out.push_back(removed);
        }
        if (!new_mac.empty()) {
            e.kind = "added";
            e.mac = new_mac;
            out.push_back(e);
        }
        return;
    }

    e.kind = kind_of(e.table, e.field);
    if (per_slot) {
        e.slot = c.row;
        e.mac = mac_of_row(c.row);
    } else if (e.kind == std::string_view("announce")) {
        e.slot = announced_slot(e.field, e.new_value);
        e.mac = mac_of_row(e.slot);
    }
    out.push_back(e);
}

int ChangeFeed::next(std::vector<DeviceChange> &out, int timeout_ms) {
    const int waited = q7_change_wait(store_, after_, timeout_ms);
    if (waited != Q7_OK) return waited;
    std::vector<q7_change> batch(kBatch);
    bool any = false;
    while (true) {
        size_t count = 0;
        uint64_t lost = 0;
        const int status = q7_change_read(store_, after_, batch.data(), batch.size(), &count, &lost);
        if (status != Q7_OK) return any ? Q7_OK : status;
        if (lost > 0) {
            DeviceChange e;
            e.kind = "lost";
            e.lost = lost;
            e.seq = after_ + lost;
            out.push_back(e);
            after_ += lost;
            any = true;
        }
        for (size_t i = 0; i < count; ++i) {
            follow(batch[i], out);
            after_ = batch[i].seq;
        }
        any = any || count > 0;
        if (count < batch.size()) return any ? Q7_OK : Q7_E_TIMEOUT;
    }
}

}  // namespace kivtools


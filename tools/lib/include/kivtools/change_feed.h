// The change feed: every change committed to the store, in commit order and from any
// process, as device-level events (slot, MAC, kind, field, old and new value, time).
// `kivctl watch` prints it; kivweb's live updates send it. It is built on the store's change
// journal, so a reader misses nothing the journal still keeps, and learns how many changes
// it lost when it fell further behind (one "lost" event).
//
// JSON keys of one event, always all of them, in this order (the stable key set):
//   seq       number  the store's commit sequence number of the change (1, 2, ...)
//   time_us   number  commit time, microseconds since the epoch
//   kind      text    see below
//   slot      number  the device's slot; for "announce", the slot announced; null when
//                     the change is about no one device (a setting, "lost")
//   mac       text    the device's MAC ("removed": the MAC it had); null when none
//   table     text    the store table
//   field     text    the store field
//   old       text    the value before, in the store's text form
//   new       text    the value after
//   lost      number  "lost" only: how many changes the journal no longer kept; else 0
// Kinds: added, removed (a slot's MAC set or cleared), state, ip, access, signature (the
// other signature fields), name (display names, host name), detail (the other detail
// fields), timestamp, connection, evidence (the recognition service's table
// "KivEvidence"), announce (a notification field written; also when it
// names the same slot again), acl, upgrade, refresh, sync (the slot table's
// synchronisation stamp), setting (any other one-row field), lost.
// Keys are only ever added at the end; none is renamed or removed.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "kivapi.h"
#include "kivtools/device_view.h"
#include "q7lib.h"

namespace kivtools {

struct DeviceChange {
    uint64_t seq = 0;
    int64_t time_us = 0;
    std::string kind;
    int32_t slot = -1;  // -1: none
    std::string mac;    // "": none
    std::string table, field, old_value, new_value;
    uint64_t lost = 0;
};

json to_json(const DeviceChange &change);
// Every key of to_json(change), in order.
const std::vector<std::string> &device_change_keys();

class ChangeFeed {
public:
    // Follows `store` (which must outlive the feed) from the change after `after`; by
    // default from its newest change, so only changes made from now on are seen.
    explicit ChangeFeed(q7_handle *store);
    ChangeFeed(q7_handle *store, uint64_t after);

    // Waits at most timeout_ms (< 0: for ever) for changes and appends them to `out` in
    // commit order. Q7_OK when some came, Q7_E_TIMEOUT when none, else the store's status.
    int next(std::vector<DeviceChange> &out, int timeout_ms);
    // The seq of the last change handed out (or the start).
    uint64_t position() const { return after_; }

private:
    void follow(const q7_change &change, std::vector<DeviceChange> &out);
    std::string mac_of_row(int32_t row) const;

    q7_handle *store_;
    uint64_t after_ = 0;
    // What each slot holds now, and the last device it held (for the resets of a removal).
    std::array<std::string, KIV_MAX_SLOTS> macs_{}, last_macs_{};
};

}  // namespace kivtools

// The history's writer: follows the store's change journal, keeps the history of each
// device whose slot changed, and writes the household events.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kivtools/change_feed.h"
#include "kivtools/history.h"

namespace kivhistory {

struct Settings {
    kivtools::HistoryLimits limits;
    int64_t link_wait_s = 10;   // how long a new private MAC waits for its DHCP evidence
    int64_t settle_ms = 100;    // a changed slot is read once quiet this long (10x at most)
    int32_t free_old_at = 170;  // slots in use from which a linked device's older MACs are freed
};

class Follower {
public:
    Follower(q7_handle *store, const Settings &settings);

    // The history from the whole device list as it is now (at start, after a journal
    // loss): no events, since nobody saw when what changed. False when the list or the
    // store could not be read (said on stderr).
    bool reconcile(int64_t now);
    // The changes the feed handed out: removals at once, the other slots once settled.
    void on_changes(const std::vector<kivtools::DeviceChange> &changes, int64_t now);
    // Takes the slots that have settled; the milliseconds until the next one will (-1: none).
    int settle(int64_t now);
    // Once a second: private MACs whose evidence did not come in time; every hour, ageing.
    void on_tick(int64_t now);

private:
    void take_slot(int32_t slot, int64_t now);
    void free_older_macs(const kivtools::HistoryDevice &device);
    void said(const std::vector<kivtools::HouseholdEvent> &events, int status, const char *what);

    static int64_t monotonic_ms();

    struct Settling {
        int64_t first = 0, last = 0;  // monotonic ms of its first and last change
    };
    kivtools::History history_;
    std::map<int32_t, Settling> settling_;
    Settings settings_;
    // Private MACs never seen, waiting for their evidence: slot -> (MAC, since).
    std::map<int32_t, std::pair<std::string, int64_t>> waiting_;
    int64_t last_aged_ = 0;
};

}  // namespace kivhistory

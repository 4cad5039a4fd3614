// identify: evidence in the store run through the rules, and what they recognise reported
// to the device list through update_device_detail, only when it changed.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kivtools/change_feed.h"
#include "kivtools/evidence.h"
#include "kivtools/recognition.h"
#include "kivtools/producer.h"
#include "kivtools/report.h"

namespace ident {

// The recognition service's producer id: its reports are its own in the store's
// "Producerid" (20 is the lease hook's, 40 the presence daemon's, 60 kivguard's).
inline constexpr int32_t kIdentId = 70;

// What the listeners drop from the network (past a limit, not text): counted, and the
// first and every 100th of each kind said on stderr, so a flood cannot flood the journal.
class Drops {
public:
    explicit Drops(const char *source) : source_(source) {}
    void drop(const char *what, const std::string &detail);
    uint64_t total() const { return total_; }

private:
    const char *source_;
    uint64_t total_ = 0;
    std::map<std::string, uint64_t> by_kind_;
};

class Identifier {
public:
    Identifier(const kivtools::Session &session, kivtools::Rules rules, std::string registry_dir);

    // Every device in the table: what it was left at when the service was not running.
    void reconcile();
    // The store's changes since the last look (none is a look too): a device's new
    // evidence, a new device, a lost stretch. A producer writes its evidence one field a
    // commit, so a slot is recognised once its writer has finished: when the last of its
    // changes was a "...Seen" field (each writer's last), or after it stayed quiet for
    // kQuietLooks looks, and at the latest after kMostLooks.
    void on_changes(const std::vector<kivtools::DeviceChange> &changes);
    static constexpr int kQuietLooks = 4, kMostLooks = 20;
    // Recognises the device in `slot` and reports it when that changed. False when a
    // library or store call failed (said on stderr).
    bool recognise(int32_t slot);

    // The slot whose device has `ip`, -1 when none.
    int32_t slot_of_ip(const std::string &ip) const;
    std::string mac_in(int32_t slot) const;
    q7_handle *store() const { return session_.store(); }

    uint64_t reports() const { return reports_; }

private:
    const kivtools::Session &session_;
    kivtools::Rules rules_;
    std::string registry_dir_;
    uint64_t reports_ = 0;
    // The slots whose evidence is still being written.
    struct Settling {
        int looks = 0, quiet_looks = 0;
        bool finished = false;
    };
    std::map<int32_t, Settling> settling_;
};

}  // namespace ident

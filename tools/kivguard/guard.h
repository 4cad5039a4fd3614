// guard: one check of kivguard. It reads the store (only after a commit: the change
// journal's last number says whether anything changed), applies the time rules through the
// library's pause list, and brings the firewall's set of blocked MACs in line with the
// devices' "AllowOrBlock" and the access-control switch. The rules are evaluated at every
// check against the wall clock, so a clock step is followed at the next check.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "firewall.h"
#include "kivtools/schedule.h"
#include "q7lib.h"

namespace kivguard {

// Its pause-list calls are announced (not 10) and tell in the log who made them.
inline constexpr int32_t kGuardProducerId = 60;

// A device as kivguard needs it, read straight from its "Kivsignature" row.
struct Device {
    int32_t slot = -1;
    std::string mac;  // upper case
    std::string ip;   // dotted quad, "0.0.0.0" when unknown
    bool blocked = false;
    bool held = false;  // blocked by kivguard for a rule
};

class Guard {
public:
    Guard(q7_handle *store, Firewall &firewall) : store_(store), firewall_(firewall) {}

    // The first check, at wall-clock time `now`: the table made anew with the set as the
    // store says (the reconciliation). "" or why the firewall cannot be set up.
    std::string start(int64_t now, const std::vector<std::string> &wan);
    // One check at wall-clock time `now`. False when the firewall refused a change (said
    // on stderr; the next check tries again).
    bool check(int64_t now);
    // The devices as last read.
    const std::vector<Device> &devices() const { return devices_; }
    bool acl_on() const { return acl_on_; }
    // The MACs the firewall drops now.
    const std::set<std::string> &enforced() const { return enforced_; }

    // What the firewall is to drop: the blocked devices while access control is on.
    static std::set<std::string> to_enforce(const std::vector<Device> &devices, bool acl_on);

private:
    void read_store();
    void apply_rules(int64_t now);
    void change_access(const std::vector<const Device *> &devices, bool block);
    void remove_expired_pauses(int64_t now);
    bool enforce();

    q7_handle *store_;
    Firewall &firewall_;
    uint64_t seen_seq_ = UINT64_MAX;  // the journal's last number at the last reading
    std::vector<Device> devices_;
    std::vector<kivtools::schedule::Rule> rules_;
    bool acl_on_ = false;
    std::set<std::string> enforced_;
    bool installed_ = true;  // the set holds enforced_ (install() filled it)
    std::string rules_problem_;
};

}  // namespace kivguard

// guard: the store read, the rules applied, the firewall's set in line.
#include "guard.h"

#include <cstdio>
#include <cstring>

#include "kivapi.h"
#include "kivtools/schedule_store.h"
#include "kivtools/oui.h"
#include "kivtools/producer.h"

namespace kivguard {
namespace {

namespace schedule = kivtools::schedule;
using kivtools::say;

std::string ip_text(const uint8_t ip[4]) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
    return text;
}

// The names of the rules that block `mac` at `now`, for the log.
std::string rules_blocking(const std::vector<schedule::Rule> &rules, const std::string &mac, int64_t now) {
    std::string names;
    for (const schedule::Rule &rule : rules) {
        if (!schedule::blocks(rule, now)) continue;
        for (const std::string &device : rule.devices)
            if (device == mac) names += (names.empty() ? "\"" : ", \"") + rule.name + "\"";
    }
    return names;
}

}  // namespace

// With access control off the result is empty, so nothing is dropped even though devices stay
// marked as blocked in the store. A set has one order and no duplicates, which lets enforce()
// compare two of them directly.
std::set<std::string> Guard::to_enforce(const std::vector<Device> &devices, bool acl_on) {
    std::set<std::string> macs;
    if (!acl_on) return macs;
    for (const Device &d : devices)
        if (d.blocked) macs.insert(d.mac);
    return macs;
}

void Guard::read_store() {
    uint64_t seq = 0;
    // The number is taken before the rows are read, so a commit that lands during the reading has
    // a later number and causes another reading at the next check. Setting seen_seq_ to UINT64_MAX
    // forces a reading.
    if (q7_change_last(store_, &seq) == Q7_OK && seq == seen_seq_) return;
    std::vector<Device> devices;
    for (int32_t slot = 0; slot < KIV_MAX_SLOTS; ++slot) {
        uint8_t mac[6] = {}, ip[4] = {};
        static const uint8_t kFree[6] = {};
        if (q7_get_mac(store_, "Kivsignature", slot, "DeviceMAC", mac) != Q7_OK || !std::memcmp(mac, kFree, 6))
            continue;
        char access[8] = {};
        q7_get_enum(store_, "Kivsignature", slot, "AllowOrBlock", access, sizeof access);
        q7_get_ipv4(store_, "Kivsignature", slot, "DeviceIP", ip);
        Device d;
        d.slot = slot;
        d.mac = oui::mac_text(mac);
        d.ip = ip_text(ip);
        // Only the exact text "block" counts as blocked.
        d.blocked = std::strcmp(access, "block") == 0;
        d.held = schedule::is_held(store_, slot, d.mac);
        devices.push_back(std::move(d));
    }
    uint8_t acl = 0;
    // If the switch cannot be read, its last known value stays in force.
    if (q7_get_bool(store_, "FeatureCfg", 0, "ACLEnable", &acl) == Q7_OK) acl_on_ = acl != 0;
    std::vector<schedule::Rule> rules;
    const std::string problem = schedule::read_rules(store_, rules);
    // Said only when the problem's text changes, so a lasting failure does not fill the log at
    // each check.
    if (problem != rules_problem_ && !problem.empty()) say("cannot read the rules (none applied): %s", problem.c_str());
    rules_problem_ = problem;
    if (problem.empty()) rules_ = std::move(rules);
    devices_ = std::move(devices);
    seen_seq_ = seq;
}

void Guard::change_access(const std::vector<const Device *> &devices, bool block) {
    if (devices.empty()) return;
    std::vector<const char *> macs;
    for (const Device *d : devices) macs.push_back(d->mac.c_str());
    // The library's flag is the reverse of `block`: 0 blocks, 1 allows. The pointers lead into the
    // devices' own strings, which must not change during the call.
    const int32_t status = kiv_update_pause_list(macs.data(), block ? 0 : 1, static_cast<uint32_t>(macs.size()),
                                                 kGuardProducerId);
    // -22 says that no listed device changed, which is no failure here: the devices may already be
    // as wanted.
    if (status != 0 && status != -22) {
        say("%s", kivtools::call_failure_text("kiv_update_pause_list", status).c_str());
    }
}

// Compares what the rules want at `now` with each device's state and its hold. A device blocked
// without a hold matches no branch when no rule wants it, so a block made by hand is never lifted
// here.
void Guard::apply_rules(int64_t now) {
    if (!rules_problem_.empty()) return;  // unreadable rules lift nothing and block nothing
    const std::set<std::string> wanted = schedule::blocked_devices(rules_, now);
    std::vector<const Device *> to_block, to_allow;
    bool wrote = false;
    for (const Device &d : devices_) {
        const bool want = wanted.count(d.mac) != 0;
        if (want && !d.blocked) {
            // The hold first: should kivguard stop in between, its next start finds the hold
            // and either blocks (the rule still holds) or forgets it.
            if (const int status = schedule::set_hold(store_, d.slot, d.mac); status != Q7_OK) {
                // Without its hold the block could never be lifted by the rule: not now.
                say("cannot record the hold of %s: %s", d.mac.c_str(), q7_error_string(status));
                // Only this device is left out; the next check evaluates the rules again and
                // retries it.
                continue;
            }
            // The lists point into devices_, so read_store(), which replaces that vector, may run
            // only after their last use.
            to_block.push_back(&d);
            say("blocking %s: rule %s", d.mac.c_str(), rules_blocking(rules_, d.mac, now).c_str());
        } else if (!want && d.held && d.blocked) {
            to_allow.push_back(&d);
            say("allowing %s: no rule blocks it now", d.mac.c_str());
        } else if (!want && d.held) {
            schedule::clear_hold(store_, d.slot);  // allowed by hand meanwhile: nothing left to lift
            wrote = true;
        }
    }
    change_access(to_block, true);
    change_access(to_allow, false);
    // The hold goes after the call that allows. Should kivguard stop in between, an allowed device
    // with a hold remains, which a later check clears; the other order could leave a block that no
    // rule would lift.
    for (const Device *d : to_allow) schedule::clear_hold(store_, d->slot);
    if (wrote || !to_block.empty() || !to_allow.empty()) {
        // Reads the store again at once, so the firewall step of this same check sees the new
        // access states.
        seen_seq_ = UINT64_MAX;
        read_store();
    }
}

void Guard::remove_expired_pauses(int64_t now) {
    for (const schedule::Rule &rule : rules_) {
        if (!schedule::expired(rule, now)) continue;
        const std::string problem = schedule::remove_rule(store_, rule.row);
        if (problem.empty()) say("pause \"%s\" ended", rule.name.c_str());
        else say("%s", problem.c_str());
        // Makes the read_store() that follows in check() fetch the rules again, without the
        // removed ones.
        seen_seq_ = UINT64_MAX;
    }
}

bool Guard::enforce() {
    const std::set<std::string> wanted = to_enforce(devices_, acl_on_);
    // After a refused change installed_ is false, so the set is sent again even if it equals
    // enforced_.
    if (wanted == enforced_ && installed_) return true;
    const std::string problem = firewall_.set_blocked(wanted);
    if (!problem.empty()) {
        say("cannot change the firewall: %s", problem.c_str());
        installed_ = false;
        return false;
    }
    // Only differences are logged: going from {A, B} to {B, C} reports C as dropped and A as
    // forwarded again, and says nothing of B.
    for (const std::string &mac : wanted)
        if (!enforced_.count(mac)) say("dropping %s's forwarded traffic", mac.c_str());
    for (const std::string &mac : enforced_)
        if (!wanted.count(mac)) say("forwarding %s's traffic again", mac.c_str());
    enforced_ = wanted;
    installed_ = true;
    return true;
}

// The rules are applied before the table is made, so its first set already holds the devices they
// block. `wan` is used only here; later changes touch the set's elements and leave the chain
// alone.
std::string Guard::start(int64_t now, const std::vector<std::string> &wan) {
    read_store();
    apply_rules(now);
    const std::set<std::string> wanted = to_enforce(devices_, acl_on_);
    if (std::string problem = firewall_.install(wan, wanted); !problem.empty()) return problem;
    enforced_ = wanted;
    installed_ = true;
    return "";
}

bool Guard::check(int64_t now) {
    read_store();
    apply_rules(now);
    remove_expired_pauses(now);
    // If nothing was committed since the last reading, this costs only the query for the journal's
    // last number.
    read_store();
    return enforce();
}

}  // namespace kivguard

// presence: what the kernel's neighbour table says about the devices of the LAN, turned
// into their stored state. The store is the only memory: every decision reads it first,
// and only a change is written.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "kivtools/neighbours.h"
#include "kivtools/producer.h"
#include "kivtools/report.h"

namespace presence {

using kivtools::Neighbour;
using kivtools::Netlink;

// When quiet devices are probed, so that one that left without a word is "DOWN" within
// the budget, counted from the last time the kernel saw it answer (at the latest its
// departure): it is probed once it has been quiet for `quiet_ms`, found so within one
// `period_ms` of the check, and then takes `misses` failed probe rounds of the kernel in a
// row, each `round_ms` at most. One period is left over for the store and the scheduler.
struct Schedule {
    unsigned budget_ms = 0;
    unsigned misses = 0;    // failed rounds in a row that make a device DOWN (the hysteresis)
    unsigned round_ms = 0;  // the kernel's longest probe round on the watched interfaces
    unsigned period_ms = 0;
    unsigned quiet_ms = 0;
};

// The schedule for a budget; empty `why` when it can be met, else what is too short. A
// device is probed at most about every two periods, so the budget must leave the quiet
// time at least one period.
Schedule plan_schedule(unsigned budget_ms, unsigned misses, unsigned round_ms, std::string &why);

class Presence {
public:
    // interfaces: index to name, the LAN interfaces to watch.
    Presence(const kivtools::Session &session, Netlink &requests, std::map<int, std::string> interfaces,
             const Schedule &schedule, std::string registry_dir);

    // An event or a dump entry.
    void on_neighbour(const Neighbour &neighbour);
    // At start: every entry of the table as an event; then probe_missing.
    void reconcile(const std::vector<Neighbour> &table);
    // Periodically: entries the kernel has not confirmed for a while are probed.
    void probe_quiet(const std::vector<Neighbour> &table);
    // At start and periodically: the devices that the store has "UP" on these interfaces
    // and the kernel has no entry for are probed. Another producer may mark a device UP
    // that never talked to the gateway (dnsmasq replays its old leases when it starts),
    // and without an entry no event would ever say it left.
    void probe_missing(const std::vector<Neighbour> &table);

private:
    void seen(const std::string &interface, const std::string &mac, const std::string &ip);
    void ask_if_back(const Neighbour &neighbour);
    void forgotten(int ifindex, const std::string &interface, const Neighbour &neighbour);
    void missed_round(int ifindex, const std::string &interface, const Neighbour &neighbour);
    std::vector<std::string> stored_not_down(const std::string &interface, const Neighbour &neighbour) const;
    void set_state(const std::string &mac, const char *state, const std::string &why);
    void set_field(const std::string &mac, uint32_t code, const std::string &value);

    const kivtools::Session &session_;
    Netlink &requests_;
    std::map<int, std::string> interfaces_;
    Schedule schedule_;
    std::string registry_dir_;
    // Failed probe rounds in a row, by (interface index, address); reset by an answer.
    std::map<std::pair<int, uint32_t>, unsigned> misses_;
};

}  // namespace presence

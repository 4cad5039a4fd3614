// presence: what the kernel's neighbour table says about the devices of the LAN, turned
// into their stored state. The store is the only memory: every decision reads it first,
// and only a change is written.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "neighbours.h"
#include "kivtools/producer.h"
#include "kivtools/report.h"

namespace presence {

class Presence {
public:
    // interfaces: index to name, the LAN interfaces to watch. away_after_ms: a device the
    // kernel has not seen answer for half this time is probed, so one that left silently
    // is "DOWN" within this time (given that the kernel's probes take less than a quarter).
    Presence(const kivtools::Session &session, Netlink &requests, std::map<int, std::string> interfaces,
             unsigned away_after_ms, std::string registry_dir);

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
    void gone_by_mac(const std::string &mac);
    void gone_by_ip(const std::string &interface, const std::string &ip);
    void set_state(const std::string &mac, const char *state, const std::string &why);
    void set_field(const std::string &mac, uint32_t code, const std::string &value);

    const kivtools::Session &session_;
    Netlink &requests_;
    std::map<int, std::string> interfaces_;
    unsigned away_after_ms_;
    std::string registry_dir_;
};

}  // namespace presence

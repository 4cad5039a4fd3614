// firewall: kivguard's own nftables table, "inet kivguard", through libnftables. Nothing
// else of the ruleset is read or touched. Each change is one nftables transaction, so the
// kernel never holds half of one.
//
// The table:
//   set blocked   the MACs whose forwarded packets are dropped (ether_addr)
//   set sent      bytes each MAC sent through the gateway (to the WAN interfaces, when
//                 given), a counter per element, added as packets pass
//   set received  bytes forwarded to each IPv4 address (from the WAN interfaces, when
//                 given), the same way
//   chain forward (filter hook forward, priority filter - 10, policy accept)
//       [oifname WAN] ether saddr @blocked drop
//       [oifname WAN] update @sent { ether saddr }
//       [iifname WAN] update @received { ip daddr }
// What a block stops: every packet of the device that the gateway would forward (to the
// WAN, when WAN interfaces are given), IPv4 and IPv6. Packets to the gateway itself pass
// (its DHCP, DNS and the page keep answering), and so do packets between devices of one
// bridge, which the gateway does not route. The device's connections stall: nothing it
// sends gets through, its acknowledgements included.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

struct nft_ctx;

namespace kivguard {

class Firewall {
public:
    Firewall();
    ~Firewall();
    Firewall(const Firewall &) = delete;
    Firewall &operator=(const Firewall &) = delete;

    // Each returns "" when done, else the kernel's (or libnftables') own words.

    // The table made anew with `blocked` in its set, in one transaction that replaces an
    // older one: no moment without the table's rules. `wan`: interface names (checked:
    // letters, digits, '.', '-', '_', at most 15); empty means every forwarded packet.
    std::string install(const std::vector<std::string> &wan, const std::set<std::string> &blocked);
    // The set's elements replaced by `blocked`, in one transaction.
    std::string set_blocked(const std::set<std::string> &blocked);
    // Removes the table ("" also when there was none).
    std::string remove();
    // The byte counters of set "sent" (by MAC text, upper case) or "received" (by IPv4 text).
    std::string read_counters(const char *set, std::map<std::string, uint64_t> &bytes);

    // True when `name` may be an interface name.
    static bool valid_interface(const std::string &name);

private:
    std::string run(const std::string &commands);
    nft_ctx *ctx_ = nullptr;
};

}  // namespace kivguard

// neighbours: the kernel's IPv4 neighbour table (ARP) over rtnetlink, through libmnl.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <string>
#include <vector>

struct mnl_socket;
struct nlmsghdr;

namespace kivtools {

// One neighbour message: an event, or an entry of a dump.
struct Neighbour {
    bool deleted = false;  // RTM_DELNEIGH: the kernel dropped the entry
    int ifindex = 0;
    uint16_t state = 0;    // the kernel's NUD_* bits
    bool has_mac = false;  // the kernel sends none for an entry that is not valid
    uint8_t mac[6] = {};
    in_addr ip = {};
    uint32_t confirmed_ms = UINT32_MAX;  // since the kernel last saw the device answer
};

using NeighbourHandler = std::function<void(const Neighbour &)>;

// The kernel holds the entry as a device that answered or spoke from this MAC, and no
// probe of it has failed since: REACHABLE, STALE, DELAY or PERMANENT (PROBE is a doubt,
// FAILED and INCOMPLETE carry no MAC).
bool vouches_for(const Neighbour &neighbour, in_addr ip, const uint8_t mac[6]);

// How long one probe round of the kernel takes on `interface` at most, from its neighbour
// settings: an entry asked to PROBE gets ucast_solicit + app_solicit + mcast_resolicit
// requests, retrans_time_ms apart, before it is FAILED. 0 when the settings cannot be read.
unsigned probe_round_ms(const std::string &interface);

// One rtnetlink socket: either subscribed to neighbour events, or for requests.
class Netlink {
public:
    Netlink() = default;
    ~Netlink();
    Netlink(const Netlink &) = delete;
    Netlink &operator=(const Netlink &) = delete;

    // false with error() set when the socket cannot be opened.
    bool open_events();
    bool open_requests();
    int fd() const;
    const std::string &error() const { return error_; }

    // Hands every waiting event to `on` without blocking. false when the kernel dropped
    // events because they were not read in time (the caller should read a dump).
    bool read_events(const NeighbourHandler &on);
    // The whole IPv4 neighbour table; false (error() set) when the kernel did not answer.
    bool dump(std::vector<Neighbour> &table);
    // The bridges' forwarding tables: every MAC a bridge learned on one of its ports, by
    // MAC (upper case), to the port's name ("eth1"). The bridges' and ports' own addresses
    // are left out. False (error() set) when the kernel did not answer.
    bool dump_bridge_ports(std::map<std::string, std::string> &port_by_mac);
    // Asks the kernel to check the neighbour now: the entry goes to PROBE, and then to
    // REACHABLE or FAILED. `create`: make the entry when the kernel has none.
    bool probe(int ifindex, in_addr ip, const uint8_t mac[6], bool create);

private:
    bool open(unsigned groups);
    bool receive_until_done(uint32_t seq, const NeighbourHandler &on);
    bool ask_dump(uint8_t family, const char *what);
    bool receive(uint32_t seq, int (*on_message)(const nlmsghdr *, void *), void *data);
    mnl_socket *socket_ = nullptr;
    uint32_t port_ = 0;
    uint32_t seq_ = 0;
    std::string error_;
};

}  // namespace kivtools

// ports: the bridge port each device's MAC was learned on, from the kernel's bridge
// forwarding table (rtnetlink, AF_BRIDGE neighbours, through libmnl), into the device's
// "DeviceConnectionInterface". The producers that know only the bridge ("br0": the DHCP
// lease, the neighbour table) keep a port of that bridge as it stands (kivtools'
// reported_interface), so the two never undo each other.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "guard.h"

struct mnl_socket;

namespace kivguard {

class Ports {
public:
    Ports();
    ~Ports();
    Ports(const Ports &) = delete;
    Ports &operator=(const Ports &) = delete;

    // Every MAC a bridge learned, by MAC (upper case), to its port's name. False (with
    // problem() set) when the kernel did not answer.
    bool dump(std::map<std::string, std::string> &port_by_mac);
    const std::string &problem() const { return problem_; }
    // Reads the table at monotonic time `t` (at most once a second) and reports each
    // listed device whose port differs from the stored interface.
    void check(double t, const std::vector<Device> &devices);

private:
    static constexpr double kPeriod = 1.0;
    mnl_socket *socket_ = nullptr;
    uint32_t port_id_ = 0, seq_ = 0;
    std::string problem_, said_;
    double last_ = -1e9;
};

}  // namespace kivguard

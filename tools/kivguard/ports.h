// ports: the bridge port each device's MAC was learned on, from the kernel's bridge
// forwarding table (rtnetlink, AF_BRIDGE neighbours, kivtools' Netlink on libmnl), into
// the device's "DeviceConnectionInterface". The producers that know only the bridge
// ("br0": the DHCP lease, the neighbour table) keep a port of that bridge as it stands
// (kivtools' reported_interface), so the two never undo each other.
#pragma once

#include <string>
#include <vector>

#include "guard.h"
#include "kivtools/neighbours.h"

namespace kivguard {

class Ports {
public:
    Ports() { netlink_.open_requests(); }
    // Reads the table at monotonic time `t` (at most once a second) and reports each
    // listed device whose port differs from the stored interface.
    void check(double t, const std::vector<Device> &devices);

private:
    static constexpr double kPeriod = 1.0;
    kivtools::Netlink netlink_;
    std::string said_;  // the problem last said, said once
    double last_ = -1e9;
};

}  // namespace kivguard

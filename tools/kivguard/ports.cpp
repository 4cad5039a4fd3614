// ports: the bridge forwarding table to the devices' interfaces.
#include "ports.h"

#include <map>

#include "kivtools/producer.h"
#include "kivtools/report.h"

namespace kivguard {

void Ports::check(double t, const std::vector<Device> &devices) {
    // The time is stamped before the read, so a failed dump also waits out kPeriod; last_ starts
    // far in the past, so the first call reads at once.
    if (t - last_ < kPeriod) return;
    last_ = t;
    std::map<std::string, std::string> ports;
    if (!netlink_.dump_bridge_ports(ports)) {
        if (netlink_.error() != said_) kivtools::say("cannot read the bridge ports: %s", netlink_.error().c_str());
        said_ = netlink_.error();
        return;
    }
    // A good read clears this, so the same problem is said again if it comes back.
    said_.clear();
    for (const Device &d : devices) {
        const auto at = ports.find(d.mac);
        // A MAC the bridge does not list keeps its stored interface.
        if (at == ports.end() || at->second == d.interface) continue;
        const int32_t status = kivtools::report_field(d.mac, kivtools::kFieldInterface, at->second, kGuardProducerId);
        if (status == 0) kivtools::say("%s is on %s", d.mac.c_str(), at->second.c_str());
        else kivtools::say("%s", kivtools::call_failure_text("kiv_update_table_field", status).c_str());
    }
}

}  // namespace kivguard

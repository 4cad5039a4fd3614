// stations: what the kernel's Wi-Fi (nl80211, through libnl's genl) says about the devices
// associated with this gateway's access points: the AP's MAC and SSID, the station's
// signal and its transmit rate. On a gateway without nl80211 there is nothing to read,
// and the connection record's Wi-Fi fields are left to other producers.
#pragma once

#include <cstdint>
#include <map>
#include <string>

struct nl_sock;

namespace kivguard {

struct Station {
    std::string ap_mac;       // the AP interface's MAC, upper case
    std::string ssid;         // printable ASCII, at most 32 bytes (the record's room); else ""
    int signal_dbm = 0;       // 0: not given
    uint32_t rate_mbit = 0;   // transmit rate to the station, Mbit/s; 0: not given
    bool operator==(const Station &) const = default;
};

class Stations {
public:
    Stations();
    ~Stations();
    Stations(const Stations &) = delete;
    Stations &operator=(const Stations &) = delete;

    // "" when the kernel has nl80211; else why the Wi-Fi fields are left alone.
    const std::string &unavailable() const { return unavailable_; }
    // Every station of every AP interface, by station MAC (upper case). False when the
    // kernel did not answer (the map is then empty).
    bool dump(std::map<std::string, Station> &stations);

private:
    nl_sock *socket_ = nullptr;
    int family_ = -1;
    std::string unavailable_;
};

}  // namespace kivguard

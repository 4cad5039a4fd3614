// traffic: each device's bytes to and from the WAN, from the firewall's counters, as rates
// in the device's connection record ("DownloadBW", "UploadBW").
//   Unit: kbit/s (1000 bits a second), a decimal integer text ("12500"); the record's eight
//   characters hold up to 99999999 kbit/s. What is counted: the IPv4 and IPv6 packets the
//   device sends through the gateway (by its MAC), and the IPv4 packets forwarded to its
//   address (the store's "DeviceIP"), whole IP packets with their headers.
//   Rate: a moving average over the window (--rate-window, 10 s): the bytes counted from
//   the window's start (between the two samples around it) to now, over the window. The
//   counters are sampled every 250 ms at most. A device that stops is at 0 one window
//   (and a sample) later.
//   Reported: through update_connected_device_info, only when a rate moved by at least a
//   tenth of the value last reported (and at least 1 kbit/s), so a steady rate writes
//   nothing. The record's other fields (SSID, link rate, signal, AP MAC) are sent back as
//   stored, so a Wi-Fi producer's values are never blanked; except for a device the
//   gateway's own access points have associated (nl80211): its SSID, AP MAC, link rate
//   (Mbit/s, transmit) and signal (dBm) come from the kernel's station dump, and a change
//   of them (the AP or SSID, 3 dB of signal, a tenth of the rate) is written too.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "firewall.h"
#include "guard.h"
#include "q7lib.h"
#include "rates.h"
#include "stations.h"

namespace kivguard {

// Whether a station's fields moved enough to be written: another AP or SSID, 3 dB of
// signal, a tenth of the rate.
bool worth_reporting(const Station &reported, const Station &now);

class Traffic {
public:
    Traffic(q7_handle *store, Firewall &firewall, Stations &stations, double window_s)
        : store_(store), firewall_(firewall), stations_(stations), window_s_(window_s) {}
    // Reads the counters at monotonic time `t` and reports the devices whose rate moved.
    void sample(double t, const std::vector<Device> &devices);

private:
    // Counters are read at most this often (seconds): enough for a window of seconds, and
    // the listing is the larger part of a check's cost.
    static constexpr double kSamplePeriod = 0.25;
    struct DeviceRates {
        explicit DeviceRates(double window_s) : down(window_s), up(window_s) {}
        RateWindow down, up;
        int64_t reported_down = -1, reported_up = -1;  // -1: nothing reported yet
        Station reported_station;  // empty ap_mac: none reported
    };
    void report(const Device &device, uint32_t down, uint32_t up, const Station *station);

    q7_handle *store_;
    Firewall &firewall_;
    Stations &stations_;
    double window_s_;
    std::map<std::string, DeviceRates> rates_;  // by MAC
    std::string last_problem_;
    double last_sample_ = -1e9;
};

}  // namespace kivguard

// traffic: counters to rates, rates to the connection record.
#include "traffic.h"

#include <algorithm>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <set>

#include "kivapi.h"
#include "kivtools/producer.h"

namespace kivguard {
namespace {

// Text longer than N - 1 is cut, and the zeroed rest ends it with a NUL and leaves no old bytes
// behind.
template <size_t N>
void put(char (&field)[N], const std::string &text) {
    std::memset(field, 0, N);
    text.copy(field, N - 1);
}

// The SSID's field has no room for a NUL after 32 characters, and the library reads it to
// its width: a stored 32-character SSID goes back whole.
void put_ssid(char (&field)[32], const std::string &text) {
    std::memset(field, 0, sizeof field);
    text.copy(field, sizeof field);
}

std::string stored_text(q7_handle *store, int32_t slot, const char *field) {
    // Zeroed first, so a read that writes nothing gives "".
    char buffer[64] = {};
    q7_get_ascii(store, "ConnectDeviceinfo", slot, field, buffer, sizeof buffer);
    buffer[sizeof buffer - 1] = '\0';
    return buffer;
}

// A missing counter is 0: the device has had no traffic counted, or its element is gone. In the
// second case RateWindow sees the count fall and starts again.
uint64_t counter_of(const std::map<std::string, uint64_t> &counters, const std::string &key) {
    const auto at = counters.find(key);
    return at == counters.end() ? 0 : at->second;
}

}  // namespace

// Compares with the last reported values, not the last sample, so a slow drift adds up until it is
// written. From -60 dBm, -62 is not enough and -63 is; from 100 Mbit/s, 109 is not enough and 110
// is.
bool worth_reporting(const Station &reported, const Station &now) {
    if (now.ap_mac != reported.ap_mac || now.ssid != reported.ssid) return true;
    return std::abs(now.signal_dbm - reported.signal_dbm) >= 3 || worth_reporting(reported.rate_mbit, now.rate_mbit);
}

void Traffic::sample(double t, const std::vector<Device> &devices) {
    if (t - last_sample_ < kSamplePeriod) return;
    last_sample_ = t;
    std::map<std::string, uint64_t> sent, received;
    std::string problem = firewall_.read_counters("sent", sent);
    if (problem.empty()) problem = firewall_.read_counters("received", received);
    if (!problem.empty()) {
        if (problem != last_problem_) kivtools::say("cannot read the traffic counters: %s", problem.c_str());
        last_problem_ = problem;
        // Leaving before any window is touched matters: a failed listing would otherwise read as 0
        // for each device and clear the windows. The next good sample simply spans the gap.
        return;
    }
    last_problem_.clear();
    std::map<std::string, Station> stations;
    // Without nl80211 the map stays empty and each device is reported with its stored Wi-Fi
    // fields.
    stations_.dump(stations);
    std::set<std::string> present;
    for (const Device &d : devices) {
        present.insert(d.mac);
        DeviceRates &rates = rates_.try_emplace(d.mac, window_s_).first->second;
        rates.up.add(t, counter_of(sent, d.mac));
        // Received bytes are keyed by address, sent bytes by MAC. A device with no address yet
        // counts 0.
        rates.down.add(t, d.ip == "0.0.0.0" ? 0 : counter_of(received, d.ip));
        // One sample makes no rate, so a new device is first reported at its second sample.
        if (!rates.down.ready()) continue;
        const uint32_t down = rates.down.kbit_per_s(), up = rates.up.kbit_per_s();
        const auto at = stations.find(d.mac);
        const Station *station = at == stations.end() ? nullptr : &at->second;
        // Both reported rates are set together, so testing one is enough. The test comes first
        // because -1 cast to unsigned would be a huge rate.
        if (rates.reported_down < 0 || worth_reporting(static_cast<uint32_t>(rates.reported_down), down) ||
            worth_reporting(static_cast<uint32_t>(rates.reported_up), up) ||
            (station && worth_reporting(rates.reported_station, *station))) {
            report(d, down, up, station);
            rates.reported_down = down;
            rates.reported_up = up;
            // With no station the empty one is kept, so a later association differs in its AP MAC
            // and is written even at a steady rate.
            rates.reported_station = station ? *station : Station{};
        }
    }
    // A device that comes back to the list starts with an empty window and is reported afresh.
    std::erase_if(rates_, [&](const auto &entry) { return !present.count(entry.first); });  // left the list
}

void Traffic::report(const Device &device, uint32_t down, uint32_t up, const Station *station) {
    connected_device_info_record record{};
    put(record.device_mac, device.mac);
    if (station) {
        // Whatever the station dump did not give (an empty SSID, a rate or signal of 0) is filled
        // from the store, so the update does not blank it.
        put_ssid(record.conn_ssid, station->ssid.empty() ? stored_text(store_, device.slot, "ConnSSID") : station->ssid);
        put(record.conn_ap_mac, station->ap_mac);
        put(record.device_link_rate, station->rate_mbit ? std::to_string(station->rate_mbit)
                                                        : stored_text(store_, device.slot, "DeviceLinkRate"));
        put(record.device_signal_strength, station->signal_dbm ? std::to_string(station->signal_dbm)
                                                               : stored_text(store_, device.slot, "DeviceSignalStrength"));
    } else {
        // The fields this program does not know go back as stored; an empty AP MAC leaves
        // the stored one as it is.
        put_ssid(record.conn_ssid, stored_text(store_, device.slot, "ConnSSID"));
        put(record.device_link_rate, stored_text(store_, device.slot, "DeviceLinkRate"));
        put(record.device_signal_strength, stored_text(store_, device.slot, "DeviceSignalStrength"));
    }
    // RateWindow caps a rate at 99999999, so the text has at most eight digits.
    put(record.download_bw, std::to_string(down));
    put(record.upload_bw, std::to_string(up));
    const int32_t status = update_connected_device_info(record, kGuardProducerId);
    if (status != 0) kivtools::say("%s", kivtools::call_failure_text("update_connected_device_info", status).c_str());
}

}  // namespace kivguard

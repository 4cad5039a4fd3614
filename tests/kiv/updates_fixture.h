// updates_fixture.h - what the producer update tests share: records filled field by
// field (a text may take its whole width, without a NUL), tables of many devices, and
// store call counts.
#pragma once

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include "kivtest.h"

namespace updatestest {

using kivtest::put;
using kivtest::StoreCalls;
using kivtest::store_calls_of;

// Position of the first line with exactly this text, or -1.
inline int log_position(const std::string &text) {
    const auto lines = kivtest::logs();
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].text == text) return static_cast<int>(i);
    return -1;
}

inline bool in_candidate_list(int slot) {
    for (const auto &pair : gc_epochtime_array)
        if (pair.slot == slot) return true;
    return false;
}

inline bool offline_bit(int slot) { return kiv::offline_slot_bitmap[slot / 32] >> (slot % 32) & 1u; }
inline bool used_bit(int slot) { return kiv::used_slot_bitmap[slot / 32] >> (slot % 32) & 1u; }

inline int32_t now_seconds() { return static_cast<int32_t>(std::time(nullptr)); }

class UpdatesTest : public kivtest::KivTest {
protected:
    static constexpr const char *kFreeMac = "00:00:00:00:00:00";

    // Devices in slots 0 .. count-1 with MAC mac_for(slot); online unless listed in
    // `offline` with the timestamp text of their going offline.
    void seed_devices(int count, const std::map<int, std::string> &offline = {}) {
        for (int slot = 0; slot < count; ++slot) {
            const auto down = offline.find(slot);
            if (down == offline.end()) seed_device(slot, mac_for(slot), "UP", "5");
            else seed_device(slot, mac_for(slot), "DOWN", down->second);
        }
    }

    // A stamp of -1 makes no process rebuild, so the in-memory table stays exactly as the
    // test left it until the library writes a stamp of its own.
    void freeze_sync_stamp() { set_ascii("general", 0, "KIVSyncTimestamp", "-1"); }

    std::string owner(int slot) { return get_mac_text("Kivsignature", slot, "DeviceMAC"); }

    static device_signature_record signature(const std::string &mac, const std::string &state = "UP",
                                             const std::string &ip = "192.168.1.20") {
        device_signature_record r{};
        put(r.device_mac, mac);
        put(r.device_state, state);
        put(r.device_ip, ip);
        return r;
    }
};

}  // namespace updatestest

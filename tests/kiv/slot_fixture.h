// slot_fixture.h - helpers shared by the slot table tests: seeding many devices,
// reading the in-memory view and the candidate list.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kivtest.h"

namespace slottest {

inline constexpr const char *kSig = "Kivsignature";
inline constexpr const char *kIdList = "DeviceIdList";
inline constexpr const char *kConnect = "ConnectDeviceinfo";
inline constexpr const char *kZero = "00:00:00:00:00:00";

// Slots set in an 8-word bitmap, ascending.
inline std::set<int> slots_of(const uint32_t *bitmap) {
    std::set<int> slots;
    for (int s = 0; s < 256; ++s)
        if (bitmap[s / 32] & (1u << (s % 32))) slots.insert(s);
    return slots;
}

inline std::set<int> range(int first, int last) {
    std::set<int> slots;
    for (int s = first; s <= last; ++s) slots.insert(s);
    return slots;
}

inline std::vector<std::pair<int, int>> gc_list() {
    std::vector<std::pair<int, int>> pairs;
    for (const gc_candidate &c : gc_epochtime_array) pairs.emplace_back(c.epoch, c.slot);
    return pairs;
}

class SlotTest : public kivtest::KivTest {
protected:
    // Devices mac_for(slot) in every slot of `slots`.
    void seed_slots(const std::set<int> &slots, const std::string &state = "UP",
                    const std::string &timestamp = "") {
        for (int s : slots) seed_device(s, mac_for(s), state, timestamp);
    }
    // No duplicate merge at start-up.
    void merge_already_done() { set_enum("kivgeneral", 0, "MappingComplete", "done"); }
    std::string stamp() { return get_ascii("general", 0, "KIVSyncTimestamp", 50); }
    // A stamp of -1 stops every guard from rebuilding: the view stays as a test left it.
    void freeze_view() { set_ascii("general", 0, "KIVSyncTimestamp", "-1"); }
    std::string store_mac(int slot, const char *table = kSig) {
        return get_mac_text(table, slot, "DeviceMAC");
    }
    std::string entry(int slot) { return kiv::mapping_table[slot].MACData; }
    std::set<int> used() { return slots_of(kiv::used_slot_bitmap); }
    std::set<int> offline() { return slots_of(kiv::offline_slot_bitmap); }
    // Number of slots whose "Kivsignature" MAC is not all zero.
    int stored_devices() {
        int n = 0;
        for (int s = 0; s < 256; ++s) n += store_mac(s) != kZero;
        return n;
    }
    static q7test_counts counts() {
        q7test_counts c{};
        q7test_get_counts(&c);
        return c;
    }
};

}  // namespace slottest

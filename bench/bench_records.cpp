// bench_records.cpp - device records: reads by slot and by MAC, removal, state summary,
// at 0, 100, 200 and 256 (a full table) devices in use, a quarter of them offline.
//
// Each call is timed on its own (manual time), so the work of putting the table back
// between calls is not counted. Besides the time, every benchmark reports its store calls
// per call and `own_share`: the part of the call's time that is not explained by its store
// calls, priced with bare store calls measured on the same store (see StoreCosts).
//
// Two kinds of table, the second argument of each benchmark:
//  - rebuilds/1: the stamp holds a time, as slot assignment leaves it, so every guard
//    rebuilds the table from the store. At 200 devices with some offline every such
//    rebuild also collects garbage (180 or more in use, one offline) and frees up to 10
//    offline devices; they are written back between calls, untimed, so that each call
//    starts at 200 and pays for the collection it triggers.
//  - rebuilds/0: the stamp holds -1, so no guard rebuilds: the call's own work. A removal
//    still writes a stamp, so its second guard rebuilds (and collects, at 200).
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <string>

#include "bench_support.h"
#include "kiv_internal.h"

namespace {

using kivbench::device_mac;

// Every fourth device is offline.
bool is_offline(int slot) { return slot % 4 == 3; }

// A fresh store with `devices` devices in slots 0 to devices - 1, the library started on
// it, and a handle of its own for putting devices back. Removed when the benchmark ends.
class DeviceStore : public kivbench::FreshStore {
public:
    DeviceStore(int devices, bool rebuilds) : FreshStore("kivbench-records"), devices_(devices), rebuilds_(rebuilds) {
        if (!opened()) return;
        for (int slot = 0; slot < devices_; ++slot) put_back(slot);
        mark_mapping_complete();
        write_stamp();
        start();
        restore();
        costs_ = kivbench::StoreCosts::measure(handle(), 2000);
    }
    const kivbench::StoreCosts &costs() const { return costs_; }

    // Writes back every device that a removal or a collection took away. Without
    // rebuilds, the library's table is then built again from the store (a build alone
    // collects nothing) and the stamp frozen again.
    void restore() {
        bool changed = false;
        for (int slot = 0; slot < devices_; ++slot) {
            uint8_t mac[6] = {};
            q7_get_mac(handle(), "Kivsignature", slot, "DeviceMAC", mac);
            if (mac[0] == 0 && mac[1] == 0 && mac[2] == 0 && mac[3] == 0 && mac[4] == 0 && mac[5] == 0) {
                put_back(slot);
                changed = true;
            }
        }
        if (rebuilds_) return;
        if (changed) build_table();
        write_stamp();
    }

private:
    void put_back(int slot) {
        seed_device(slot, is_offline(slot) ? "DOWN" : "UP");
        q7_set_ascii(handle(), "DeviceIdList", slot, "Timestamp", std::to_string(1000 + slot).c_str());
        q7_set_ascii(handle(), "Kivsignature", slot, "DeviceHua", "hua text of the device");
        q7_set_ascii(handle(), "DeviceIdList", slot, "DeviceModel", "model");
        q7_set_ascii(handle(), "ConnectDeviceinfo", slot, "ConnSSID", "home network");
    }

    // The stamp that assigning these slots would have left, or -1 for no rebuilds.
    void write_stamp() { set_stamp(rebuilds_ ? kivbench::stamp_now() : "-1"); }

    static void build_table() {
        kiv::total_entries = 0;
        kiv::clear_slot_bitmaps();
        kiv::init_gc_list();
        init_mapping_table();
        create_mapping_table();
    }

    int devices_;
    bool rebuilds_;
    kivbench::StoreCosts costs_;
};

// The device the reads and the removal aim at: online for the reads (collection could
// take an offline one), offline for the removal (an online one is refused).
int online_target(int devices) { return devices / 2; }
int offline_target(int devices) {
    int slot = devices / 2;
    while (!is_offline(slot)) ++slot;
    return slot;
}

struct Setup {
    int devices;
    bool rebuilds;
    explicit Setup(const benchmark::State &state)
        : devices(static_cast<int>(state.range(0))), rebuilds(state.range(1) != 0) {}
};

// With no device in use the reads and the removal measure their miss: -2 by MAC, -12 by
// slot and for the removal.
void BM_GetDeviceInfoByMac(benchmark::State &state) {
    const Setup setup(state);
    DeviceStore store(setup.devices, setup.rebuilds);
    if (!store.ready()) return state.SkipWithError("library did not start");
    const std::string mac = device_mac(online_target(setup.devices));
    device_info record;
    kivbench::measure_restored(state, store, setup.devices == 0 ? -2 : 0,
                               [&] { return get_device_info_by_mac(&record, mac.c_str()); });
}

void BM_GetDeviceInfoAtIndex(benchmark::State &state) {
    const Setup setup(state);
    DeviceStore store(setup.devices, setup.rebuilds);
    if (!store.ready()) return state.SkipWithError("library did not start");
    const int slot = online_target(setup.devices);
    device_info record;
    kivbench::measure_restored(state, store, setup.devices == 0 ? -12 : 0,
                               [&] { return get_device_info_at_index(&record, slot); });
}

// The same worker run on the caller's own thread (it returns normally): the read's own
// work without its thread, for comparison with BM_GetDeviceInfoAtIndex.
void BM_GetDeviceInfoHandlerOnCallerThread(benchmark::State &state) {
    const Setup setup(state);
    DeviceStore store(setup.devices, setup.rebuilds);
    if (!store.ready()) return state.SkipWithError("library did not start");
    device_info record;
    device_info_request request{&record, online_target(setup.devices)};
    kivbench::measure_restored(state, store, setup.devices == 0 ? -12 : 0,
                               [&] { return *static_cast<int32_t *>(get_device_info_handler(&request)); });
}

void BM_RemoveMacaddressEntry(benchmark::State &state) {
    const Setup setup(state);
    DeviceStore store(setup.devices, setup.rebuilds);
    if (!store.ready()) return state.SkipWithError("library did not start");
    const std::string mac = device_mac(offline_target(setup.devices));
    kivbench::measure_restored(state, store, setup.devices == 0 ? -12 : 0,
                               [&] { return kiv_remove_macaddress_entry(mac.c_str()); });
}

void BM_DeviceStateInfo(benchmark::State &state) {
    const Setup setup(state);
    const auto selector = static_cast<uint32_t>(state.range(2));
    DeviceStore store(setup.devices, setup.rebuilds);
    if (!store.ready()) return state.SkipWithError("library did not start");
    uint32_t bitmap[8];
    // The count depends on what the call's own rebuild collected; only a negative status
    // is a failure.
    kivbench::measure_restored(state, store, 1,
                               [&] { return kiv_device_state_info(bitmap, 8, selector) >= 0 ? 1 : -1; });
}

void Devices(benchmark::internal::Benchmark *b) {
    b->ArgNames({"devices", "rebuilds"});
    for (int rebuilds : {1, 0})
        for (int devices : {0, 100, 200, 256}) b->Args({devices, rebuilds});
    b->UseManualTime()->Unit(benchmark::kMicrosecond);
}

void DevicesAndSelectors(benchmark::internal::Benchmark *b) {
    b->ArgNames({"devices", "rebuilds", "selector"});
    for (int rebuilds : {1, 0})
        for (int devices : {0, 100, 200, 256})
            for (int selector : {0, 1, 2, 3}) b->Args({devices, rebuilds, selector});
    b->UseManualTime()->Unit(benchmark::kMicrosecond);
}

// What the library pays for each worker-thread call besides its work: one thread
// created and joined, the thread touching the store once (as every worker does first).
void BM_WorkerThreadBaseline(benchmark::State &state) {
    DeviceStore store(0, false);
    if (!store.ready()) return state.SkipWithError("library did not start");
    auto worker = [](void *) -> void * {
        uint8_t mac[6];
        q7_get_mac(kiv::store_handle, "Kivsignature", 0, "DeviceMAC", mac);
        return nullptr;
    };
    kivbench::measure_restored(state, store, 0, [&] {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, worker, nullptr) != 0) return -1;
        return pthread_join(thread, nullptr);
    });
}
BENCHMARK(BM_WorkerThreadBaseline)->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_GetDeviceInfoByMac)->Apply(Devices);
BENCHMARK(BM_GetDeviceInfoAtIndex)->Apply(Devices);
BENCHMARK(BM_GetDeviceInfoHandlerOnCallerThread)->Apply(Devices);
BENCHMARK(BM_RemoveMacaddressEntry)->Apply(Devices);
BENCHMARK(BM_DeviceStateInfo)->Apply(DevicesAndSelectors);

}  // namespace

// bench_records.cpp - device records: reads by slot and by MAC, removal, state summary,
// at 0, 100 and 200 devices in use, a quarter of them offline.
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

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <pthread.h>
#include <string>

#include "kiv_internal.h"
#include "q7lib.h"
#include "q7test.h"

// The gateway's logger writes to a console or file; here each message is only formatted,
// so the figures hold the library's own work and not the terminal's. Weak, so that a
// logger linked into the benchmark binary wins.
extern "C" __attribute__((weak)) void log_printf(int, const char *, int, const char *format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    benchmark::DoNotOptimize(text);
}

namespace {

using Clock = std::chrono::steady_clock;

std::string device_mac(int n) {
    char text[18];
    std::snprintf(text, sizeof text, "02:00:00:00:%02X:%02X", (n >> 8) & 0xff, n & 0xff);
    return text;
}

// Every fourth device is offline.
bool is_offline(int slot) { return slot % 4 == 3; }

// Store calls made between two points.
struct StoreCalls {
    q7test_counts at{};
    void start() { q7test_get_counts(&at); }
    q7test_counts since() const {
        q7test_counts now{};
        q7test_get_counts(&now);
        return {now.gets - at.gets, now.sets - at.sets, now.commits - at.commits,
                now.unchanged - at.unchanged, now.faults - at.faults, now.conversions - at.conversions};
    }
};

// Seconds per bare store call of each kind, measured on the benchmark's own store.
struct StoreCosts {
    double get = 0, commit = 0, unchanged = 0;

    // The cheapest of five rounds of each kind, so that a busy moment does not count.
    static StoreCosts measure(q7_handle *h) {
        StoreCosts best = measure_once(h);
        for (int round = 1; round < 5; ++round) {
            const StoreCosts c = measure_once(h);
            best.get = std::min(best.get, c.get);
            best.commit = std::min(best.commit, c.commit);
            best.unchanged = std::min(best.unchanged, c.unchanged);
        }
        return best;
    }

    static StoreCosts measure_once(q7_handle *h) {
        StoreCosts c;
        constexpr int kGets = 20000, kSets = 2000;
        uint8_t mac[6];
        char text[50];
        auto t0 = Clock::now();
        for (int i = 0; i < kGets; ++i) {
            if (i % 2) q7_get_mac(h, "Kivsignature", i % 256, "DeviceMAC", mac);
            else q7_get_ascii(h, "Kivsignature", i % 256, "Devicestate", text, 8);
        }
        auto t1 = Clock::now();
        c.get = std::chrono::duration<double>(t1 - t0).count() / kGets;
        q7_get_mac(h, "Kivsignature", 0, "DeviceMAC", mac);
        t0 = Clock::now();
        for (int i = 0; i < kSets; ++i) q7_set_mac(h, "Kivsignature", 0, "DeviceMAC", mac);
        t1 = Clock::now();
        c.unchanged = std::chrono::duration<double>(t1 - t0).count() / kSets;
        t0 = Clock::now();
        for (int i = 0; i < kSets; ++i)
            q7_set_ascii(h, "DeviceIdList", 255, "DeviceUUID", i % 2 ? "odd" : "even");
        t1 = Clock::now();
        c.commit = std::chrono::duration<double>(t1 - t0).count() / kSets;
        q7_set_ascii(h, "DeviceIdList", 255, "DeviceUUID", "");
        return c;
    }

    double price(const q7test_counts &calls) const {
        return static_cast<double>(calls.gets) * get + static_cast<double>(calls.commits) * commit +
               static_cast<double>(calls.unchanged) * unchanged;
    }
};

// A fresh store with `devices` devices in slots 0 to devices - 1, the library started on
// it, and a handle of its own for putting devices back. Removed when the benchmark ends.
class DeviceStore {
public:
    DeviceStore(int devices, bool rebuilds) : devices_(devices), rebuilds_(rebuilds) {
        std::string pattern = (std::filesystem::temp_directory_path() / "kivbench-records.XXXXXX").string();
        dir_ = mkdtemp(pattern.data()) ? pattern : "";
        setenv("Q7_STORE_DIR", (dir_ + "/store").c_str(), 1);
        handle_ = q7_init_ex(0);
        if (handle_ == nullptr) return;
        for (int slot = 0; slot < devices_; ++slot) put_back(slot);
        q7_set_enum(handle_, "kivgeneral", 0, "MappingComplete", "done");
        write_stamp();
        ready_ = kiv_init() == 0;
        restore();
        costs_ = StoreCosts::measure(handle_);
    }
    ~DeviceStore() {
        if (ready_) kiv_uninit();
        if (handle_) q7_destroy(handle_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    bool ready() const { return ready_; }
    const StoreCosts &costs() const { return costs_; }

    // Writes back every device that a removal or a collection took away. Without
    // rebuilds, the library's table is then built again from the store (a build alone
    // collects nothing) and the stamp frozen again.
    void restore() {
        bool changed = false;
        for (int slot = 0; slot < devices_; ++slot) {
            uint8_t mac[6] = {};
            q7_get_mac(handle_, "Kivsignature", slot, "DeviceMAC", mac);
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
        uint8_t mac[6];
        q7_string2mac(device_mac(slot).c_str(), mac);
        for (const char *table : {"Kivsignature", "DeviceIdList", "ConnectDeviceinfo"})
            q7_set_mac(handle_, table, slot, "DeviceMAC", mac);
        q7_set_enum(handle_, "Kivsignature", slot, "Devicestate", is_offline(slot) ? "DOWN" : "UP");
        q7_set_ascii(handle_, "DeviceIdList", slot, "Timestamp", std::to_string(1000 + slot).c_str());
        q7_set_ascii(handle_, "Kivsignature", slot, "DeviceHua", "hua text of the device");
        q7_set_ascii(handle_, "DeviceIdList", slot, "DeviceModel", "model");
        q7_set_ascii(handle_, "ConnectDeviceinfo", slot, "ConnSSID", "home network");
    }

    // The stamp that assigning these slots would have left, or -1 for no rebuilds.
    void write_stamp() {
        const std::string stamp = rebuilds_ ? std::to_string(std::time(nullptr)) : "-1";
        q7_set_ascii(handle_, "general", 0, "KIVSyncTimestamp", stamp.c_str());
    }

    static void build_table() {
        kiv::total_entries = 0;
        kiv::clear_slot_bitmaps();
        kiv::init_gc_list();
        init_mapping_table();
        create_mapping_table();
    }

    int devices_;
    bool rebuilds_;
    std::string dir_;
    q7_handle *handle_ = nullptr;
    StoreCosts costs_;
    bool ready_ = false;
};

// Runs `call` once per iteration, timing only the call and counting only its store calls;
// the table is put back before each call, untimed.
template <typename Call>
void measure(benchmark::State &state, DeviceStore &store, int32_t expected, Call call) {
    q7test_counts total{};
    double seconds = 0;
    for (auto _ : state) {
        store.restore();
        StoreCalls calls;
        calls.start();
        const auto t0 = Clock::now();
        const int32_t status = call();
        const auto t1 = Clock::now();
        const q7test_counts made = calls.since();
        total.gets += made.gets;
        total.sets += made.sets;
        total.commits += made.commits;
        total.unchanged += made.unchanged;
        const double elapsed = std::chrono::duration<double>(t1 - t0).count();
        seconds += elapsed;
        state.SetIterationTime(elapsed);
        if (status != expected) {
            state.SkipWithError(("unexpected status " + std::to_string(status)).c_str());
            return;
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["gets/call"] = static_cast<double>(total.gets) / n;
    state.counters["sets/call"] = static_cast<double>(total.sets) / n;
    state.counters["commits/call"] = static_cast<double>(total.commits) / n;
    state.counters["own_share"] = seconds > 0 ? 1.0 - store.costs().price(total) / seconds : 0;
}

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
    measure(state, store, setup.devices == 0 ? -2 : 0, [&] { return get_device_info_by_mac(&record, mac.c_str()); });
}

void BM_GetDeviceInfoAtIndex(benchmark::State &state) {
    const Setup setup(state);
    DeviceStore store(setup.devices, setup.rebuilds);
    if (!store.ready()) return state.SkipWithError("library did not start");
    const int slot = online_target(setup.devices);
    device_info record;
    measure(state, store, setup.devices == 0 ? -12 : 0, [&] { return get_device_info_at_index(&record, slot); });
}

// The same worker run on the caller's own thread (it returns normally): the read's own
// work without its thread, for comparison with BM_GetDeviceInfoAtIndex.
void BM_GetDeviceInfoHandlerOnCallerThread(benchmark::State &state) {
    const Setup setup(state);
    DeviceStore store(setup.devices, setup.rebuilds);
    if (!store.ready()) return state.SkipWithError("library did not start");
    device_info record;
    device_info_request request{&record, online_target(setup.devices)};
    measure(state, store, setup.devices == 0 ? -12 : 0,
            [&] { return *static_cast<int32_t *>(get_device_info_handler(&request)); });
}

void BM_RemoveMacaddressEntry(benchmark::State &state) {
    const Setup setup(state);
    DeviceStore store(setup.devices, setup.rebuilds);
    if (!store.ready()) return state.SkipWithError("library did not start");
    const std::string mac = device_mac(offline_target(setup.devices));
    measure(state, store, setup.devices == 0 ? -12 : 0, [&] { return kiv_remove_macaddress_entry(mac.c_str()); });
}

void BM_DeviceStateInfo(benchmark::State &state) {
    const Setup setup(state);
    const auto selector = static_cast<uint32_t>(state.range(2));
    DeviceStore store(setup.devices, setup.rebuilds);
    if (!store.ready()) return state.SkipWithError("library did not start");
    uint32_t bitmap[8];
    // The count depends on what the call's own rebuild collected; only a negative status
    // is a failure.
    measure(state, store, 1, [&] { return kiv_device_state_info(bitmap, 8, selector) >= 0 ? 1 : -1; });
}

void Devices(benchmark::internal::Benchmark *b) {
    b->ArgNames({"devices", "rebuilds"});
    for (int rebuilds : {1, 0})
        for (int devices : {0, 100, 200}) b->Args({devices, rebuilds});
    b->UseManualTime()->Unit(benchmark::kMicrosecond);
}

void DevicesAndSelectors(benchmark::internal::Benchmark *b) {
    b->ArgNames({"devices", "rebuilds", "selector"});
    for (int rebuilds : {1, 0})
        for (int devices : {0, 100, 200})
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
    measure(state, store, 0, [&] {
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

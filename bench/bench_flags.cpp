// bench_flags.cpp - the pause list at 200 devices in use.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_support.h"

namespace {

using kivbench::device_mac;

constexpr int kDevicesInUse = 200;

// A fresh store holding 200 online devices at slots 0 to 199, with the library started
// on it alone; removed again when the benchmark ends. With a synchronisation stamp, as
// slot assignment leaves one on a gateway, every guarded lookup rebuilds the in-memory
// view; without one it does not.
class DeviceStore : public kivbench::FreshStore {
public:
    explicit DeviceStore(bool stamped) : FreshStore("kivbench-flags") {
        if (!opened()) return;
        for (int slot = 0; slot < kDevicesInUse; ++slot) seed_device(slot, "UP");
        mark_mapping_complete();
        if (stamped) set_stamp("1700000000");
        close_handle();
        start();
    }
};

// kiv_update_pause_list of N known MACs spread over the table (args: N, stamped). The
// state alternates between block and allow, so every call changes and notifies every
// listed device.
void BM_PauseListKnownMacs(benchmark::State &state) {
    DeviceStore store(state.range(1) != 0);
    if (!store.ready()) {
        state.SkipWithError("library did not start");
        return;
    }
    const int count = static_cast<int>(state.range(0));
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) texts.push_back(device_mac(kDevicesInUse - 1 - i * 4));
    std::vector<const char *> list;
    for (const auto &t : texts) list.push_back(t.c_str());

    q7test_reset_counts();
    uint8_t pause = 0;
    for (auto _ : state) {
        const int32_t status = kiv_update_pause_list(list.data(), pause, count, 0);
        if (status != 0) {
            state.SkipWithError("pause list did not change");
            break;
        }
        pause = pause == 0 ? 1 : 0;
    }
    q7test_counts c{};
    q7test_get_counts(&c);
    const double calls = static_cast<double>(state.iterations());
    state.counters["store_gets/call"] = benchmark::Counter(static_cast<double>(c.gets) / calls);
    state.counters["store_sets/call"] = benchmark::Counter(static_cast<double>(c.sets) / calls);
    state.counters["commits/call"] = benchmark::Counter(static_cast<double>(c.commits) / calls);
    state.counters["macs/s"] = benchmark::Counter(count * calls, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PauseListKnownMacs)
    ->ArgNames({"macs", "stamped"})
    ->ArgsProduct({{1, 50}, {1, 0}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

// bench_display.cpp - the four display calls at 200 devices in use (slots 0 to 199, all
// online, so no guard collects garbage): display type and name on both paths, custom
// model and brand.
//
// Every call takes its "new value" branch: the custom values alternate between two texts,
// and the derive calls alternate the Fing type (the name is composed from brand and model).
// Each benchmark reports its store calls per call. `rebuilds:1` is the store as a gateway
// has it (a synchronisation stamp present, so the call's guard and its slot lookup's guard
// rebuild the in-memory table from the store); `rebuilds:0` holds the stamp at -1, so no
// guard rebuilds and the call's own work shows.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench_support.h"

namespace {

using kivbench::Clock;
using kivbench::device_mac;
constexpr int kDevices = 200;
constexpr int kTarget = 100;
constexpr int32_t kProducer = 20;

// A fresh store with 200 online devices and the library started on it; removed at the end.
class DisplayStore : public kivbench::FreshStore {
public:
    explicit DisplayStore(bool rebuilds) : FreshStore("kivbench-display") {
        if (!opened()) return;
        for (int slot = 0; slot < kDevices; ++slot) {
            seed_device(slot, "UP");
            q7_set_ascii(handle(), "DeviceIdList", slot, "DeviceBrand", "Brand");
            q7_set_ascii(handle(), "DeviceIdList", slot, "DeviceModel", "Model");
        }
        mark_mapping_complete();
        set_stamp(rebuilds ? kivbench::stamp_now() : "-1");
        start();
    }
    // Untimed: the target's model, from which its Zentora name is composed.
    void set_model(const char *model) { q7_set_ascii(handle(), "DeviceIdList", kTarget, "DeviceModel", model); }
};

// Runs `prepare(store, i)` untimed, then `call(i)`, timing only the call and counting only
// its store calls.
template <typename Prepare, typename Call>
void measure(benchmark::State &state, Prepare prepare, Call call) {
    DisplayStore store(state.range(0) != 0);
    if (!store.ready()) return state.SkipWithError("library did not start");
    q7test_counts total{};
    int64_t i = 0;
    for (auto _ : state) {
        prepare(store, i);
        kivbench::StoreCalls calls;
        calls.start();
        const auto t0 = Clock::now();
        const int32_t status = call(i++);
        const auto t1 = Clock::now();
        kivbench::add_counts(total, calls.since());
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        if (status != 0) return state.SkipWithError(("unexpected status " + std::to_string(status)).c_str());
    }
    kivbench::report_calls_per_call(state, total);
}

template <typename Call>
void measure(benchmark::State &state, Call call) {
    measure(state, [](DisplayStore &, int64_t) {}, call);
}

const std::string kMac = device_mac(kTarget);
const char *alternate(int64_t i, const char *even, const char *odd) { return i % 2 ? odd : even; }

void BM_DisplayTypeDerive(benchmark::State &state) {
    measure(state, [](int64_t i) {
        FingPostProcessorType = 1;
        return update_device_displaytype(kMac.c_str(), alternate(i, "TV", "SMART_PLUG"), 4, kProducer);
    });
}
void BM_DisplayTypeCustom(benchmark::State &state) {
    measure(state, [](int64_t i) {
        return update_device_displaytype(kMac.c_str(), alternate(i, "Router", "Extender"), 4, kProducer);
    });
}
void BM_DisplayNameDerive(benchmark::State &state) {
    measure(
        state, [](DisplayStore &store, int64_t i) { store.set_model(alternate(i, "One", "Two")); },
        [](int64_t) {
            FingPostProcessorName = 1;
            return update_device_displayname(kMac.c_str(), "", 4, kProducer);
        });
}
void BM_DisplayNameCustom(benchmark::State &state) {
    measure(state, [](int64_t i) {
        return update_device_displayname(kMac.c_str(), alternate(i, "Hall light", "Desk lamp"), 4, kProducer);
    });
}
void BM_DisplayModel(benchmark::State &state) {
    measure(state, [](int64_t i) {
        return update_device_displaymodel(kMac.c_str(), alternate(i, "Pixel 7", "Pixel 8"), 4, kProducer);
    });
}
void BM_DisplayBrand(benchmark::State &state) {
    measure(state, [](int64_t i) {
        return update_device_displaybrand(kMac.c_str(), alternate(i, "Google", "Samsung"), 4, kProducer);
    });
}

void Rebuilds(benchmark::internal::Benchmark *b) {
    b->ArgName("rebuilds")->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_DisplayTypeDerive)->Apply(Rebuilds);
BENCHMARK(BM_DisplayTypeCustom)->Apply(Rebuilds);
BENCHMARK(BM_DisplayNameDerive)->Apply(Rebuilds);
BENCHMARK(BM_DisplayNameCustom)->Apply(Rebuilds);
BENCHMARK(BM_DisplayModel)->Apply(Rebuilds);
BENCHMARK(BM_DisplayBrand)->Apply(Rebuilds);

}  // namespace

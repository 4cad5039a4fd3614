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
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "kivapi.h"
#include "q7lib.h"
#include "q7test.h"

// Messages are only formatted, so the figures hold the library's work and not the
// terminal's. Weak, so that a logger linked into the benchmark binary wins.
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
constexpr int kDevices = 200;
constexpr int kTarget = 100;
constexpr int32_t kProducer = 20;

std::string device_mac(int n) {
    char text[18];
    std::snprintf(text, sizeof text, "02:00:00:00:%02X:%02X", (n >> 8) & 0xff, n & 0xff);
    return text;
}

// A fresh store with 200 online devices and the library started on it; removed at the end.
class DisplayStore {
public:
    explicit DisplayStore(bool rebuilds) {
        std::string pattern = (std::filesystem::temp_directory_path() / "kivbench-display.XXXXXX").string();
        dir_ = mkdtemp(pattern.data()) ? pattern : "";
        setenv("Q7_STORE_DIR", (dir_ + "/store").c_str(), 1);
        handle_ = q7_init_ex(0);
        if (handle_ == nullptr) return;
        for (int slot = 0; slot < kDevices; ++slot) {
            uint8_t mac[6];
            q7_string2mac(device_mac(slot).c_str(), mac);
            for (const char *table : {"Kivsignature", "DeviceIdList", "ConnectDeviceinfo"})
                q7_set_mac(handle_, table, slot, "DeviceMAC", mac);
            q7_set_enum(handle_, "Kivsignature", slot, "Devicestate", "UP");
            q7_set_ascii(handle_, "DeviceIdList", slot, "DeviceBrand", "Brand");
            q7_set_ascii(handle_, "DeviceIdList", slot, "DeviceModel", "Model");
        }
        q7_set_enum(handle_, "kivgeneral", 0, "MappingComplete", "done");
        const std::string stamp = rebuilds ? std::to_string(std::time(nullptr)) : "-1";
        q7_set_ascii(handle_, "general", 0, "KIVSyncTimestamp", stamp.c_str());
        ready_ = kiv_init() == 0;
    }
    ~DisplayStore() {
        if (ready_) kiv_uninit();
        if (handle_) q7_destroy(handle_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    bool ready() const { return ready_; }
    // Untimed: the target's model, from which its Zentora name is composed.
    void set_model(const char *model) { q7_set_ascii(handle_, "DeviceIdList", kTarget, "DeviceModel", model); }

private:
    std::string dir_;
    q7_handle *handle_ = nullptr;
    bool ready_ = false;
};

// Runs `prepare(store, i)` untimed, then `call(i)`, timing only the call and counting only
// its store calls.
template <typename Prepare, typename Call>
void measure(benchmark::State &state, Prepare prepare, Call call) {
    DisplayStore store(state.range(0) != 0);
    if (!store.ready()) return state.SkipWithError("library did not start");
    q7test_counts before{}, after{};
    uint64_t gets = 0, sets = 0, commits = 0;
    int64_t i = 0;
    for (auto _ : state) {
        prepare(store, i);
        q7test_get_counts(&before);
        const auto t0 = Clock::now();
        const int32_t status = call(i++);
        const auto t1 = Clock::now();
        q7test_get_counts(&after);
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        gets += after.gets - before.gets;
        sets += after.sets - before.sets;
        commits += after.commits - before.commits;
        if (status != 0) return state.SkipWithError(("unexpected status " + std::to_string(status)).c_str());
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["gets/call"] = static_cast<double>(gets) / n;
    state.counters["sets/call"] = static_cast<double>(sets) / n;
    state.counters["commits/call"] = static_cast<double>(commits) / n;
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

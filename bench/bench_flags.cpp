// bench_flags.cpp - the pause list at 200 devices in use.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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

constexpr int kDevicesInUse = 200;

std::string device_mac(int n) {
    char text[18];
    std::snprintf(text, sizeof text, "02:00:00:00:%02X:%02X", (n >> 8) & 0xff, n & 0xff);
    return text;
}

// A fresh store holding 200 online devices at slots 0 to 199, with the library started
// on it; removed again when the benchmark ends. With a synchronisation stamp, as slot
// assignment leaves one on a gateway, every guarded lookup rebuilds the in-memory view;
// without one it does not.
class DeviceStore {
public:
    explicit DeviceStore(bool stamped) {
        char pattern[] = "/tmp/kivbench-flags.XXXXXX";
        dir_ = mkdtemp(pattern) ? pattern : "";
        setenv("Q7_STORE_DIR", (dir_ + "/store").c_str(), 1);
        q7_handle *h = q7_init_ex(0);
        if (h == nullptr) return;
        for (int slot = 0; slot < kDevicesInUse; ++slot) {
            uint8_t mac[6];
            q7_string2mac(device_mac(slot).c_str(), mac);
            for (const char *table : {"Kivsignature", "DeviceIdList", "ConnectDeviceinfo"})
                q7_set_mac(h, table, slot, "DeviceMAC", mac);
            q7_set_enum(h, "Kivsignature", slot, "Devicestate", "UP");
        }
        q7_set_enum(h, "kivgeneral", 0, "MappingComplete", "done");
        if (stamped) q7_set_ascii(h, "general", 0, "KIVSyncTimestamp", "1700000000");
        q7_destroy(h);
        ready_ = kiv_init() == 0;
    }
    ~DeviceStore() {
        if (ready_) kiv_uninit();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    bool ready() const { return ready_; }

private:
    std::string dir_;
    bool ready_ = false;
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

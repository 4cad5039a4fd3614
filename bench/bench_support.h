// bench_support.h - what the library's benchmarks share: a formatting-only log sink, MAC
// texts for numbered devices, percentiles, a fresh store with the library started on it, store call
// counts, and the bare store's own price per call.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "kivapi.h"
#include "q7lib.h"
#include "q7test.h"

// Messages are only formatted, so the figures hold the library's work and not the
// terminal's. Weak, so that a logger linked into the benchmark binary wins (and so that
// every benchmark source may include this header).
extern "C" __attribute__((weak)) void log_printf(int, const char *, int, const char *format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    benchmark::DoNotOptimize(text);
}

namespace kivbench {

using Clock = std::chrono::steady_clock;

// MAC text "02:00:00:00:HH:LL" of device number n.
inline std::string device_mac(int n) {
    char text[18];
    std::snprintf(text, sizeof text, "02:00:00:00:%02X:%02X", (n >> 8) & 0xff, n & 0xff);
    return text;
}

// The synchronisation stamp that assigning a slot right now would leave.
inline std::string stamp_now() { return std::to_string(std::time(nullptr)); }

// The sample below which `percent` per cent of `samples` lie (the median at 50); 0 for none.
inline double percentile(std::vector<double> samples, int percent) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, samples.size() * static_cast<size_t>(percent) / 100)];
}

// Store calls made between start() and since().
class StoreCalls {
public:
    void start() { q7test_get_counts(&at_); }
    q7test_counts since() const {
        q7test_counts now{};
        q7test_get_counts(&now);
        return {now.gets - at_.gets,           now.sets - at_.sets,     now.commits - at_.commits,
                now.unchanged - at_.unchanged, now.faults - at_.faults, now.conversions - at_.conversions};
    }

private:
    q7test_counts at_{};
};

inline void add_counts(q7test_counts &total, const q7test_counts &made) {
    total.gets += made.gets;
    total.sets += made.sets;
    total.commits += made.commits;
    total.unchanged += made.unchanged;
    total.faults += made.faults;
    total.conversions += made.conversions;
}

// Counters gets/call, sets/call and commits/call of the iterations run.
inline void report_calls_per_call(benchmark::State &state, const q7test_counts &total) {
    const double n = static_cast<double>(state.iterations());
    state.counters["gets/call"] = static_cast<double>(total.gets) / n;
    state.counters["sets/call"] = static_cast<double>(total.sets) / n;
    state.counters["commits/call"] = static_cast<double>(total.commits) / n;
}

// Seconds per bare store call of each kind, measured on the benchmark's own store.
struct StoreCosts {
    double get = 0, commit = 0, unchanged = 0;

    // The cheapest of five rounds of each kind, so that a busy moment does not count.
    static StoreCosts measure(q7_handle *h, int sets_per_round) {
        StoreCosts best = measure_once(h, sets_per_round);
        for (int round = 1; round < 5; ++round) {
            const StoreCosts c = measure_once(h, sets_per_round);
            best.get = std::min(best.get, c.get);
            best.commit = std::min(best.commit, c.commit);
            best.unchanged = std::min(best.unchanged, c.unchanged);
        }
        return best;
    }

    static StoreCosts measure_once(q7_handle *h, int sets) {
        constexpr int kGets = 20000;
        uint8_t mac[6];
        char text[50];
        auto seconds = [](Clock::time_point from) {
            return std::chrono::duration<double>(Clock::now() - from).count();
        };
        StoreCosts c;
        auto t = Clock::now();
        for (int i = 0; i < kGets; ++i) {
            if (i % 2) q7_get_mac(h, "Kivsignature", i % 256, "DeviceMAC", mac);
            else q7_get_ascii(h, "Kivsignature", i % 256, "Devicestate", text, 8);
        }
        c.get = seconds(t) / kGets;
        q7_get_mac(h, "Kivsignature", 0, "DeviceMAC", mac);
        t = Clock::now();
        for (int i = 0; i < sets; ++i) q7_set_mac(h, "Kivsignature", 0, "DeviceMAC", mac);
        c.unchanged = seconds(t) / sets;
        t = Clock::now();
        for (int i = 0; i < sets; ++i) q7_set_ascii(h, "DeviceIdList", 255, "DeviceUUID", i % 2 ? "odd" : "even");
        c.commit = seconds(t) / sets;
        q7_set_ascii(h, "DeviceIdList", 255, "DeviceUUID", "");
        return c;
    }

    double price(const q7test_counts &calls) const {
        return static_cast<double>(calls.gets) * get + static_cast<double>(calls.commits) * commit +
               static_cast<double>(calls.unchanged) * unchanged;
    }
};

// Q7_PERSIST_DIR as the benchmark binary was started with (empty: none), read once.
inline const std::string &persist_base() {
    static const std::string base = [] {
        const char *dir = std::getenv("Q7_PERSIST_DIR");
        return std::string(dir ? dir : "");
    }();
    return base;
}

// A fresh store in a temporary directory of its own, with the benchmark's handle on it.
// Seed it, then start() the library on it; the library is stopped and the directory
// removed when the benchmark ends. Started with Q7_PERSIST_DIR, the binary measures RAM
// mode (with TMPDIR on tmpfs): each fresh store then snapshots into a new directory under
// it, as an empty store would otherwise be restored from the previous store's snapshot.
class FreshStore {
public:
    explicit FreshStore(const char *name) {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(name) + ".XXXXXX")).string();
        dir_ = mkdtemp(pattern.data()) ? pattern : "";
        setenv("Q7_STORE_DIR", (dir_ + "/store").c_str(), 1);
        if (!persist_base().empty()) {
            std::string persist = persist_base() + "/" + name + ".XXXXXX";
            persist_dir_ = mkdtemp(persist.data()) ? persist : "";
            setenv("Q7_PERSIST_DIR", persist_dir_.c_str(), 1);
        }
        // A benchmark measures a process past its first moments: its reads kept from the
        // open, as the store keeps them once it has been open a while.
        q7test_keep_reads_after(0);
        handle_ = q7_init_ex(0);
    }
    ~FreshStore() {
        if (ready_) kiv_uninit();
        if (handle_) q7_destroy(handle_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        if (!persist_dir_.empty()) {
            std::filesystem::remove_all(persist_dir_, ec);
            setenv("Q7_PERSIST_DIR", persist_base().c_str(), 1);
        }
    }
    FreshStore(const FreshStore &) = delete;
    FreshStore &operator=(const FreshStore &) = delete;

    bool opened() const { return handle_ != nullptr; }
    bool ready() const { return ready_; }
    q7_handle *handle() const { return handle_; }

    // The MAC of a slot in the three tables that hold it.
    void set_mac(int slot, const std::string &text) {
        uint8_t mac[6] = {};
        q7_string2mac(text.c_str(), mac);
        for (const char *table : {"Kivsignature", "DeviceIdList", "ConnectDeviceinfo"})
            q7_set_mac(handle_, table, slot, "DeviceMAC", mac);
    }
    // Device number `slot` in its slot, as slot assignment leaves it, in this state.
    void seed_device(int slot, const char *state) {
        set_mac(slot, device_mac(slot));
        q7_set_enum(handle_, "Kivsignature", slot, "Devicestate", state);
    }
    void mark_mapping_complete() { q7_set_enum(handle_, "kivgeneral", 0, "MappingComplete", "done"); }
    void set_stamp(const std::string &stamp) {
        q7_set_ascii(handle_, "general", 0, "KIVSyncTimestamp", stamp.c_str());
    }
    // Gives the handle up before start(), for a library alone on the store.
    void close_handle() {
        q7_destroy(handle_);
        handle_ = nullptr;
    }
    void start() { ready_ = kiv_init() == 0; }

private:
    std::string dir_, persist_dir_;
    q7_handle *handle_ = nullptr;
    bool ready_ = false;
};

// Runs `call` once per iteration, timing only the call and counting only its store calls;
// store.restore() puts the table back before each call, untimed. Besides the store calls
// per call, reports `own_share`: the part of the time that the call's store calls, priced
// at store.costs(), do not explain.
template <typename Store, typename Call>
void measure_restored(benchmark::State &state, Store &store, int32_t expected, Call call) {
    q7test_counts total{};
    double seconds = 0;
    for (auto _ : state) {
        store.restore();
        StoreCalls calls;
        calls.start();
        const auto t0 = Clock::now();
        const int32_t status = call();
        const auto t1 = Clock::now();
        add_counts(total, calls.since());
        const double elapsed = std::chrono::duration<double>(t1 - t0).count();
        seconds += elapsed;
        state.SetIterationTime(elapsed);
        if (status != expected) {
            state.SkipWithError(("unexpected status " + std::to_string(status)).c_str());
            return;
        }
    }
    report_calls_per_call(state, total);
    state.counters["own_share"] = seconds > 0 ? 1.0 - store.costs().price(total) / seconds : 0;
}

}  // namespace kivbench

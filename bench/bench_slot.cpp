// bench_slot.cpp - the slot table: what a guarded call's rebuild costs at 0, 100 and 256
// slots in use, and what one slot assignment costs, with the store calls of each.
//
// SlotRebuild: get_total_kiv_entries_used() with a time in the stamp, as slot assignment
// leaves it, so that its guard rebuilds the whole view from the store (the call's own
// work is one counter read). All devices are online, so no rebuild collects garbage.
//
// SlotAssign: check_update_mapping_table() of a MAC the table does not hold yet, producer
// 0, at 100 slots in use: guard, pre-existing check, search, the store's verdict under the
// assignment lock and the writes. The slot is freed again between calls, untimed.
//
// SlotKnownMac: the same call for a MAC already in the table with the stamp at -1 (no
// rebuilds), producer 0 (takes the assignment lock) against 30 (lookup, no lock): the
// difference is the lock's price.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench_support.h"
#include "kiv_internal.h"

namespace {

using kivbench::Clock;

// A fresh store with devices in slots 0 to in_use - 1, the library started on it; then
// the stamp (null: the time now).
class SlotStore : public kivbench::FreshStore {
public:
    SlotStore(int in_use, const char *stamp) : FreshStore("kivbench-slot") {
        if (!opened()) return;
        for (int slot = 0; slot < in_use; ++slot) seed_device(slot, "UP");
        mark_mapping_complete();
        start();
        set_stamp(stamp ? stamp : kivbench::stamp_now());
    }
};

void report_store_calls(benchmark::State &state, const q7test_counts &before) {
    q7test_counts after{};
    q7test_get_counts(&after);
    const double calls = static_cast<double>(state.iterations());
    state.counters["gets"] = static_cast<double>(after.gets - before.gets) / calls;
    state.counters["sets"] = static_cast<double>(after.sets - before.sets) / calls;
    state.counters["commits"] = static_cast<double>(after.commits - before.commits) / calls;
}

void BM_SlotRebuild(benchmark::State &state) {
    SlotStore store(static_cast<int>(state.range(0)), nullptr);
    if (!store.ready()) {
        state.SkipWithError("store not ready");
        return;
    }
    q7test_counts before{};
    q7test_get_counts(&before);
    for (auto _ : state) benchmark::DoNotOptimize(get_total_kiv_entries_used());
    report_store_calls(state, before);
    state.counters["in_use"] = get_total_kiv_entries_used();
}
BENCHMARK(BM_SlotRebuild)->ArgName("in_use")->Arg(0)->Arg(100)->Arg(256)->Unit(benchmark::kMicrosecond);

void BM_SlotAssign(benchmark::State &state) {
    constexpr int kInUse = 100;
    SlotStore store(kInUse, nullptr);
    if (!store.ready()) {
        state.SkipWithError("store not ready");
        return;
    }
    q7test_counts timed{};
    for (auto _ : state) {
        char mac[18] = "0A:00:00:00:00:01";
        kivbench::StoreCalls calls;
        calls.start();
        auto t0 = Clock::now();
        int32_t slot = check_update_mapping_table(mac, 0);
        auto t1 = Clock::now();
        kivbench::add_counts(timed, calls.since());
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        if (slot != kInUse) {
            state.SkipWithError("assignment did not take the lowest free slot");
            return;
        }
        store.set_mac(slot, "00:00:00:00:00:00");  // free again for the next call
        store.set_stamp(kivbench::stamp_now());
    }
    const double calls = static_cast<double>(state.iterations());
    state.counters["gets"] = static_cast<double>(timed.gets) / calls;
    state.counters["sets"] = static_cast<double>(timed.sets) / calls;
    state.counters["commits"] = static_cast<double>(timed.commits) / calls;
}
BENCHMARK(BM_SlotAssign)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_SlotKnownMac(benchmark::State &state) {
    SlotStore store(100, "-1");
    if (!store.ready()) {
        state.SkipWithError("store not ready");
        return;
    }
    const int32_t producer_id = static_cast<int32_t>(state.range(0));
    q7test_counts before{};
    q7test_get_counts(&before);
    for (auto _ : state) {
        char mac[18] = "02:00:00:00:00:63";  // slot 99
        benchmark::DoNotOptimize(check_update_mapping_table(mac, producer_id));
    }
    report_store_calls(state, before);
}
BENCHMARK(BM_SlotKnownMac)->ArgName("producer")->Arg(0)->Arg(30)->Unit(benchmark::kMicrosecond);

}  // namespace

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
//
// SlotRebuildAfterCommit: the same rebuild with a commit before each (untimed), so that
// none of its reads can be answered from what the thread found in an earlier snapshot.
//
// RebuildFloor: the floor of a rebuild, run beside SlotRebuild. A scratch LMDB
// environment with the store's settings holds the keys the store holds at that many slots
// in use, as 4-byte MDB_INTEGERKEY keys; one read transaction then makes the rebuild's
// store reads as bare mdb_get calls: the 2 stamp reads, per slot the three "DeviceMAC"
// reads ("Kivsignature", then "DeviceIdList" and "ConnectDeviceinfo" to see that they
// agree), and per slot in use its "Devicestate" read. The goal is SlotRebuild within
// 1.5x of it.
//
// ListEveryDevice: what a listing (kivctl list, a web page) costs at 256 devices: the
// record of every slot by get_device_info_at_index, with the stamp present.
// ListInOneCall: the same records by kiv_read_device_list.
//
// GuardUnchanged: what a guarded call pays with nothing changed since the view was last
// brought up to date (at 0, 100 and 256 in use): the skip. The goal: 256 within 1.3x of 0.
// GuardAfterOneSlotCommit: the same call right after another handle (as another process
// would) committed one slot's state, untimed: the view is brought up to date from the
// journal. FullRebuild: the rebuild in full at that many in use (the clean view forgotten
// before each call, untimed), as every guarded call made it before. The goal: the first
// at 256 within 0.1x of the second.
#include <benchmark/benchmark.h>
#include <lmdb.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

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

// The same rebuild right after a commit (untimed, of a field the rebuild does not read):
// the thread's snapshot is new, so every read is a search of the B-tree, as for the
// first rebuild of a call that follows a write.
void BM_SlotRebuildAfterCommit(benchmark::State &state) {
    SlotStore store(static_cast<int>(state.range(0)), nullptr);
    if (!store.ready()) return state.SkipWithError("store not ready");
    int32_t serial = 0;
    for (auto _ : state) {
        if (q7_set_int(store.handle(), "DALHNotifyDTN", 0, "Index", ++serial) != Q7_OK)
            return state.SkipWithError("commit failed");
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(get_total_kiv_entries_used());
        auto t1 = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.counters["in_use"] = get_total_kiv_entries_used();
}
BENCHMARK(BM_SlotRebuildAfterCommit)->ArgName("in_use")->Arg(0)->Arg(100)->Arg(256)->UseManualTime()->Unit(benchmark::kMicrosecond);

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

// A scratch environment in a temporary directory, removed at the end.
class ScratchEnv {
public:
    ScratchEnv() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kivbench-floor.XXXXXX").string();
        dir_ = mkdtemp(pattern.data()) ? pattern : "";
        MDB_txn *txn = nullptr;
        ok_ = !dir_.empty() && mdb_env_create(&env_) == 0 && mdb_env_set_mapsize(env_, size_t{64} << 20) == 0 &&
              mdb_env_set_maxreaders(env_, 1024) == 0 && mdb_env_set_maxdbs(env_, 4) == 0 &&
              mdb_env_open(env_, dir_.c_str(), MDB_NOTLS | MDB_NOMETASYNC, 0600) == 0 &&
              mdb_txn_begin(env_, nullptr, 0, &txn) == 0 &&
              mdb_dbi_open(txn, "q7data", MDB_CREATE | MDB_INTEGERKEY, &dbi_) == 0 && mdb_txn_commit(txn) == 0;
    }
    ~ScratchEnv() {
        if (env_) mdb_env_close(env_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    bool ok() const { return ok_; }
    MDB_env *env() const { return env_; }
    MDB_dbi dbi() const { return dbi_; }

    bool put_all(const std::vector<uint32_t> &keys, const std::string &value) {
        MDB_txn *txn = nullptr;
        if (mdb_txn_begin(env_, nullptr, 0, &txn) != 0) return false;
        for (uint32_t key : keys) {
            MDB_val k{sizeof key, &key}, v{value.size(), const_cast<char *>(value.data())};
            if (mdb_put(txn, dbi_, &k, &v, 0) != 0) {
                mdb_txn_abort(txn);
                return false;
            }
        }
        return mdb_txn_commit(txn) == 0;
    }

private:
    std::string dir_;
    MDB_env *env_ = nullptr;
    MDB_dbi dbi_ = 0;
    bool ok_ = false;
};

// Keys as the store makes them: table id << 24 | field id << 16 | row.
constexpr uint32_t key_of(uint32_t table, uint32_t field, int row) {
    return table << 24 | field << 16 | static_cast<uint32_t>(row);
}
enum : uint32_t { kSignature = 1, kIdList = 2, kConnect = 3, kGeneral = 5, kKivgeneral = 6 };
enum : uint32_t { kMacField = 1, kStateField = 10, kStampField = 1, kMappingField = 1 };

void BM_RebuildFloor(benchmark::State &state) {
    const int in_use = static_cast<int>(state.range(0));
    ScratchEnv scratch;
    std::vector<uint32_t> held = {key_of(kGeneral, kStampField, 0), key_of(kKivgeneral, kMappingField, 0)};
    for (int slot = 0; slot < in_use; ++slot)
        for (uint32_t key : {key_of(kSignature, kMacField, slot), key_of(kIdList, kMacField, slot),
                             key_of(kConnect, kMacField, slot), key_of(kSignature, kStateField, slot)})
            held.push_back(key);
    if (!scratch.ok() || !scratch.put_all(held, "valued")) return state.SkipWithError("scratch environment");
    std::vector<uint32_t> reads = {key_of(kGeneral, kStampField, 0), key_of(kGeneral, kStampField, 0)};
    for (int slot = 0; slot < 256; ++slot) {
        for (uint32_t table : {kSignature, kIdList, kConnect}) reads.push_back(key_of(table, kMacField, slot));
        if (slot < in_use) reads.push_back(key_of(kSignature, kStateField, slot));
    }
    MDB_txn *txn = nullptr;
    if (mdb_txn_begin(scratch.env(), nullptr, MDB_RDONLY, &txn) != 0) return state.SkipWithError("read txn");
    for (auto _ : state) {
        size_t found = 0;
        for (uint32_t key : reads) {
            MDB_val k{sizeof key, &key}, v;
            found += mdb_get(txn, scratch.dbi(), &k, &v) == 0 ? v.mv_size : 0;
        }
        benchmark::DoNotOptimize(found);
    }
    mdb_txn_abort(txn);
    state.counters["gets"] = static_cast<double>(reads.size());
}
BENCHMARK(BM_RebuildFloor)->ArgName("in_use")->Arg(0)->Arg(100)->Arg(256)->Unit(benchmark::kMicrosecond);

void BM_ListEveryDevice(benchmark::State &state) {
    SlotStore store(256, nullptr);
    if (!store.ready()) return state.SkipWithError("store not ready");
    q7test_counts before{};
    q7test_get_counts(&before);
    for (auto _ : state) {
        int listed = 0;
        for (int32_t slot = 0; slot < 256; ++slot) {
            device_info record{};
            listed += get_device_info_at_index(&record, slot) == 0;
        }
        if (listed != 256) return state.SkipWithError("a slot did not read");
    }
    report_store_calls(state, before);
}
BENCHMARK(BM_ListEveryDevice)->Unit(benchmark::kMillisecond);

void BM_ListInOneCall(benchmark::State &state) {
    SlotStore store(256, nullptr);
    if (!store.ready()) return state.SkipWithError("store not ready");
    std::vector<kiv_device_entry> entries(256);
    q7test_counts before{};
    q7test_get_counts(&before);
    for (auto _ : state)
        if (kiv_read_device_list(entries.data(), 256) != 256) return state.SkipWithError("a slot did not read");
    report_store_calls(state, before);
}
BENCHMARK(BM_ListInOneCall)->Unit(benchmark::kMillisecond);

void BM_GuardUnchanged(benchmark::State &state) {
    SlotStore store(static_cast<int>(state.range(0)), nullptr);
    if (!store.ready()) return state.SkipWithError("store not ready");
    get_total_kiv_entries_used();  // brought up to date once
    q7test_counts before{};
    q7test_get_counts(&before);
    for (auto _ : state) benchmark::DoNotOptimize(get_total_kiv_entries_used());
    report_store_calls(state, before);
}
BENCHMARK(BM_GuardUnchanged)->ArgName("in_use")->Arg(0)->Arg(100)->Arg(256)->Unit(benchmark::kMicrosecond);

void BM_GuardAfterOneSlotCommit(benchmark::State &state) {
    const int in_use = static_cast<int>(state.range(0));
    SlotStore store(in_use, nullptr);
    if (!store.ready() || in_use < 1) return state.SkipWithError("store not ready");
    get_total_kiv_entries_used();
    int flip = 0;
    for (auto _ : state) {
        // "down" in lower case is online: the view's facts of the slot change, its bits do not.
        if (q7_set_enum(store.handle(), "Kivsignature", in_use / 2, "Devicestate", ++flip % 2 ? "down" : "UP") != Q7_OK)
            return state.SkipWithError("commit failed");
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(get_total_kiv_entries_used());
        auto t1 = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
}
BENCHMARK(BM_GuardAfterOneSlotCommit)
    ->ArgName("in_use")
    ->Arg(100)
    ->Arg(256)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The same call right after this process's own call changed one slot (untimed): a state
// update, whose offline bit this process sets itself. The view is brought up to date from
// the journal and this process's own marks, not rebuilt.
void BM_GuardAfterOwnSlotChange(benchmark::State &state) {
    const int in_use = static_cast<int>(state.range(0));
    SlotStore store(in_use, nullptr);
    if (!store.ready() || in_use < 1) return state.SkipWithError("store not ready");
    const std::string mac = kivbench::device_mac(in_use / 2);
    get_total_kiv_entries_used();
    int flip = 0;
    q7test_counts before{};
    for (auto _ : state) {
        const char *value = ++flip % 2 ? "down" : "UP";
        if (kiv_update_table_field(mac.c_str(), 6, value, static_cast<int32_t>(std::strlen(value) + 1), 20) != 0)
            return state.SkipWithError("update failed");
        q7test_get_counts(&before);
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(get_total_kiv_entries_used());
        auto t1 = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        q7test_counts after{};
        q7test_get_counts(&after);
        state.counters["gets"] = static_cast<double>(after.gets - before.gets);
    }
}
BENCHMARK(BM_GuardAfterOwnSlotChange)
    ->ArgName("in_use")
    ->Arg(100)
    ->Arg(256)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_FullRebuild(benchmark::State &state) {
    SlotStore store(static_cast<int>(state.range(0)), nullptr);
    if (!store.ready()) return state.SkipWithError("store not ready");
    for (auto _ : state) {
        kiv::forget_clean_view();
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(get_total_kiv_entries_used());
        auto t1 = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
}
BENCHMARK(BM_FullRebuild)->ArgName("in_use")->Arg(0)->Arg(256)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

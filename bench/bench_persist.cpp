// RAM store with snapshots: a changed write in RAM mode (store on /dev/shm, snapshots to a
// disk directory) against a bare LMDB put and commit on /dev/shm, and the syncs that reach
// the persistent directory per 1,000 field updates.
//
// Goals: RAM-mode changed write <= 2x the bare put; at most one snapshot (two syncs) per
// interval, however many updates. Beside them, the bare put together with the journal
// append every changed write makes, as a yardstick of what is the journal's.
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "q7lib.h"
#include "q7test.h"

namespace {

namespace fs = std::filesystem;

// A directory removed at exit; under /dev/shm for `ram`, else under the temp directory.
std::string scratch(bool ram) {
    std::string pattern = ram && fs::exists("/dev/shm") ? "/dev/shm/q7bench.XXXXXX"
                                                        : (fs::temp_directory_path() / "q7bench.XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    return pattern;
}

struct RamStore {
    std::string ram = scratch(true), disk = scratch(false);
    q7_handle *h = nullptr;
    explicit RamStore(const char *interval) {
        setenv("Q7_STORE_DIR", (ram + "/store").c_str(), 1);
        setenv("Q7_PERSIST_DIR", (disk + "/persist").c_str(), 1);
        setenv("Q7_PERSIST_INTERVAL", interval, 1);
        h = q7_init_ex(0);
        unsetenv("Q7_PERSIST_DIR");
        unsetenv("Q7_PERSIST_INTERVAL");
    }
    ~RamStore() {
        q7_destroy(h);
        std::error_code ec;
        fs::remove_all(ram, ec);
        fs::remove_all(disk, ec);
    }
};

void BM_RamModeChangedWrite(benchmark::State &state) {
    RamStore store("30");
    if (!store.h) {
        state.SkipWithError(q7_last_error());
        return;
    }
    long i = 0;
    for (auto _ : state) {
        const std::string value = "v" + std::to_string(i++ & 1);
        if (q7_set_ascii(store.h, "DeviceIdList", 7, "DeviceOS", value.c_str()) != Q7_OK) {
            state.SkipWithError(q7_last_error());
            break;
        }
    }
}
BENCHMARK(BM_RamModeChangedWrite);

void BM_BareLmdbPutOnTmpfs(benchmark::State &state) {
    const std::string dir = scratch(true);
    MDB_env *env = nullptr;
    MDB_dbi dbi = 0;
    MDB_txn *txn = nullptr;
    if (mdb_env_create(&env) || mdb_env_set_mapsize(env, size_t{64} << 20) ||
        mdb_env_open(env, dir.c_str(), MDB_NOTLS | MDB_NOMETASYNC, 0600) ||
        mdb_txn_begin(env, nullptr, 0, &txn) || mdb_dbi_open(txn, nullptr, 0, &dbi) || mdb_txn_commit(txn)) {
        state.SkipWithError("cannot open the bare environment");
        return;
    }
    std::string key = std::string("DeviceIdList") + '\0' + "DeviceOS" + '\0' + std::string("\0\0\0\7", 4);
    long i = 0;
    for (auto _ : state) {
        const std::string value = "v" + std::to_string(i++ & 1);
        MDB_val k{key.size(), key.data()}, v{value.size(), const_cast<char *>(value.data())};
        mdb_txn_begin(env, nullptr, 0, &txn);
        mdb_put(txn, dbi, &k, &v, 0);
        mdb_txn_commit(txn);
    }
    mdb_env_close(env);
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_BareLmdbPutOnTmpfs);

// Not the goal's floor, a yardstick beside it: what any changed write of the store must
// do at the least, as bare LMDB calls on /dev/shm. One transaction puts the value into an
// integer-keyed database and appends a journal entry of the store's size to another
// (8-byte big-endian seq, the last of at least 4096 kept), dropping the oldest 64 at once
// when the journal has 64 too many, as the store does.
void BM_BareLmdbPutAndJournalOnTmpfs(benchmark::State &state) {
    const std::string dir = scratch(true);
    MDB_env *env = nullptr;
    MDB_dbi data = 0, journal = 0;
    MDB_txn *txn = nullptr;
    if (mdb_env_create(&env) || mdb_env_set_mapsize(env, size_t{64} << 20) || mdb_env_set_maxdbs(env, 4) ||
        mdb_env_open(env, dir.c_str(), MDB_NOTLS | MDB_NOSYNC | MDB_NOMETASYNC, 0600) ||
        mdb_txn_begin(env, nullptr, 0, &txn) || mdb_dbi_open(txn, "data", MDB_CREATE | MDB_INTEGERKEY, &data) ||
        mdb_dbi_open(txn, "journal", MDB_CREATE, &journal) || mdb_txn_commit(txn)) {
        state.SkipWithError("cannot open the bare environment");
        return;
    }
    constexpr uint64_t kKeep = 4096, kSlack = 64;
    const std::string entry = "1766448000000000" + std::string(1, '\0') + "DeviceIdList" + '\0' + "7" + '\0' +
                              "DeviceOS" + '\0' + "v0" + '\0' + "v1";
    uint64_t seq = 0, oldest = 1;
    auto append = [&](MDB_txn *t) {
        unsigned char key[8];
        uint64_t s = ++seq;
        for (int i = 7; i >= 0; --i, s >>= 8) key[i] = static_cast<unsigned char>(s);
        MDB_val k{sizeof key, key}, v{entry.size(), const_cast<char *>(entry.data())};
        mdb_put(t, journal, &k, &v, MDB_APPEND);
        if (seq - oldest + 1 <= kKeep + kSlack) return;
        MDB_cursor *c = nullptr;
        mdb_cursor_open(t, journal, &c);
        for (; seq - oldest + 1 > kKeep; ++oldest) {
            MDB_val ok, ov;
            if (mdb_cursor_get(c, &ok, &ov, MDB_FIRST) == 0) mdb_cursor_del(c, 0);
        }
        mdb_cursor_close(c);
    };
    mdb_txn_begin(env, nullptr, 0, &txn);  // a journal as full as a store's that has run a while
    for (uint64_t i = 0; i < kKeep; ++i) append(txn);
    mdb_txn_commit(txn);
    const uint32_t key = 2u << 24 | 3u << 16 | 7u;
    long i = 0;
    for (auto _ : state) {
        const std::string value = "v" + std::to_string(i++ & 1);
        MDB_val k{sizeof key, const_cast<uint32_t *>(&key)}, v{value.size(), const_cast<char *>(value.data())};
        mdb_txn_begin(env, nullptr, 0, &txn);
        mdb_put(txn, data, &k, &v, 0);
        append(txn);
        mdb_txn_commit(txn);
    }
    mdb_env_close(env);
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_BareLmdbPutAndJournalOnTmpfs);

// 1,000 changed field updates spread over about two seconds with a one-second interval:
// the snapshots (and their two syncs each) that reach the persistent directory.
void BM_RamModeSyncsPer1000Updates(benchmark::State &state) {
    uint64_t snapshots = 0, syncs = 0, before_snapshots = 0, before_syncs = 0;
    for (auto _ : state) {
        RamStore store("1");
        q7test_persist_counts(&before_snapshots, &before_syncs);
        for (int i = 0; i < 1000; ++i) {
            q7_set_uint(store.h, "DALHNotifyCDUPDATE", 0, "IndexCD", static_cast<uint32_t>(i + 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        q7test_persist_counts(&snapshots, &syncs);
    }
    state.counters["snapshots"] = static_cast<double>(snapshots - before_snapshots);
    state.counters["syncs"] = static_cast<double>(syncs - before_syncs);
}
BENCHMARK(BM_RamModeSyncsPer1000Updates)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Store benchmarks: a Q7 point read, a write of a new value and a write of the value
// already held, against bare LMDB doing the same work (a read transaction renewed per
// get; one write transaction per put) with the store's own environment settings, the
// same keys and the same data.
//
// Goals: Q7 read <= 1.5x bare read; unchanged write <= 2x bare read; a changed write
// about one LMDB commit. Also what opening a store costs (no goal set).
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "q7lib.h"

namespace {

// One temporary directory for the whole run, holding the store and the bare environment,
// removed at exit. The name is never destroyed: a static string would be destroyed before
// the exit handler registered while it was being built, which then removed nothing.
const std::string &bench_dir() {
    static const std::string *dir = [] {
        auto *name = new std::string((std::filesystem::temp_directory_path() / "q7bench.XXXXXX").string());
        if (!mkdtemp(name->data())) std::abort();
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(bench_dir(), ec);
        });
        return name;
    }();
    return *dir;
}

// A store as the gateway has it: every text field of the three per-slot tables filled
// for all 256 rows (6144 values), so reads walk a real B-tree, not a one-page table.
// Both the store and the bare environment hold the same keys and values.
const char *const kFilled[][2] = {
    {"Kivsignature", "DeviceHua"},          {"Kivsignature", "DeviceDHCPOptions"},
    {"Kivsignature", "DeviceDHCPVendor"},   {"Kivsignature", "DeviceConnectionInterface"},
    {"Kivsignature", "DeviceCategory"},     {"DeviceIdList", "DeviceMacVendor"},
    {"DeviceIdList", "DeviceTypeZentora"},  {"DeviceIdList", "DeviceTypeCustom"},
    {"DeviceIdList", "DeviceTypeDPI"},      {"DeviceIdList", "DisplayModelCustom"},
    {"DeviceIdList", "DisplayBrandCustom"}, {"DeviceIdList", "DisplayNameZentora"},
    {"DeviceIdList", "FingResponsestatus"}, {"DeviceIdList", "DeviceModel"},
    {"DeviceIdList", "DeviceUUID"},         {"DeviceIdList", "DeviceBrand"},
    {"DeviceIdList", "DeviceOS"},           {"DeviceIdList", "DeviceOSVersion"},
    {"DeviceIdList", "Timestamp"},          {"ConnectDeviceinfo", "ConnSSID"},
    {"ConnectDeviceinfo", "DeviceLinkRate"}, {"ConnectDeviceinfo", "DeviceSignalStrength"},
    {"ConnectDeviceinfo", "DownloadBW"},    {"ConnectDeviceinfo", "UploadBW"},
};
constexpr int kRows = 256;

std::string value_for(int row, int field) { return "r" + std::to_string(row) + "f" + std::to_string(field); }

// The store's key layout: a 32-bit MDB_INTEGERKEY key, table id << 24 | field id << 16 |
// row, the ids numbered here in the order of kFilled.
uint32_t key_for(const char *table, const char *field, int row) {
    uint32_t table_id = 0, table_seen = 0;
    const char *last = "";
    for (const auto &entry : kFilled) {
        if (std::strcmp(entry[0], last) != 0) ++table_seen, last = entry[0];
        if (std::strcmp(entry[0], table) == 0) {
            table_id = table_seen;
            break;
        }
    }
    uint32_t field_id = 1;
    for (const auto &entry : kFilled) field_id += std::strcmp(entry[0], table) == 0 && std::strcmp(entry[1], field) < 0;
    return table_id << 24 | field_id << 16 | static_cast<uint32_t>(row);
}

q7_handle *store() {
    static q7_handle *h = [] {
        setenv("Q7_STORE_DIR", (bench_dir() + "/store").c_str(), 1);
        q7_handle *handle = q7_init_ex(0);
        if (!handle) std::abort();
        for (int row = 0; row < kRows; ++row)
            for (int f = 0; f < static_cast<int>(std::size(kFilled)); ++f)
                if (q7_set_ascii(handle, kFilled[f][0], row, kFilled[f][1], value_for(row, f).c_str()) != 0)
                    std::abort();
        return handle;
    }();
    return h;
}

struct Bare {
    MDB_env *env = nullptr;
    MDB_dbi dbi = 0;
    uint32_t key = key_for("Kivsignature", "DeviceHua", 7);
};

Bare &bare() {
    static Bare *b = [] {
        auto *bare = new Bare;
        const std::string dir = bench_dir() + "/bare";
        std::filesystem::create_directory(dir);
        MDB_txn *txn = nullptr;
        if (mdb_env_create(&bare->env) || mdb_env_set_mapsize(bare->env, size_t{64} << 20) ||
            mdb_env_set_maxreaders(bare->env, 1024) || mdb_env_set_maxdbs(bare->env, 4) ||
            mdb_env_open(bare->env, dir.c_str(), MDB_NOTLS | MDB_NOMETASYNC, 0600) ||
            mdb_txn_begin(bare->env, nullptr, 0, &txn) ||
            mdb_dbi_open(txn, "q7data", MDB_CREATE | MDB_INTEGERKEY, &bare->dbi))
            std::abort();
        for (int row = 0; row < kRows; ++row) {
            for (int f = 0; f < static_cast<int>(std::size(kFilled)); ++f) {
                uint32_t key = key_for(kFilled[f][0], kFilled[f][1], row);
                std::string value = value_for(row, f);
                MDB_val k{sizeof key, &key}, v{value.size(), value.data()};
                if (mdb_put(txn, bare->dbi, &k, &v, 0)) std::abort();
            }
        }
        if (mdb_txn_commit(txn)) std::abort();
        return bare;
    }();
    return *b;
}

// The write calls (write, pwrite, writev) the process has made so far, from /proc/self/io;
// -1 where the kernel does not tell. LMDB writes each run of neighbouring dirty pages of a
// commit with one call (pwrite, or lseek and writev) and then the meta page with one more,
// so the calls per commit tell how many places in the file a commit wrote.
long write_calls() {
    std::FILE *f = std::fopen("/proc/self/io", "r");
    if (!f) return -1;
    char line[64];
    long calls = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "syscw: %ld", &calls) == 1) break;
    std::fclose(f);
    return calls;
}

// Reports the write calls per iteration since `start` (a write_calls() before the loop).
void count_writes(benchmark::State &state, long start) {
    const long end = write_calls();
    if (start >= 0 && end >= start && state.iterations() > 0)
        state.counters["writes/commit"] =
            benchmark::Counter(static_cast<double>(end - start) / static_cast<double>(state.iterations()));
}

void BM_Q7Read(benchmark::State &state) {
    q7_handle *h = store();
    char buf[65];
    for (auto _ : state) {
        buf[0] = '\0';
        if (q7_get_ascii(h, "Kivsignature", 7, "DeviceHua", buf, sizeof buf) != 0) state.SkipWithError("get");
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_Q7Read);

void BM_BareLmdbRead(benchmark::State &state) {
    Bare &b = bare();
    MDB_txn *txn = nullptr;
    if (mdb_txn_begin(b.env, nullptr, MDB_RDONLY, &txn)) std::abort();
    mdb_txn_reset(txn);
    char buf[65];
    for (auto _ : state) {
        MDB_val k{sizeof b.key, &b.key}, v;
        if (mdb_txn_renew(txn) || mdb_get(txn, b.dbi, &k, &v)) state.SkipWithError("get");
        size_t n = v.mv_size < sizeof buf - 1 ? v.mv_size : sizeof buf - 1;
        std::memcpy(buf, v.mv_data, n);
        buf[n] = '\0';
        mdb_txn_reset(txn);
        benchmark::DoNotOptimize(buf);
    }
    mdb_txn_abort(txn);
}
BENCHMARK(BM_BareLmdbRead);

void BM_Q7WriteUnchanged(benchmark::State &state) {
    q7_handle *h = store();
    for (auto _ : state)
        if (q7_set_ascii(h, "Kivsignature", 7, "DeviceHua", "r7f0") != 0) state.SkipWithError("set");
}
BENCHMARK(BM_Q7WriteUnchanged);

void BM_Q7WriteChanged(benchmark::State &state) {
    q7_handle *h = store();
    bool flip = false;
    const long start = write_calls();
    for (auto _ : state) {
        flip = !flip;
        if (q7_set_ascii(h, "Kivsignature", 8, "DeviceHua", flip ? "first value" : "second value") != 0)
            state.SkipWithError("set");
    }
    count_writes(state, start);
}
BENCHMARK(BM_Q7WriteChanged);

// N changed fields of one row: N single sets (fields:0), or one q7_set_fields of the N
// (fields:1), the way a slot's reset writes its record.
void BM_Q7WriteChangedFields(benchmark::State &state) {
    q7_handle *h = store();
    static const char *const kFields[] = {"DeviceOS",      "DeviceModel",     "DeviceBrand",      "DeviceUUID",
                                          "DeviceTypeDPI", "DeviceOSVersion", "DeviceTypeCustom", "DeviceMacVendor"};
    const auto n = static_cast<size_t>(state.range(0));
    const bool together = state.range(1) != 0;
    bool flip = false;
    std::vector<q7_field_write> items(n);
    for (auto _ : state) {
        flip = !flip;
        const char *text = flip ? "first value" : "second value";
        if (together) {
            for (size_t i = 0; i < n; ++i) {
                items[i] = q7_field_write{};
                items[i].access = Q7_FIELD_ASCII;
                items[i].table = "DeviceIdList";
                items[i].row = 8;
                items[i].field = kFields[i];
                items[i].value.text = text;
            }
            if (q7_set_fields(h, items.data(), n, nullptr, nullptr, nullptr) != 0) state.SkipWithError("set_fields");
        } else {
            for (size_t i = 0; i < n; ++i)
                if (q7_set_ascii(h, "DeviceIdList", 8, kFields[i], text) != 0) state.SkipWithError("set");
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Q7WriteChangedFields)->ArgNames({"n", "together"})->ArgsProduct({{1, 8}, {0, 1}});

void BM_BareLmdbPut(benchmark::State &state) {
    Bare &b = bare();
    bool flip = false;
    uint32_t key = key_for("Kivsignature", "DeviceHua", 8);  // the row the Q7 changed write uses
    const long start = write_calls();
    for (auto _ : state) {
        flip = !flip;
        const char *text = flip ? "first value" : "second value";
        MDB_txn *txn = nullptr;
        MDB_val k{sizeof key, &key}, v{std::strlen(text), const_cast<char *>(text)};
        if (mdb_txn_begin(b.env, nullptr, 0, &txn) || mdb_put(txn, b.dbi, &k, &v, 0) || mdb_txn_commit(txn))
            state.SkipWithError("put");
    }
    count_writes(state, start);
}
BENCHMARK(BM_BareLmdbPut);

// Opening a store, as every process that uses one pays it: the process's first handle
// (the environment opened, then closed again) and a second handle beside an open one (a
// tool's beside the library's). The store is made once, with the shipped schema's names.
const std::string &opened_dir() {
    static const std::string *dir = [] {
        auto *name = new std::string(bench_dir() + "/opened");
        setenv("Q7_STORE_DIR", name->c_str(), 1);
        q7_handle *h = q7_init_ex(0);
        if (!h || q7_set_ascii(h, "Kivsignature", 0, "DeviceHua", "made") != 0) std::abort();
        q7_destroy(h);
        return name;
    }();
    return *dir;
}

void BM_Q7OpenFirst(benchmark::State &state) {
    setenv("Q7_STORE_DIR", opened_dir().c_str(), 1);
    for (auto _ : state) {
        q7_handle *h = q7_init_ex(Q7_OPEN_EXISTING);
        if (!h) state.SkipWithError("open");
        q7_destroy(h);
    }
}
BENCHMARK(BM_Q7OpenFirst);

void BM_Q7OpenBeside(benchmark::State &state) {
    setenv("Q7_STORE_DIR", opened_dir().c_str(), 1);
    q7_handle *first = q7_init_ex(Q7_OPEN_EXISTING);
    if (!first) std::abort();
    for (auto _ : state) {
        q7_handle *h = q7_init_ex(Q7_OPEN_EXISTING);
        if (!h) state.SkipWithError("open");
        q7_destroy(h);
    }
    q7_destroy(first);
}
BENCHMARK(BM_Q7OpenBeside);

}  // namespace

// The household history (history_bench, on the store as it ships):
//   event_latency: a producer changes a device's state (update_device_signature); timed
//     until kivhistory's "online"/"offline" event reaches an EventFeed reader, with the
//     daemon's default --settle-ms (100) and with 0. Counters p50_us and p99_us;
//     call_p50_us, the producer's call alone.
//   read_one: History::find of one device by MAC among N kept ones (a fresh reader
//     each time, as kivctl history is, so every row is read and parsed).
//   read_all: History::devices() of N kept devices, same. reply_kB and list_reply_kB:
//     those devices as JSON with their sessions and without (kivweb's list form).
//   observe: one changed view written (the writers' lock, the rows, the device, the event).
// bytes_per_device: the stored text of a device with 8 MACs and 16 sessions; total_kB: the
// store file with N such devices.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kivapi.h"
#include "kivtools/history.h"

namespace {

using kivtools::DeviceView;
using kivtools::History;

constexpr int64_t kT0 = 1800000000;

std::string mac_of(int i, int k) {
    char text[18];
    std::snprintf(text, sizeof text, "DA:%02X:%02X:%02X:00:%02X", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff, k);
    return text;
}

// A store in a fresh directory with `devices` devices of 8 MACs and 16 sessions each,
// written straight as kivhistory would leave them.
struct Site {
    std::filesystem::path dir;
    q7_handle *store = nullptr;
    explicit Site(int devices) {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/history-bench-XXXXXX";
        dir = mkdtemp(pattern.data());
        setenv("Q7_STORE_DIR", (dir / "store").c_str(), 1);
        store = q7_init_ex(0);
        for (int i = 0; i < devices; ++i) {
            kivtools::HistoryDevice d;
            d.id = static_cast<uint32_t>(i + 1);
            d.first_seen = kT0;
            d.last_seen = d.last_change = kT0 + 1000;
            d.label = "Phone of someone " + std::to_string(i);
            d.type = "Smart Phone";
            d.vendor = "";
            d.ip = "10.0.0." + std::to_string(i % 250);
            d.iface = "wlan0";
            for (int k = 0; k < 8; ++k) d.macs.push_back({mac_of(i, k), kT0 + k, kT0 + k + 100});
            for (int k = 0; k < 16; ++k)
                d.sessions.push_back({kT0 + 1000 - k * 60, kT0 + 1030 - k * 60, {d.ip, "10.0.0.251"}, "wlan0"});
            d.evidence = {"ff:00:11:22:33:44:55:66", "someones-phone", "someones-phone.local",
                          "1,3,6,15,26,28,51,58,59,43", "android-dhcp-14"};
            q7_set_string(store, kivtools::kHistoryTable, i, "Device", stored_text(d).c_str());
        }
        q7_set_uint(store, kivtools::kHistoryInfoTable, 0, "NextDevice", static_cast<uint32_t>(devices));
        q7_set_uint(store, kivtools::kHistoryInfoTable, 0, "Rows", static_cast<uint32_t>(devices));
    }
    ~Site() {
        q7_destroy(store);
        std::filesystem::remove_all(dir);
    }
    // What the history stores: a device observed once, read back from the store.
    static std::string stored_text(const kivtools::HistoryDevice &d);
    size_t file_kB() const { return std::filesystem::file_size(dir / "store" / "data.mdb") / 1024; }
};

// The stored form is the history's own: write one device through History and read the row.
std::string Site::stored_text(const kivtools::HistoryDevice &d) {
    kivtools::json macs = kivtools::json::array(), sessions = kivtools::json::array();
    for (const auto &m : d.macs) macs.push_back({m.mac, m.first_seen, m.last_seen});
    for (const auto &s : d.sessions) sessions.push_back({s.start, s.end, s.ips, s.iface});
    const kivtools::json j = {{"id", d.id},
                              {"f", d.first_seen},
                              {"l", d.last_seen},
                              {"c", d.last_change},
                              {"on", 0},
                              {"n", d.label},
                              {"t", d.type},
                              {"v", d.vendor},
                              {"ip", d.ip},
                              {"if", d.iface},
                              {"s", -1},
                              {"m", macs},
                              {"ss", sessions},
                              {"b", 0},
                              {"e",
                               {{"ci", d.evidence.client_id},
                                {"h", d.evidence.hostname},
                                {"mh", d.evidence.mdns_hostname},
                                {"o", d.evidence.options},
                                {"vc", d.evidence.vendor_class}}}};
    return kivtools::dump_json(j);
}

DeviceView view_of(int32_t slot, const std::string &mac, bool online) {
    DeviceView v;
    v.slot = slot;
    v.mac = mac;
    v.ip = "10.0.0.9";
    v.online = online;
    v.state = online ? "UP" : "DOWN";
    v.access = "allow";
    v.label.text = "Bench phone";
    return v;
}

void read_one(benchmark::State &state) {
    Site site(static_cast<int>(state.range(0)));
    const std::string mac = mac_of(static_cast<int>(state.range(0)) / 2, 3);
    for (auto _ : state) {
        History history(site.store);
        benchmark::DoNotOptimize(history.find(mac));
    }
    state.counters["bytes_per_device"] = static_cast<double>(Site::stored_text(*History(site.store).find(mac)).size());
    state.counters["total_kB"] = static_cast<double>(site.file_kB());
}
BENCHMARK(read_one)->Arg(1)->Arg(4096)->Unit(benchmark::kMillisecond);

void read_all(benchmark::State &state) {
    Site site(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        History history(site.store);
        benchmark::DoNotOptimize(history.devices());
    }
    // kivweb's GET /api/v1/history: the devices as JSON, with and without their sessions.
    kivtools::json with = kivtools::json::array(), without = kivtools::json::array();
    for (const auto &d : History(site.store).devices()) {
        with.push_back(kivtools::to_json(d));
        without.push_back(kivtools::to_json(d));
        without.back().erase("sessions");
    }
    state.counters["reply_kB"] = static_cast<double>(kivtools::dump_json(with).size()) / 1024;
    state.counters["list_reply_kB"] = static_cast<double>(kivtools::dump_json(without).size()) / 1024;
}
BENCHMARK(read_all)->Arg(1)->Arg(4096)->Unit(benchmark::kMillisecond);

void observe(benchmark::State &state) {
    Site site(static_cast<int>(state.range(0)));
    History history(site.store);
    bool online = false;
    int64_t now = kT0 + 2000;
    for (auto _ : state) {
        online = !online;
        history.observe(view_of(0, "00:1A:2B:3C:4D:5E", online), ++now, History::Mode::announce);
    }
}
BENCHMARK(observe)->Arg(1)->Arg(4096)->Unit(benchmark::kMillisecond);

// The whole way: a producer's change of a device's state (update_device_signature, as the
// lease hook writes it) until its "online"/"offline" event reaches an EventFeed reader,
// through kivhistory following the journal.
void event_latency(benchmark::State &state) {
    Site site(static_cast<int>(state.range(0)));
    if (kiv_init() != 0) return state.SkipWithError("kiv_init failed");
    const pid_t daemon = fork();
    if (daemon == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        const std::string settle = std::to_string(state.range(1));
        execl(KIVHISTORY, KIVHISTORY, "--link-wait", "0", "--settle-ms", settle.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    auto report = [](const char *state_text) {
        device_signature_record r{};
        std::snprintf(r.device_mac, sizeof r.device_mac, "00:1A:2B:3C:4D:5E");
        std::snprintf(r.device_ip, sizeof r.device_ip, "10.0.0.9");
        std::snprintf(r.device_state, sizeof r.device_state, "%s", state_text);
        return update_device_signature(r, 0);
    };
    kivtools::EventFeed feed(site.store);
    std::vector<kivtools::HouseholdEvent> got;
    // The daemon is up when a change brings an event (what came before its start it takes
    // quietly).
    bool online = false;
    for (int tries = 0; tries < 50 && got.empty(); ++tries) {
        online = !online;
        report(online ? "UP" : "DOWN");
        feed.next(got, 200);
    }
    if (got.empty()) {
        kill(daemon, SIGKILL);
        waitpid(daemon, nullptr, 0);
        kiv_uninit();
        return state.SkipWithError("kivhistory wrote no event");
    }
    std::vector<double> us, call_us;
    for (auto _ : state) {
        online = !online;
        const auto before = std::chrono::steady_clock::now();
        report(online ? "UP" : "DOWN");
        call_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - before).count());
        got.clear();
        const std::string wanted = online ? "online" : "offline";
        while (
            std::none_of(got.begin(), got.end(), [&](const kivtools::HouseholdEvent &e) { return e.kind == wanted; }))
            if (feed.next(got, 5000) == Q7_E_TIMEOUT) break;
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - before).count());
    }
    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
    kiv_uninit();
    std::sort(us.begin(), us.end());
    if (!us.empty()) {
        state.counters["p50_us"] = us[us.size() / 2];
        state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
        std::sort(call_us.begin(), call_us.end());
        state.counters["call_p50_us"] = call_us[call_us.size() / 2];
    }
}
BENCHMARK(event_latency)
    ->ArgsProduct({{1, 4096}, {100, 0}})
    ->ArgNames({"devices", "settle_ms"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100);

}  // namespace

// kivweb's device list beside kivctl's: GET /api/v1/devices over one kept-alive connection
// of a logged-in client, and `kivctl list --json` from its start to its exit, both on one
// store with 256 devices in use (all online). Each iteration is timed alone; the median and
// the 99th percentile are the counters p50_ms and p99_ms.
#include <spawn.h>
#include <sys/wait.h>

#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "../tests/kivweb/kivweb_process.h"
#include "bench_support.h"

extern char **environ;

namespace {

using kivbench::Clock;

constexpr int kDevices = 256;

// A store with 256 devices reported by kivctl (as the store's owner), a password, and
// kivweb serving it; made once.
struct Site {
    kivwebtest::Workspace work;
    std::unique_ptr<kivwebtest::Server> server;
    std::string cookie, csrf;

    Site() {
        std::string script;
        for (int i = 0; i < kDevices; ++i) {
            char ip[16];
            std::snprintf(ip, sizeof ip, "10.0.%d.%d", i / 200, i % 200 + 1);
            script += work.kivctl_command() + " report signature --mac " + kivbench::device_mac(i) + " --ip " + ip +
                      " --state UP --dhcp-hostname device-" + std::to_string(i) + " >/dev/null || exit 1\n";
        }
        const std::string file = work.dir() + "/fill.sh";
        FILE *out = std::fopen(file.c_str(), "w");
        std::fputs(script.c_str(), out);
        std::fclose(out);
        if (kivwebtest::shell(kivwebtest::as_owner() + "env Q7_STORE_DIR=" + work.store() + " sh " + file).exit != 0)
            return;
        if (!work.set_password()) return;
        server = std::make_unique<kivwebtest::Server>(work);
        httplib::Client client("127.0.0.1", server->port());
        auto r = client.Post("/api/v1/login", nlohmann::json{{"password", kivwebtest::kPassword}}.dump(),
                             "application/json");
        if (r && r->status == 200) {
            const std::string set = r->get_header_value("Set-Cookie");
            cookie = set.substr(0, set.find(';'));
            csrf = nlohmann::json::parse(r->body)["csrf"];
        }
    }
    bool ready() const { return server && server->port() != 0 && !cookie.empty(); }
};

// Destroyed at exit, which stops kivweb and removes the store.
Site &site() {
    static Site s;
    return s;
}

void report_percentiles(benchmark::State &state, const std::vector<double> &ms) {
    if (ms.empty()) return;
    state.counters["p50_ms"] = kivbench::percentile(ms, 50);
    state.counters["p99_ms"] = kivbench::percentile(ms, 99);
}

// state.range(0), what comes before each request (untimed):
//   0 nothing: the store is unchanged since the last request (kivweb answers from the list
//     it read last);
//   1 one device's custom name changes (through kivweb): kivweb reads that record again;
//   2 a store setting that is no device's changes (kivctl upgrade-status, 0 and 1 in turn):
//     kivweb reads all 256 records again, as it does after a new device (the slot table's
//     stamp), a lost change or any other setting.
void BM_DeviceList_kivweb(benchmark::State &state) {
    Site &s = site();
    if (!s.ready()) return state.SkipWithError("kivweb did not start on the 256-device store");
    httplib::Client client("127.0.0.1", s.server->port());
    client.set_keep_alive(true);
    const httplib::Headers headers = {{"Cookie", s.cookie}, {"X-CSRF-Token", s.csrf}};
    const std::string renamed = "/api/v1/devices/02:00:00:00:00:07";
    const std::string setting = kivwebtest::as_owner() + "env Q7_STORE_DIR=" + s.work.store() + " " +
                                s.work.kivctl_command() + " upgrade-status ";
    int round = 0;
    std::vector<double> ms;
    for (auto _ : state) {
        ++round;
        if (state.range(0) == 1) {
            const std::string body = nlohmann::json{{"name", "renamed-" + std::to_string(round)}}.dump();
            auto r = client.Patch(renamed, headers, body, "application/json");
            if (!r || r->status != 200) return state.SkipWithError("PATCH of a device's name failed");
        } else if (state.range(0) == 2) {
            if (kivwebtest::shell(setting + std::to_string(round % 2) + " >/dev/null").exit != 0)
                return state.SkipWithError("kivctl upgrade-status failed");
            if (const char *settle = std::getenv("KIVBENCH_SETTLE_MS"))
                std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(settle)));
        }
        const auto start = Clock::now();
        auto r = client.Get("/api/v1/devices", headers);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!r || r->status != 200 || r->body.size() < 1000) return state.SkipWithError("GET /api/v1/devices failed");
        state.SetIterationTime(seconds);
        ms.push_back(seconds * 1000);
    }
    report_percentiles(state, ms);
}
BENCHMARK(BM_DeviceList_kivweb)->Name("BM_DeviceList256/kivweb_api")->ArgName("before")->Arg(0)
    ->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeviceList_kivweb)->Name("BM_DeviceList256/kivweb_api")->ArgName("before")->Arg(1)
    ->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeviceList_kivweb)->Name("BM_DeviceList256/kivweb_api")->ArgName("before")->Arg(2)
    ->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

// kivctl list --json as its own process, stdout to /dev/null, from spawn to exit.
void BM_DeviceList_kivctl(benchmark::State &state) {
    Site &s = site();
    if (!s.ready()) return state.SkipWithError("the 256-device store was not made");
    std::vector<std::string> argv;
    if (kivwebtest::running_as_root())
        argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    argv.insert(argv.end(), {KIVCTL_PATH, "--store", s.work.store(), "list", "--json"});
    std::vector<char *> args;
    for (auto &a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = Clock::now();
        pid_t pid;
        int status = -1;
        if (posix_spawnp(&pid, args[0], &quiet, nullptr, args.data(), environ) == 0) waitpid(pid, &status, 0);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            posix_spawn_file_actions_destroy(&quiet);
            return state.SkipWithError("kivctl list --json failed");
        }
        state.SetIterationTime(seconds);
        ms.push_back(seconds * 1000);
    }
    posix_spawn_file_actions_destroy(&quiet);
    report_percentiles(state, ms);
}
BENCHMARK(BM_DeviceList_kivctl)->Name("BM_DeviceList256/kivctl_list_json")->UseManualTime()->Iterations(50)
    ->Unit(benchmark::kMillisecond);

}  // namespace

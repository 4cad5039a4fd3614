// kivmqtt on a real broker (Debian's mosquitto on a free loopback port) with 256 devices:
//   store_to_subscriber: one device's address changes (kiv_update_table_field, as the
//     presence daemon writes it); timed from before the call to the attributes message
//     with the new address at a subscriber. Counters: p50_ms and p99_ms of that,
//     call_p50_ms of the call alone. (Not its state: with 180 or more slots in use, a
//     device that goes DOWN is garbage-collected at once, so at 256 a DOWN is a removal.)
//   full_resync: the broker restarts empty; timed from the bridge's "online" (the first
//     message after its connect) to its summary (the last of the resync), every device's
//     config, attributes and state in between.
// Both report the bridge's resident memory at the end (rss_kB) and its peak (hwm_kB).
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../tests/kivmqtt/mqtt_support.h"
#include "bench_support.h"

namespace {

using namespace mqtttest;

constexpr int kDevices = 256;
const std::string kPrefix = "kiv/bench";

// A store with 256 devices (all UP), a broker, the bridge on it, and a subscriber of
// everything that has seen the bridge's first full publication.
struct Site {
    TempDir dir;
    std::unique_ptr<Store> store;
    std::unique_ptr<Broker> broker;
    std::unique_ptr<Process> bridge;
    std::unique_ptr<Subscriber> subscriber;
    std::string error;

    Site() {
        if (const std::string why = why_no_broker(); !why.empty()) {
            error = why;
            return;
        }
        store = std::make_unique<Store>(dir);
        if (store->status() != 0) {
            error = "kiv_init failed";
            return;
        }
        for (int i = 0; i < kDevices; ++i)
            if (Store::report(Store::mac_for(i), Store::ip_for(i), "UP", "device-" + std::to_string(i)) != 0) {
                error = "update_device_signature failed";
                return;
            }
        std::ofstream(dir / "password") << kPassword << "\n";
        broker = std::make_unique<Broker>(dir);
        if (!broker->start()) {
            error = "the broker did not start";
            return;
        }
        subscriber = std::make_unique<Subscriber>(broker->port());
        subscriber->wait_subscribed();
        bridge = std::make_unique<Process>(
            std::vector<std::string>{KIVMQTT_PATH, "--host", "127.0.0.1", "--port", std::to_string(broker->port()),
                                     "--username", kUser, "--password-file", dir / "password", "--gateway-id", "bench",
                                     "--retry-max", "1"},
            dir / "bridge.log");
        if (!subscriber->wait([](const auto &latest, const auto &) { return latest.size() >= 3 * kDevices + 2; },
                              std::chrono::seconds(60)))
            error = "the bridge did not publish every device: " + bridge->log();
    }
    ~Site() {
        subscriber.reset();
        if (bridge) bridge->stop();
    }

    void report_memory(benchmark::State &state) const {
        std::ifstream status("/proc/" + std::to_string(bridge->pid()) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmRSS:", 0) == 0) state.counters["rss_kB"] = std::stod(line.substr(6));
            if (line.rfind("VmHWM:", 0) == 0) state.counters["hwm_kB"] = std::stod(line.substr(6));
        }
    }
};

std::string attributes_topic(int n) { return kPrefix + "/devices/" + Store::mac_for(n) + "/attributes"; }

int32_t set_ip(int n, const std::string &ip) {
    return kiv_update_table_field(Store::mac_for(n).c_str(), 5, ip.c_str(), static_cast<int32_t>(ip.size() + 1), 40);
}

void BM_Mqtt_StoreToSubscriber(benchmark::State &state) {
    Site site;
    if (!site.error.empty()) return state.SkipWithError(site.error.c_str());
    std::vector<double> ms, call_ms;
    int round = 0;
    for (auto _ : state) {
        const int n = round % kDevices;
        const std::string ip = "10.1." + std::to_string(round / kDevices) + "." + std::to_string(n % 250 + 1);
        const std::string wanted = "\"ip\":\"" + ip + "\"";
        ++round;
        const size_t seen = site.subscriber->all().size();
        const auto start = Clock::now();
        if (set_ip(n, ip) != 0) return state.SkipWithError("kiv_update_table_field failed");
        const auto written = Clock::now();
        Clock::time_point arrived{};
        const bool came = site.subscriber->wait([&](const auto &, const auto &all) {
            for (size_t i = seen; i < all.size(); ++i)
                if (all[i].topic == attributes_topic(n) && all[i].payload.find(wanted) != std::string::npos) {
                    arrived = all[i].at;
                    return true;
                }
            return false;
        });
        if (!came) return state.SkipWithError("the attributes message did not come");
        const double seconds = std::chrono::duration<double>(arrived - start).count();
        state.SetIterationTime(seconds);
        ms.push_back(seconds * 1000);
        call_ms.push_back(std::chrono::duration<double, std::milli>(written - start).count());
    }
    state.counters["p50_ms"] = kivbench::percentile(ms, 50);
    state.counters["p99_ms"] = kivbench::percentile(ms, 99);
    state.counters["call_p50_ms"] = kivbench::percentile(call_ms, 50);
    site.report_memory(state);
}
BENCHMARK(BM_Mqtt_StoreToSubscriber)
    ->Name("BM_Mqtt256/store_to_subscriber")
    ->UseManualTime()
    ->Iterations(512)
    ->Unit(benchmark::kMillisecond);

void BM_Mqtt_FullResync(benchmark::State &state) {
    Site site;
    if (!site.error.empty()) return state.SkipWithError(site.error.c_str());
    std::vector<double> ms;
    for (auto _ : state) {
        site.subscriber.reset();
        site.broker->stop();
        if (!site.broker->start()) return state.SkipWithError("the broker did not restart");
        site.subscriber = std::make_unique<Subscriber>(site.broker->port());
        site.subscriber->wait_subscribed();
        Clock::time_point online{}, summary{};
        const bool done = site.subscriber->wait(
            [&](const auto &latest, const auto &all) {
                for (const auto &m : all) {
                    if (m.topic == kPrefix + "/status" && m.payload == "online") online = m.at;
                    if (m.topic == kPrefix + "/summary" && online != Clock::time_point{}) summary = m.at;
                }
                return summary != Clock::time_point{} && latest.size() >= 3 * kDevices + 2;
            },
            std::chrono::seconds(60));
        if (!done) return state.SkipWithError("the resync did not complete");
        const double seconds = std::chrono::duration<double>(summary - online).count();
        state.SetIterationTime(seconds);
        ms.push_back(seconds * 1000);
    }
    state.counters["p50_ms"] = kivbench::percentile(ms, 50);
    site.report_memory(state);
}
BENCHMARK(BM_Mqtt_FullResync)
    ->Name("BM_Mqtt256/full_resync")
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

}  // namespace

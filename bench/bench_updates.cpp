// bench_updates.cpp - producer updates at 0, 100 and 200 devices in use, a quarter of them
// offline: the signature of a known and of a new device, single fields (codes 3, 6, 12),
// the connection and the detail update with its post-processing.
//
// Each benchmark reports, per call, the store calls it made and `own_share`: the part of
// the call's time left after pricing its store calls at the bare store's own cost per get,
// committed set and unchanged set, measured on the same store.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "bench_support.h"

namespace {

using kivbench::device_mac;
constexpr const char *kNewMac = "02:EE:00:00:00:01";

// Every fourth device is offline (slots 3, 7, ...), unless the table is all online.
bool is_offline(int slot, bool quarter_offline) { return quarter_offline && slot % 4 == 3; }

// The device the updates aim at: online, so that no collection takes it away.
int target_slot(int devices) { return devices / 2 - (devices / 2) % 4; }

template <std::size_t N>
void put(char (&field)[N], const std::string &text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

// A fresh store with `devices` devices in slots 0 .. devices-1 (every fourth offline, or
// none), the stamp that assigning them would have left, and the library started on it.
class DeviceStore : public kivbench::FreshStore {
public:
    DeviceStore(int devices, bool quarter_offline)
        : FreshStore("kivbench-updates"), devices_(devices), quarter_offline_(quarter_offline) {
        if (!opened()) return;
        for (int slot = 0; slot < devices_; ++slot) put_back(slot);
        mark_mapping_complete();
        set_stamp(kivbench::stamp_now());
        start();
        costs_ = kivbench::StoreCosts::measure(handle(), 1000);
    }
    const kivbench::StoreCosts &costs() const { return costs_; }
    // Slots below `slots` are kept by restore(): the seeded ones and those brought in since.
    void keep(int slots) { kept_ = slots; }
    // A stamp of -1 stops every rebuild, so that a call's own work shows.
    void freeze(bool frozen) {
        frozen_ = frozen;
        if (frozen_) set_stamp("-1");
    }

    // Puts back what collection took, and frees any slot beyond the seeded ones (a new
    // device's); the next guarded call rebuilds from this. A frozen store has its stamp
    // put back to -1 after an assignment wrote one, and is rebuilt here, untimed.
    void restore() {
        if (frozen_) {
            char stamp[50] = {};
            q7_get_ascii(handle(), "general", 0, "KIVSyncTimestamp", stamp, sizeof stamp);
            if (std::strcmp(stamp, "-1") == 0) return;
        }
        for (int slot = 0; slot < 256; ++slot) {
            uint8_t mac[6] = {};
            q7_get_mac(handle(), "Kivsignature", slot, "DeviceMAC", mac);
            const bool free = std::all_of(mac, mac + 6, [](uint8_t b) { return b == 0; });
            if (slot < devices_ && free) put_back(slot);
            if (slot >= kept_ && !free) set_mac(slot, "00:00:00:00:00:00");
        }
        if (frozen_) {
            set_stamp("0");
            kiv_table_enquiry(scratch_, 8);  // its guard rebuilds from the restored store
            set_stamp("-1");
        }
    }

private:
    void put_back(int slot) {
        seed_device(slot, is_offline(slot, quarter_offline_) ? "DOWN" : "UP");
        q7_set_ascii(handle(), "DeviceIdList", slot, "Timestamp", std::to_string(1000 + slot).c_str());
    }

    int devices_;
    bool quarter_offline_;
    bool frozen_ = false;
    int kept_ = devices_;
    uint32_t scratch_[8] = {};
    kivbench::StoreCosts costs_;
};

device_signature_record signature_of(const std::string &mac, const char *state) {
    device_signature_record r{};
    put(r.device_mac, mac);
    put(r.device_state, state);
    put(r.device_ip, "192.168.1.20");
    put(r.device_hua, "hua text of the device");
    put(r.device_dhcp_hostname, "host");
    put(r.device_dhcp_vendor, "vendor");
    put(r.device_connection_interface, "wlan0");
    put(r.device_category, "phone");
    return r;
}

// range(0): devices in use; range(1): 1 when a quarter of them is offline, 0 when none;
// range(2): 1 when the stamp is held at -1 (no rebuilds).
#define START_STORE(devices)                                                   \
    DeviceStore store(devices, state.range(1) != 0);                           \
    if (!store.ready()) return state.SkipWithError("library did not start");   \
    store.freeze(state.range(2) != 0)

// At 0 devices the known device is the one the first, untimed, update brought in.
void BM_UpdateDeviceSignatureKnown(benchmark::State &state) {
    const int devices = static_cast<int>(state.range(0));
    START_STORE(devices);
    const std::string mac = devices == 0 ? kNewMac : device_mac(target_slot(devices));
    if (devices == 0) {
        update_device_signature(signature_of(mac, "UP"), 20);
        store.keep(1);
    }
    int round = 0;
    kivbench::measure_restored(state, store, 0, [&] {
        return update_device_signature(signature_of(mac, ++round % 2 ? "UP" : "up"), 20);
    });
}

// The new device's slot is freed again before the next call.
void BM_UpdateDeviceSignatureNew(benchmark::State &state) {
    START_STORE(static_cast<int>(state.range(0)));
    kivbench::measure_restored(state, store, 0,
                               [&] { return update_device_signature(signature_of(kNewMac, "UP"), 20); });
}

// Code 3: the three host name fields; code 6: the state with its offline bit and tag
// read; code 12: the access decision with its notification. Values alternate, so every
// call commits. At 0 devices the MAC has no slot: the call's miss (-12) is measured.
void BM_UpdateTableField(benchmark::State &state) {
    const int devices = static_cast<int>(state.range(0));
    const auto code = static_cast<uint32_t>(state.range(3));
    START_STORE(devices);
    const std::string mac = device_mac(target_slot(devices));
    const char *values[2] = {code == 3 ? "host-a" : code == 6 ? "UP" : "block",
                             code == 3 ? "host-b" : code == 6 ? "up" : "allow"};
    int round = 0;
    kivbench::measure_restored(state, store, devices == 0 ? -12 : 0, [&] {
        const char *value = values[++round % 2];
        return kiv_update_table_field(mac.c_str(), code, value, static_cast<int32_t>(std::strlen(value) + 1), 0);
    });
}

void BM_UpdateConnectedDeviceInfo(benchmark::State &state) {
    const int devices = static_cast<int>(state.range(0));
    START_STORE(devices);
    connected_device_info_record r{};
    put(r.device_mac, device_mac(target_slot(devices)));
    put(r.conn_ap_mac, "0A:0B:0C:0D:0E:0F");
    put(r.device_link_rate, "866");
    put(r.download_bw, "120");
    put(r.upload_bw, "30");
    int round = 0;
    kivbench::measure_restored(state, store, devices == 0 ? -12 : 0, [&] {
        put(r.conn_ssid, ++round % 2 ? "home" : "guest");
        put(r.device_signal_strength, round % 2 ? "-40" : "-41");
        return update_connected_device_info(r, 20);
    });
}

void BM_UpdateDeviceDetail(benchmark::State &state) {
    const int devices = static_cast<int>(state.range(0));
    START_STORE(devices);
    device_detail_record r{};
    put(r.device_mac_vendor, "Espressif Inc.");
    put(r.device_os, "Linux");
    put(r.device_brand, "TP-Link");
    put(r.device_mac, device_mac(target_slot(devices)));
    put(r.device_type_dpi, "SMART_PLUG");
    int round = 0;
    kivbench::measure_restored(state, store, devices == 0 ? -12 : 0, [&] {
        put(r.device_model, ++round % 2 ? "HS110" : "HS100");
        return update_device_detail(r, 20);
    });
}

// A quarter offline at 0, 100, 200 and 256 (a full table) devices; at 200 also all online, which shows the
// call without the collections that 180 or more slots with an offline one bring about, and
// all online with no rebuilds, which shows the call's own work.
constexpr int kTables[][3] = {{0, 1, 0}, {100, 1, 0}, {200, 1, 0}, {200, 0, 0}, {200, 0, 1}, {256, 1, 0}};

void Devices(benchmark::internal::Benchmark *b) {
    for (const auto &table : kTables) b->Args({table[0], table[1], table[2]});
    b->ArgNames({"devices", "offline", "frozen"})->UseManualTime()->Unit(benchmark::kMicrosecond);
}

void DevicesAndCodes(benchmark::internal::Benchmark *b) {
    for (const auto &table : kTables)
        for (int code : {3, 6, 12}) b->Args({table[0], table[1], table[2], code});
    b->ArgNames({"devices", "offline", "frozen", "code"})->UseManualTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_UpdateDeviceSignatureKnown)->Apply(Devices);
BENCHMARK(BM_UpdateDeviceSignatureNew)->Apply(Devices);
BENCHMARK(BM_UpdateTableField)->Apply(DevicesAndCodes);
BENCHMARK(BM_UpdateConnectedDeviceInfo)->Apply(Devices);
BENCHMARK(BM_UpdateDeviceDetail)->Apply(Devices);

}  // namespace

// peer_store - another process on the store named by Q7_STORE_DIR, for the tests of what
// the store holds while two processes work on it. Commands on stdin, one answer line each:
//
//   move SLOT MAC_A MAC_B N   N times: the slot's three "DeviceMAC" fields to MAC_A, then to
//                             MAC_B, each time with a new stamp, straight through the store
//                             (a slot freed and given to another device, as fast as it goes).
//                             Answers "moved N".
//   churn MAC N               through the library: N times the device MAC reported offline
//                             (it gets a slot), then removed; after each removal the
//                             slot's "ConnectDeviceinfo" "DeviceMAC" is read again a moment
//                             later. Answers "resurrected K of N": K removals after which
//                             that field named the removed device again.
//   macs SLOT MAC_S MAC_I MAC_C   writes the slot's three "DeviceMAC" fields straight
//                             ("Kivsignature", "DeviceIdList", "ConnectDeviceinfo"), as a
//                             process that died between its writes leaves them. Answers "ok".
//   quit                      exit
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "kivapi.h"
#include "q7lib.h"

namespace {

constexpr const char *kTables[3] = {"Kivsignature", "DeviceIdList", "ConnectDeviceinfo"};

bool write_macs(q7_handle *h, int slot, const std::string (&macs)[3]) {
    for (int t = 0; t < 3; ++t) {
        uint8_t mac[6] = {};
        if (q7_string2mac(macs[t].c_str(), mac) != 0) return false;
        if (q7_set_mac(h, kTables[t], slot, "DeviceMAC", mac) != 0) return false;
    }
    return true;
}

void write_stamp(q7_handle *h) {
    static unsigned bump = 0;
    const std::string stamp = std::to_string(static_cast<unsigned>(std::time(nullptr)) + (++bump % 2));
    q7_set_ascii(h, "general", 0, "KIVSyncTimestamp", stamp.c_str());
}

std::string move_slot(q7_handle *h, int slot, const std::string &a, const std::string &b, int n) {
    for (int i = 0; i < n; ++i) {
        for (const std::string *mac : {&a, &b}) {
            if (!write_macs(h, slot, {*mac, *mac, *mac})) return "move failed";
            write_stamp(h);
        }
    }
    return "moved " + std::to_string(n);
}

template <std::size_t N>
void put(char (&field)[N], const std::string &text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), text.size() < N ? text.size() : N);
}

std::string churn(q7_handle *h, const std::string &mac, int n) {
    if (kiv_init() != 0) return "init failed";
    int resurrected = 0;
    for (int i = 0; i < n; ++i) {
        device_signature_record r{};
        put(r.device_mac, mac);
        put(r.device_state, "DOWN");
        put(r.device_ip, "192.168.1.30");
        if (update_device_signature(r, 0) != 0) continue;
        char text[18] = {};
        std::memcpy(text, mac.data(), 17);
        const int slot = check_macaddress_entry(text);
        if (slot < 0 || kiv_remove_macaddress_entry(mac.c_str()) != 0) continue;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        uint8_t held[6] = {};
        uint8_t removed[6] = {};
        q7_string2mac(mac.c_str(), removed);
        if (q7_get_mac(h, "ConnectDeviceinfo", slot, "DeviceMAC", held) == 0 && std::memcmp(held, removed, 6) == 0)
            ++resurrected;
    }
    kiv_uninit();
    return "resurrected " + std::to_string(resurrected) + " of " + std::to_string(n);
}

}  // namespace

int main() {
    __log_to_console = 0;
    q7_handle *h = q7_init_ex(0);
    if (h == nullptr) return 1;
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "quit") break;
        std::string answer = "unknown command " + command;
        if (command == "move") {
            int slot = 0, n = 0;
            std::string a, b;
            in >> slot >> a >> b >> n;
            answer = move_slot(h, slot, a, b, n);
        } else if (command == "churn") {
            std::string mac;
            int n = 0;
            in >> mac >> n;
            answer = churn(h, mac, n);
        } else if (command == "macs") {
            int slot = 0;
            std::string macs[3];
            in >> slot >> macs[0] >> macs[1] >> macs[2];
            answer = write_macs(h, slot, macs) ? "ok" : "write failed";
        }
        std::cout << answer << std::endl;
    }
    q7_destroy(h);
    return 0;
}

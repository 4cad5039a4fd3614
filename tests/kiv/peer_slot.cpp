// peer_slot - a gateway service in miniature for the slot assignment tests. It links the
// shared library and works against the store named by Q7_STORE_DIR.
//
//   peer_slot assign MAC     prints the slot check_update_mapping_table gives (producer 0)
//   peer_slot lookup MAC     prints the slot check_macaddress_entry finds
//   peer_slot stress ID THREADS OWN SHARED
//       THREADS threads assign OWN MACs of their own and the SHARED MACs common to every
//       thread and peer, interleaved. Prints "ready" and waits for a line on stdin (so
//       that every peer has finished assigning), then prints "total N" with
//       get_total_kiv_entries_used() and one "mac MAC SLOT" line per result seen.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kivapi.h"

namespace {

int assign(const char *text) {
    char mac[18] = {};
    std::strncpy(mac, text, 17);
    return check_update_mapping_table(mac, 0);
}

int lookup(const char *text) {
    char mac[18] = {};
    std::strncpy(mac, text, 17);
    return check_macaddress_entry(mac);
}

std::string own_mac(int peer, int thread, int k) {
    char text[32];
    std::snprintf(text, sizeof text, "02:AA:%02X:%02X:00:%02X", peer & 0xff, thread & 0xff, k & 0xff);
    return text;
}

// Odd threads write the shared MACs in lower case: the slot must not depend on it.
std::string shared_mac(int thread, int k) {
    char text[32];
    std::snprintf(text, sizeof text, thread % 2 ? "02:bb:00:00:00:%02x" : "02:BB:00:00:00:%02X", k & 0xff);
    return text;
}

int stress(int peer, int threads, int own, int shared) {
    std::mutex results_mutex;
    std::map<std::string, std::set<int>> results;  // upper-case MAC -> slots handed out
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::vector<std::string> macs;
            for (int k = 0; k < own || k < shared; ++k) {
                if (k < own) macs.push_back(own_mac(peer, t, k));
                // Each thread starts the shared MACs at its own offset.
                if (k < shared) macs.push_back(shared_mac(t, (k + t + peer) % shared));
            }
            for (const std::string &text : macs) {
                char mac[18] = {};
                std::memcpy(mac, text.c_str(), 17);
                int slot = check_update_mapping_table(mac, 0);  // upper-cases mac
                std::lock_guard lock(results_mutex);
                results[mac].insert(slot);
            }
        });
    }
    for (auto &w : workers) w.join();
    std::printf("ready\n");
    std::fflush(stdout);
    char line[16];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return 3;
    std::printf("total %d\n", get_total_kiv_entries_used());
    for (const auto &[mac, slots] : results)
        for (int slot : slots) std::printf("mac %s %d\n", mac.c_str(), slot);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    __log_to_console = 0;
    if (argc < 3) return 2;
    if (kiv_init() != 0) return 4;
    int rc = 0;
    std::string command = argv[1];
    if (command == "assign") {
        std::printf("%d\n", assign(argv[2]));
    } else if (command == "lookup") {
        std::printf("%d\n", lookup(argv[2]));
    } else if (command == "stress" && argc == 6) {
        rc = stress(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
    } else {
        rc = 2;
    }
    std::fflush(stdout);
    kiv_uninit();
    return rc;
}

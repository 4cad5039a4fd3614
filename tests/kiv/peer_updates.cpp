// peer_updates - a producer and a reader in miniature for the update tests. It links the
// shared library and works against the store named by Q7_STORE_DIR. It reads commands
// from stdin, one per line, and answers each with one line on stdout:
//
//   init                     "status N" from kiv_init
//   sign MAC HOST STATE IP   "status S" from update_device_signature (producer 20)
//   field MAC CODE VALUE     "status S" from kiv_update_table_field (producer 20)
//   mac MAC                  "status S" from get_device_info_by_mac, then some fields
//   remove MAC               "status S" from kiv_remove_macaddress_entry
//   total                    "status N" from get_total_kiv_entries_used
//   quit                     kiv_uninit, then exit
//
// The library's messages are kept off the console.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "kivapi.h"

namespace {

template <std::size_t N>
void put(char (&field)[N], const std::string &text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), text.size() < N ? text.size() : N);
}

template <std::size_t N>
std::string text(const char (&field)[N]) { return std::string(field, strnlen(field, N)); }

void answer(int status, const device_info *record = nullptr) {
    std::string line = "status " + std::to_string(status);
    if (record != nullptr)
        line += " host=" + text(record->device_dhcp_hostname) + " state=" + text(record->device_state) +
                " ip=" + text(record->device_ip) + " interface=" + text(record->device_connection_interface);
    std::cout << line << std::endl;
}

}  // namespace

int main() {
    __log_to_console = 0;  // the answers are the peer's only output
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string command, mac;
        words >> command >> mac;
        if (command == "quit") break;
        if (command == "init") {
            answer(kiv_init());
        } else if (command == "sign") {
            std::string host, state, ip;
            words >> host >> state >> ip;
            device_signature_record record{};
            put(record.device_mac, mac);
            put(record.device_dhcp_hostname, host);
            put(record.device_state, state);
            put(record.device_ip, ip);
            answer(update_device_signature(record, 20));
        } else if (command == "field") {
            uint32_t code = 0;
            std::string value;
            words >> code >> value;
            answer(kiv_update_table_field(mac.c_str(), code, value.c_str(), static_cast<int32_t>(value.size() + 1), 20));
        } else if (command == "mac") {
            device_info record;
            std::memset(&record, 0, sizeof record);
            const int status = get_device_info_by_mac(&record, mac.c_str());
            answer(status, status == 0 ? &record : nullptr);
        } else if (command == "remove") {
            answer(kiv_remove_macaddress_entry(mac.c_str()));
        } else if (command == "total") {
            answer(get_total_kiv_entries_used());
        } else {
            std::cout << "unknown command " << command << std::endl;
        }
    }
    kiv_uninit();
    return 0;
}

// peer_records - a gateway service in miniature for the device-record tests. It links the
// shared library and works against the store named by Q7_STORE_DIR. It reads commands
// from stdin, one per line, and answers each with one line on stdout:
//
//   init          "status N" from kiv_init
//   slot N        "status S" from get_device_info_at_index, then the record's fields
//   mac TEXT      "status S" from get_device_info_by_mac, then the record's fields
//   remove TEXT   "status S" from kiv_remove_macaddress_entry
//   quit          kiv_uninit, then exit
//
// The fields follow as " name=value" pairs; a record that was not filled is not shown.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "kivapi.h"

namespace {

std::string text(const char *field, std::size_t width) { return std::string(field, strnlen(field, width)); }

#define SHOW(record, member) (" " #member "=" + text((record).member, sizeof (record).member))

void answer(int status, const device_info *record) {
    std::string line = "status " + std::to_string(status);
    if (record != nullptr) {
        line += SHOW(*record, device_mac) + SHOW(*record, conn_ap_mac) + SHOW(*record, device_hua) +
                SHOW(*record, device_model) + SHOW(*record, conn_ssid) + SHOW(*record, device_state) +
                SHOW(*record, device_ip) + " producer_id=" + std::to_string(record->producer_id);
    }
    std::cout << line << std::endl;
}

}  // namespace

int main() {
    for (std::string line; std::getline(std::cin, line);) {
        const std::size_t space = line.find(' ');
        const std::string command = line.substr(0, space);
        const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
        if (command == "quit") break;
        if (command == "init") {
            answer(kiv_init(), nullptr);
        } else if (command == "slot" || command == "mac") {
            device_info record;
            std::memset(&record, 0, sizeof record);
            const int status = command == "slot" ? get_device_info_at_index(&record, std::atoi(argument.c_str()))
                                                 : get_device_info_by_mac(&record, argument.c_str());
            answer(status, status == 0 ? &record : nullptr);
        } else if (command == "remove") {
            answer(kiv_remove_macaddress_entry(argument.c_str()), nullptr);
        } else {
            std::cout << "unknown command " << command << std::endl;
        }
    }
    kiv_uninit();
    return 0;
}

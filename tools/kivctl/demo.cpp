// kivctl demo: a small home network, reported the way the gateway's producers report it.
// The MAC vendors come from the IEEE registry (Debian's ieee-data), as the recognition
// service would find them, so the demo's makers are the registered ones.
#include <iostream>
#include <string>

#include "commands.h"
#include "kivtools/oui.h"

namespace kivctl {
namespace {

// Producer ids of the demo: DHCP reports signatures, recognition details, Wi-Fi connections.
constexpr int32_t kDhcpProducer = 20;
constexpr int32_t kRecognitionProducer = 40;
constexpr int32_t kWifiProducer = 50;
// Zero is a valid producer id here, not a mark for "none"; the custom name and the block are sent
// under it.
constexpr int32_t kManagingClient = 0;

// Only the signature is required. An empty MAC in either of the other two makes report_device skip
// that report, which is why home_network can write {} for it.
struct DemoDevice {
    SignatureReport signature;
    DetailReport detail;          // no detail when the mac is empty
    ConnectionReport connection;  // wired when the mac is empty
};

SignatureReport signature(const char *mac, const char *ip, const char *state, const char *hostname,
                          const char *dhcp_vendor, const char *interface, const char *category) {
    SignatureReport r;
    r.mac = mac;
    r.ip = ip;
    r.state = state;
    r.dhcp_hostname = hostname;
    r.dhcp_vendor = dhcp_vendor;
    r.interface = interface;
    r.category = category;
    r.producer = kDhcpProducer;
    return r;
}

// The vendor is looked up from the MAC, while the brand is given by hand, so the two can differ.
// The values fill DetailReport by position, and swapped strings would still compile.
DetailReport detail(const char *mac, const char *model, const char *os, const char *brand, const char *fing_type) {
    return {mac, oui::registry().vendor_of(std::string_view(mac)), model, os, brand, fing_type, kRecognitionProducer};
}

// All wireless devices share one fixed address as the third value. Rates and signal are passed as
// text, again by position.
ConnectionReport wifi(const char *mac, const char *ssid, const char *link_rate, const char *download,
                      const char *upload, const char *signal) {
    return {mac, ssid, "02:1A:11:F0:00:01", link_rate, download, upload, signal, kWifiProducer};
}

// The last bytes run from 01 to 0C, so the twelve addresses are distinct and each device gets its
// own slot. Both cameras share their first three bytes, as do both plugs, so each pair gets one
// vendor.
const char *const kPhone = "3C:22:FB:41:7A:01";
const char *const kGalaxy = "8C:F5:A3:12:9B:02";
const char *const kLaptop = "98:E7:43:8C:33:03";
const char *const kMacBook = "A4:83:E7:05:D1:04";
const char *const kTv = "64:95:6C:2A:40:05";
const char *const kPrinter = "38:CA:84:9E:12:06";
const char *const kDoorCam = "EC:71:DB:55:0C:07";
const char *const kGardenCam = "EC:71:DB:55:0C:08";
const char *const kKitchenPlug = "50:C7:BF:3A:11:09";
const char *const kLampPlug = "50:C7:BF:3A:11:0A";
const char *const kConsole = "00:D9:D1:7C:2E:0B";
// The first byte DA has bit 02 set, which marks a locally administered address. Such an address
// has no registered maker, and this device is listed without a detail report.
const char *const kGuest = "DA:A1:19:6E:52:0C";

// Covers the cases the listings tell apart: nine devices are UP, two DOWN and one "unknown". The
// laptop, the TV and the console are on eth ports and leave the connection empty.
std::vector<DemoDevice> home_network() {
    return {
        {signature(kPhone, "192.168.1.20", "UP", "annas-iphone", "", "wlan0-5g", "phone"),
         detail(kPhone, "iPhone 14", "iOS 17", "Apple", "MOBILE"),
         wifi(kPhone, "HomeNet", "866", "120", "24", "-48")},
        {signature(kGalaxy, "192.168.1.21", "UP", "galaxy-s23", "android-dhcp-14", "wlan0-5g", "phone"),
         detail(kGalaxy, "Galaxy S23", "Android 14", "Samsung", "MOBILE"),
         wifi(kGalaxy, "HomeNet", "780", "95", "18", "-55")},
        {signature(kLaptop, "192.168.1.22", "UP", "work-laptop", "MSFT 5.0", "eth1", "computer"),
         detail(kLaptop, "Latitude 7440", "Windows 11", "Dell", "LAPTOP"), {}},
        {signature(kMacBook, "192.168.1.23", "DOWN", "macbook-air", "", "wlan0-5g", "computer"),
         detail(kMacBook, "MacBook Air", "macOS 14", "Apple", "LAPTOP"),
         wifi(kMacBook, "HomeNet", "1200", "0", "0", "-71")},
        {signature(kTv, "192.168.1.30", "UP", "lgwebostv", "", "eth2", "tv"),
         detail(kTv, "OLED55C3", "webOS 23", "LG", "TELEVISION"), {}},
        {signature(kPrinter, "192.168.1.31", "UP", "HP-OfficeJet-8015", "Hewlett-Packard JetDirect", "wlan0-2g",
                   "printer"),
         detail(kPrinter, "OfficeJet 8015", "", "HP", "PRINTER"),
         wifi(kPrinter, "HomeNet", "72", "1", "1", "-63")},
        {signature(kDoorCam, "192.168.1.40", "UP", "front-door-cam", "", "wlan0-2g", "camera"),
         detail(kDoorCam, "Argus 3", "", "Reolink", "SURVEILLANCE_CAMERA"),
         wifi(kDoorCam, "HomeNet-IoT", "65", "2", "4", "-69")},
        {signature(kGardenCam, "192.168.1.41", "DOWN", "garden-cam", "", "wlan0-2g", "camera"),
         detail(kGardenCam, "Argus 3", "", "Reolink", "CAMERA"),
         wifi(kGardenCam, "HomeNet-IoT", "58", "0", "0", "-80")},
        {signature(kKitchenPlug, "192.168.1.50", "UP", "kitchen-plug", "", "wlan0-2g", "iot"),
         detail(kKitchenPlug, "HS110", "", "TP-Link", "SMART_PLUG"),
         wifi(kKitchenPlug, "HomeNet-IoT", "72", "0", "0", "-58")},
        {signature(kLampPlug, "192.168.1.51", "unknown", "lamp-plug", "", "wlan0-2g", "iot"),
         detail(kLampPlug, "HS110", "", "TP-Link", "WALLPLUG"),
         wifi(kLampPlug, "HomeNet-IoT", "72", "0", "0", "-75")},
        {signature(kConsole, "192.168.1.60", "UP", "PS5-living-room", "", "eth3", "console"),
         detail(kConsole, "PlayStation 5", "", "Sony", "GAME_CONSOLE"), {}},
        {signature(kGuest, "192.168.1.70", "UP", "guest-phone", "android-dhcp-13", "wlan0-5g", "phone"), {},
         wifi(kGuest, "HomeNet-Guest", "433", "12", "3", "-66")},
    };
}

// The signature must go first, because it gives the device its slot; detail and connection reports
// are refused for a device that is not in the table.
void report_device(q7_handle *store, DemoDevice &device) {
    check_report(device.signature);
    report_signature(store, device.signature);
    if (!device.detail.mac.empty()) {
        check_report(device.detail);
        report_detail(store, device.detail);
    }
    if (!device.connection.mac.empty()) {
        check_report(device.connection);
        report_connection(store, device.connection);
    }
}

}  // namespace

void run_demo(const Options &options) {
    Library library(options.log_level, StoreUse::create);
    std::vector<DemoDevice> network = home_network();
    for (auto &device : network) report_device(library.store(), device);

    // The managing client names the TV; the console is paused.
    set_custom(CustomValue::name, kTv, "Living room TV", kManagingClient);
    const char *paused[] = {kConsole};
    const int32_t status = kiv_update_pause_list(paused, 0, 1, kManagingClient);
    if (status != 0 && status != -22) call_failed("kiv_update_pause_list", status);  // -22: blocked already

    const std::vector<DeviceView> devices = read_devices();
    if (options.json) return print_json(kivtools::to_json(devices));
    if (options.quiet) return;
    std::cout << "Demo network: " << network.size()
              << " devices reported through update_device_signature, update_device_detail\n"
                 "and update_connected_device_info; one named by the managing client, one blocked.\n\n";
    print_device_list(std::cout, devices);
    std::cout << '\n';
    print_summary(std::cout, kivtools::summarise(devices));
}

}  // namespace kivctl

// The shipped rules against a table of evidence that common devices send, and the rules
// engine's own behaviour (precedence, local rules, refused lines) on small rule texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kivapi.h"
#include "kivtools/recognition.h"

namespace {

using kivtools::Evidence;
using kivtools::Rules;

// One device of the table: the evidence it sends and the answers expected for it. An empty brand
// or model is left out of the score, but the type is compared for every row.
struct Device {
    const char *what;
    Evidence evidence;
    const char *type, *brand, *model;  // expected; "" when the evidence cannot tell
};

// Starts a row with the MAC, the registry vendor and the DHCP fields; mDNS and SSDP stay empty
// until one of the helpers below adds them. The five arguments share one type, so the compiler
// does not notice a wrong order.
Evidence dhcp(const char *mac, const char *vendor, const char *host, const char *options, const char *vendor_class) {
    Evidence e;
    e.mac = mac;
    e.oui_vendor = vendor;
    e.dhcp.hostname = host;
    e.dhcp.options = options;
    e.dhcp.vendor_class = vendor_class;
    return e;
}

// Takes the evidence by value and returns the changed copy, so calls can be nested around dhcp()
// and with_ssdp(). Services and TXT records are replaced as a whole, not merged, and a TXT record
// is not checked against the service list.
Evidence with_mdns(Evidence e, const char *host, std::vector<std::string> services, kivtools::TxtRecords txt = {}) {
    e.mdns.hostname = host;
    e.mdns.services = std::move(services);
    e.mdns.txt = std::move(txt);
    return e;
}

// Works like with_mdns for the UPnP description and leaves the DHCP and mDNS parts as they came
// in.
Evidence with_ssdp(Evidence e, const char *type, const char *manufacturer, const char *model, const char *friendly) {
    e.ssdp.device_type = type;
    e.ssdp.manufacturer = manufacturer;
    e.ssdp.model_name = model;
    e.ssdp.friendly_name = friendly;
    return e;
}

// These lists are DHCP option 55, the option codes a client asks for, in the order it asks. Rows
// share them, so a changed list changes the evidence of every device that uses it.
constexpr const char *kWin = "1,3,6,15,31,33,43,44,46,47,119,121,249,252";
constexpr const char *kIos = "1,121,3,6,15,108,114,119,252";
// Begins with the whole of kIos and adds 95,44,46. A comparison of the beginning alone would take
// one for the other; only the tail tells them apart.
constexpr const char *kMac = "1,121,3,6,15,108,114,119,252,95,44,46";
// Used for phones and tablets, but also for a TV and a streaming stick, so this list alone does
// not settle the device type.
constexpr const char *kAndroid = "1,3,6,15,26,28,51,58,59,43,114";
constexpr const char *kDhclient = "1,28,2,3,15,6,119,12,44,47,26,121,42";
// Shared by printers, TVs, plugs, cameras, a router and others. The rows that use it depend on
// their other evidence for an answer.
constexpr const char *kUdhcpc = "1,3,6,12,15,28,42";
// TVs, a speaker and a game console all announce this same device type, so those rows need the
// manufacturer, model or host name to be told apart.
constexpr const char *kRenderer = "urn:schemas-upnp-org:device:MediaRenderer:1";

// Type: the library's display type (the catalogue's type name) the recognised type maps to.
const std::vector<Device> &devices() {
    // Built on the first call and kept, so references into it stay valid for the whole run. Row
    // positions matter: EveryAnswerSaysItsEvidence reads row 16 by index, so a row inserted before
    // that one shifts it. New rows belong at the end.
    static const std::vector<Device> table = {
        {"iPhone by its host name", dhcp("F0:18:98:00:00:01", "Apple, Inc.", "Annas-iPhone", kIos, ""),
         "Smart Phone (Generic)", "Apple", "iPhone"},
        {"iPhone, private MAC, mDNS device info",
         with_mdns(dhcp("DA:18:98:00:00:02", "", "", kIos, ""), "Annas-iPhone",
                   {"_apple-mobdev2._tcp", "_device-info._tcp"}, {{"_device-info._tcp", {{"model", "iPhone15,2"}}}}),
         "Smart Phone (Generic)", "Apple", "iPhone"},
        {"iPhone, private MAC, nothing but option 55", dhcp("DA:18:98:00:00:03", "", "", kIos, ""),
         "Smart Phone (Generic)", "Apple", ""},
        {"iPad",
         with_mdns(dhcp("F0:18:98:00:00:04", "Apple, Inc.", "Kids-iPad", kIos, ""), "Kids-iPad", {"_device-info._tcp"},
                   {{"_device-info._tcp", {{"model", "iPad13,1"}}}}),
         "Tablet", "Apple", "iPad"},
        {"MacBook Pro",
         with_mdns(dhcp("3C:22:FB:00:00:05", "Apple, Inc.", "Toms-MacBook-Pro", kMac, ""), "Toms-MacBook-Pro",
                   {"_device-info._tcp", "_companion-link._tcp"},
                   {{"_device-info._tcp", {{"model", "MacBookPro18,3"}}}}),
         "Laptop", "Apple", "MacBook Pro"},
        {"iMac",
         with_mdns(dhcp("3C:22:FB:00:00:06", "Apple, Inc.", "family-imac", kMac, ""), "family-imac",
                   {"_device-info._tcp"}, {{"_device-info._tcp", {{"model", "iMac21,1"}}}}),
         "Desktop", "Apple", "iMac"},
        {"Apple TV",
         with_mdns(dhcp("F0:B3:EC:00:00:07", "Apple, Inc.", "Living-Room", kIos, ""), "Living-Room",
                   {"_airplay._tcp", "_raop._tcp"}, {{"_airplay._tcp", {{"model", "AppleTV6,2"}}}}),
         "Media Streamer", "Apple", "Apple TV"},
        {"HomePod",
         with_mdns(dhcp("F0:B3:EC:00:00:08", "Apple, Inc.", "Kitchen", kIos, ""), "Kitchen",
                   {"_airplay._tcp", "_raop._tcp"}, {{"_raop._tcp", {{"am", "AudioAccessory5,1"}}}}),
         "Smart Speaker", "Apple", "HomePod"},
        {"Windows laptop", dhcp("A4:C3:F0:00:00:09", "Intel Corporate", "LAPTOP-4FJ2K9QD", kWin, "MSFT 5.0"), "Laptop",
         "", ""},
        {"Windows desktop", dhcp("A4:BB:6D:00:00:10", "Dell Inc.", "DESKTOP-7HQ2M3K", kWin, "MSFT 5.0"), "Desktop",
         "Dell", ""},
        {"Windows laptop named by its owner",
         dhcp("A4:C3:F0:00:00:11", "Intel Corporate", "work-laptop", kWin, "MSFT 5.0"), "Laptop", "", ""},
        {"Linux desktop",
         with_mdns(dhcp("B4:2E:99:00:00:12", "GIGA-BYTE TECHNOLOGY CO.,LTD.", "workstation", kDhclient, ""),
                   "workstation", {"_workstation._tcp", "_ssh._tcp"}),
         "Computer (Generic)", "", ""},
        {"Android phone (Pixel)", dhcp("DA:7A:11:00:00:13", "", "Pixel-8", kAndroid, "android-dhcp-14"),
         "Smart Phone (Generic)", "Google", "Pixel"},
        {"Android phone (Samsung)",
         dhcp("8C:F5:A3:00:00:14", "Samsung Electronics Co.,Ltd", "Galaxy-S23", kAndroid, "android-dhcp-13"),
         "Smart Phone (Generic)", "Samsung", "Galaxy"},
        {"Android phone, generated name",
         dhcp("D2:11:22:00:00:15", "", "android-5f3a9c1e2b7d4a60", kAndroid, "android-dhcp-11"),
         "Smart Phone (Generic)", "", ""},
        {"Samsung tablet",
         dhcp("8C:F5:A3:00:00:16", "Samsung Electronics Co.,Ltd", "Galaxy-Tab-S8", kAndroid, "android-dhcp-13"),
         "Tablet", "Samsung", "Galaxy Tab"},
        {"Chromecast",
         with_mdns(dhcp("F4:F5:D8:00:00:17", "Google, Inc.", "Chromecast", kUdhcpc, ""), "a1b2c3d4e5f6",
                   {"_googlecast._tcp"}, {{"_googlecast._tcp", {{"md", "Chromecast Ultra"}, {"fn", "Bedroom TV"}}}}),
         "Media Streamer", "Google", "Chromecast Ultra"},
        {"Nest speaker",
         with_mdns(dhcp("F4:F5:D8:00:00:18", "Google, Inc.", "Google-Nest-Mini", kUdhcpc, ""), "", {"_googlecast._tcp"},
                   {{"_googlecast._tcp", {{"md", "Google Nest Mini"}, {"fn", "Kitchen speaker"}}}}),
         "Smart Speaker", "Google", "Google Nest Mini"},
        {"Sony TV with Cast",
         with_mdns(dhcp("FC:F1:52:00:00:19", "Sony Corporation", "BRAVIA-4K-GB", kAndroid, "android-dhcp-10"), "",
                   {"_googlecast._tcp", "_androidtvremote2._tcp"}, {{"_googlecast._tcp", {{"md", "BRAVIA 4K GB"}}}}),
         "TV", "Sony", "BRAVIA 4K GB"},
        {"Samsung TV over UPnP",
         with_ssdp(dhcp("8C:79:F5:00:00:20", "Samsung Electronics Co.,Ltd", "Samsung", kUdhcpc, ""), kRenderer,
                   "Samsung Electronics", "UE55TU7100", "[TV] Samsung 7 Series (55)"),
         "TV", "Samsung", "UE55TU7100"},
        {"LG TV",
         with_ssdp(dhcp("A8:23:FE:00:00:21", "LG Electronics", "LGwebOSTV", kUdhcpc, ""), kRenderer, "LG Electronics",
                   "OLED55C1", "LG OLED"),
         "TV", "LG", "OLED55C1"},
        {"LG TV, DHCP only", dhcp("A8:23:FE:00:00:22", "LG Electronics", "LGwebOSTV", kUdhcpc, ""), "TV", "LG", ""},
        {"Roku",
         with_ssdp(dhcp("B0:A7:37:00:00:23", "Roku, Inc.", "", kUdhcpc, ""), "urn:roku-com:device:player:1-0", "Roku",
                   "Roku Express", "Roku Express"),
         "Media Streamer", "Roku", "Roku Express"},
        {"Fire TV",
         with_mdns(dhcp("F0:27:2D:00:00:24", "Amazon Technologies Inc.", "amazon-3b2c1d", kAndroid, "android-dhcp-9"),
                   "", {"_amzn-wplay._tcp"}),
         "Media Streamer", "Amazon", "Fire TV"},
        {"Sonos speaker",
         with_mdns(with_ssdp(dhcp("48:A6:B8:00:00:25", "Sonos, Inc.", "SonosZP", kUdhcpc, ""), kRenderer, "Sonos, Inc.",
                             "Sonos One", "Living Room - Sonos One"),
                   "", {"_sonos._tcp", "_spotify-connect._tcp"}),
         "Smart Speaker", "Sonos", "Sonos One"},
        {"HP printer",
         with_mdns(dhcp("10:E7:C6:00:00:26", "Hewlett Packard", "HP4A1B2C", kUdhcpc, ""), "HP4A1B2C",
                   {"_ipp._tcp", "_printer._tcp", "_uscan._tcp"},
                   {{"_ipp._tcp", {{"ty", "HP OfficeJet Pro 9010"}, {"usb_MFG", "HP"}}}}),
         "Printer", "HP", "HP OfficeJet Pro 9010"},
        {"Brother printer",
         with_mdns(dhcp("30:05:5C:00:00:27", "Brother Industries, LTD.", "BRW30055C000027", kUdhcpc, ""),
                   "BRW30055C000027", {"_ipp._tcp", "_pdl-datastream._tcp"},
                   {{"_ipp._tcp", {{"ty", "Brother HL-L2350DW series"}}}}),
         "Printer", "Brother", "Brother HL-L2350DW series"},
        {"Epson printer by host name", dhcp("64:EB:8C:00:00:28", "Seiko Epson Corporation", "EPSON3F2A1B", kUdhcpc, ""),
         "Printer", "Epson", ""},
        {"PlayStation 5", dhcp("00:E4:21:00:00:29", "Sony Interactive Entertainment Inc.", "PS5-123", "1,3,15,6", ""),
         "Gaming", "Sony", "PlayStation 5"},
        {"Nintendo Switch", dhcp("98:41:5C:00:00:30", "Nintendo Co.,Ltd", "", "1,3,6,15,28,33", ""), "Gaming",
         "Nintendo", ""},
        {"Xbox over UPnP",
         with_ssdp(dhcp("7C:ED:8D:00:00:31", "Microsoft Corporation", "XboxOne", kWin, "MSFT 5.0"), kRenderer,
                   "Microsoft Corporation", "Xbox One", "Xbox-SystemOS"),
         "Gaming", "Microsoft", "Xbox One"},
        {"IP camera (HomeKit)",
         with_mdns(dhcp("EC:71:DB:00:00:32", "Reolink Innovation Limited", "Reolink-E1", kUdhcpc, ""), "",
                   {"_hap._tcp"}, {{"_hap._tcp", {{"ci", "17"}, {"md", "E1 Zoom"}}}}),
         "Camera", "Reolink", "E1 Zoom"},
        {"Hikvision camera",
         dhcp("BC:AD:28:00:00:33", "Hangzhou Hikvision Digital Technology Co.,Ltd.", "", kUdhcpc, ""), "Camera",
         "Hikvision", ""},
        {"Shelly plug",
         with_mdns(dhcp("E8:68:E7:00:00:34", "Espressif Inc.", "shellyplug-s-C2A3F1", kUdhcpc, ""),
                   "shellyplug-s-C2A3F1", {"_shelly._tcp", "_http._tcp"}),
         "Smart Plug", "Shelly", ""},
        {"Kasa plug", dhcp("50:C7:BF:00:00:35", "TP-LINK TECHNOLOGIES CO.,LTD.", "HS110", kUdhcpc, ""), "Smart Plug",
         "TP-Link", ""},
        {"Tasmota plug", dhcp("24:6F:28:00:00:36", "Espressif Inc.", "tasmota-3A4B5C-1234", kUdhcpc, "udhcp 1.30.1"),
         "Smart Plug", "", ""},
        {"Hue bulb bridge",
         with_mdns(dhcp("EC:B5:FA:00:00:37", "Philips Lighting BV", "Philips-hue", kUdhcpc, ""), "",
                   {"_hue._tcp", "_hap._tcp"}, {{"_hap._tcp", {{"ci", "2"}, {"md", "BSB002"}}}}),
         "IoT (Generic)", "Philips Hue", "Hue Bridge"},
        {"WiZ bulb", dhcp("A8:BB:50:00:00:38", "WiZ IoT Company Limited", "wiz_3a4b5c", kUdhcpc, ""), "Light", "WiZ",
         ""},
        {"HomeKit bulb",
         with_mdns(dhcp("D0:73:D5:00:00:39", "LIFI LABS MANAGEMENT PTY LTD", "LIFX-Bulb", kUdhcpc, ""), "",
                   {"_hap._tcp"}, {{"_hap._tcp", {{"ci", "5"}, {"md", "LIFX A19"}}}}),
         "Light", "LIFX", "LIFX A19"},
        {"Raspberry Pi (dhcpcd)",
         dhcp("DC:A6:32:00:00:40", "Raspberry Pi Trading Ltd", "garden-pi", kDhclient,
              "dhcpcd-9.4.1:Linux-6.1.21-v8+:aarch64:BCM2835"),
         "Computer (Generic)", "Raspberry Pi", ""},
        {"Raspberry Pi, registry without it", dhcp("D8:3A:DD:00:00:41", "", "raspberrypi", kDhclient, ""),
         "Computer (Generic)", "Raspberry Pi", ""},
        {"Synology NAS",
         with_ssdp(dhcp("00:11:32:00:00:42", "Synology Incorporated", "DiskStation", kDhclient, ""),
                   "urn:schemas-upnp-org:device:Basic:1", "Synology", "DS220+", "DiskStation (DS220+)"),
         "NAS", "Synology", "DS220+"},
        {"QNAP NAS",
         with_mdns(dhcp("24:5E:BE:00:00:43", "QNAP Systems, Inc.", "NAS3A4B5C", kDhclient, ""), "NAS3A4B5C",
                   {"_qdiscover._tcp", "_smb._tcp"}),
         "NAS", "QNAP", ""},
        {"FRITZ!Box router",
         with_ssdp(dhcp("3C:A6:2F:00:00:44", "AVM Audiovisuelles Marketing und Computersysteme GmbH", "fritz.box",
                        kUdhcpc, ""),
                   "urn:schemas-upnp-org:device:InternetGatewayDevice:2", "AVM Berlin", "FRITZ!Box 7590",
                   "FRITZ!Box 7590"),
         "Router", "AVM", "FRITZ!Box 7590"},
        {"FRITZ!Repeater",
         dhcp("3C:A6:2F:00:00:45", "AVM Audiovisuelles Marketing und Computersysteme GmbH", "fritz.repeater", kUdhcpc,
              ""),
         "Extender", "AVM", ""},
        {"TP-Link extender", dhcp("50:C7:BF:00:00:46", "TP-LINK TECHNOLOGIES CO.,LTD.", "RE450", kUdhcpc, ""),
         "Extender", "TP-Link", ""},
        {"Apple Watch", dhcp("F0:B3:EC:00:00:47", "Apple, Inc.", "Annas-Apple-Watch", kIos, ""), "Wearable (Generic)",
         "Apple", "Apple Watch"},
        {"Kindle", dhcp("F0:27:2D:00:00:48", "Amazon Technologies Inc.", "Kindle-Paperwhite", kUdhcpc, ""), "Tablet",
         "Amazon", "Kindle"},
        {"Ring doorbell", dhcp("34:3E:A4:00:00:49", "Ring LLC", "", kUdhcpc, ""), "Doorbell", "Ring", ""},
    };
    return table;
}

// The display type the library gives a recognised type: the catalogue's name for it.
std::string display_type(const std::string &recognised) {
    // A rule may name a type by either of the two catalogue columns, so both are compared, exactly
    // and with case. The first matching row decides, and its type_name is returned whichever
    // column matched.
    for (const auto &row : Newtypestorage)
        if (recognised == row.fing_type || recognised == row.type_name) return row.type_name;
    // An answer that the catalogue does not know ends here. The table test treats this name as "no
    // type", so no row there should expect it.
    return "Network (Generic)";
}

// Loads the shipped rules afresh for each test that calls it. It uses EXPECT and ADD_FAILURE
// because the ASSERT macros only work in functions that return void. A rule error therefore fails
// the test, but the rules that did load are still tried.
Rules shipped_rules() {
    Rules rules;
    // The false marks these rules as shipped, not local, which matters for precedence.
    EXPECT_TRUE(rules.load_file(KIVIDENT_RULES, false)) << KIVIDENT_RULES;
    for (const auto &error : rules.errors()) ADD_FAILURE() << error;
    return rules;
}

// Share right per field, printed; every row that matched any rule has a type of its own.
TEST(ShippedRules, RecogniseTheTableOfCommonDevices) {
    const Rules rules = shipped_rules();
    // Types are scored over all devices, brands and models only over the rows that expect one,
    // hence the separate row counts.
    int types = 0, brands = 0, models = 0, brand_rows = 0, model_rows = 0;
    for (const Device &d : devices()) {
        const kivtools::Recognition r = rules.recognise(d.evidence);
        const std::string type = display_type(r.type.value);
        // The operating system counts as well: a row where a rule found only the system still has
        // to end up with a type.
        const bool any =
            !r.type.value.empty() || !r.brand.value.empty() || !r.model.value.empty() || !r.os.value.empty();
        if (any) {
            EXPECT_NE(type, "Network (Generic)") << d.what << ": matched a rule but has no type";
        }
        // The comparison adds 1 or 0. A wrong type is only printed, together with the evidence
        // that led to it, and the share at the end decides; this way one run shows all misses.
        types += type == d.type;
        if (type != d.type)
            std::printf("  type  %-40s %-24s want %s (%s)\n", d.what, type.c_str(), d.type, r.type.from.c_str());
        // Tests the first character, so a row with "" is skipped and whatever brand the rules give
        // there is not scored.
        if (*d.brand) {
            ++brand_rows;
            brands += r.brand.value == d.brand;
            if (r.brand.value != d.brand)
                std::printf("  brand %-40s %-24s want %s\n", d.what, r.brand.value.c_str(), d.brand);
        }
        // Same scoring as for the brand, but the model share is only reported; no limit below
        // depends on it.
        if (*d.model) {
            ++model_rows;
            models += r.model.value == d.model;
            if (r.model.value != d.model)
                std::printf("  model %-40s %-24s want %s\n", d.what, r.model.value.c_str(), d.model);
        }
    }
    // A double, so that types / n below is a real fraction and not an integer division that gives
    // 0 or 1.
    const double n = static_cast<double>(devices().size());
    std::printf("devices %zu: type right %.1f%%, brand right %.1f%% (of %d), model right %.1f%% (of %d)\n",
                devices().size(), 100 * types / n, 100.0 * brands / brand_rows, brand_rows, 100.0 * models / model_rows,
                model_rows);
    // With the 49 devices of the table, 45 types must be right (45/49 is 0.918, 44/49 is 0.898),
    // so four may miss.
    EXPECT_GE(types / n, 0.90);
    // 44 rows expect a brand, so 42 must be right (42/44 is 0.955, 41/44 is 0.932). Adding or
    // removing rows moves both limits.
    EXPECT_GE(static_cast<double>(brands) / brand_rows, 0.95);
}

TEST(ShippedRules, EveryAnswerSaysItsEvidence) {
    const Rules rules = shipped_rules();
    const kivtools::Recognition r = rules.recognise(devices()[16].evidence);  // the Chromecast
    EXPECT_EQ(r.model.value, "Chromecast Ultra");
    // The exact wording is checked: protocol, service, then key=value as the device sent it. A
    // change to how the engine describes evidence must be made here as well.
    EXPECT_EQ(r.model.from, "mDNS _googlecast._tcp md=Chromecast Ultra");
    // The row also carries a registry vendor that could name the brand. Equal evidence shows that
    // the brand came from the TXT record, like the model.
    EXPECT_EQ(r.brand.from, r.model.from);
}

TEST(ShippedRules, PrivateMacIsNoEvidenceAgainstAnything) {
    const Rules rules = shipped_rules();
    // A Raspberry Pi block's digits behind the locally administered bit belong to no maker.
    const kivtools::Recognition r = rules.recognise(dhcp("DE:A6:32:00:00:01", "", "", "", ""));
    EXPECT_EQ(r.brand.value, "");
    EXPECT_EQ(r.type.value, "");
}

// ------------------------------------------------------------------ the engine itself

struct Precedence {
    // The two middle texts are rule files in miniature, and either may be empty. An empty
    // want_type together with an empty want_from means that no rule may match.
    const char *what, *shipped, *local, *want_type, *want_from;
};

class RulePrecedence : public ::testing::TestWithParam<Precedence> {};

TEST_P(RulePrecedence, PicksTheWinner) {
    const Precedence &p = GetParam();
    Rules rules;
    // Both texts go into one Rules object, and the second load adds to the first: rows with an
    // empty local text still expect the shipped answer. The last argument is what makes a rule
    // local.
    rules.load_text(p.shipped, "shipped", false);
    rules.load_text(p.local, "local", true);
    // Stops here on a rule text that does not parse; otherwise a typing error in a row would look
    // like a wrong winner. The message is only built on failure, when front() has an element to
    // return.
    ASSERT_TRUE(rules.errors().empty()) << rules.errors().front();
    // The same evidence serves every row, with something for each kind of condition used, so only
    // the rule texts decide the outcome.
    Evidence e = dhcp("00:11:22:33:44:55", "Acme Ltd", "acme-tv", "1,3,6", "udhcp 1.36");
    e.mdns.services = {"_googlecast._tcp"};
    e.mdns.txt["_googlecast._tcp"]["md"] = "Acme Stick";
    const kivtools::Recognition r = rules.recognise(e);
    EXPECT_EQ(r.type.value, p.want_type);
    // Checks which rule won, not just its answer, since the evidence text names the condition that
    // matched.
    EXPECT_EQ(r.type.from, p.want_from);
}

// Weight 95 beats 50, a tie goes to the earlier line, and a local rule of weight 1 beats a shipped
// one of 99. Weight counts only among rules that match: in the last row 00:11:23 has 99 but does
// not fit the MAC, so 00:11:22 wins without a stated weight.
INSTANTIATE_TEST_SUITE_P(
    Rules, RulePrecedence,
    ::testing::Values(Precedence{"higher weight wins",
                                 "hostname *-tv => type=TELEVISION weight=50\n"
                                 "mdns-txt _googlecast._tcp md \"Acme *\" => type=STREAMING_DONGLE weight=95\n",
                                 "", "STREAMING_DONGLE", "mDNS _googlecast._tcp md=Acme Stick"},
                      Precedence{"equal weights: the earlier line",
                                 "hostname *-tv => type=TELEVISION weight=50\n"
                                 "vendor Acme* => type=LAPTOP weight=50\n",
                                 "", "TELEVISION", "DHCP host name \"acme-tv\""},
                      Precedence{"local beats any shipped weight",
                                 "mdns-service _googlecast._tcp => type=STREAMING weight=99\n",
                                 "vendor Acme* => type=LIGHT weight=1\n", "LIGHT", "OUI vendor \"Acme Ltd\""},
                      Precedence{"every condition of a rule must hold",
                                 "hostname *-tv & dhcp-vendor MSFT* => type=TELEVISION\n", "", "", ""},
                      Precedence{"conditions joined: their evidence joined",
                                 "hostname *-tv & dhcp-vendor \"udhcp *\" => type=TELEVISION\n", "", "TELEVISION",
                                 "DHCP host name \"acme-tv\" + DHCP vendor class \"udhcp 1.36\""},
                      Precedence{"globs ignore case", "hostname ACME-TV => type=TELEVISION\n", "", "TELEVISION",
                                 "DHCP host name \"acme-tv\""},
                      Precedence{"oui by its hex digits",
                                 "oui 00:11:22 => type=ROUTER\noui 00:11:23 => type=LIGHT weight=99\n", "", "ROUTER",
                                 "OUI 00:11:22"}),
    [](const auto &info) {
        std::string name;
        // Turns "globs ignore case" into "globs_ignore_case". Two descriptions that differ only in
        // punctuation would give the same name, and names within a suite must be unique.
        for (const char *c = info.param.what; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

TEST(RuleFile, RefusesLinesThatAreNoRuleAndSaysWhere) {
    struct Case {
        // The second member is only a part of the expected message, so the rest of its wording can
        // change freely.
        const char *line, *why;
    };
    // Each line breaks one rule of the syntax and is otherwise well formed, so that it yields
    // exactly one error. For example, weight=101 is one above the range, and the mdns-txt line
    // gives two of its three arguments.
    const Case cases[] = {
        {"hostname x => type=SPACESHIP", "not in the device type catalogue"},
        {"hostname x type=MOBILE", "no \"=>\""},
        {"colour red => type=MOBILE", "unknown condition \"colour\""},
        {"mdns-txt _hap._tcp ci => type=LIGHT", "needs 3 argument(s)"},
        {"hostname \"open => type=MOBILE", "quote is not closed"},
        {"hostname x => type=MOBILE weight=101", "weight is a number 0 to 100"},
        {"hostname x => colour=red", "unknown answer \"colour\""},
        {"hostname x =>", "needs an answer"},
        {"oui XYZ => type=MOBILE", "oui wants hex digits"},
        {"hostname x hostname y => type=MOBILE", "joined by \"&\""},
    };
    for (const Case &c : cases) {
        // A new object for each case, so that rules and errors of earlier lines do not add to the
        // counts.
        Rules rules;
        // The comment and the blank line put the tested line third, which shows that skipped lines
        // are still counted in the reported position.
        rules.load_text(std::string("# a comment\n\n") + c.line + "\n", "f.rules", false);
        EXPECT_EQ(rules.size(), 0u) << c.line;
        // Has to be an ASSERT, because the next checks read element 0 and an empty list has none.
        ASSERT_EQ(rules.errors().size(), 1u) << c.line;
        // Searching backwards from position 0 can only match at the start, so this checks that the
        // message begins with file name and line number.
        EXPECT_EQ(rules.errors()[0].rfind("f.rules:3: ", 0), 0u) << rules.errors()[0];
        EXPECT_NE(rules.errors()[0].find(c.why), std::string::npos) << rules.errors()[0];
    }
}

TEST(RuleFile, CaptureAndQuotedValues) {
    Rules rules;
    // $1 stands for what the "*" matched, here the whole value "Laser 2000". The quotes keep the
    // space inside the brand, and the text after # must not become part of the answer.
    rules.load_text("mdns-txt _ipp._tcp ty \"*\" => type=Printer model=$1 brand=\"Big Maker\" # trailing comment\n",
                    "f", false);
    ASSERT_TRUE(rules.errors().empty()) << rules.errors().front();
    // Only the MAC and one TXT record are set. The service list stays empty, so a TXT condition
    // must match without the service being listed there.
    Evidence e;
    e.mac = "00:11:22:33:44:55";
    e.mdns.txt["_ipp._tcp"]["ty"] = "Laser 2000";
    const kivtools::Recognition r = rules.recognise(e);
    EXPECT_EQ(r.type.value, "Printer");  // a type name of the catalogue is a type too
    EXPECT_EQ(r.model.value, "Laser 2000");
    EXPECT_EQ(r.brand.value, "Big Maker");
}

}  // namespace

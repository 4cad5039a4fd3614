// kivident against a real store: the lease hook records a lease's DHCP evidence, the
// service (a separate process) recognises the device and reports it through the library,
// as it would on the gateway.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kivtools/evidence.h"
#include "support.h"

namespace {

using producertest::Background;
using producertest::Outcome;
using producertest::wait_until;
using Env = std::map<std::string, std::string>;

const char *const kHook = KIV_DHCP_HOOK;
const char *const kIdent = KIVIDENT;

// The two halves meet only in the store: lease() runs the hook, which records evidence, and the
// service started by start() turns it into a type, brand, model and OS. Tests poll the store or
// the service's log, since the service works in its own process.
class Kivident : public producertest::StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        log_ = store_dir() + "/../kivident.log";
    }
    void TearDown() override {
        // The service is released first, because it works on the store that the base class tears
        // down next.
        service_.reset();
        StoreFixture::TearDown();
    }
    // The lease hook, as dnsmasq runs it.
    Outcome lease(const std::string &mac, const std::string &ip, const Env &dhcp) {
        Env env = {{"DNSMASQ_INTERFACE", "br-lan"}, {"DNSMASQ_IAID", ""}, {"KIV_OUI_DIR", PRODUCERS_REGISTRY_FIXTURE}};
        // The caller's values come last and replace a default of the same name, so a test can also
        // override the interface or the registry directory.
        for (const auto &[k, v] : dhcp) env[k] = v;
        return producertest::run({kHook, "add", mac, ip}, env);
    }
    // Returns only when the service has logged its first look at the devices, so a lease sent
    // afterwards tests the running service and not its start. The function is void because the
    // ASSERT macros need that.
    void start(const std::string &extra_rules = "") {
        std::vector<std::string> argv = {kIdent,          "--no-mdns",
                                         "--rules",       KIVIDENT_RULES,
                                         "--oui-dir",     PRODUCERS_REGISTRY_FIXTURE,
                                         "--local-rules", store_dir() + "/../local.rules"};
        // The file is written before the process starts, so the rules are there for its first
        // look. With no extra rules nothing is written, and the option names a path the fixture
        // did not create.
        if (!extra_rules.empty()) {
            FILE *f = std::fopen((store_dir() + "/../local.rules").c_str(), "w");
            std::fputs(extra_rules.c_str(), f);
            std::fclose(f);
        }
        service_ = std::make_unique<Background>(argv, Env{}, log_);
        ASSERT_TRUE(wait_until([&] { return producertest::read_file(log_).find("looked at") != std::string::npos; }))
            << producertest::read_file(log_);
    }
    // Reads one field of the device's row; the slot is looked up again on each call, so it follows
    // the MAC and not a remembered position.
    std::string ids(const std::string &mac, const char *name) const {
        return field("DeviceIdList", slot_of(mac), name);
    }
    std::string evidence(const std::string &mac, const char *name) const {
        return field("KivEvidence", slot_of(mac), name);
    }
    // The slot is tested first because tests poll this before the device has a row, when slot_of
    // gives a negative number.
    bool typed(const std::string &mac, const std::string &type) const {
        return slot_of(mac) >= 0 && ids(mac, "DeviceTypeZentora") == type;
    }

    std::string log_;
    std::unique_ptr<Background> service_;
};

const std::string kPhone = "8C:F5:A3:00:00:14";
// A lease as an Android phone sends it. The client id is 01, the hardware type for Ethernet,
// followed by the MAC of kPhone in lower case; the two must be changed together.
const Env kGalaxy = {{"DNSMASQ_SUPPLIED_HOSTNAME", "Galaxy-S23"},
                     {"DNSMASQ_VENDOR_CLASS", "android-dhcp-13"},
                     {"DNSMASQ_REQUESTED_OPTIONS", "1,3,6,15,26,28,51,58,59,43"},
                     {"DNSMASQ_CLIENT_ID", "01:8c:f5:a3:00:00:14"}};

TEST_F(Kivident, ALeaseIsRecognisedAndReportedWithItsEvidence) {
    start();
    ASSERT_EQ(lease(kPhone, "10.0.0.5", kGalaxy).exit, 0);
    // The composed name is the report's last write.
    ASSERT_TRUE(wait_until([&] {
        // Once this last write is seen, the identity fields below can be read at once without
        // waiting for each.
        return slot_of(kPhone) >= 0 && ids(kPhone, "DisplayNameZentora") == "Samsung-Galaxy";
    })) << producertest::read_file(log_);
    // One recognised type is stored in two forms: a readable text here and the short key MOBILE in
    // DeviceTypeDPI.
    EXPECT_EQ(ids(kPhone, "DeviceTypeZentora"), "Smart Phone (Generic)");
    EXPECT_EQ(ids(kPhone, "DeviceTypeDPI"), "MOBILE");
    EXPECT_EQ(ids(kPhone, "DeviceBrand"), "Samsung");
    EXPECT_EQ(ids(kPhone, "DeviceModel"), "Galaxy");
    EXPECT_EQ(ids(kPhone, "DeviceOS"), "Android");
    // The evidence, and which of it gave each field.
    EXPECT_EQ(evidence(kPhone, "DhcpClientId"), "01:8c:f5:a3:00:00:14");
    EXPECT_EQ(evidence(kPhone, "DhcpOptions"), "1,3,6,15,26,28,51,58,59,43");
    // The evidence of each field follows the report (the OS's is written last).
    EXPECT_TRUE(wait_until([&] { return evidence(kPhone, "IdentOSFrom") == "DHCP vendor class \"android-dhcp-13\""; }))
        << evidence(kPhone, "IdentOSFrom");
    EXPECT_EQ(evidence(kPhone, "IdentType"), "MOBILE");
    // Fields of one report can come from different evidence: the type rests on the host name,
    // while the OS above rests on the vendor class.
    EXPECT_EQ(evidence(kPhone, "IdentTypeFrom"), "DHCP host name \"Galaxy-S23\"");
    // Stopping also settles the log: it is read afterwards, when the service has written its final
    // line.
    EXPECT_EQ(service_->stop(), 0) << "a clean stop on SIGTERM";
    EXPECT_NE(producertest::read_file(log_).find("kivident: stopped"), std::string::npos);
}

TEST_F(Kivident, ReportsOnlyWhatChangedAndOnlyWhenItChanged) {
    start();
    ASSERT_EQ(lease(kPhone, "10.0.0.5", kGalaxy).exit, 0);
    ASSERT_TRUE(wait_until([&] { return typed(kPhone, "Smart Phone (Generic)"); }));
    set_field("DeviceIdList", slot_of(kPhone), "Timestamp", "1");
    // The same lease again, and a new address: no new evidence, no report.
    ASSERT_EQ(lease(kPhone, "10.0.0.5", kGalaxy).exit, 0);
    ASSERT_EQ(lease(kPhone, "10.0.0.6", kGalaxy).exit, 0);
    // A new host name is new evidence: the type follows it.
    Env tablet = kGalaxy;
    // Only the host name differs from kGalaxy. The vendor class and options still say Android, so
    // the change from phone to tablet can come from nothing but the name.
    tablet["DNSMASQ_SUPPLIED_HOSTNAME"] = "Galaxy-Tab-S8";
    ASSERT_EQ(lease(kPhone, "10.0.0.6", tablet).exit, 0);
    ASSERT_TRUE(wait_until([&] { return typed(kPhone, "Tablet"); })) << producertest::read_file(log_);
    EXPECT_EQ(ids(kPhone, "DeviceModel"), "Galaxy Tab");
    // Two reports: the first lease and the new name (the line follows the report).
    EXPECT_TRUE(wait_until([&] {
        // Four leases were sent, but only the first and the last brought new evidence. A report
        // for the repeated lease or for the new address would add a line with this MAC and push
        // the count past two.
        return producertest::count_lines_with(producertest::read_file(log_), kPhone + " (slot") == 2;
    })) << producertest::read_file(log_);
}

// The row is filled by others before the service starts: a model and MAC vendor from another
// producer, and four custom values. The lease then gives the service reason to write its own
// fields into the same row.
TEST_F(Kivident, NeverBlanksAnotherProducerAndNeverTouchesCustomValues) {
    const std::string mac = "DC:A6:32:10:00:03";
    OthersFields others;
    others.model = "Pi 5";
    others.mac_vendor = "Someone Else's Name Ltd";
    seed_others(mac, "10.0.0.7", others);
    FingPostProcessorName = 0;
    // The number after each text is its length without the NUL: 14 for "Pi of the shed", 6 for "Pi
    // Org" and 8 for "Shed box". It must change with the text.
    ASSERT_EQ(update_device_displaymodel(mac.c_str(), "Pi of the shed", 14, 0), 0);
    ASSERT_EQ(update_device_displaybrand(mac.c_str(), "Pi Org", 6, 0), 0);
    FingPostProcessorType = 0;
    ASSERT_EQ(update_device_displaytype(mac.c_str(), "Shed box", 8, 0), 0);
    // Taken after the custom values are set and before the service runs, so any difference found
    // later comes from what happened in between.
    const auto before = record_of(mac);
    start();
    // A Raspberry Pi's dhcpcd: the rules give type, brand and OS, no model.
    ASSERT_EQ(lease(mac, "10.0.0.7",
                    {{"DNSMASQ_VENDOR_CLASS", "dhcpcd-9.4.1:Linux-6.1.21-v8+:aarch64:BCM2835"},
                     {"DNSMASQ_SUPPLIED_HOSTNAME", "garden-pi"}})
                  .exit,
              0);
    ASSERT_TRUE(wait_until([&] { return ids(mac, "DeviceTypeDPI") == "COMPUTER"; })) << producertest::read_file(log_);
    auto after = record_of(mac);
    EXPECT_EQ(after["DeviceIdList.DeviceModel"], "Pi 5") << "a model the rules do not give stays";
    EXPECT_EQ(after["DeviceIdList.DeviceMacVendor"], "Someone Else's Name Ltd");
    EXPECT_EQ(after["DeviceIdList.DeviceBrand"], "Raspberry Pi");
    EXPECT_EQ(after["DeviceIdList.DeviceOS"], "Linux");
    EXPECT_EQ(after["DeviceIdList.DeviceTypeZentora"], "Computer (Generic)");
    // before.at() throws when the record has no such field, so a misspelt name cannot pass by
    // comparing two empty strings.
    for (const char *custom : {"DeviceIdList.DisplayNameCustom", "DeviceIdList.DeviceTypeCustom",
                               "DeviceIdList.DisplayModelCustom", "DeviceIdList.DisplayBrandCustom"})
        EXPECT_EQ(after[custom], before.at(custom)) << custom;
}

TEST_F(Kivident, LooksAtEveryDeviceAtStartAndLocalRulesWin) {
    // Evidence recorded while the service was not running.
    ASSERT_EQ(lease(kPhone, "10.0.0.5", kGalaxy).exit, 0);
    // The hook only records evidence. The type stays empty until a service looks at the device,
    // which shows that the result below comes from the look at start.
    ASSERT_EQ(ids(kPhone, "DeviceTypeDPI"), "");
    // The first rule matches the host name Galaxy-S23 and sets type and brand, even with a weight
    // of 1. The second line has no arrow: it must be reported by file and line number while the
    // first rule still works.
    start(
        "hostname Galaxy-* => type=TABLET brand=\"Our Phones\" weight=1  # the operator knows better\n"
        "not a rule\n");
    ASSERT_TRUE(wait_until([&] { return typed(kPhone, "Tablet"); })) << producertest::read_file(log_);
    EXPECT_EQ(ids(kPhone, "DeviceBrand"), "Our Phones");
    EXPECT_EQ(ids(kPhone, "DeviceOS"), "Android") << "the shipped rules give what the local ones do not";
    // Exactly one notice is expected: the broken line is reported once, however many devices are
    // looked at.
    EXPECT_EQ(producertest::count_lines_with(producertest::read_file(log_), "local.rules:2: no \"=>\""), 1)
        << producertest::read_file(log_);
}

TEST_F(Kivident, HostileLeaseTextsStayOutOfTheEvidence) {
    start();
    Env hostile = kGalaxy;
    // The escape character would start a colour sequence on a terminal, and the byte 0xff below
    // can never occur in valid UTF-8. One text is thus wrong as a control character, the other as
    // an encoding.
    hostile["DNSMASQ_SUPPLIED_HOSTNAME"] = "evil\x1b[31m";
    hostile["DNSMASQ_VENDOR_CLASS"] = "android-dhcp-13\xff";
    const Outcome r = lease(kPhone, "10.0.0.5", hostile);
    ASSERT_EQ(r.exit, 0) << r.err;
    // One notice for each of the two bad texts. The hook still exits with 0, so a bad text does
    // not make the whole lease fail.
    EXPECT_EQ(producertest::count_lines_with(r.err, "left out of the evidence"), 2) << r.err;
    // With the host name and vendor class left out, the type must be found from what remains. This
    // wait also ensures that the service has handled the lease before the empty fields are
    // checked.
    ASSERT_TRUE(wait_until([&] { return evidence(kPhone, "IdentType") == "MOBILE"; })) << producertest::read_file(log_);
    EXPECT_EQ(evidence(kPhone, "DhcpHostname"), "");
    EXPECT_EQ(evidence(kPhone, "DhcpVendorClass"), "");
    EXPECT_EQ(evidence(kPhone, "DhcpOptions"), "1,3,6,15,26,28,51,58,59,43") << "the rest of the lease is kept";
}

// ------------------------------------------------------------------ mDNS

// A LAN of network namespaces (tests/ident/mdns_net.sh): avahi-daemon on its own bus in
// the gateway namespace, clients announcing with python3-zeroconf, kivident beside
// avahi-daemon. Skipped without root or namespaces.
class KividentMdns : public Kivident {
protected:
    void SetUp() override {
        Kivident::SetUp();
        // A skip or failed assertion here returns with started_ still false, so TearDown does not
        // try to stop a network that did not come up.
        if (const std::string why = producertest::why_no_netns(); !why.empty()) GTEST_SKIP() << why;
        net_ = store_dir() + "/../net";
        // The process id in the prefix keeps the namespaces of two runs apart. Exit status 77 is
        // the usual sign for a skipped test, and any other status but 0 is a failure.
        const int status = shell_status(std::string(MDNS_NET) + " start " + net_ + " k22-" + std::to_string(getpid()));
        if (status == 77) GTEST_SKIP() << "avahi-daemon, dbus-daemon or python3-zeroconf is missing";
        ASSERT_EQ(status, 0) << producertest::read_file(net_ + "/avahi.log");
        started_ = true;
    }
    void TearDown() override {
        // The service runs inside the network, so it goes before the namespaces do. The base
        // TearDown resets the pointer again, which does nothing when it is already empty.
        service_.reset();
        if (started_) producertest::shell(std::string(MDNS_NET) + " stop " + net_);
        Kivident::TearDown();
    }
    static int shell_status(const std::string &line) {
        // std::system returns a wait status, not an exit code: on Linux an exit with 77 arrives as
        // 77 * 256 and must be unpacked before it is compared. A shell ended by a signal gives -1.
        const int status = std::system(line.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // A client at 10.222.0.N announcing `services` (announce.py's words).
    void client(const std::string &name, int n, const std::string &services) {
        // `services` goes into the shell line unquoted, so the caller quotes each word that holds
        // a space, as in "ty=HP OfficeJet Pro 9010".
        ASSERT_TRUE(producertest::shell(std::string(MDNS_NET) + " client " + net_ + " " + name + " " +
                                        std::to_string(n) + " " + services));
    }
    // `ready` is the log text that shows the wanted listener is up. Waiting for it matters because
    // an announcement sent earlier could be missed. `extra` is added at the end of the command,
    // where it reaches kivident and not the network script.
    void start_in_lan(const std::string &ready = "mDNS: listening", std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {"bash",
                                         MDNS_NET,
                                         "run",
                                         net_,
                                         kIdent,
                                         "--rules",
                                         KIVIDENT_RULES,
                                         "--oui-dir",
                                         PRODUCERS_REGISTRY_FIXTURE,
                                         "--local-rules",
                                         "/nonexistent"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        service_ = std::make_unique<Background>(argv, Env{}, log_);
        ASSERT_TRUE(wait_until([&] { return producertest::read_file(log_).find(ready) != std::string::npos; }))
            << producertest::read_file(log_);
    }
    // A UPnP device at 10.222.0.N (tests/ident/ssdp_device.cpp).
    void upnp(const std::string &name, int n, const std::string &mode, const std::string &type,
              const std::string &manufacturer, const std::string &model, const std::string &friendly) {
        // Single quotes keep spaces, angle brackets and parentheses from the shell. The texts
        // themselves must therefore hold no single quote.
        const auto q = [](const std::string &t) { return "'" + t + "'"; };
        ASSERT_TRUE(producertest::shell(std::string(MDNS_NET) + " ssdp " + net_ + " " + name + " " + std::to_string(n) +
                                        " " + SSDP_DEVICE + " " + mode + " " + q(type) + " " + q(manufacturer) + " " +
                                        q(model) + " " + q(friendly)));
    }
    bool said(const std::string &part) const { return producertest::read_file(log_).find(part) != std::string::npos; }
    // Puts the device in the list with its address. An announcement carries an IP, so without this
    // row it could not be tied to a MAC.
    void device(const std::string &mac, const std::string &ip) {
        device_signature_record r{};
        // string::copy adds no NUL; the terminator comes from the zeroed record. The limits are
        // the longest texts: 17 characters for a MAC and 15 for an IPv4 address.
        mac.copy(r.device_mac, 17);
        ip.copy(r.device_ip, 15);
        std::strcpy(r.device_state, "UP");
        ASSERT_EQ(update_device_signature(r, 0), 0);
    }

    std::string net_;
    bool started_ = false;
};

TEST_F(KividentMdns, AnnouncementsGiveTypeBrandModelAndName) {
    const std::string cast = "02:22:00:00:00:02", printer = "02:22:00:00:00:03";
    device(cast, "10.222.0.2");
    device(printer, "10.222.0.3");
    start_in_lan();
    client("tv", 2, "living-tv _googlecast._tcp Cast md=\"Chromecast Ultra\" fn=\"Living Room\"");
    // The lone -- separates two services of one client. Both must end up in the one MdnsServices
    // field of the printer.
    client("pr", 3, "office-printer _ipp._tcp Printer \"ty=HP OfficeJet Pro 9010\" usb_MFG=HP -- _uscan._tcp Scan");
    ASSERT_TRUE(wait_until([&] { return typed(cast, "Media Streamer") && typed(printer, "Printer"); }))
        << producertest::read_file(log_);
    EXPECT_EQ(ids(cast, "DeviceModel"), "Chromecast Ultra");
    EXPECT_EQ(ids(cast, "DeviceBrand"), "Google");
    // The evidence of each field follows the report.
    EXPECT_TRUE(wait_until([&] {
        return evidence(cast, "IdentModelFrom") == "mDNS _googlecast._tcp md=Chromecast Ultra";
    })) << evidence(cast, "IdentModelFrom");
    EXPECT_EQ(evidence(cast, "MdnsHostname"), "living-tv");
    // typed() may hold before the model is written, so the model gets a wait of its own.
    EXPECT_TRUE(wait_until([&] { return ids(printer, "DeviceModel") == "HP OfficeJet Pro 9010"; }));
    EXPECT_EQ(ids(printer, "DeviceBrand"), "HP");
    EXPECT_TRUE(wait_until([&] { return evidence(printer, "MdnsServices") == "_ipp._tcp _uscan._tcp"; }))
        << evidence(printer, "MdnsServices");
    EXPECT_EQ(service_->stop(), 0);
}

TEST_F(KividentMdns, HostileAnnouncementsChangeNothingTheyShouldNot) {
    const std::string mac = "02:22:00:00:00:04";
    device(mac, "10.222.0.4");
    start_in_lan();
    std::string flood;
    // Each round adds one service, the first being " -- _flood0._tcp F0". With _googlecast and
    // _airplay that makes 22, more than the 16 that may be kept.
    for (int i = 0; i < 20; ++i) flood += " -- _flood" + std::to_string(i) + "._tcp F" + std::to_string(i);
    // Each bad value tests its own rule: an escape character in md, 240 letters in one model and
    // an invalid byte in the other. The markup in fn is valid text and is no reason to drop it.
    client("evil", 4,
           "evil-host _googlecast._tcp Evil \"md=Chrome\\x1b[31mcast\" \"fn=<script>alert(1)</script>\" "
           "model=" +
               std::string(240, 'A') + " -- _airplay._tcp Air \"model=AppleTV\\xff\"" + flood);
    ASSERT_TRUE(wait_until([&] {
        return producertest::count_lines_with(producertest::read_file(log_), "past the limit") > 0;
    })) << producertest::read_file(log_);
    ASSERT_TRUE(wait_until([&] { return !evidence(mac, "MdnsServices").empty(); }));
    // Each service is resolved on its own, in no set order (late under the sanitizers):
    // each notice is waited for.
    const auto logged = [&](const char *notice) {
        return wait_until([&] { return producertest::read_file(log_).find(notice) != std::string::npos; });
    };
    EXPECT_TRUE(logged("dropped a TXT value that is not text")) << producertest::read_file(log_);
    EXPECT_TRUE(logged("dropped an oversized TXT value")) << producertest::read_file(log_);
    const auto txt = kivtools::txt_from_text(evidence(mac, "MdnsTxt"));
    // The friendly name is text and kept as it came; every output escapes it.
    if (txt.count("_googlecast._tcp")) {
        // The check depends on the service being present, because the order of resolving decides
        // which services fall within the limit.
        EXPECT_EQ(txt.at("_googlecast._tcp").count("md"), 0u) << "a value with an escape character is dropped";
    }
    EXPECT_EQ(ids(mac, "DeviceModel"), "") << "nothing recognised from the dropped values";
    std::string services = evidence(mac, "MdnsServices");
    // The names are separated by single spaces, so their number is the spaces plus one: 15 spaces
    // mean 16 services, the most allowed.
    EXPECT_LE(std::count(services.begin(), services.end(), ' ') + 1, 16) << services;
}

TEST_F(KividentMdns, UpnpDescriptionsGiveTheModelAndHostileOnesAreDropped) {
#if !KIVIDENT_SSDP
    GTEST_SKIP() << "kivident is built without SSDP here (gssdp and libsoup were not found)";
#endif
    const std::string tv = "02:22:00:00:00:05";
    const char *renderer = "urn:schemas-upnp-org:device:MediaRenderer:1";
    device(tv, "10.222.0.5");
    // Gives the later clients rows in the list, so their descriptions are judged on their own
    // faults and not dropped for an unknown address. A single digit fits the MAC pattern, hence n
    // stops at 9.
    for (int n = 6; n <= 9; ++n) device("02:22:00:00:00:0" + std::to_string(n), "10.222.0." + std::to_string(n));
    // mDNS is switched off, so the identity found here cannot come from an mDNS announcement.
    start_in_lan("SSDP: listening", {"--no-mdns", "--ssdp", "br0"});
    upnp("tv", 5, "normal", renderer, "Samsung Electronics", "UE55TU7100", "<script>alert(1)</script> TV");
    ASSERT_TRUE(wait_until([&] { return typed(tv, "TV"); })) << producertest::read_file(log_);
    EXPECT_EQ(ids(tv, "DeviceBrand"), "Samsung");
    EXPECT_EQ(ids(tv, "DeviceModel"), "UE55TU7100");
    // Markup in a name is text: kept as it came, escaped by whatever shows it.
    EXPECT_TRUE(wait_until([&] { return evidence(tv, "SsdpFriendlyName") == "<script>alert(1)</script> TV"; }))
        << evidence(tv, "SsdpFriendlyName");
    // The hostile devices one after another, each until its notice, so that no one's fetch
    // shares the time limit with another's (a slow machine, the sanitizers).
    const std::pair<std::vector<std::string>, std::string> hostile[] = {
        {{"big", "6", "big"}, "dropped a description larger than the size limit"},
        {{"slow", "7", "slow"}, "dropped a description slower than the time limit"},
        {{"off", "8", "offlan"}, "dropped a description URL off the announcing address: http://192.0.2.1"},
        // No device in the list has its address.
        {{"ghost", "30", "normal"}, "dropped an announcement of an address not in the device list: 10.222.0.30"},
    };
    // Inside the loop `device` is the list of words for one client and hides the fixture's method
    // of that name. The words are client name, address number and mode. Each notice has its own
    // text, so an earlier one in the log cannot satisfy a later wait.
    for (const auto &[device, notice] : hostile) {
        upnp(device[0], std::stoi(device[1]), device[2], renderer, "Evil", "E1", device[0]);
        EXPECT_TRUE(wait_until([&] { return said(notice); }, std::chrono::seconds(20)))
            << notice << "\n"
            << producertest::read_file(log_);
    }
    // Covers the three clients that have a row. The ghost at number 30 has none, so there is no
    // field of its own to read. By now each notice has been waited for, so the empty fields are
    // checked after the descriptions were handled.
    for (int n = 6; n <= 8; ++n) {
        const std::string mac = "02:22:00:00:00:0" + std::to_string(n);
        EXPECT_EQ(evidence(mac, "SsdpManufacturer"), "") << mac;
        EXPECT_EQ(ids(mac, "DeviceTypeDPI"), "") << mac;
    }
}
}  // namespace

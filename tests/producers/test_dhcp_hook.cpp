// The lease hook as dnsmasq runs it: a separate process per event, the lease in its
// arguments and DNSMASQ_* variables, on a fresh store. What it stores, what it refuses,
// what it cuts, and that it blanks nothing another producer reported.
#include "support.h"

#include <filesystem>
#include <set>

namespace {

using producertest::Outcome;
using producertest::StoreFixture;

// run() uses execv, which does not search PATH, so this has to be a path to the program.
const std::string kHook = KIV_DHCP_HOOK;
// Handed to the hook as KIV_OUI_DIR; the vendor names expected below depend on this fixture's
// content.
const std::string kRegistry = PRODUCERS_REGISTRY_FIXTURE;

using Env = std::map<std::string, std::string>;

// dnsmasq's variables of a first lease of the test device, as it sets them.
Env lease_env(Env extra = {}) {
    // run() unsets a variable whose value is empty, so the supplied host name and the IAID are
    // absent by default, even if the test's own environment has them.
    Env env = {{"DNSMASQ_INTERFACE", "br-lan"},
               {"DNSMASQ_VENDOR_CLASS", "android-dhcp-13"},
               {"DNSMASQ_REQUESTED_OPTIONS", "1,3,6,15,26,28,51,58,59,43"},
               {"DNSMASQ_SUPPLIED_HOSTNAME", ""},
               {"DNSMASQ_CLIENT_ID", "01:dc:a6:32:01:02:03"},
               {"DNSMASQ_LEASE_EXPIRES", "1798050000"},
               {"DNSMASQ_IAID", ""},
               {"KIV_OUI_DIR", kRegistry}};
    // Assignment replaces a default of the same name; insert would keep the default.
    for (const auto &[name, value] : extra) env[name] = value;
    return env;
}

class DhcpHook : public StoreFixture {
protected:
    // Starts a new process for each event, so nothing carries over from one call to the next
    // except what is in the store.
    Outcome hook(const std::vector<std::string> &args, const Env &env = lease_env()) {
        std::vector<std::string> argv{kHook};
        argv.insert(argv.end(), args.begin(), args.end());
        return producertest::run(argv, env);
    }
    // Looks the slot up on every call, so it can be used before and after an event that creates
    // the device.
    std::string sig(const std::string &mac, const char *name) { return field("Kivsignature", slot_of(mac), name); }
    std::string ids(const std::string &mac, const char *name) { return field("DeviceIdList", slot_of(mac), name); }
};

const std::string kPi = "DC:A6:32:01:02:03";

TEST_F(DhcpHook, AddReportsTheLeaseUpWithItsVendor) {
    // The MAC goes in lower case and is read back below in upper case, so the hook has to bring it
    // to the stored form.
    const Outcome r = hook({"add", "dc:a6:32:01:02:03", "192.168.1.23", "garden-pi"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Without a slot the reads below would give empty strings and hide the real cause, so the test
    // stops here.
    ASSERT_GE(slot_of(kPi), 0);
    EXPECT_EQ(sig(kPi, "Devicestate"), "UP");
    EXPECT_EQ(sig(kPi, "DeviceIP"), "192.168.1.23");
    EXPECT_EQ(sig(kPi, "DeviceDHCPHostname"), "garden-pi");
    EXPECT_EQ(sig(kPi, "DeviceDHCPVendor"), "android-dhcp-13");
    EXPECT_EQ(sig(kPi, "DeviceDHCPOptions"), "1,3,6,15,26,28,51,58,59,43");
    EXPECT_EQ(sig(kPi, "DeviceConnectionInterface"), "br-lan");
    EXPECT_EQ(ids(kPi, "DeviceMacVendor"), "Raspberry Pi Trading Ltd");
    device_info info{};
    ASSERT_EQ(get_device_info_by_mac(&info, kPi.c_str()), 0);
    // The hook reports as producer 20; seed_others() writes the signature as producer 0.
    EXPECT_EQ(info.producer_id, 20u);
}

TEST_F(DhcpHook, TheHostNameTheDeviceSuppliedWinsOverTheArgument) {
    // The two names differ so that the result shows which one was taken. Elsewhere the supplied
    // name is unset and the argument is stored.
    ASSERT_EQ(hook({"add", kPi, "192.168.1.23", "from-config"}, lease_env({{"DNSMASQ_SUPPLIED_HOSTNAME", "own-name"}})).exit, 0);
    EXPECT_EQ(sig(kPi, "DeviceDHCPHostname"), "own-name");
}

TEST_F(DhcpHook, DelMarksDownAndALeaseReadBackLeavesItDown) {
    ASSERT_EQ(hook({"add", kPi, "192.168.1.23", "garden-pi"}).exit, 0);
    const int32_t slot = slot_of(kPi);
    const Outcome del = hook({"del", kPi, "192.168.1.23", "garden-pi"});
    ASSERT_EQ(del.exit, 0) << del.err;
    EXPECT_EQ(slot_of(kPi), slot) << "a released lease leaves the device in the list";
    EXPECT_EQ(sig(kPi, "Devicestate"), "DOWN");
    EXPECT_EQ(sig(kPi, "DeviceDHCPHostname"), "garden-pi");

    // A lease read back at dnsmasq's start may come without vendor class or options; no
    // neighbour of this process's network vouches for 192.168.1.24, so it stays DOWN.
    const Outcome old = hook({"old", kPi, "192.168.1.24"},
                         lease_env({{"DNSMASQ_INTERFACE", ""}, {"DNSMASQ_VENDOR_CLASS", ""}, {"DNSMASQ_REQUESTED_OPTIONS", ""}}));
    ASSERT_EQ(old.exit, 0) << old.err;
    EXPECT_EQ(slot_of(kPi), slot);
    EXPECT_EQ(sig(kPi, "Devicestate"), "DOWN");
    EXPECT_EQ(
        producertest::count_lines_with(
            old.err, "notice: " + kPi + ": lease of 192.168.1.24 not confirmed by the neighbour table; left DOWN"),
        1)
        << old.err;
    EXPECT_EQ(sig(kPi, "DeviceIP"), "192.168.1.24");
    EXPECT_EQ(sig(kPi, "DeviceDHCPHostname"), "garden-pi") << "what the event does not carry stays";
    EXPECT_EQ(sig(kPi, "DeviceDHCPVendor"), "android-dhcp-13");
    EXPECT_EQ(sig(kPi, "DeviceDHCPOptions"), "1,3,6,15,26,28,51,58,59,43");
    EXPECT_EQ(sig(kPi, "DeviceConnectionInterface"), "br-lan");
}

// A renewal repeats the lease every half lease time: when it brings nothing new it
// writes nothing (the record's last update stays), and the first change is written.
TEST_F(DhcpHook, AnEventThatChangesNothingWritesNothing) {
    ASSERT_EQ(hook({"add", kPi, "192.168.1.23", "garden-pi"}).exit, 0);
    const int32_t slot = slot_of(kPi);
    // A marker in place of the real time: any write by the hook replaces it, so the check does not
    // depend on how quickly the events follow each other.
    set_field("DeviceIdList", slot, "Timestamp", "1");
    ASSERT_EQ(hook({"old", kPi, "192.168.1.23", "garden-pi"}).exit, 0);
    EXPECT_EQ(ids(kPi, "Timestamp"), "1") << "same lease: nothing written";
    ASSERT_EQ(hook({"old", kPi, "192.168.1.23", "garden-pi"}, lease_env({{"DNSMASQ_VENDOR_CLASS", ""}})).exit, 0);
    EXPECT_EQ(ids(kPi, "Timestamp"), "1") << "an event without a vendor class leaves the stored one";

    // The counterpart of the checks above: it proves that a write does move the marker.
    ASSERT_EQ(hook({"old", kPi, "192.168.1.24", "garden-pi"}).exit, 0);
    EXPECT_EQ(sig(kPi, "DeviceIP"), "192.168.1.24");
    EXPECT_NE(ids(kPi, "Timestamp"), "1") << "a new address is reported";

    // This first del changes UP to DOWN and so writes; the marker is set again after it, so that
    // only the repeated del is measured.
    ASSERT_EQ(hook({"del", kPi, "192.168.1.24"}).exit, 0);
    set_field("DeviceIdList", slot, "Timestamp", "2");
    ASSERT_EQ(hook({"del", kPi, "192.168.1.24"}).exit, 0);
    EXPECT_EQ(ids(kPi, "Timestamp"), "2") << "DOWN already: nothing written";
    EXPECT_EQ(sig(kPi, "Devicestate"), "DOWN");
}

TEST_F(DhcpHook, DelOfAnUnknownDeviceIsANoticeNotAFailure) {
    const Outcome r = hook({"del", kPi, "192.168.1.23"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(producertest::count_lines_with(r.err, "not in the device list"), 1) << r.err;
    // The notice must not come with a new, empty entry for the device.
    EXPECT_EQ(slot_of(kPi), -1);
}

TEST_F(DhcpHook, APrivateAddressGetsNoVendor) {
    // DE is DC with the 0x02 bit set, which marks a locally administered address. The other bytes
    // are those of kPi, whose vendor the registry knows, so this bit alone makes the difference.
    ASSERT_EQ(hook({"add", "DE:A6:32:01:02:03", "192.168.1.30", "phone"}).exit, 0);
    ASSERT_GE(slot_of("DE:A6:32:01:02:03"), 0);
    EXPECT_EQ(ids("DE:A6:32:01:02:03", "DeviceMacVendor"), "");
}

// One over-long variable: the field it ends up in, how many bytes of it must remain, and the
// notice expected on stderr.
struct LongText {
    const char *variable;
    const char *field;
    std::string value;
    size_t stored_bytes;
    const char *notice;
};

class DhcpHookLongTexts : public DhcpHook, public ::testing::WithParamInterface<LongText> {};

TEST_P(DhcpHookLongTexts, AreCutToTheFieldNotRefused) {
    const LongText &c = GetParam();
    const Outcome r = hook({"add", kPi, "192.168.1.23", "pi"}, lease_env({{c.variable, c.value}}));
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(producertest::count_lines_with(r.err, c.notice), 1) << r.err;
    // What is stored must be an exact prefix of the value, with no mark added where it was cut.
    EXPECT_EQ(sig(kPi, c.field), c.value.substr(0, c.stored_bytes));
    EXPECT_EQ(sig(kPi, "Devicestate"), "UP");
}

const LongText kLongTexts[] = {
    {"DNSMASQ_VENDOR_CLASS", "DeviceDHCPVendor", std::string(80, 'v'), 64,
     "vendor class is 80 bytes; the store keeps its first 64 in DeviceDHCPVendor"},
    {"DNSMASQ_REQUESTED_OPTIONS", "DeviceDHCPOptions",
     "1,3,6,12,15,17,23,28,29,31,33,40,41,42,43,44,46,47,51,54,58,59,60,66,67,119,121,249,252", 64,
     "requested options is 87 bytes; the store keeps its first 64 in DeviceDHCPOptions"},
    {"DNSMASQ_SUPPLIED_HOSTNAME", "DeviceDHCPHostname", std::string(68, 'h'), 64,
     "host name is 68 bytes; the store keeps its first 64 in DeviceDHCPHostname"},
    // 62 ASCII bytes, then a 3-byte character across the 64-byte width: it goes whole.
    {"DNSMASQ_SUPPLIED_HOSTNAME", "DeviceDHCPHostname", std::string(62, 'h') + "\xE2\x82\xAC" + "tail", 62,
     "host name is 69 bytes; the store keeps its first 62 in DeviceDHCPHostname"},
    {"DNSMASQ_INTERFACE", "DeviceConnectionInterface", std::string(40, 'i'), 32,
     "interface is 40 bytes; the store keeps its first 32 in DeviceConnectionInterface"},
};
INSTANTIATE_TEST_SUITE_P(Fields, DhcpHookLongTexts, ::testing::ValuesIn(kLongTexts));

// A terminal escape or a stray byte in a DHCP text never reaches the store; the rest does.
TEST_F(DhcpHook, ControlCharactersAndMalformedBytesAreLeftOutAndNoted) {
    const Outcome r =
        hook({"add", kPi, "192.168.1.23", "pi"}, lease_env({{"DNSMASQ_VENDOR_CLASS", "udhcp\x1B[31m 1.35\x7F\xFF"}}));
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(producertest::count_lines_with(r.err, "vendor class holds control characters or malformed UTF-8"), 1)
        << r.err;
    EXPECT_EQ(sig(kPi, "DeviceDHCPVendor"), "udhcp[31m 1.35");
}

// One call that must leave the store empty, with the exit status and message that tell a malformed
// lease from an event that is none of the hook's business.
struct Refused {
    std::vector<std::string> args;
    Env env;
    int exit;
    const char *said;  // a part of what it says on stderr, "" for nothing
    const char *why;
};

class DhcpHookNonLeases : public DhcpHook, public ::testing::WithParamInterface<Refused> {};

TEST_P(DhcpHookNonLeases, StoreNothing) {
    const Refused &c = GetParam();
    const Outcome r = hook(c.args, c.env);
    EXPECT_EQ(r.exit, c.exit) << c.why << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.why;
    // An empty expectation is a check too: the hook has to stay silent on events it ignores.
    if (*c.said == '\0') {
        EXPECT_EQ(r.err, "") << c.why;
    } else {
        EXPECT_EQ(producertest::count_lines_with(r.err, c.said), 1) << c.why << ": " << r.err;
    }
    // Counts entries in the whole store, so a device stored under some unexpected MAC would be
    // noticed as well.
    EXPECT_EQ(get_total_kiv_entries_used(), 0) << c.why;
}

// Malformed calls exit 2 with a message; well-formed events that are not IPv4 leases exit 0 in
// silence. The two fd00::23 rows show that the IAID decides which an IPv6 address is. The rows are
// built at start-up from kPi and, through lease_env(), kRegistry, so both must stay defined above
// this table.
const Refused kNonLeases[] = {
    {{}, lease_env(), 2, "usage: kiv-dhcp-hook", "no action"},
    {{"add", kPi}, lease_env(), 2, "not a lease", "no IP"},
    {{"add", "dc:a6:32:01:02", "192.168.1.23"}, lease_env(), 2, "not a lease: MAC \"dc:a6:32:01:02\"", "short MAC"},
    {{"add", "06-dc:a6:32:01:02:03", "192.168.1.23"}, lease_env(), 2, "not a lease", "hardware type prefix"},
    {{"old", kPi, "192.168.1.300"}, lease_env(), 2, "IP \"192.168.1.300\"", "IP out of range"},
    {{"add", kPi, "fd00::23"}, lease_env(), 2, "not a lease", "IPv6 address without an IAID"},
    {{"add", "00:01:00:01:2c:aa", "fd00::23", "pi"}, lease_env({{"DNSMASQ_IAID", "12345"}}), 0, "", "a DHCPv6 lease"},
    {{"init"}, lease_env(), 0, "", "init: no lease database to print"},
    {{"tftp", "1024", "192.168.1.23", "/srv/tftp/boot"}, lease_env(), 0, "", "a TFTP transfer"},
    {{"arp-add", kPi, "192.168.1.23"}, lease_env(), 0, "", "an ARP event"},
};
INSTANTIATE_TEST_SUITE_P(Cases, DhcpHookNonLeases, ::testing::ValuesIn(kNonLeases));

// --help (the man page's text) says how dnsmasq runs the hook; it is no lease event.
TEST_F(DhcpHook, HelpSaysHowDnsmasqRunsItAndStoresNothing) {
    for (const char *option : {"--help", "-h"}) {
        const Outcome r = hook({option});
        EXPECT_EQ(r.exit, 0) << option;
        EXPECT_EQ(r.err, "") << option;
        // The leading newline requires the usage to start a line of its own; the text is looked
        // for on stdout, as stderr must be empty.
        EXPECT_NE(r.out.find("\nUsage: kiv-dhcp-hook add|old|del MAC IP [HOSTNAME]\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("dhcp-scriptuser"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\nExit status: "), std::string::npos) << r.out;
    }
    EXPECT_EQ(get_total_kiv_entries_used(), 0);
}

TEST_F(DhcpHook, AStoreThatCannotBeOpenedFailsWithTheReason) {
    // A plain file where a directory is expected. Only the hook is pointed at it; the fixture's
    // own store stays open and untouched.
    const std::string file = store_dir() + ".file";
    FILE *f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    const Outcome r = hook({"add", kPi, "192.168.1.23"}, lease_env({{"Q7_STORE_DIR", file}}));
    // Status 1 is a store that cannot be opened, apart from 2 for bad arguments and 3 for the time
    // limit.
    EXPECT_EQ(r.exit, 1);
    // The one cause, then the store's own reason.
    EXPECT_EQ(producertest::count_lines_with(r.err, "kiv-dhcp-hook: kiv_init returned -24: the store cannot be opened: "
                                                    "store error: " + file + " is not a directory"),
              1)
        << r.err;
    std::remove(file.c_str());
}

// A mistyped Q7_STORE_DIR: the lease would go to a new store nobody reads. The hook
// refuses it with the store's reason and creates nothing, unless KIV_CREATE_STORE=1.
TEST_F(DhcpHook, AMissingStoreIsRefusedUnlessTheHookMayCreateIt) {
    const std::string typo = store_dir() + "-typo";
    for (const char *action : {"add", "old", "del"}) {
        const Outcome r = hook({action, kPi, "192.168.1.23"}, lease_env({{"Q7_STORE_DIR", typo}}));
        EXPECT_EQ(r.exit, 1) << action << ": " << r.err;
        EXPECT_EQ(producertest::count_lines_with(r.err, "kiv-dhcp-hook: store error: no store at " + typo), 1)
            << action << ": " << r.err;
        EXPECT_EQ(producertest::count_lines_with(r.err, "KIV_CREATE_STORE=1"), 1) << r.err;
        EXPECT_FALSE(std::filesystem::exists(typo)) << action;
    }
    // Not a lease event: nothing to refuse.
    EXPECT_EQ(hook({"init"}, lease_env({{"Q7_STORE_DIR", typo}})).exit, 0);

    const Outcome created =
        hook({"add", kPi, "192.168.1.23"}, lease_env({{"Q7_STORE_DIR", typo}, {"KIV_CREATE_STORE", "1"}}));
    EXPECT_EQ(created.exit, 0) << created.err;
    EXPECT_TRUE(std::filesystem::exists(typo + "/data.mdb"));
    std::filesystem::remove_all(typo);
}

// dnsmasq waits for each script run: a store that does not answer (a writer holding its
// write transaction) must not hold the hook, and with it dnsmasq, for longer than the
// hook's time limit. It gives up with its own status and reason; the store is unharmed.
TEST_F(DhcpHook, AStoreThatDoesNotAnswerEndsTheHookAtItsTimeLimit) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer holds a signal back while the thread waits on a lock: the hook's SIGALRM "
                    "would wait for the store's write lock";
#endif
    // Stored before any writer holds the store, so that the later del has an UP device to change.
    ASSERT_EQ(hook({"add", kPi, "192.168.1.23", "garden-pi"}).exit, 0);
    const std::string log = store_dir() + ".writer.log";
    const std::string kNew = "DC:A6:32:01:02:04";
    // One event that would create an entry and one that would change an existing one, each against
    // a writer of its own.
    const std::vector<std::vector<std::string>> writes = {{"add", kNew, "192.168.1.24", "new-pi"},
                                                          {"del", kPi, "192.168.1.23"}};
    for (const auto &args : writes) {
        SCOPED_TRACE(args[0]);
        // Declared inside the loop, so a failed ASSERT still kills the writer through its
        // destructor and the store is not left held.
        producertest::Background writer({HOLD_WRITER, store_dir()}, {}, log);
        // The hook must not start before the writer has the transaction, or it could get in first
        // and succeed.
        ASSERT_TRUE(producertest::wait_until([&] { return producertest::read_file(log).find("holding") != std::string::npos; }))
            << producertest::read_file(log);
        // Called directly to set a limit of 20 seconds, well above the hook's own, so that -1 here
        // means the hook never gave up.
        const Outcome r = producertest::run({kHook, args[0], args[1], args[2]}, lease_env(), std::chrono::seconds(20));
        EXPECT_EQ(r.exit, 3) << "-1: still running after 20 s, killed\n" << r.err;
        EXPECT_EQ(producertest::count_lines_with(r.err, "gave up: the store did not answer within the time limit"), 1)
            << r.err;
        // SIGTERM makes the writer abort its transaction and exit 0, which also shows that it held
        // the store until now.
        EXPECT_EQ(writer.stop(), 0) << producertest::read_file(log);
        // The log is opened for appending, so "holding" from the first round would satisfy the
        // second round's wait before its writer was ready.
        std::remove(log.c_str());
    }
    EXPECT_EQ(state_of(kPi), "UP") << "the del that gave up wrote nothing";
    EXPECT_EQ(slot_of(kNew), -1) << "the add that gave up wrote nothing";

    // The same del now succeeds, so giving up left no lock behind that would block the next event.
    const Outcome again = hook({"del", kPi, "192.168.1.23"});
    EXPECT_EQ(again.exit, 0) << again.err;
    EXPECT_EQ(state_of(kPi), "DOWN");
}

// The hook owns the DHCP fields, the interface, the address and the state; it fills an
// empty vendor. Everything else stays as the other producers left it, through add, old
// and del, and so does the display name the library composed from them.
TEST_F(DhcpHook, BlanksNoFieldOfAnotherProducer) {
    // Seeded with the address the events use, so DeviceIP must come out equal although the hook
    // writes it.
    seed_others(kPi, "192.168.1.23", OthersFields{});
    const auto before = record_of(kPi);
    ASSERT_EQ(before.at("DeviceIdList.DeviceModel"), "Pi 5 Model B Rev 1.1 8GB 2023 AB");
    // The library joins brand and model with a hyphen, so a blanked brand or model could show up
    // here too.
    ASSERT_EQ(before.at("DeviceIdList.DisplayNameZentora"), "Raspberry-Pi 5 Model B Rev 1.1 8GB 2023 AB");

    ASSERT_EQ(hook({"add", kPi, "192.168.1.23", "garden-pi"}).exit, 0);
    // No interface and no host name: the sparse event most likely to blank stored fields.
    ASSERT_EQ(hook({"old", kPi, "192.168.1.23"}, lease_env({{"DNSMASQ_INTERFACE", ""}})).exit, 0);
    ASSERT_EQ(hook({"del", kPi, "192.168.1.23"}).exit, 0);

    // Fields that may differ afterwards. Anything not listed is compared, so a field newly written
    // by the hook fails the test until it is added here.
    const std::set<std::string> hooks_own = {
        "Kivsignature.DeviceDHCPOptions", "Kivsignature.DeviceDHCPVendor", "Kivsignature.DeviceDHCPHostname",
        "Kivsignature.DeviceConnectionInterface", "Kivsignature.Devicestate", "DeviceIdList.DeviceHostname",
        "DeviceIdList.DisplayNameDPI", "DeviceIdList.DeviceMacVendor"};
    const auto after = record_of(kPi);
    for (const auto &[name, value] : before) {
        if (hooks_own.count(name) == 0) {
            EXPECT_EQ(after.at(name), value) << name;
        }
    }
    EXPECT_EQ(after.at("DeviceIdList.DeviceMacVendor"), "Raspberry Pi Trading Ltd") << "an empty vendor is filled";
    EXPECT_EQ(after.at("Kivsignature.Devicestate"), "DOWN");
}

TEST_F(DhcpHook, KeepsAVendorAnotherProducerReported) {
    OthersFields others;
    // Differs from the registry's name for this MAC, so an overwrite would be visible.
    others.mac_vendor = "Raspberry Pi (Trading) Limited, as recognised";
    seed_others(kPi, "192.168.1.23", others);
    ASSERT_EQ(hook({"add", kPi, "192.168.1.23", "garden-pi"}).exit, 0);
    EXPECT_EQ(ids(kPi, "DeviceMacVendor"), others.mac_vendor);
}

// An "old" lease brings a device that is not UP back UP only when the kernel's neighbour
// table vouches for its MAC at its address: run in a namespace of its own, with the entry
// the case gives (or none).
class DhcpHookNeighbours : public DhcpHook {
protected:
    void SetUp() override {
        std::string why = producertest::why_no_netns();
        if (why.empty()) why = producertest::why_no_neighbour_dump();
        if (!why.empty()) GTEST_SKIP() << why;
        DhcpHook::SetUp();
        ns_ = producertest::unique_prefix("hk");
        ASSERT_TRUE(shell("ip netns add " + ns_ + " && ip -n " + ns_ +
                          " link add lan0 type veth peer name lan0-end && ip -n " + ns_ +
                          " link set lan0-end up && ip -n " + ns_ + " addr add 10.8.0.1/24 dev lan0 && ip -n " + ns_ +
                          " link set lan0 up"));
    }
    void TearDown() override {
        if (!ns_.empty()) shell("ip netns del " + ns_ + " 2>/dev/null");
        DhcpHook::TearDown();
    }
    Outcome hook_in_namespace(const std::vector<std::string> &args) {
        std::vector<std::string> argv{"/usr/bin/env", "ip", "netns", "exec", ns_, kHook};
        argv.insert(argv.end(), args.begin(), args.end());
        return producertest::run(argv, lease_env());
    }
    static bool shell(const std::string &line) { return producertest::shell(line); }
    std::string ns_;
};

TEST_F(DhcpHookNeighbours, AnOldLeaseIsUpOnlyWhenTheNeighbourTableVouchesForIt) {
    struct Case {
        const char *what;
        const char *entry;   // `ip neigh add 10.8.0.23 ...`, or "" for none
        const char *stored;  // the state before, or "" for a device not listed
        const char *after;
    };
    const Case cases[] = {
        {"answered lately", "lladdr dc:a6:32:01:02:03 nud reachable", "DOWN", "UP"},
        {"seen, not confirmed lately", "lladdr dc:a6:32:01:02:03 nud stale", "DOWN", "UP"},
        {"no entry", "", "DOWN", "DOWN"},
        {"a failed entry", "nud failed", "DOWN", "DOWN"},
        {"the address is another device's", "lladdr 02:00:00:00:00:09 nud reachable", "DOWN", "DOWN"},
        {"not listed, no entry: listed DOWN", "", "", "DOWN"},
        {"not listed, answered lately", "lladdr dc:a6:32:01:02:03 nud reachable", "", "UP"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(shell("ip -n " + ns_ + " neigh flush dev lan0"));
        if (*c.entry) {
            ASSERT_TRUE(shell("ip -n " + ns_ + " neigh replace 10.8.0.23 dev lan0 " + c.entry));
        }
        if (slot_of(kPi) >= 0) {
            ASSERT_EQ(hook({"del", kPi, "10.8.0.23"}).exit, 0);  // an online device cannot be removed
            ASSERT_EQ(kiv_remove_macaddress_entry(kPi.c_str()), 0);
        }
        if (*c.stored) {
            ASSERT_EQ(hook({"add", kPi, "10.8.0.23", "garden-pi"}).exit, 0);
            ASSERT_EQ(hook({"del", kPi, "10.8.0.23"}).exit, 0);
        }
        const Outcome r = hook_in_namespace({"old", kPi, "10.8.0.23", "garden-pi"});
        ASSERT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(state_of(kPi), c.after) << r.err;
        EXPECT_EQ(sig(kPi, "DeviceDHCPHostname"), "garden-pi") << "the rest of the lease is reported either way";
    }
}

}  // namespace

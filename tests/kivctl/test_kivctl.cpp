// kivctl end to end, where a golden file is not enough: the JSON output parsed and checked
// field by field, the library's log switch, and `watch` reporting the changes that other
// kivctl processes make while it runs. Each test gets a fresh store.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <kivapi.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../harness/child_process.h"

namespace {

using json = nlohmann::ordered_json;

using Result = kivtest::ShellOutput;
using kivtest::shell;

const std::string kTool = KIVCTL;

// A kivctl process; its stdout and stderr come back through one pipe, read line by line.
class Child : public kivtest::ChildProcess {
public:
    explicit Child(const std::vector<std::string> &args) : ChildProcess(kTool, args) {}
};

class KivctlTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kivctl_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        setenv("Q7_STORE_DIR", (dir_ + "/store").c_str(), 1);
        setenv("TZ", "UTC", 1);
        const std::string tools = std::filesystem::path(kTool).parent_path().string();
        setenv("PATH", (tools + ":" + std::getenv("PATH")).c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Runs kivctl with the arguments (shell words); stderr is dropped unless asked for.
    static Result kivctl(const std::string &args, bool with_stderr = false) {
        return shell("kivctl " + args + (with_stderr ? " 2>&1" : " 2>/dev/null"));
    }
    static void ok(const std::string &args) {
        const Result r = kivctl(args, true);
        ASSERT_EQ(r.exit, 0) << args << "\n" << r.text;
    }
    // An empty store, as `q7ctl init` makes it: reading commands refuse a missing one.
    static void init_store() { ASSERT_EQ(shell(std::string(Q7CTL) + " init >/dev/null 2>&1").exit, 0); }
    static json kivctl_json(const std::string &args) {
        const Result r = kivctl(args, true);
        EXPECT_EQ(r.exit, 0) << args << "\n" << r.text;
        return json::parse(r.text);
    }

    std::string dir_;
};

// The device view's keys, as `list --json` and `show --json` print them: the derived
// fields, then the record's fields in record order.
const std::vector<std::string> kRecordKeys = {"slot",
                                              "mac",
                                              "ip",
                                              "state",
                                              "online",
                                              "access",
                                              "display_name",
                                              "type",
                                              "vendor",
                                              "is_private_mac",
                                              "last_update",
                                              "device_hua",
                                              "device_dhcp_options",
                                              "device_dhcp_hostname",
                                              "device_dhcp_vendor",
                                              "device_hostname",
                                              "device_mac_vendor",
                                              "display_name_custom",
                                              "display_name_dpi",
                                              "display_name_zentora",
                                              "device_uuid",
                                              "device_brand",
                                              "device_category",
                                              "device_model",
                                              "device_os",
                                              "device_os_version",
                                              "device_type_custom",
                                              "device_type_dpi",
                                              "device_type_zentora",
                                              "display_model_custom",
                                              "display_brand_custom",
                                              "fing_response_status",
                                              "device_connection_interface",
                                              "is_tagged",
                                              "conn_ssid",
                                              "device_mac",
                                              "conn_ap_mac",
                                              "timestamp",
                                              "device_ip",
                                              "device_state",
                                              "allow_or_block",
                                              "device_link_rate",
                                              "upload_bw",
                                              "download_bw",
                                              "device_signal_strength",
                                              "producer_id",
                                              "label",
                                              "label_source",
                                              "names",
                                              "recognised",
                                              "evidence"};

const char *const kPhone = "0a:1b:2c:3d:4e:5f";

void report_phone() {
    const std::string mac = kPhone;
    for (const std::string &args : {
             "report signature --mac " + mac + " --ip 192.168.1.20 --state UP --dhcp-hostname annas-phone"
             " --dhcp-vendor android-dhcp-14 --interface wlan0 --category phone --producer 20",
             "report detail --mac " + mac + " --vendor 'Apple, Inc.' --model 'iPhone 14' --os 'iOS 17'"
             " --brand Apple --type MOBILE --producer 40",
             "report connection --mac " + mac + " --ssid HomeNet --ap-mac 02:1a:11:f0:00:01 --link-rate 866"
             " --download 120 --upload 24 --signal -48 --producer 50",
             "name " + mac + " \"Anna's phone\"",
         }) {
        const Result r = shell("kivctl " + args + " 2>&1");
        ASSERT_EQ(r.exit, 0) << args << "\n" << r.text;
    }
}

TEST_F(KivctlTest, ListJsonHoldsEachFullRecordInSlotOrder) {
    const auto before = static_cast<unsigned long>(std::time(nullptr));
    report_phone();
    ok("report signature --mac 02:00:00:00:00:02 --ip 10.0.0.2 --state DOWN");
    const auto after = static_cast<unsigned long>(std::time(nullptr));

    const json list = kivctl_json("list --json");
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), 2u);

    const json &phone = list[0];
    std::vector<std::string> keys;
    for (const auto &item : phone.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, kRecordKeys);

    const std::vector<std::pair<std::string, json>> expected = {
        {"slot", 0},
        {"mac", "0A:1B:2C:3D:4E:5F"},
        {"ip", "192.168.1.20"},
        {"state", "UP"},
        {"online", true},
        {"access", "allow"},
        {"display_name", "Anna's phone"},
        {"type", "Smart Phone (Generic)"},
        {"vendor", "Apple, Inc."},
        {"is_private_mac", true},
        {"device_mac", "0A:1B:2C:3D:4E:5F"},
        {"device_ip", "192.168.1.20"},
        {"device_state", "UP"},
        {"allow_or_block", "allow"},
        {"device_dhcp_hostname", "annas-phone"},
        {"device_hostname", "annas-phone"},
        {"display_name_dpi", "annas-phone"},
        {"device_dhcp_vendor", "android-dhcp-14"},
        {"device_connection_interface", "wlan0"},
        {"device_category", "phone"},
        {"device_mac_vendor", "Apple, Inc."},
        {"device_model", "iPhone 14"},
        {"device_os", "iOS 17"},
        {"device_brand", "Apple"},
        {"device_type_dpi", "MOBILE"},
        {"device_type_zentora", "Smart Phone (Generic)"},
        {"display_name_zentora", "Apple-iPhone 14"},
        {"display_name_custom", "Anna's phone"},
        {"conn_ssid", "HomeNet"},
        {"conn_ap_mac", "02:1A:11:F0:00:01"},
        {"device_link_rate", "866"},
        {"download_bw", "120"},
        {"upload_bw", "24"},
        {"device_signal_strength", "-48"},
        {"producer_id", 40},
        {"label", "Anna's phone"},
        {"label_source", "custom"},
    };
    for (const auto &[key, value] : expected) EXPECT_EQ(phone[key], value) << key;
    // The search's names: every name the device has, the label first.
    EXPECT_EQ(phone["names"].front(), "Anna's phone");
    for (const char *name : {"annas-phone", "Apple-iPhone 14", "Apple, Inc.", "192.168.1.20", "0A:1B:2C:3D:4E:5F"})
        EXPECT_NE(std::find(phone["names"].begin(), phone["names"].end(), name), phone["names"].end()) << name;

    const unsigned long stamp = std::stoul(phone["timestamp"].get<std::string>());
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(phone["last_update"], stamp);

    EXPECT_EQ(list[1]["slot"], 1);
    EXPECT_EQ(list[1]["device_mac"], "02:00:00:00:00:02");
    EXPECT_EQ(list[1]["device_state"], "DOWN");
    EXPECT_EQ(list[1]["online"], false);
    EXPECT_EQ(list[1]["display_name"], "");
    EXPECT_EQ(list[1]["producer_id"], 100);  // no detail yet: the default
}

// `show` reads one device's evidence, `list` every device's at once: the same entries,
// also for a row of evidence left by the slot's previous device.
TEST_F(KivctlTest, ShowJsonIsTheListEntryByMacAndBySlot) {
    report_phone();
    ok("report signature --mac 02:00:00:00:00:02 --ip 192.168.1.30 --state UP");
    const std::string set = std::string(Q7CTL) + " set KivEvidence ";
    for (const std::string &field :
         {std::string("0 DeviceMAC ") + kPhone, std::string("0 DhcpVendorClass MSFT"),
          std::string("0 MdnsServices _airplay._tcp"), std::string("0 MdnsTxt '{\"_airplay._tcp\":{\"model\":\"X\"}}'"),
          std::string("0 IdentTime 1798934000"), std::string("1 DeviceMAC 02:00:00:00:00:99"),
          std::string("1 DhcpHostname stale")})
        ASSERT_EQ(shell(set + field + " 2>&1").exit, 0) << field;
    const json list = kivctl_json("list --json");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["evidence"]["dhcp"]["vendor_class"], "MSFT");
    EXPECT_EQ(list[0]["evidence"]["mdns"]["txt"]["_airplay._tcp"]["model"], "X");
    EXPECT_EQ(list[0]["recognised"]["time"], 1798934000);
    EXPECT_EQ(list[1]["evidence"]["dhcp"]["hostname"], "");  // another device's row
    EXPECT_EQ(kivctl_json(std::string("show --json ") + kPhone), list[0]);
    EXPECT_EQ(kivctl_json("show 0 --json"), list[0]);
    EXPECT_EQ(kivctl_json("show 1 --json"), list[1]);
}

TEST_F(KivctlTest, ListStateSelectsTheDevicesInThatState) {
    ok("demo >/dev/null");
    const json all = kivctl_json("list --json");
    ASSERT_EQ(all.size(), 12u);
    const std::vector<std::pair<std::string, std::function<bool(const std::string &)>>> states = {
        {"all", [](const std::string &) { return true; }},
        {"up", [](const std::string &s) { return s == "UP"; }},
        {"down", [](const std::string &s) { return s == "DOWN"; }},
        {"offline", [](const std::string &s) { return s == "DOWN" || s == "unknown"; }},
    };
    for (const auto &[state, wanted] : states) {
        json expected = json::array();
        for (const auto &device : all)
            if (wanted(device["device_state"].get<std::string>())) expected.push_back(device);
        EXPECT_EQ(kivctl_json("list --json --state " + state), expected) << state;
    }
}

TEST_F(KivctlTest, DemoNetworkHasOneBlockedDeviceAndThreeOffline) {
    ok("demo >/dev/null");
    const json all = kivctl_json("list --json");
    int blocked = 0, offline = 0, named = 0;
    for (const auto &d : all) {
        blocked += d["allow_or_block"] == "block";
        offline += d["device_state"] == "DOWN" || d["device_state"] == "unknown";
        named += !d["display_name_custom"].get<std::string>().empty();
        if (!d["device_type_dpi"].get<std::string>().empty()) {
            EXPECT_NE(d["device_type_zentora"], "") << d["device_mac"];
        }
    }
    EXPECT_EQ(blocked, 1);
    EXPECT_EQ(offline, 3);
    EXPECT_EQ(named, 1);
}

// The maker that the IEEE registry (Debian's ieee-data) lists for a MAC's 24-bit block, read
// straight from oui.csv; "" when the file or the block is not there.
std::string registered_maker(const std::string &mac) {
    std::string block;
    for (char c : mac.substr(0, 8))
        if (c != ':') block += c;
    std::ifstream registry("/usr/share/ieee-data/oui.csv");
    const std::string key = "MA-L," + block + ",";
    for (std::string line; std::getline(registry, line);) {
        if (line.rfind(key, 0) != 0) continue;
        const std::string rest = line.substr(key.size());
        if (rest.empty() || rest[0] != '"') return rest.substr(0, rest.find(','));
        return rest.substr(1, rest.find('"', 1) - 1);
    }
    return "";
}

TEST_F(KivctlTest, DemoVendorsAreTheRegisteredMakers) {
    if (registered_maker("3C:22:FB:00:00:00").empty()) GTEST_SKIP() << "no IEEE registry in /usr/share/ieee-data";
    ok("demo >/dev/null");
    int looked_up = 0;
    for (const auto &device : kivctl_json("list --json")) {
        const std::string mac = device["mac"];
        if (device["is_private_mac"] == true) {
            EXPECT_EQ(device["vendor"], "") << mac << ": a private address has no maker";
            continue;
        }
        EXPECT_EQ(device["vendor"], registered_maker(mac)) << mac;
        ++looked_up;
    }
    EXPECT_EQ(looked_up, 11);
}

// Every command that prints has --json: its output parses, numbers are numbers, and the
// keys are the documented ones.
TEST_F(KivctlTest, EveryPrintingCommandHasJsonWithTypedValues) {
    ok("demo >/dev/null");
    const json summary = kivctl_json("summary --json");
    EXPECT_EQ(summary, json({{"in_use", 12}, {"up", 9}, {"down", 2}, {"unknown", 1}, {"free", 244},
                             {"slots", summary["slots"]}}));
    ASSERT_EQ(summary["slots"].size(), 256u);
    EXPECT_EQ(summary["slots"][0], "UP");
    EXPECT_EQ(summary["slots"][9], "unknown");
    EXPECT_EQ(summary["slots"][12], "free");

    const json types = kivctl_json("types --json");
    ASSERT_EQ(types.size(), 151u);
    EXPECT_EQ(types[1], json({{"row", 2}, {"fing_type", "MOBILE"}, {"type_id", 17}, {"type_name", "Smart Phone (Generic)"}}));

    EXPECT_EQ(kivctl_json("acl on --json"), json({{"acl", true}}));
    EXPECT_EQ(kivctl_json("acl --json"), json({{"acl", true}}));
    EXPECT_EQ(kivctl_json("upgrade-status 1 --json"), json({{"upgrade_status", 1}}));

    const json blocked = kivctl_json("block 0 3C:22:FB:41:7A:01 10 --json");
    EXPECT_EQ(blocked, json::parse(R"([{"mac":"3C:22:FB:41:7A:01","slot":0,"result":"blocked"},
                                       {"mac":"3C:22:FB:41:7A:01","slot":0,"result":"blocked"},
                                       {"mac":"00:D9:D1:7C:2E:0B","slot":10,"result":"already blocked"}])"));
    const Result unknown = kivctl("allow 02:00:00:00:00:99 --json");
    EXPECT_EQ(unknown.exit, 1);
    EXPECT_EQ(json::parse(unknown.text), json::parse(R"([{"mac":"02:00:00:00:00:99","slot":null,"result":"not in the table"}])"));

    EXPECT_EQ(kivctl_json("report detail --mac 2 --os Linux --json"),
              json({{"mac", "98:E7:43:8C:33:03"}, {"slot", 2}, {"report", "detail"}}));
    EXPECT_EQ(kivctl_json("set 3 DeviceIP 192.168.1.99 --json"),
              json({{"mac", "A4:83:E7:05:D1:04"}, {"slot", 3}, {"field", "DeviceIP"}, {"value", "192.168.1.99"}}));
    EXPECT_EQ(kivctl_json("name 3 Den --json"),
              json({{"mac", "A4:83:E7:05:D1:04"}, {"slot", 3}, {"custom", "name"}, {"value", "Den"}}));
    EXPECT_EQ(kivctl_json("remove 3 --json"), json({{"mac", "A4:83:E7:05:D1:04"}, {"slot", 3}, {"removed", true}}));

    const json demo = kivctl_json("demo --json");
    ASSERT_EQ(demo.size(), 12u);  // the removed one is reported again
    for (const auto &device : demo) {
        EXPECT_TRUE(device["slot"].is_number()) << device;
        EXPECT_TRUE(device["last_update"].is_number()) << device;
        EXPECT_TRUE(device["online"].is_boolean()) << device;
        EXPECT_TRUE(device["producer_id"].is_number()) << device;
    }
}

TEST_F(KivctlTest, JsonCarriesQuotesControlCharactersAndBadBytesAsValidJson) {
    ok("report signature --mac 02:00:00:00:00:01 --ip 10.0.0.1 --state UP");
    // DeviceHua: a quote, a backslash, a tab and a byte that is not UTF-8.
    ok("set 02:00:00:00:00:01 1 \"$(printf 'a\"b\\\\c\\tz\\377')\"");
    const json list = kivctl_json("list --json");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["device_hua"], "a\"b\\c\tz\xEF\xBF\xBD");  // U+FFFD for the bad byte

    const Result text = kivctl("show 0");
    EXPECT_NE(text.text.find("a\"b\\c\\x09z\\xFF\n"), std::string::npos) << text.text;
}

// The store keeps a device's time as decimal seconds; a 32-bit build with a 32-bit time_t
// would show the times past January 2038 as 1901 to 1970.
TEST_F(KivctlTest, TimesPast2038ShowTheirOwnYear) {
    ok("report signature --mac 02:00:00:00:00:01 --ip 10.0.0.1 --state UP");
    const std::pair<const char *, const char *> cases[] = {
        {"2147483648", "2038-01-19 03:14:08"},  // the first second a signed 32-bit time_t lacks
        {"3000000000", "2065-01-24 05:20:00"},
        {"4294967295", "2106-02-07 06:28:15"},  // the last one the store's 32-bit stamps hold
    };
    for (const auto &[seconds, shown] : cases) {
        const Result set = shell(std::string(Q7CTL) + " set DeviceIdList 0 Timestamp " + seconds + " 2>&1");
        ASSERT_EQ(set.exit, 0) << set.text;
        const std::string show = kivctl("show 0").text, list = kivctl("list").text;
        EXPECT_NE(show.find(std::string(seconds) + " (" + shown + ")"), std::string::npos) << show;
        EXPECT_NE(list.find(shown), std::string::npos) << list;
    }
}

// A RAM store whose snapshots fail: summary still prints the summary, and warns on stderr.
TEST_F(KivctlTest, SummaryWarnsWhenTheStoresSnapshotsFail) {
    const std::string persist = dir_ + "/persist";
    setenv("Q7_PERSIST_DIR", persist.c_str(), 1);
    ok("demo");
    const Result quiet = kivctl("summary", true);
    EXPECT_EQ(quiet.exit, 0) << quiet.text;
    EXPECT_EQ(quiet.text.find("warning"), std::string::npos) << quiet.text;
    // Something that is not a snapshot under its name: the next snapshot cannot replace it.
    std::filesystem::remove(persist + "/snapshot.mdb");
    std::filesystem::create_directory(persist + "/snapshot.mdb");
    ok("block 0");  // a change, whose snapshot at kivctl's last close fails
    const Result warned = kivctl("summary", true);
    unsetenv("Q7_PERSIST_DIR");
    EXPECT_EQ(warned.exit, 0) << warned.text;
    EXPECT_NE(warned.text.find("in use"), std::string::npos) << warned.text;
    EXPECT_NE(warned.text.find("kivctl: warning: "), std::string::npos) << warned.text;
    EXPECT_NE(warned.text.find("snapshot.mdb is not a regular file"), std::string::npos) << warned.text;
    EXPECT_EQ(kivctl("summary --json").exit, 0);
}

TEST_F(KivctlTest, LibraryLogLinesShowOnlyWhenAskedFor) {
    init_store();
    const std::string show = "show 02:00:00:00:00:01";
    const Result quiet = kivctl(show, true);
    EXPECT_EQ(quiet.exit, 1);
    EXPECT_EQ(quiet.text, "kivctl: get_device_info_by_mac returned -2: no such device\n");

    const Result verbose = kivctl("-vvv " + show, true);
    EXPECT_EQ(verbose.exit, 1);
    EXPECT_NE(verbose.text.find("TRACE"), std::string::npos) << verbose.text;
    EXPECT_NE(verbose.text.find("KIV:"), std::string::npos) << verbose.text;

    const Result errors_only = kivctl("-v " + show, true);
    EXPECT_EQ(errors_only.text.find("TRACE"), std::string::npos) << errors_only.text;
}

// ------------------------------------------------------------ the store's owner

// What a process of `uid` printed (stdout and stderr) and its exit status; `body` runs in
// a child that took the user's ids, and its return value is the exit status. 125: the
// child could not become that user or start the program (the caller skips).
Result as_user(uid_t uid, const std::function<int()> &body) {
    const kivtest::ForkedOutput out = kivtest::run_forked([&](int fd) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) return 125;
        return body();
    });
    Result r;
    r.text = out.text;
    r.exit = out.exit;
    return r;
}

// The words that run kivctl for another user: a copy in `dir` (with the project's
// libraries), as the build tree may be closed to that user (a clone under a 0700
// directory); a cross build's emulator script is not copied.
std::vector<std::string> kivctl_for_user(const std::string &dir) {
    const kivtest::ShellOutput printed =
        shell(std::string("bash ") + KIV_COPY_FOR_USER + " program " + kTool + " " + dir + "/bin");
    std::vector<std::string> words;
    std::istringstream in(printed.text);
    for (std::string word; in >> word;) words.push_back(word);
    return printed.exit == 0 && !words.empty() ? words : std::vector<std::string>{kTool};
}

int exec_kivctl(const std::vector<std::string> &command, const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const auto &w : command) argv.push_back(const_cast<char *>(w.c_str()));
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    return 125;
}

// The library started by a producer: its status, after its own log lines (errors on
// stderr, the default, whatever this machine's logging configuration says).
int start_library() {
    for (const char *name : {"GWLOG_LEVEL", "GWLOG_CONSOLE", "GWLOG_FILE"}) unsetenv(name);
    setenv("GWLOG_CONFIG", "/nonexistent/gwlog.conf", 1);
    const int32_t status = kiv_init();
    std::printf("kiv_init %d\n", status);
    std::fflush(stdout);
    return 0;
}

// A store belongs to one user: a producer of another user is refused, and the library's
// error line and kivctl's message give the store's own reason, not a list of guesses.
// Both ways round: a service user's process on root's store (0700: the kernel denies it),
// and root's process (dnsmasq's hook left as root) on the service user's store (the store
// refuses a directory of another owner).
TEST_F(KivctlTest, ProcessOfAnotherUserThanTheStoresOwnerIsToldWhy) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run processes as two users";
    const uid_t nobody = 65534;
    const std::string store = dir_ + "/store";
    const std::string denied = "store error: cannot open store " + store + ": Permission denied";
    const std::string not_owner =
        "store error: store directory " + store +
        " is owned by uid 65534, not by this process's uid 0; run as uid 65534, or chown it to uid 0";
    struct Case {
        const char *name;
        uid_t owner, runner;
        std::string reason;
    } cases[] = {
        {"service user on root's store", 0, nobody, denied},
        {"root on the service user's store", nobody, 0, not_owner},
    };
    ASSERT_EQ(chmod(dir_.c_str(), 0711), 0) << "others pass through to the store, as through /var/lib";
    const std::vector<std::string> kivctl = kivctl_for_user(dir_);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(store);
        init_store();
        ASSERT_EQ(shell("chown -R " + std::to_string(c.owner) + ":" + std::to_string(c.owner) + " " + store).exit, 0);

        const Result library = as_user(c.runner, start_library);
        if (library.exit == 125) GTEST_SKIP() << "cannot run a process as uid " << c.runner;
        EXPECT_NE(library.text.find(" ERROR dal/core/dalcore/kiv/src/libsrc/kivapi.cpp:"), std::string::npos)
            << library.text;
        EXPECT_NE(library.text.find("KIV:Store: " + c.reason + "\n"), std::string::npos) << library.text;
        EXPECT_NE(library.text.find("kiv_init -24\n"), std::string::npos) << library.text;

        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"list"}, {"report", "signature", "--mac", "02:00:00:00:00:01", "--ip",
                                                 "10.0.0.1", "--state", "UP"}}) {
            const Result tool = as_user(c.runner, [&] { return exec_kivctl(kivctl, args); });
            if (tool.exit == 125) GTEST_SKIP() << "uid " << c.runner << " cannot start " << kivctl.back();
            EXPECT_EQ(tool.exit, 1) << args[0];
            EXPECT_EQ(tool.text, "kivctl: " + c.reason + "\n") << args[0];
        }
        ASSERT_EQ(shell("chown -R 0:0 " + store).exit, 0);
        EXPECT_EQ(shell(std::string(Q7CTL) + " get Kivsignature 0 DeviceMAC 2>&1").text, "00:00:00:00:00:00\n")
            << "the refused report wrote nothing";
    }
}

// ---------------------------------------------------------------------- watch

// A `kivctl watch --json` process and the changes it printed, read line by line.
class Watch {
public:
    explicit Watch(std::vector<std::string> args = {}) : child_(with_json(std::move(args))) {
        const auto banner = child_.line();
        ok_ = banner && *banner == "kivctl: watching the store's changes; Ctrl-C stops";
    }
    bool started() const { return ok_; }

    // The next change printed, or null when none comes within the timeout.
    json next(int timeout_ms = 10000) {
        const auto line = child_.line(timeout_ms);
        if (!line) return nullptr;
        json change = json::parse(*line);
        seen_.push_back(change);
        return change;
    }
    // Changes up to and including the first one that `wanted` accepts; null at the end
    // when none did within the timeout.
    std::vector<json> until(const std::function<bool(const json &)> &wanted, int timeout_ms = 10000) {
        std::vector<json> changes;
        while (true) {
            json change = next(timeout_ms);
            changes.push_back(change);
            if (change.is_null() || wanted(change)) return changes;
        }
    }
    Child &child() { return child_; }
    const std::vector<json> &seen() const { return seen_; }

private:
    static std::vector<std::string> with_json(std::vector<std::string> args) {
        args.insert(args.begin(), {"watch", "--json"});
        return args;
    }
    Child child_;
    bool ok_ = false;
    std::vector<json> seen_;
};

// Ten DOWN/UP flaps 10 ms apart, made through the library by this process: watch shows all
// twenty state changes, in order, each a true transition (its old value is the state the
// one before left).
TEST_F(KivctlTest, WatchShowsEveryFastFlapInOrder) {
    const std::string mac = "02:00:00:00:00:01";
    ok("report signature --mac " + mac + " --ip 10.0.0.1 --state UP");
    Watch watch;
    ASSERT_TRUE(watch.started());

    ASSERT_EQ(kiv_init(), 0);
    for (int flap = 0; flap < 10; ++flap) {
        for (const char *state : {"DOWN", "UP"}) {
            ASSERT_EQ(kiv_update_table_field(mac.c_str(), 6, state, static_cast<int32_t>(strlen(state) + 1), 0), 0);
            usleep(10000);
        }
    }
    ASSERT_EQ(kiv_uninit(), 0);

    std::vector<json> states;
    while (states.size() < 20) {
        const json change = watch.next();
        ASSERT_FALSE(change.is_null()) << "only " << states.size() << " of 20 state changes shown";
        if (change["kind"] == "state") states.push_back(change);
    }
    std::string state = "UP";
    uint64_t seq = 0;
    for (const auto &change : states) {
        EXPECT_EQ(change["slot"], 0);
        EXPECT_EQ(change["mac"], mac);
        EXPECT_EQ(change["old"], state) << change;
        EXPECT_NE(change["new"], change["old"]) << change;
        EXPECT_GT(change["seq"].get<uint64_t>(), seq);
        state = change["new"];
        seq = change["seq"];
    }
    EXPECT_EQ(state, "UP");
    EXPECT_TRUE(watch.next(300).is_null() || watch.seen().back()["kind"] != "state") << "no 21st state change";
}

// Every kind of change shows, with its slot, its MAC and its old and new value: one step per
// command of another kivctl process, with the changes it must show (in any order: the
// library may announce before it writes), and every change in commit order.
TEST_F(KivctlTest, WatchShowsEveryKindOfChange) {
    ok("report signature --mac 02:00:00:00:00:00 --ip 10.0.0.100 --state UP");  // slot 0 taken
    Watch watch;
    ASSERT_TRUE(watch.started());
    const std::string mac = "02:00:00:00:00:01";
    struct Change {
        std::string kind, field, old_value, new_value;
        json slot = 1;  // the device's, or the slot announced; null: no device
    };
    struct Step {
        std::string command;
        std::vector<Change> changes;
    };
    const std::vector<Step> steps = {
        {"report signature --mac " + mac + " --ip 10.0.0.1 --state UP",
         {{"added", "DeviceMAC", "00:00:00:00:00:00", mac},
          {"state", "Devicestate", "unknown", "UP"},
          {"ip", "DeviceIP", "0.0.0.0", "10.0.0.1"}}},
        {"set 1 DeviceIP 10.0.0.2", {{"ip", "DeviceIP", "10.0.0.1", "10.0.0.2"}}},
        {"set 1 DeviceCategory nas", {{"signature", "DeviceCategory", "", "nas"}}},
        {"report detail --mac 1 --brand Acme", {{"detail", "DeviceBrand", "", "Acme"}}},
        {"report connection --mac 1 --ssid HomeNet", {{"connection", "ConnSSID", "", "HomeNet"}}},
        {"name 1 Den", {{"name", "DisplayNameCustom", "", "Den"}, {"announce", "deviceUpdateCdIndex", "0", "1"}}},
        {"block 1", {{"access", "AllowOrBlock", "allow", "block"}, {"announce", "IndexCD", "0", "1"}}},
        // The same slot announced again: the announcement shows although its value stays.
        {"allow 1", {{"access", "AllowOrBlock", "block", "allow"}, {"announce", "IndexCD", "1", "1"}}},
        {"set 1 IsTagged BOTH", {{"signature", "IsTagged", "untag", "BOTH"}}},
        {"set 1 Devicestate DOWN", {{"state", "Devicestate", "UP", "DOWN"}, {"announce", "Index", "0", "1"}}},
        {"acl on", {{"acl", "ACLEnable", "0", "1", nullptr}}},
        {"upgrade-status 1", {{"upgrade", "KIVTableupgradestatus", "0", "1", nullptr}}},
        {"refresh", {{"refresh", "WeeklyRefreshType", "none", "forced", nullptr}}},
        {"remove 1", {{"removed", "DeviceMAC", mac, "00:00:00:00:00:00"}}},
    };
    auto matches = [](const json &c, const Change &want) {
        return c["kind"] == want.kind && c["field"] == want.field && c["old"] == want.old_value &&
               c["new"] == want.new_value;
    };
    for (const auto &step : steps) {
        ok(step.command + " >/dev/null");
        std::vector<bool> found(step.changes.size(), false);
        while (std::find(found.begin(), found.end(), false) != found.end()) {
            const json c = watch.next();
            ASSERT_FALSE(c.is_null()) << "after \"" << step.command << "\" not all changes shown";
            for (size_t i = 0; i < step.changes.size(); ++i) {
                if (found[i] || !matches(c, step.changes[i])) continue;
                found[i] = true;
                EXPECT_EQ(c["slot"], step.changes[i].slot) << c;
                EXPECT_EQ(c["mac"], step.changes[i].slot.is_null() ? json(nullptr) : json(mac)) << c;
                break;
            }
        }
    }
    uint64_t seq = 0;
    for (const auto &c : watch.seen()) {
        EXPECT_GT(c["seq"].get<uint64_t>(), seq) << "out of commit order: " << c;
        seq = c["seq"];
        std::vector<std::string> keys;
        for (const auto &item : c.items()) keys.push_back(item.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"seq", "time_us", "kind", "slot", "mac", "table", "field", "old",
                                                  "new", "lost"}));
    }
}

TEST_F(KivctlTest, WatchTextLinesCarryTimeSlotMacKindAndValues) {
    ok("report signature --mac 02:00:00:00:00:01 --ip 10.0.0.1 --state UP");
    Child watch({"watch", "--count", "2"});
    ASSERT_TRUE(watch.line());
    ok("block 0 >/dev/null");  // the access change, then its announcement
    const auto access = watch.line();
    const auto announce = watch.line();
    ASSERT_TRUE(access && announce);
    // "YYYY-MM-DD hh:mm:ss.mmm  slot   0  02:00:00:00:00:01  access      ..."
    ASSERT_GE(access->size(), 25u);
    EXPECT_EQ((*access)[4], '-');
    EXPECT_EQ((*access)[19], '.');
    EXPECT_EQ(access->substr(25), "slot   0  02:00:00:00:00:01  access      Kivsignature.AllowOrBlock: \"allow\" -> \"block\"");
    EXPECT_EQ(announce->substr(25), "slot   0  02:00:00:00:00:01  announce    DALHNotifyCDUPDATE.IndexCD: \"0\" -> \"0\"");
    EXPECT_EQ(watch.wait(), 0) << "stops after --count changes";
    EXPECT_FALSE(watch.line(100));
}

TEST_F(KivctlTest, WatchStopsOnSignals) {
    init_store();
    for (int signal_number : {SIGTERM, SIGINT}) {
        Child watch({"watch"});
        ASSERT_TRUE(watch.line());  // the banner: watching has begun
        watch.signal(signal_number);
        EXPECT_EQ(watch.wait(), 0) << signal_number;
        EXPECT_FALSE(watch.line(200)) << "nothing more after the signal";
    }
}

TEST_F(KivctlTest, WatchEndsAfterItsDurationWhenNothingChanges) {
    init_store();
    Child watch({"watch", "--duration", "200"});
    ASSERT_TRUE(watch.line());
    EXPECT_EQ(watch.wait(), 0);
    EXPECT_FALSE(watch.line(100));
}

// ------------------------------------------------------------ JSON keys

// The keys a command's --help names for its --json output: "{slot, mac, field: what, ...}"
// on the --json line. `open` is set when the list ends in "then ..." (more keys follow).
struct DocumentedKeys {
    std::vector<std::string> keys;
    bool open = false;
};

DocumentedKeys documented_keys(const std::string &help) {
    DocumentedKeys documented;
    const size_t line = help.find("  --json ");
    const size_t start = help.find('{', line);
    if (line == std::string::npos || start == std::string::npos) return documented;
    const size_t end = help.find('}', start);
    std::string item;
    std::istringstream items(help.substr(start + 1, end - start - 1));
    while (std::getline(items, item, ',')) {
        item.erase(0, item.find_first_not_of(' '));
        if (item.rfind("then ", 0) == 0) {
            documented.open = true;
            break;
        }
        documented.keys.push_back(item.substr(0, item.find(':')));
    }
    return documented;
}

std::vector<std::string> keys_of(const json &value) {
    const json &object = value.is_array() ? value.at(0) : value;
    std::vector<std::string> keys;
    for (const auto &entry : object.items()) keys.push_back(entry.key());
    return keys;
}

void expect_documented_keys(const std::string &help_of, const std::vector<std::string> &printed) {
    const DocumentedKeys documented = documented_keys(shell("kivctl " + help_of + " --help").text);
    ASSERT_FALSE(documented.keys.empty()) << help_of << ": its --help names no keys";
    std::vector<std::string> leading = printed;
    if (documented.open && leading.size() > documented.keys.size()) leading.resize(documented.keys.size());
    EXPECT_EQ(leading, documented.keys) << help_of;
}

// Each command's --help names the keys of its --json output, and the output has those
// keys, in that order: a script written from the help keeps working.
TEST_F(KivctlTest, JsonKeysAreTheOnesEachCommandsHelpNames) {
    ok("demo >/dev/null");
    const struct {
        const char *help_of, *run;
    } cases[] = {
        {"list", "list --json"},
        {"list", "show 0 --json"},
        {"list", "demo --json"},
        {"summary", "summary --json"},
        {"report signature", "report signature --mac 0 --ip 192.168.1.20 --state UP --json"},
        {"report detail", "report detail --mac 0 --os iOS --json"},
        {"report connection", "report connection --mac 0 --ssid HomeNet --json"},
        {"set", "set 0 DeviceIP 192.168.1.21 --json"},
        {"name", "name 0 Den --json"},
        {"brand", "brand 0 Acme --json"},
        {"block", "block 1 02:00:00:00:00:99 --json"},
        {"allow", "allow 1 --json"},
        {"remove", "remove 3 --json"},
        {"acl", "acl on --json"},
        {"upgrade-status", "upgrade-status --json"},
        {"refresh", "refresh --json"},
        {"types", "types --json"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.run);
        const Result r = kivctl(c.run);
        ASSERT_TRUE(json::accept(r.text)) << r.text;
        expect_documented_keys(c.help_of, keys_of(json::parse(r.text)));
    }
    Watch watch;
    ASSERT_TRUE(watch.started());
    ok("block 2 >/dev/null");
    const json change = watch.next();
    ASSERT_FALSE(change.is_null());
    expect_documented_keys("watch", keys_of(change));
}

// ------------------------------------------------------------ the household's history
// The devices have global MACs: a new private MAC waits for its DHCP evidence (kivhistory's
// --link-wait) before it is taken as a new device.

#ifdef KIVHISTORY
// The history service over the test's store, as a gateway runs it; stopped at the end.
class HistoryService {
public:
    HistoryService() : child_(KIVHISTORY, {}) {}
    ~HistoryService() {
        child_.signal(SIGTERM);
        child_.wait();
    }

private:
    kivtest::ChildProcess child_;
};
#endif

class KivctlHistoryTest : public KivctlTest {
protected:
    void SetUp() override {
        KivctlTest::SetUp();
#ifndef KIVHISTORY
        GTEST_SKIP() << "kivhistory is not built: nothing writes the history";
#else
        init_store();
        service_ = std::make_unique<HistoryService>();
#endif
    }
    void TearDown() override {
#ifdef KIVHISTORY
        service_.reset();
#endif
        KivctlTest::TearDown();
    }

    // The history's device of `which` once `wanted` holds for it (null when it never does).
    static json history_when(const std::string &which, const std::function<bool(const json &)> &wanted) {
        for (int i = 0; i < 200; ++i) {
            const Result r = kivctl("history --json " + which);
            if (r.exit == 0) {
                json device = json::parse(r.text);
                if (wanted(device)) return device;
            }
            usleep(25000);
        }
        return nullptr;
    }
    static json history_of(const std::string &which) {
        return history_when(which, [](const json &) { return true; });
    }
    static void report(const std::string &mac, const std::string &ip, const std::string &host) {
        ok("report signature --mac " + mac + " --ip " + ip + " --state UP --dhcp-hostname " + host + " >/dev/null");
    }

#ifdef KIVHISTORY
    std::unique_ptr<HistoryService> service_;
#endif
};

// A household event that kivhistory writes reaches `kivctl watch --events`: its JSON with
// the device's whole view, and its text line with the time before the event in words.
TEST_F(KivctlHistoryTest, WatchEventsPrintsTheEventsTheHistoryServiceWrites) {
    Child watch({"watch", "--events", "--json"});
    ASSERT_EQ(watch.line(), "kivctl: watching the household's events; Ctrl-C stops");
    Child text({"watch", "--events", "--count", "1"});
    ASSERT_TRUE(text.line());
    report("00:16:3E:00:00:41", "10.0.0.41", "pixel-8");
    // The report is several commits: the "new" event may carry the view of its first
    // ones; the events that follow bring the rest (its address, its name).
    std::vector<json> events;
    const auto complete = [](const json &e) { return e["ip"] == "10.0.0.41" && e["label"] == "pixel-8"; };
    while (events.empty() || !complete(events.back())) {
        const auto line = watch.line();
        ASSERT_TRUE(line) << "no more events";
        events.push_back(json::parse(*line));
    }
    const json &event = events.front();
    EXPECT_EQ(event["kind"], "new");
    EXPECT_EQ(event["mac"], "00:16:3E:00:00:41");
    EXPECT_EQ(event["slot"], 0);
    EXPECT_GT(event["device"].get<uint32_t>(), 0u);
    EXPECT_EQ(event["device"], history_of("00:16:3E:00:00:41")["id"]);
    for (const json &e : events) {
        EXPECT_EQ(e["device"], event["device"]) << e;
        EXPECT_EQ(e["mac"], event["mac"]) << e;
    }
    const auto line = text.line();
    ASSERT_TRUE(line);
    // "YYYY-MM-DD hh:mm:ss.000  new device: pixel-8, 10.0.0.41 (00:16:3E:00:00:41, slot 0, ...)"
    ASSERT_GE(line->size(), 25u);
    EXPECT_EQ((*line)[4], '-');
    EXPECT_EQ(line->substr(23, 2), "  ");
    EXPECT_EQ(line->substr(25, 12), "new device: ") << *line;
    EXPECT_NE(line->find("00:16:3E:00:00:41"), std::string::npos) << *line;
    EXPECT_EQ(text.wait(), 0) << "stops after --count events";
}

// A device whose slot is freed stays in the history: `history` says it holds no slot,
// `list --all` lists it after the table (and its JSON keeps a device view's keys), and a
// device in the table carries its history id.
TEST_F(KivctlHistoryTest, RemovedDeviceStaysInTheHistoryAndListAllShowsIt) {
    report("00:16:3E:00:00:01", "10.0.0.1", "kept-one");
    report("00:16:3E:00:00:02", "10.0.0.2", "gone-one");
    const json kept = history_of("00:16:3E:00:00:01");
    ASSERT_FALSE(kept.is_null());
    ASSERT_FALSE(history_of("00:16:3E:00:00:02").is_null());
    ok("set 00:16:3E:00:00:02 Devicestate DOWN >/dev/null");
    ok("remove 00:16:3E:00:00:02 >/dev/null");
    const json gone = history_when("00:16:3E:00:00:02", [](const json &d) { return d["slot"].is_null(); });
    ASSERT_FALSE(gone.is_null()) << "the history keeps the removed device, without a slot";
    EXPECT_EQ(gone["online"], false);
    EXPECT_EQ(gone["label"], "gone-one");
    ASSERT_FALSE(gone["macs"].empty());
    EXPECT_EQ(gone["macs"][0]["mac"], "00:16:3E:00:00:02");

    const json all = kivctl_json("list --all --json");
    ASSERT_EQ(all.size(), 2u) << all.dump();
    EXPECT_EQ(all[0]["slot"], 0);
    EXPECT_EQ(all[0]["device_id"], kept["id"]);
    EXPECT_EQ(all[0]["macs"], json::array({"00:16:3E:00:00:01"}));
    EXPECT_EQ(all[1]["slot"], nullptr);
    EXPECT_EQ(all[1]["mac"], "00:16:3E:00:00:02");
    EXPECT_EQ(all[1]["state"], "none");
    EXPECT_EQ(all[1]["device_id"], gone["id"]);
    EXPECT_EQ(all[1]["label"], "gone-one");
    // Without --all, today's list: only the table, with today's keys.
    const json table = kivctl_json("list --json");
    ASSERT_EQ(table.size(), 1u);
    EXPECT_FALSE(table[0].contains("device_id"));
    // No slotless device is UP, DOWN or in the table.
    EXPECT_EQ(kivctl_json("list --all --state up --json").size(), 1u);
    EXPECT_EQ(kivctl_json("list --all --state offline --json").size(), 1u);

    const Result text = kivctl("list --all");
    EXPECT_NE(text.text.find("seen before, no slot now:"), std::string::npos) << text.text;
    EXPECT_NE(text.text.find("#" + std::to_string(gone["id"].get<uint32_t>())), std::string::npos) << text.text;
    const Result one = kivctl("history 00:16:3E:00:00:02");
    EXPECT_EQ(one.exit, 0);
    EXPECT_NE(one.text.find("no slot"), std::string::npos) << one.text;
    EXPECT_NE(one.text.find("00:16:3E:00:00:02"), std::string::npos) << one.text;
}

// Merge, split and forget by hand, each by the names a person uses (#ID, MAC, slot), with
// their refusals: the same device twice, a MAC that is not the device's, its only MAC.
TEST_F(KivctlHistoryTest, MergeSplitAndForgetByHand) {
    report("00:16:3E:00:00:0A", "10.0.0.10", "tablet-a");
    report("00:16:3E:00:00:0B", "10.0.0.11", "laptop-b");
    const json a = history_of("00:16:3E:00:00:0A");
    const json b = history_of("00:16:3E:00:00:0B");
    ASSERT_FALSE(a.is_null());
    ASSERT_FALSE(b.is_null());
    ASSERT_NE(a["id"], b["id"]);
    const std::string a_id = "'#" + std::to_string(a["id"].get<uint32_t>()) + "'";
    const std::string b_id = "'#" + std::to_string(b["id"].get<uint32_t>()) + "'";

    const struct {
        std::string args;
        int exit;
        const char *says;
    } refusals[] = {
        {"merge " + a_id + " 0", 1, "are the same device"},
        {"split " + a_id + " 00:16:3E:00:00:0B", 1, "is not a MAC of"},
        {"split " + a_id + " 00:16:3E:00:00:0A", 1, "nothing to split"},
        {"merge " + a_id + " '#4000000000'", 1, "no such device in the history"},
    };
    for (const auto &r : refusals) {
        const Result out = kivctl(r.args, true);
        EXPECT_EQ(out.exit, r.exit) << r.args << "\n" << out.text;
        EXPECT_NE(out.text.find(r.says), std::string::npos) << r.args << "\n" << out.text;
    }

    const json merged = kivctl_json("merge " + a_id + " 1 --json");  // slot 1: b's
    EXPECT_EQ(merged["device_id"], a["id"]);
    EXPECT_EQ(merged["merged"], b["id"]);
    EXPECT_EQ(merged["macs"].size(), 2u);
    EXPECT_EQ(history_of("00:16:3E:00:00:0B")["id"], a["id"]) << "either MAC names the one device";
    EXPECT_NE(kivctl("history " + b_id).exit, 0) << "the other id is gone";
    const Result shown = kivctl("show 00:16:3E:00:00:0A");
    EXPECT_NE(shown.text.find("with 2 MACs"), std::string::npos) << shown.text;

    const json split = kivctl_json("split 00:16:3E:00:00:0A 00:16:3E:00:00:0B --json");
    EXPECT_EQ(split["device_id"], a["id"]);
    ASSERT_TRUE(split["new_device_id"].is_number()) << split.dump();
    EXPECT_NE(split["new_device_id"], a["id"]);
    EXPECT_EQ(history_of("00:16:3E:00:00:0B")["id"], split["new_device_id"]);
    EXPECT_EQ(history_of("00:16:3E:00:00:0A")["macs"].size(), 1u);

    const json forgot = kivctl_json("forget 00:16:3E:00:00:0B --json");
    EXPECT_EQ(forgot["forgotten"], true);
    EXPECT_EQ(forgot["device_id"], split["new_device_id"]);
    const Result after = kivctl("history 00:16:3E:00:00:0B", true);
    EXPECT_EQ(after.exit, 1) << after.text;
    EXPECT_NE(after.text.find("no such device in the history"), std::string::npos) << after.text;
    EXPECT_EQ(kivctl("show 00:16:3E:00:00:0B").exit, 0) << "forgetting leaves the slot to `remove`";
}

// Each history command's --help names the keys of its --json output, in order.
TEST_F(KivctlHistoryTest, JsonKeysAreTheOnesEachHistoryCommandsHelpNames) {
    report("00:16:3E:00:00:21", "10.0.0.21", "one");
    report("00:16:3E:00:00:22", "10.0.0.22", "two");
    ASSERT_FALSE(history_of("00:16:3E:00:00:22").is_null());
    const struct {
        const char *help_of, *run;
    } cases[] = {
        {"history", "history 0 --json"},
        {"history", "history --json"},
        {"merge", "merge 0 1 --json"},
        {"split", "split 00:16:3E:00:00:21 00:16:3E:00:00:22 --json"},
        {"forget", "forget 00:16:3E:00:00:22 --json"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.run);
        const Result r = kivctl(c.run, true);
        ASSERT_EQ(r.exit, 0) << r.text;
        ASSERT_TRUE(json::accept(r.text)) << r.text;
        expect_documented_keys(c.help_of, keys_of(json::parse(r.text)));
    }
}

}  // namespace

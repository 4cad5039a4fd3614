// kivctl end to end, where a golden file is not enough: the JSON output parsed and checked
// field by field, the library's log switch, and `watch` reporting the changes that other
// kivctl processes make while it runs. Each test gets a fresh store.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace {

using json = nlohmann::ordered_json;

struct Result {
    std::string out;
    int exit = -1;
};

// Runs a shell command line; the tool under test is first on the PATH as `kivctl`.
Result shell(const std::string &line) {
    Result r;
    FILE *pipe = popen(line.c_str(), "r");
    if (!pipe) return r;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) r.out.append(buffer, n);
    const int status = pclose(pipe);
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

const std::string kTool = KIVCTL;

// A kivctl process whose stdout and stderr come back through one pipe, read line by line.
class Child {
public:
    explicit Child(const std::vector<std::string> &args) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            close(fds[0]);
            close(fds[1]);
            std::vector<char *> argv{const_cast<char *>(kTool.c_str())};
            for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(kTool.c_str(), argv.data());
            _exit(127);
        }
        close(fds[1]);
        fd_ = fds[0];
    }
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
    }

    // The next line, or nothing when none comes within the timeout or the output ends.
    std::optional<std::string> line(int timeout_ms = 10000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (true) {
            const size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                std::string text = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return text;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
            char buffer[1024];
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n <= 0) return std::nullopt;
            pending_.append(buffer, static_cast<size_t>(n));
        }
    }

    void signal(int number) { kill(pid_, number); }

    // The exit status, waiting at most the timeout; -1 when it did not end normally.
    int wait(int timeout_ms = 10000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return -1;
            usleep(10000);
        }
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    bool reaped_ = false;
    std::string pending_;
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
        ASSERT_EQ(r.exit, 0) << args << "\n" << r.out;
    }
    // An empty store, as `q7ctl init` makes it: reading commands refuse a missing one.
    static void init_store() { ASSERT_EQ(shell(std::string(Q7CTL) + " init >/dev/null 2>&1").exit, 0); }
    static json kivctl_json(const std::string &args) {
        const Result r = kivctl(args, true);
        EXPECT_EQ(r.exit, 0) << args << "\n" << r.out;
        return json::parse(r.out);
    }

    std::string dir_;
};

// The device view's keys, as `list --json` and `show --json` print them: the derived
// fields, then the record's fields in record order.
const std::vector<std::string> kRecordKeys = {
    "slot", "mac", "ip", "state", "online", "access", "display_name", "type", "vendor", "is_private_mac",
    "last_update", "device_hua", "device_dhcp_options", "device_dhcp_hostname", "device_dhcp_vendor",
    "device_hostname", "device_mac_vendor", "display_name_custom", "display_name_dpi",
    "display_name_zentora", "device_uuid", "device_brand", "device_category", "device_model",
    "device_os", "device_os_version", "device_type_custom", "device_type_dpi", "device_type_zentora",
    "display_model_custom", "display_brand_custom", "fing_response_status",
    "device_connection_interface", "is_tagged", "conn_ssid", "device_mac", "conn_ap_mac", "timestamp",
    "device_ip", "device_state", "allow_or_block", "device_link_rate", "upload_bw", "download_bw",
    "device_signal_strength", "producer_id"};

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
        ASSERT_EQ(r.exit, 0) << args << "\n" << r.out;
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
    };
    for (const auto &[key, value] : expected) EXPECT_EQ(phone[key], value) << key;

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

TEST_F(KivctlTest, ShowJsonIsTheListEntryByMacAndBySlot) {
    report_phone();
    const json list = kivctl_json("list --json");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(kivctl_json(std::string("show --json ") + kPhone), list[0]);
    EXPECT_EQ(kivctl_json("show 0 --json"), list[0]);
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
    EXPECT_EQ(json::parse(unknown.out), json::parse(R"([{"mac":"02:00:00:00:00:99","slot":null,"result":"not in the table"}])"));

    EXPECT_EQ(kivctl_json("report detail --mac 2 --os Linux --json"),
              json({{"mac", "F0:2F:74:8C:33:03"}, {"slot", 2}, {"report", "detail"}}));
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
    EXPECT_NE(text.out.find("a\"b\\c\\x09z\\xFF\n"), std::string::npos) << text.out;
}

TEST_F(KivctlTest, LibraryLogLinesShowOnlyWhenAskedFor) {
    init_store();
    const std::string show = "show 02:00:00:00:00:01";
    const Result quiet = kivctl(show, true);
    EXPECT_EQ(quiet.exit, 1);
    EXPECT_EQ(quiet.out, "kivctl: get_device_info_by_mac returned -2: no such device\n");

    const Result verbose = kivctl("-vvv " + show, true);
    EXPECT_EQ(verbose.exit, 1);
    EXPECT_NE(verbose.out.find("TRACE"), std::string::npos) << verbose.out;
    EXPECT_NE(verbose.out.find("KIV:"), std::string::npos) << verbose.out;

    const Result errors_only = kivctl("-v " + show, true);
    EXPECT_EQ(errors_only.out.find("TRACE"), std::string::npos) << errors_only.out;
}

// `watch` prints each change that another process makes, with the slot and the MAC. A
// poll may fall in the middle of an update and show a half-done step first (a new slot
// whose state is not written yet), so each step waits for the lines it must produce and
// lets through extra lines only about the same device.
TEST_F(KivctlTest, WatchReportsSlotStateAndNotificationChanges) {
    // Slot 0 is taken first so that the watched device's slot differs from the notification
    // fields' initial 0.
    ok("report signature --mac 02:00:00:00:00:00 --ip 10.0.0.100 --state UP");
    Child watch({"watch", "--interval", "20", "--duration", "30000"});
    const auto banner = watch.line();
    ASSERT_TRUE(banner);
    EXPECT_EQ(*banner, "kivctl: watching the device list every 20 ms; Ctrl-C stops");

    const std::string device = "slot   1  02:00:00:00:00:01  ";
    const std::string mac = "02:00:00:00:00:01";
    using Lines = std::vector<std::string>;  // what the printed lines end with, in any order
    struct Step {
        std::string change;
        std::vector<Lines> outcomes;  // any one of them
    };
    const std::vector<Step> steps = {
        {"report signature --mac " + mac + " --ip 10.0.0.1 --state UP",
         {{device + "added, UP"}, {device + "added, unknown", device + "state unknown -> UP"}}},
        {"set " + mac + " Devicestate DOWN", {{device + "state UP -> DOWN"}}},
        {"block " + mac, {{device + "DALHNotifyCDUPDATE IndexCD: allow/block change announced"}}},
        {"name " + mac + " Den --producer 20",
         {{device + "KIVGeneral deviceUpdateCdIndex: custom value changed by producer 20"}}},
        {"set " + mac + " IsTagged BOTH && kivctl set " + mac + " Devicestate UP",
         {{device + "state DOWN -> UP", device + "DALHNotifyDTN Index: online/offline change announced"}}},
    };
    auto seen_all = [](const Lines &seen, const Lines &wanted) {
        return std::all_of(wanted.begin(), wanted.end(), [&](const std::string &line) {
            return std::find(seen.begin(), seen.end(), line) != seen.end();
        });
    };
    for (const auto &step : steps) {
        ASSERT_EQ(shell("kivctl " + step.change + " >/dev/null 2>&1").exit, 0) << step.change;
        Lines seen;
        while (std::none_of(step.outcomes.begin(), step.outcomes.end(),
                            [&](const Lines &outcome) { return seen_all(seen, outcome); })) {
            const auto printed = watch.line();
            ASSERT_TRUE(printed) << "not printed after " << step.change << ": " << step.outcomes[0][0];
            // "YYYY-MM-DD hh:mm:ss  slot ..."
            ASSERT_GE(printed->size(), 21u);
            EXPECT_EQ((*printed)[4], '-');
            EXPECT_EQ((*printed)[13], ':');
            seen.push_back(printed->substr(21));
            EXPECT_EQ(seen.back().rfind(device, 0), 0u) << "about another device: " << *printed;
        }
    }
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.wait(), 0);
}

TEST_F(KivctlTest, WatchStopsByItselfAfterCountChanges) {
    ok("report signature --mac 02:00:00:00:00:00 --ip 10.0.0.100 --state UP");
    ok("report signature --mac 02:00:00:00:00:01 --ip 10.0.0.1 --state UP");
    Child watch({"watch", "--interval", "20", "--count", "1"});
    ASSERT_TRUE(watch.line());
    ok("block 02:00:00:00:00:01 >/dev/null");  // one store write: one change
    const auto printed = watch.line();
    ASSERT_TRUE(printed);
    EXPECT_NE(printed->find("slot   1  02:00:00:00:00:01  DALHNotifyCDUPDATE IndexCD"), std::string::npos)
        << *printed;
    EXPECT_EQ(watch.wait(), 0);
    EXPECT_FALSE(watch.line(100));
}

TEST_F(KivctlTest, WatchSeesRemovalsAndStopsOnSignals) {
    ok("report signature --mac 02:00:00:00:00:01 --ip 10.0.0.1 --state DOWN");
    for (int signal_number : {SIGTERM, SIGINT}) {
        Child watch({"watch", "--interval", "20"});
        ASSERT_TRUE(watch.line());  // the banner: watching has begun
        if (signal_number == SIGTERM) {
            ok("remove 02:00:00:00:00:01 >/dev/null");
            const auto printed = watch.line();
            ASSERT_TRUE(printed);
            EXPECT_NE(printed->find("slot   0  02:00:00:00:00:01  removed"), std::string::npos) << *printed;
        }
        watch.signal(signal_number);
        EXPECT_EQ(watch.wait(), 0) << signal_number;
        EXPECT_FALSE(watch.line(200)) << "nothing more after the signal";
    }
}

TEST_F(KivctlTest, WatchEndsAfterItsDurationWhenNothingChanges) {
    init_store();
    Child watch({"watch", "--interval", "20", "--duration", "200"});
    ASSERT_TRUE(watch.line());
    EXPECT_EQ(watch.wait(), 0);
    EXPECT_FALSE(watch.line(100));
}

}  // namespace

/*
 * Gives each test a temporary store opened in the test process, and runs the programs under test
 * as child processes that find the same store through Q7_STORE_DIR. run() forks a child, gathers
 * its output through two pipes and reaps it, while Background leaves its child running until
 * stop() or the destructor. Stored values are read back through slot_of() and field(), whose
 * failures become -1 and an empty string, so record_of() can snapshot a device for comparison. The
 * store handle must be released before the library, and the library before the files are removed.
 */
#include "support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

extern char **environ;

namespace producertest {

// A failed ASSERT leaves SetUp at once and gtest skips the test body but still runs TearDown,
// which therefore has to cope with a half-built fixture.
void StoreFixture::SetUp() {
    // mkdtemp replaces the six X characters in place, so this must be a writable string, and
    // afterwards it holds the real directory name.
    std::string pattern = (std::filesystem::temp_directory_path() / "producers-store-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // The store is one level below the temporary directory, so files that tests put beside it,
    // such as store_dir() + ".writer.log", are removed along with it.
    dir_ = pattern + "/store";
    // Set before the library starts, and inherited by every child whose own environment map does
    // not override it.
    setenv("Q7_STORE_DIR", dir_.c_str(), 1);
    __log_level = 4;  // the library's errors only
    ASSERT_EQ(kiv_init(), 0);
    store_ = q7_init_ex(0);
    ASSERT_NE(store_, nullptr);
}

void StoreFixture::TearDown() {
    if (store_ != nullptr) q7_destroy(store_);
    kiv_uninit();
    // dir_ is still empty when mkdtemp failed; otherwise its parent is the directory mkdtemp made.
    if (!dir_.empty()) std::filesystem::remove_all(std::filesystem::path(dir_).parent_path());
}

// Tries the typed readers in turn and returns the first that succeeds. An empty result may also be
// a stored empty text, so a test that expects "" should check the slot first.
std::string StoreFixture::field(const char *table, int32_t slot, const char *name) const {
    char text[300] = {};
    if (q7_get_ascii(store_, table, slot, name, text, sizeof text) == Q7_OK ||
        q7_get_string(store_, table, slot, name, text, sizeof text) == Q7_OK)
        return text;
    uint8_t ip[4];
    if (q7_get_ipv4(store_, table, slot, name, ip) == Q7_OK)
        return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
               std::to_string(ip[3]);
    uint8_t mac[6];
    if (q7_get_mac(store_, table, slot, name, mac) == Q7_OK) {
        // Six pairs of digits and five colons make 17 characters, plus the terminator.
        char out[18];
        std::snprintf(out, sizeof out, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
        return out;
    }
    return "";
}

int32_t StoreFixture::slot_of(const std::string &mac) const {
    // std::string::copy adds no terminator; the zeroed 18th byte supplies it.
    char key[18] = {};
    mac.copy(key, 17);
    const int32_t slot = check_macaddress_entry(key);
    return slot >= 0 && slot < KIV_MAX_SLOTS ? slot : -1;
}

// The signature goes first because it gives the device its slot; the later writes address the
// device by the same MAC.
void StoreFixture::seed_others(const std::string &mac, const std::string &ip, const OthersFields &o) {
    device_signature_record signature{};
    mac.copy(signature.device_mac, 17);
    ip.copy(signature.device_ip, 15);
    std::strcpy(signature.device_state, "unknown");
    ASSERT_EQ(update_device_signature(signature, 0), 0);

    device_detail_record detail{};
    mac.copy(detail.device_mac, 17);
    // Copies at most 32 bytes, which the default model fills exactly.
    o.brand.copy(detail.device_brand, 32);
    o.model.copy(detail.device_model, 32);
    o.os.copy(detail.device_os, 32);
    o.type_dpi.copy(detail.device_type_dpi, 32);
    o.mac_vendor.copy(detail.device_mac_vendor, 129);
    ASSERT_EQ(update_device_detail(detail, 50), 0);

    // The length passed here counts the terminator: the 31-character default category goes in as
    // 32.
    const auto set = [&](uint32_t code, const std::string &value) {
        ASSERT_EQ(kiv_update_table_field(mac.c_str(), code, value.c_str(), static_cast<int32_t>(value.size() + 1), 0), 0);
    };
    set(20, o.category);
    set(1, o.hua);
    FingPostProcessorName = 0;  // a custom value, as the managing client sets it
    // Here the length leaves the terminator out: 9 for "Garden Pi".
    ASSERT_EQ(update_device_displayname(mac.c_str(), o.custom_name.c_str(),
                                        static_cast<uint32_t>(o.custom_name.size()), 0), 0);
    connected_device_info_record connection{};
    mac.copy(connection.device_mac, 17);
    o.ssid.copy(connection.conn_ssid, 31);
    std::strcpy(connection.conn_ap_mac, "02:1A:11:F0:00:01");
    std::strcpy(connection.device_signal_strength, "-60");
    ASSERT_EQ(update_connected_device_info(connection, 0), 0);
}

// Timestamp is not among these fields, so a write that moves only the time does not show as a
// difference between two records.
std::map<std::string, std::string> StoreFixture::record_of(const std::string &mac) const {
    static const std::map<std::string, std::vector<const char *>> kFields = {
        {"Kivsignature",
         {"DeviceDHCPOptions", "DeviceDHCPVendor", "DeviceDHCPHostname", "DeviceHua", "DeviceConnectionInterface",
          "DeviceCategory", "AllowOrBlock", "Devicestate", "IsTagged", "DeviceIP"}},
        {"DeviceIdList",
         {"DeviceHostname", "DeviceMacVendor", "DeviceTypeZentora", "DeviceTypeCustom", "DeviceTypeDPI",
          "DisplayModelCustom", "DisplayBrandCustom", "DisplayNameCustom", "DisplayNameDPI", "DisplayNameZentora",
          "DeviceModel", "DeviceUUID", "DeviceBrand", "DeviceOS"}},
        {"ConnectDeviceinfo", {"ConnAPMac", "ConnSSID", "DeviceLinkRate", "DeviceSignalStrength"}},
    };
    std::map<std::string, std::string> record;
    const int32_t slot = slot_of(mac);
    for (const auto &[table, names] : kFields)
        for (const char *name : names) record[table + "." + name] = field(table.c_str(), slot, name);
    return record;
}

namespace {

// Reads both pipes until the child closes them or the deadline passes.
void drain(int out_fd, int err_fd, Outcome &result, std::chrono::steady_clock::time_point deadline) {
    // Both pipes are polled together, since a child blocked on a full stderr pipe would never
    // finish the stdout being waited for.
    pollfd fds[] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string *into[] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || poll(fds, 2, static_cast<int>(left.count())) <= 0) return;
        for (int i = 0; i < 2; ++i) {
            // A pipe whose writer has gone may report POLLHUP without POLLIN; the read below then
            // returns 0 and marks its end.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                into[i]->append(buffer, static_cast<size_t>(n));
            } else {
                // poll skips negative descriptors, so a finished pipe no longer wakes the loop.
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

}  // namespace

Outcome run(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
        std::chrono::milliseconds limit) {
    Outcome result;
    int out[2], err[2];
    // The child's copies on 1 and 2 lose the close-on-exec flag through dup2, while the original
    // pipe ends close at exec.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return result;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (const auto &[name, value] : env) {
            if (value.empty())
                unsetenv(name.c_str());
            else
                setenv(name.c_str(), value.c_str(), 1);
        }
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when exec fails. _exit keeps the child from flushing stdio buffers copied
        // from the test process.
        _exit(127);
    }
    // While the parent held a write end open, drain() would never see the end of the output.
    close(out[1]);
    close(err[1]);
    drain(out[0], err[0], result, std::chrono::steady_clock::now() + limit);
    close(out[0]);
    close(err[0]);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            // SIGKILL cannot be caught, so the blocking waitpid ends; the exit status stays -1 and
            // the output gathered so far is kept.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << argv[0] << " did not finish within " << limit.count() << " ms";
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // One last check, in case the condition came true during the final sleep.
        if (std::chrono::steady_clock::now() > deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Counts lines, not occurrences: two matches on one line add 1.
int count_lines_with(const std::string &text, const std::string &part) {
    std::istringstream lines(text);
    int count = 0;
    for (std::string line; std::getline(lines, line);) count += line.find(part) != std::string::npos;
    return count;
}

}  // namespace producertest

namespace producertest {

// The parent returns right after the fork, before the program is ready; a caller that needs it
// ready must watch the log.
Background::Background(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
                       const std::string &log_path) {
    pid_ = fork();
    if (pid_ != 0) return;
    const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(null, 0);
    dup2(null, 1);
    dup2(log, 2);
    for (const auto &[name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

Background::~Background() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

int Background::stop(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) return -1;  // the destructor kills it
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The child is reaped and its pid may be reused, so the destructor must not signal it.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool shell(const std::string &line) { return std::system(line.c_str()) == 0; }

// A file that cannot be opened reads as empty, so a caller may poll a log before it exists.
std::string read_file(const std::string &path) {
    std::string text;
    if (FILE *f = std::fopen(path.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
        std::fclose(f);
    }
    return text;
}

// The "n" keeps the numbers apart: pid 12 with count 31 and pid 123 with count 1 would otherwise
// both end in 1231.
std::string unique_prefix(const char *what) {
    static int count = 0;
    return std::string("kiv") + what + std::to_string(getpid()) + "n" + std::to_string(++count);
}

// Root alone is not enough, so this makes a real namespace and deletes it again.
std::string why_no_netns() {
    if (geteuid() != 0) return "needs root to make network namespaces";
    const std::string probe = unique_prefix("probe");
    if (!shell("ip netns add " + probe + " 2>/dev/null")) return "the kernel refuses network namespaces here";
    shell("ip netns del " + probe);
    return "";
}

}  // namespace producertest

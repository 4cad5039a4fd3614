/*
 * Gives white-box tests control of the library's surroundings: its log calls and thread creations
 * land here, and its globals are put back between tests. SetUp makes a temporary directory, points
 * the store at it through environment variables, clears faults and counters, and opens the test's
 * handle last, because opening depends on all of that. TearDown lifts faults, closes the library's
 * handle and then the test's, and deletes the directory. The getters and setters go through the
 * test's own handle, apart from the library's. Peer runs a second program and talks to it over two
 * pipes, one line each way.
 */
#include "kivtest.h"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {
// Guards captured, since threads of the library may log while a test reads or clears the lines.
std::mutex log_mutex;
std::vector<kivtest::LogLine> captured;
// Creations still to fail: a positive count runs down to 0, 0 lets them through, and a negative
// value fails them until it is changed.
std::atomic<int> thread_failures{0};
std::atomic<int> creations{0};
}  // namespace

// The library's messages land here instead of the gateway's logger.
extern "C" void log_printf(int level, const char *, int, const char *format, ...) {
    // A message over 2047 bytes is cut to fit, so a test comparing long text sees only its start.
    // Formatting happens before the lock is taken, which keeps the locked part to the push.
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard lock(log_mutex);
    captured.push_back({level, text});
}

// White-box tests link with -Wl,--wrap=pthread_create, so the library's thread
// creations pass through here and can be made to fail.
extern "C" int __real_pthread_create(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
extern "C" int __wrap_pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                                     void *(*start)(void *), void *arg) {
    // Counted before the outcome is known, so creations made to fail are included.
    creations.fetch_add(1);
    int left = thread_failures.load();
    while (left != 0) {
        if (left < 0) return EAGAIN;
        // Threads creating at once must not use up the same failure. With 1 left and two callers,
        // one swaps 1 for 0 and fails; the other's exchange fails, reloads left as 0, leaves the
        // loop and creates its thread.
        if (thread_failures.compare_exchange_weak(left, left - 1)) return EAGAIN;
    }
    return __real_pthread_create(thread, attr, start, arg);
}

namespace kivtest {

// Returns a copy, so the caller can walk it without the lock while more lines arrive.
std::vector<LogLine> logs() {
    std::lock_guard lock(log_mutex);
    return captured;
}
void clear_logs() {
    std::lock_guard lock(log_mutex);
    captured.clear();
}
int count_log(int level, const std::string &text) {
    std::lock_guard lock(log_mutex);
    int n = 0;
    for (auto &l : captured) n += (l.level == level && l.text == text);
    return n;
}
int count_log_containing(const std::string &part) {
    std::lock_guard lock(log_mutex);
    int n = 0;
    for (auto &l : captured) n += (l.text.find(part) != std::string::npos);
    return n;
}

void fail_thread_creation(int times) { thread_failures = times; }
int thread_creations() { return creations.load(); }

void reset_library_state() {
    using namespace kiv;
    forget_every_view();
    library_initialised = 0;
    // Drops the pointer without closing the handle, so TearDown has to deal with the library's
    // handle before it calls this.
    store_handle = nullptr;
    // All bits set, the largest 64-bit value, not 0 as for most of the globals here;
    // mappingtablestatus below also starts non-zero.
    local_sync_timestamp = ~uint64_t{0};
    total_entries = 0;
    // These sizeof clears rely on the names being true arrays; with a pointer only the pointer's
    // size would be cleared.
    std::memset(used_slot_bitmap, 0, sizeof used_slot_bitmap);
    std::memset(offline_slot_bitmap, 0, sizeof offline_slot_bitmap);
    std::memset(mapping_table, 0, sizeof mapping_table);
    std::memset(gc_epochtime_array, 0, sizeof gc_epochtime_array);
    mappingtablestatus = 1;
    producer = 0;
    sig_thread_exit_status = 0;
    dd_thread_exit_status = 0;
    FingPostProcessorType = 0;
    FingPostProcessorName = 0;
    ndnEnableFlag = 0;
    ndnEventStatus = 0;
}

std::string schema_path() { return KIVTEST_SCHEMA; }

void KivTest::SetUp() {
    // mkdtemp replaces the XXXXXX in place, so this has to be a writable array and not a string
    // literal.
    char pattern[] = "/tmp/kivtest.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    store_dir_ = dir_ + "/store";
    setenv("Q7_STORE_DIR", store_dir_.c_str(), 1);
    setenv("Q7_SCHEMA", KIVTEST_SCHEMA, 1);
    q7test_clear_faults();
    q7test_fail_init(0);
    fail_thread_creation(0);
    // Makes thread_creations() count from the start of this test and not of the process.
    creations = 0;
    reset_library_state();
    clear_logs();
    open_handle();
}

void KivTest::open_handle() {
    handle_ = q7_init_ex(0);
    // A failed ASSERT returns from this function only. In SetUp it is the last step and gtest then
    // skips the test body, but a test calling use_store_dir() or use_schema_text() goes on with a
    // null handle.
    ASSERT_NE(handle_, nullptr) << "store did not open at " << store_dir_;
}

void KivTest::TearDown() {
    // Faults go first, so that the closing calls below do not run into failures the test injected.
    q7test_clear_faults();
    q7test_fail_init(0);
    fail_thread_creation(0);
    // An initialised library is shut down by its own call; otherwise a handle it still holds, as
    // after a start that stopped halfway, is closed directly.
    if (kiv::library_initialised == 1) kiv_uninit();
    else if (kiv::store_handle) q7_destroy(kiv::store_handle);
    reset_library_state();
    if (handle_) q7_destroy(handle_);
    handle_ = nullptr;
    std::error_code ec;
    // The error_code form does not throw, so a directory that cannot be removed does not fail the
    // test.
    std::filesystem::remove_all(dir_, ec);
}

void KivTest::start() {
    ASSERT_EQ(kiv_init(), 0);
}

void KivTest::use_schema_text(const std::string &json) {
    // The store reads its schema when an environment opens, so reopen on a fresh store.
    if (handle_) q7_destroy(handle_);
    handle_ = nullptr;
    std::string path = dir_ + "/schema.json";
    // The temporary stream is closed at the end of this statement, so the whole text is in the
    // file before open_handle() has it read.
    std::ofstream(path) << json;
    store_dir_ = dir_ + "/store-custom";
    setenv("Q7_STORE_DIR", store_dir_.c_str(), 1);
    setenv("Q7_SCHEMA", path.c_str(), 1);
    open_handle();
}

// Q7_SCHEMA stays as it was. TearDown removes only dir_, so a store placed elsewhere is the
// caller's to delete.
void KivTest::use_store_dir(const std::string &dir) {
    if (handle_) q7_destroy(handle_);
    handle_ = nullptr;
    store_dir_ = dir;
    setenv("Q7_STORE_DIR", store_dir_.c_str(), 1);
    open_handle();
}

std::string KivTest::get_ascii(const char *t, int r, const char *f, size_t w) {
    std::vector<char> b(w, 0);
    // EXPECT and not ASSERT, here and in the other getters: ASSERT returns without a value, which
    // a function returning one cannot do. A failed read is reported and the test continues.
    EXPECT_EQ(q7_get_ascii(handle_, t, r, f, b.data(), w), 0) << t << "[" << r << "]." << f;
    return b.data();
}
std::string KivTest::get_string(const char *t, int r, const char *f, size_t w) {
    std::vector<char> b(w, 0);
    EXPECT_EQ(q7_get_string(handle_, t, r, f, b.data(), w), 0) << t << "[" << r << "]." << f;
    return b.data();
}
std::string KivTest::get_enum(const char *t, int r, const char *f, size_t w) {
    std::vector<char> b(w, 0);
    EXPECT_EQ(q7_get_enum(handle_, t, r, f, b.data(), w), 0) << t << "[" << r << "]." << f;
    return b.data();
}
std::string KivTest::get_mac_text(const char *t, int r, const char *f) {
    uint8_t m[6] = {};
    EXPECT_EQ(q7_get_mac(handle_, t, r, f, m), 0) << t << "[" << r << "]." << f;
    char text[20];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    return text;
}
std::string KivTest::get_ipv4_text(const char *t, int r, const char *f) {
    uint8_t a[4] = {};
    EXPECT_EQ(q7_get_ipv4(handle_, t, r, f, a), 0) << t << "[" << r << "]." << f;
    char text[16];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
    return text;
}
uint32_t KivTest::get_uint(const char *t, int r, const char *f) {
    uint32_t v = 0;
    EXPECT_EQ(q7_get_uint(handle_, t, r, f, &v), 0) << t << "[" << r << "]." << f;
    return v;
}
uint8_t KivTest::get_bool(const char *t, int r, const char *f) {
    uint8_t v = 0;
    EXPECT_EQ(q7_get_bool(handle_, t, r, f, &v), 0) << t << "[" << r << "]." << f;
    return v;
}
void KivTest::set_ascii(const char *t, int r, const char *f, const std::string &v) {
    // In the setters a failed ASSERT ends the setter, not the test that called it.
    ASSERT_EQ(q7_set_ascii(handle_, t, r, f, v.c_str()), 0) << t << "[" << r << "]." << f;
}
void KivTest::set_string(const char *t, int r, const char *f, const std::string &v) {
    ASSERT_EQ(q7_set_string(handle_, t, r, f, v.c_str()), 0) << t << "[" << r << "]." << f;
}
void KivTest::set_enum(const char *t, int r, const char *f, const std::string &v) {
    ASSERT_EQ(q7_set_enum(handle_, t, r, f, v.c_str()), 0) << t << "[" << r << "]." << f;
}
void KivTest::set_mac_text(const char *t, int r, const char *f, const std::string &mac) {
    uint8_t m[6];
    // Text that does not parse stops here, before the uninitialised bytes of m could reach the
    // store.
    ASSERT_EQ(q7_string2mac(mac.c_str(), m), 0) << mac;
    ASSERT_EQ(q7_set_mac(handle_, t, r, f, m), 0) << t << "[" << r << "]." << f;
}
void KivTest::set_ipv4_text(const char *t, int r, const char *f, const std::string &ip) {
    uint8_t a[4];
    ASSERT_EQ(q7_string2ipv4(ip.c_str(), a), 0) << ip;
    ASSERT_EQ(q7_set_ipv4(handle_, t, r, f, a), 0) << t << "[" << r << "]." << f;
}
void KivTest::set_int(const char *t, int r, const char *f, int32_t v) {
    ASSERT_EQ(q7_set_int(handle_, t, r, f, v), 0) << t << "[" << r << "]." << f;
}
void KivTest::set_uint(const char *t, int r, const char *f, uint32_t v) {
    ASSERT_EQ(q7_set_uint(handle_, t, r, f, v), 0) << t << "[" << r << "]." << f;
}
void KivTest::set_bool(const char *t, int r, const char *f, uint8_t v) {
    ASSERT_EQ(q7_set_bool(handle_, t, r, f, v), 0) << t << "[" << r << "]." << f;
}

void KivTest::seed_device(int slot, const std::string &mac, const std::string &state,
                          const std::string &timestamp) {
    for (const char *table : {"Kivsignature", "DeviceIdList", "ConnectDeviceinfo"})
        set_mac_text(table, slot, "DeviceMAC", mac);
    set_enum("Kivsignature", slot, "Devicestate", state);
    set_ascii("DeviceIdList", slot, "Timestamp", timestamp);
}

std::string KivTest::mac_for(int n) {
    char text[18];
    // The low 16 bits of n fill the last two bytes: 258 is 0x0102 and gives "02:00:00:00:01:02".
    // Numbers 65536 apart give the same MAC, so keep them within 0 to 65535.
    std::snprintf(text, sizeof text, "02:00:00:00:%02X:%02X", (n >> 8) & 0xff, n & 0xff);
    return text;
}

int KivTest::inject_fault(const char *op, const char *table, int row, const char *field,
                          int status, uint32_t skip, int32_t times) {
    int id = q7test_add_fault(op, table, row, field, status, skip, times);
    EXPECT_GE(id, 0);
    return id;
}

}  // namespace kivtest

#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

namespace kivtest {

Peer::Peer(const std::string &name) {
    int to_peer[2], from_peer[2];
    // Leaves in_ and out_ null, so running() is false.
    if (pipe(to_peer) != 0 || pipe(from_peer) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_peer[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_peer[1], STDOUT_FILENO);
    // Actions run in the order added, so the originals are closed after being duplicated.
    // Otherwise the peer would itself hold a write end of its own input.
    for (int fd : {to_peer[0], to_peer[1], from_peer[0], from_peer[1]})
        posix_spawn_file_actions_addclose(&actions, fd);
    const std::string path = std::string(KIVTEST_PEER_DIR) + "/" + name;
    char *argv[] = {const_cast<char *>(path.c_str()), nullptr};
    // The pid is unspecified after a failed spawn; -1 makes running() false and keeps the
    // destructor from waiting for it.
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the peer's ends; were it to keep the write end of the answer pipe, ask()
    // would block for ever on a peer that has died instead of seeing end of file.
    close(to_peer[0]);
    close(from_peer[1]);
    in_ = fdopen(to_peer[1], "w");
    out_ = fdopen(from_peer[0], "r");
}

Peer::~Peer() {
    if (in_) {
        std::fputs("quit\n", in_);
        // Closing flushes "quit" to the peer, so it must come before waitpid, which has no timeout
        // and relies on the peer leaving by itself.
        std::fclose(in_);
    }
    if (out_) std::fclose(out_);
    if (pid_ > 0) {
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

std::string Peer::ask(const std::string &command) {
    // Needs both streams open, so check running() first.
    std::fprintf(in_, "%s\n", command.c_str());
    // A stream on a pipe is fully buffered: without the flush the command would stay here while
    // both sides wait for each other.
    std::fflush(in_);
    char line[2048];
    if (!std::fgets(line, sizeof line, out_)) return "no answer";
    std::string answer = line;
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
}

}  // namespace kivtest

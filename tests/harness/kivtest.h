// kivtest.h - fixture for the library's white-box tests: a fresh store directory and a
// fresh library state per test, captured log lines, store seeding and reading, store
// faults and failing thread creation.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kiv_internal.h"
#include "q7test.h"

namespace kivtest {

// Fills a record's text field; a text as long as the field leaves no NUL in it.
template <std::size_t N>
void put(char (&field)[N], const std::string &text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N));
}

struct LogLine {
    int level;
    std::string text;
};

// Every message the library logs goes here (the harness defines log_printf).
std::vector<LogLine> logs();
void clear_logs();
// Number of lines with exactly this level and text.
int count_log(int level, const std::string &text);
// Lines whose text contains `part`, any level.
int count_log_containing(const std::string &part);

// The next `times` thread creations of the library fail with EAGAIN (-1: for ever).
void fail_thread_creation(int times);
// Thread creations the library attempted since the fixture started.
int thread_creations();

// Puts every library global back to its value at load.
void reset_library_state();

// Schema file of the store shipped with the project.
std::string schema_path();

class KivTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Binds the library (kiv_init) and expects 0.
    void start();
    // Points the store at a schema file written from `json` before start().
    void use_schema_text(const std::string &json);
    // Closes the test's handle and opens the store at `dir` instead (Q7_STORE_DIR follows).
    void use_store_dir(const std::string &dir);

    // Store access through the test's own handle.
    q7_handle *store() const { return handle_; }
    std::string get_ascii(const char *table, int row, const char *field, size_t width = 512);
    std::string get_string(const char *table, int row, const char *field, size_t width = 512);
    std::string get_enum(const char *table, int row, const char *field, size_t width = 64);
    std::string get_mac_text(const char *table, int row, const char *field);
    std::string get_ipv4_text(const char *table, int row, const char *field);
    uint32_t get_uint(const char *table, int row, const char *field);
    uint8_t get_bool(const char *table, int row, const char *field);
    void set_ascii(const char *table, int row, const char *field, const std::string &v);
    void set_string(const char *table, int row, const char *field, const std::string &v);
    void set_enum(const char *table, int row, const char *field, const std::string &v);
    void set_mac_text(const char *table, int row, const char *field, const std::string &mac);
    void set_ipv4_text(const char *table, int row, const char *field, const std::string &ip);
    void set_int(const char *table, int row, const char *field, int32_t v);
    void set_uint(const char *table, int row, const char *field, uint32_t v);
    void set_bool(const char *table, int row, const char *field, uint8_t v);

    // A device in the store as slot assignment leaves it: its MAC in the three tables,
    // its state and timestamp. Call before start() or rebuild afterwards.
    void seed_device(int slot, const std::string &mac, const std::string &state = "UP",
                     const std::string &timestamp = "");
    // MAC text "02:00:00:00:HH:LL" for a number, handy for many devices.
    static std::string mac_for(int n);

    // Fault rule passthrough (cleared after each test).
    int inject_fault(const char *op, const char *table, int row, const char *field,
                     int status = Q7_E_INJECTED, uint32_t skip = 0, int32_t times = -1);

    std::string dir_;        // the test's temporary directory
    std::string store_dir_;  // its store
private:
    q7_handle *handle_ = nullptr;
    void open_handle();
};

}  // namespace kivtest

#include <sys/types.h>

#include <cstdio>

namespace kivtest {

// Store calls made by one call of the library, counted by the store itself.
struct StoreCalls {
    uint64_t gets = 0;
    uint64_t sets = 0;
    uint64_t faults = 0;
    uint64_t conversions = 0;
};

template <typename Call>
StoreCalls store_calls_of(Call &&call) {
    q7test_reset_counts();
    call();
    q7test_counts c{};
    q7test_get_counts(&c);
    return {c.gets, c.sets, c.faults, c.conversions};
}

// A running peer program of the multi-process tests (KIVTEST_PEER_DIR/<name>), with this
// process's environment (so its store): one command line in, one answer line out. It is
// told "quit" and waited for when the test ends.
class Peer {
public:
    explicit Peer(const std::string &name);
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    bool running() const { return pid_ > 0 && in_ && out_; }
    // The peer's answer line without its newline, or "no answer".
    std::string ask(const std::string &command);
    // Asks from a thread of its own and runs `meanwhile` here, again and again, until the
    // answer comes; the answer.
    template <typename Work>
    std::string ask_while(const std::string &command, Work meanwhile) {
        std::atomic<bool> waiting{true};
        std::string answer;
        std::thread asker([&] {
            answer = ask(command);
            waiting = false;
        });
        while (waiting) meanwhile();
        asker.join();
        return answer;
    }

private:
    pid_t pid_ = -1;
    FILE *in_ = nullptr;
    FILE *out_ = nullptr;
};

}  // namespace kivtest

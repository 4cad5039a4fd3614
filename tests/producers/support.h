// What the producers' tests share: a fresh store per test, the library bound to it in
// the test process (as another producer would be), exact reads of stored fields, and
// the programs under test run as separate processes with their own environment.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kivapi.h"
#include "neighbour_dump.h"
#include "q7lib.h"

namespace producertest {

// A fresh store directory named by Q7_STORE_DIR for this process and its children,
// with the library bound to it; both undone at the end of the test.
class StoreFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    const std::string &store_dir() const { return dir_; }
    // A stored field as text, whatever its type (enumerations as their text, addresses
    // in their text form); "" when the field cannot be read.
    std::string field(const char *table, int32_t slot, const char *name) const;
    // Writes a text field straight into the store, as no producer would.
    void set_field(const char *table, int32_t slot, const char *name, const std::string &value) const {
        ASSERT_EQ(q7_set_ascii(store_, table, slot, name, value.c_str()), Q7_OK);
    }
    // Slot of a MAC, -1 when it has none.
    int32_t slot_of(const std::string &mac) const;
    std::string state_of(const std::string &mac) const { return field("Kivsignature", slot_of(mac), "Devicestate"); }

    // What the other producers own: a recognition service's details, a category, a HUA
    // text, the managing client's custom name and a connection, all at full width.
    struct OthersFields {
        std::string brand = "Raspberry", model = "Pi 5 Model B Rev 1.1 8GB 2023 AB";  // 32 characters
        std::string os = "Raspberry Pi OS", type_dpi = "RASPBERRY";
        std::string mac_vendor;  // empty: left for the producers to fill
        std::string category = "IoT hub for the garden and shed";  // 31 characters
        std::string hua = "Mozilla/5.0 (X11; Linux aarch64)";
        std::string custom_name = "Garden Pi";
        std::string ssid = "HomeNet";
    };
    // Gives the device a slot (signature from producer 0) and fills the others' fields.
    void seed_others(const std::string &mac, const std::string &ip, const OthersFields &others);
    // Every stored field of the device's three records, by "Table.Field".
    std::map<std::string, std::string> record_of(const std::string &mac) const;

private:
    std::string dir_;
    q7_handle *store_ = nullptr;
};

struct Outcome {
    int exit = -1;  // the exit status; -1 killed by a signal or not started
    std::string out, err;
};

// Runs `argv` with the test's environment plus `env` (an empty value unsets), waits at
// most `limit`, and returns its exit status and output.
Outcome run(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env = {},
        std::chrono::milliseconds limit = std::chrono::seconds(30));

// Polls `done` every 20 ms until it holds or `limit` passes; returns its last answer.
bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Lines of `text` that contain `part`.
int count_lines_with(const std::string &text, const std::string &part);

}  // namespace producertest

namespace producertest {

// A program running beside the test, its stderr in a file; killed at the end at the latest.
class Background {
public:
    Background(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
               const std::string &log_path);
    ~Background();
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;
    // SIGTERM, then waits up to `limit`: the exit status, or -1 (killed, or still running).
    int stop(std::chrono::milliseconds limit = std::chrono::seconds(5));

private:
    pid_t pid_ = -1;
};

// A shell command line; true when it exits 0.
bool shell(const std::string &line);
std::string read_file(const std::string &path);
// Empty when this process may make network namespaces (root, and the kernel allows it);
// otherwise why not.
std::string why_no_netns();
// A name prefix for namespaces that no other test run uses.
std::string unique_prefix(const char *what);

}  // namespace producertest

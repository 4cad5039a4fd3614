// q7_fixture.h - shared by the store tests: a fresh store directory per test, and typed
// read helpers that turn any field into text for table-driven checks.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "../harness/child_process.h"
#include "../harness/temp_dir.h"
#include "q7lib.h"
#include "q7test.h"

namespace q7t {

// Built with ThreadSanitizer.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// Why a child forked from this threaded process cannot open a store (which starts the
// store's threads), or "" when it can. ThreadSanitizer cannot start threads there; nor can
// qemu-user (make test-armhf), whose child aborts at its first new thread: a probe tells.
inline std::string why_forked_child_cannot_open_a_store() {
    if (kThreadSanitizer)
        return "ThreadSanitizer cannot start a thread in a child forked from a process with threads, "
               "and opening a store starts the store's threads";
    std::atomic<bool> stop{false}, running{false};
    std::thread busy([&] {
        running = true;
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    // Fork only once the thread has started: a thread still starting may hold the
    // allocator's lock (AddressSanitizer's is not released for the child), and the
    // child's first allocation would then wait for ever.
    while (!running) std::this_thread::yield();
    const pid_t pid = fork();
    if (pid == 0) {
        std::thread([] {}).join();
        _exit(0);
    }
    int status = 0;
    const bool started = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    stop = true;
    busy.join();
    if (started) return "";
    return "a child forked from a process with threads cannot start threads here (as under qemu-user), "
           "and opening a store starts the store's threads";
}

// Runs `child` in a forked child and returns its exit status (the code of the first check
// that failed, 0 when all held), or -1 when it could not be forked or did not exit.
inline int status_of_forked_child(const std::function<int()> &child) {
    return kivtest::run_forked([&](int) { return child(); }).exit;
}

inline std::string mac_text(const uint8_t m[6]) {
    char t[18];
    std::snprintf(t, sizeof t, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    return t;
}

inline std::string ipv4_text(const uint8_t a[4]) {
    char t[16];
    std::snprintf(t, sizeof t, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return t;
}

// A temporary directory removed with everything in it.
class TempDir : public kivtest::TempDir {
public:
    TempDir() : kivtest::TempDir("q7test") {}
};

inline mode_t mode_of(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Each test gets its own store directory and a clean set of faults and counts.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        store_dir_ = tmp_ / "store";
        setenv("Q7_STORE_DIR", store_dir_.c_str(), 1);
        unsetenv("Q7_SCHEMA");
        unsetenv("Q7_MAP_SIZE");
        unsetenv("Q7_SYNC");
        q7test_clear_faults();
        q7test_fail_init(0);
        q7test_keep_reads_after(0);  // the kept reads and their releaser from the start
        h_ = q7_init_ex(0);
        ASSERT_NE(h_, nullptr) << q7_error_string(Q7_E_STORE) << " / " << q7_error_string(Q7_E_SCHEMA);
        q7test_reset_counts();
    }
    void TearDown() override {
        q7test_clear_faults();
        q7_destroy(h_);
    }

    q7test_counts counts() const {
        q7test_counts c{};
        q7test_get_counts(&c);
        return c;
    }

    // Reads any field with the accessor of `type` and renders it as text; the status
    // goes to `rc`.
    std::string read_as(const std::string &type, const char *table, int row, const char *field, int &rc,
                        size_t width = 300) const {
        if (type == "ascii" || type == "string" || type == "enum") {
            std::string buf(width, '\0');
            rc = type == "ascii"    ? q7_get_ascii(h_, table, row, field, buf.data(), buf.size())
                 : type == "string" ? q7_get_string(h_, table, row, field, buf.data(), buf.size())
                                    : q7_get_enum(h_, table, row, field, buf.data(), buf.size());
            return buf.c_str();
        }
        if (type == "bool") {
            uint8_t b = 9;
            rc = q7_get_bool(h_, table, row, field, &b);
            return std::to_string(b);
        }
        if (type == "int" || type == "uint") {  // ints are read through the uint accessor
            uint32_t u = 0;
            rc = q7_get_uint(h_, table, row, field, &u);
            return type == "int" ? std::to_string(static_cast<int32_t>(u)) : std::to_string(u);
        }
        if (type == "mac") {
            uint8_t m[6] = {};
            rc = q7_get_mac(h_, table, row, field, m);
            return mac_text(m);
        }
        uint8_t a[4] = {};
        rc = q7_get_ipv4(h_, table, row, field, a);
        return ipv4_text(a);
    }
    std::string read_as(const std::string &type, const char *table, int row, const char *field) const {
        int rc = -1;
        std::string v = read_as(type, table, row, field, rc);
        EXPECT_EQ(rc, Q7_OK) << table << "[" << row << "]." << field << ": " << q7_error_string(rc);
        return v;
    }

    TempDir tmp_;
    std::string store_dir_;
    q7_handle *h_ = nullptr;
};

}  // namespace q7t

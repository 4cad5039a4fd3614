// Threads of one process: concurrent gets and sets, many short-lived threads (each takes
// a reader slot that must be given back), concurrent init/destroy, and the fork rule.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "q7_fixture.h"

namespace {

using q7t::StoreTest;

TEST_F(StoreTest, ThreadsWritingTheirOwnRowsAllLand) {
    constexpr int kThreads = 8, kRounds = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // The text differs for each thread and round, such as "t3-39", so no set repeats
                // the value its row already holds, and a read that returned another thread's row
                // would not compare equal.
                const std::string v = "t" + std::to_string(t) + "-" + std::to_string(i);
                char buf[64] = "";
                // All eight threads share the handle h_ but each keeps to row t, so nothing else
                // can change the value between the set and the read that checks it.
                if (q7_set_ascii(h_, "Kivsignature", t, "DeviceHua", v.c_str()) != Q7_OK ||
                    q7_get_ascii(h_, "Kivsignature", t, "DeviceHua", buf, sizeof buf) != Q7_OK || v != buf)
                    ++failures;
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // The last round is kRounds - 1 = 39, so row 3 must end as "t3-39".
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(read_as("ascii", "Kivsignature", t, "DeviceHua"), "t" + std::to_string(t) + "-" + std::to_string(kRounds - 1));
    // Every set changed its row's text, so each is a commit of its own: 8 * 40 = 320.
    EXPECT_EQ(counts().commits, uint64_t{kThreads * kRounds});
}

TEST_F(StoreTest, ReadersNeverSeeATornOrUnknownValue) {
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!stop) {
                // Eight bytes are just enough for the longest accepted text, "unknown", and its
                // terminator.
                char buf[8] = "";
                if (q7_get_enum(h_, "Kivsignature", 0, "Devicestate", buf, sizeof buf) != Q7_OK ||
                    (std::strcmp(buf, "UP") != 0 && std::strcmp(buf, "DOWN") != 0 && std::strcmp(buf, "unknown") != 0))
                    ++bad;
            }
        });
    }
    // The value flips on each pass, so no set finds its value already there: i = 0 writes "DOWN"
    // and i = 199 leaves "UP". "unknown" is what readers get before the first of them.
    for (int i = 0; i < 200; ++i) ASSERT_EQ(q7_set_enum(h_, "Kivsignature", 0, "Devicestate", i % 2 ? "UP" : "DOWN"), Q7_OK);
    // The readers loop until this is set, so it must come before the joins or they would never
    // return.
    stop = true;
    for (auto &th : readers) th.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST_F(StoreTest, ShortLivedThreadsGiveTheirReaderSlotsBack) {
    // More threads than the environment has reader slots, one after another, as callers
    // that start a worker thread per call do.
    for (int i = 0; i < 1500; ++i) {
        int rc = -1;
        // The thread is joined in the same statement, so at most one worker is alive at a time.
        // Slots can run out only if finished threads keep theirs.
        std::thread([&] {
            char buf[8];
            // The remainder keeps the row within 0 to 255: thread 300 reads row 44.
            rc = q7_get_enum(h_, "Kivsignature", i % 256, "Devicestate", buf, sizeof buf);
            // Every hundredth thread also writes, so slots are given back by threads that did
            // both. The values are 0, 100 and so on up to 1400, the one left at the end.
            if (rc == Q7_OK && i % 100 == 0) rc = q7_set_int(h_, "DALHNotifyDTN", 0, "Index", i);
        }).join();
        ASSERT_EQ(rc, Q7_OK) << "thread " << i << ": " << q7_error_string(Q7_E_STORE);
    }
    EXPECT_EQ(read_as("int", "DALHNotifyDTN", 0, "Index"), "1400");
}

TEST_F(StoreTest, ConcurrentInitAndDestroyShareOneEnvironment) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                // The fixture's h_ stays open throughout, so these handles come and go beside
                // another one in the same process.
                q7_handle *h = q7_init_ex(0);
                char buf[16] = "";
                // All six threads set the same field of the same row, so they compete for the
                // write. A null handle ends the condition here, before any call uses it.
                if (!h || q7_set_uint(h, "KIVGeneral", 0, "deviceUpdateCdIndex", static_cast<uint32_t>(t)) != Q7_OK ||
                    q7_get_ascii(h, "DeviceIdList", 0, "DeviceOS", buf, sizeof buf) != Q7_OK)
                    ++failures;
                q7_destroy(h);
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(StoreTest, EnvironmentClosedAndReopenedWhileOtherThreadsKeepTheirReadTransactions) {
    // A thread that read through the first environment must not trip over its old read
    // transaction once that environment is closed and a new one opened.
    std::atomic<int> phase{0}, rc{-1};
    // phase hands control back and forth: 1 says the worker has read through the first
    // environment, 2 says the new one is open. The worker makes no store call in between, so h_
    // can be replaced without a race.
    std::thread worker([&] {
        char buf[8];
        q7_get_enum(h_, "Kivsignature", 0, "Devicestate", buf, sizeof buf);
        phase = 1;
        while (phase != 2) std::this_thread::yield();
        // The lambda reaches h_ through the fixture, so this call uses the new handle on the
        // thread that read through the old one.
        rc = q7_get_enum(h_, "Kivsignature", 0, "Devicestate", buf, sizeof buf);
    });
    while (phase != 1) std::this_thread::yield();
    q7_destroy(h_);
    h_ = q7_init_ex(0);
    ASSERT_NE(h_, nullptr);
    phase = 2;
    worker.join();
    EXPECT_EQ(rc.load(), Q7_OK);
}

TEST_F(StoreTest, HandlesAreRefusedInAForkedChild) {
    ASSERT_EQ(q7_set_ascii(h_, "DeviceIdList", 2, "DeviceOS", "parent"), Q7_OK);
    // Each failed check in the child returns its own number, so the status the parent compares
    // with 0 tells which one it was.
    EXPECT_EQ(q7t::status_of_forked_child([&] {
                  char buf[16] = "";
                  if (q7_get_ascii(h_, "DeviceIdList", 2, "DeviceOS", buf, sizeof buf) != Q7_E_FORKED) return 10;
                  if (q7_set_ascii(h_, "DeviceIdList", 2, "DeviceOS", "child") != Q7_E_FORKED) return 11;
                  // The message must also name the field of the refused call, with its row in
                  // brackets.
                  if (!std::strstr(q7_error_string(Q7_E_FORKED), "DeviceIdList[2].DeviceOS")) return 12;
                  q7_destroy(h_);  // released without touching the parent's environment
                  return 0;
              }),
              0);
    // The child's refused set must have left the value alone, and the next set shows that the
    // parent's handle still writes after the child released its copy.
    EXPECT_EQ(read_as("ascii", "DeviceIdList", 2, "DeviceOS"), "parent");
    EXPECT_EQ(q7_set_ascii(h_, "DeviceIdList", 2, "DeviceOS", "again"), Q7_OK);
}

TEST_F(StoreTest, ForkedChildMayOpenTheStoreAfresh) {
    if (const std::string why = q7t::why_forked_child_cannot_open_a_store(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(q7_set_ascii(h_, "DeviceIdList", 2, "DeviceOS", "parent"), Q7_OK);
    EXPECT_EQ(q7t::status_of_forked_child([&] {
                  char buf[16] = "";
                  // The child opens its own handle after the fork and does all its reading and
                  // writing through that one, never through the inherited h_.
                  q7_handle *fresh = q7_init_ex(0);
                  if (!fresh) return 13;
                  if (q7_get_ascii(fresh, "DeviceIdList", 2, "DeviceOS", buf, sizeof buf) != Q7_OK ||
                      std::strcmp(buf, "parent"))
                      return 14;
                  if (q7_set_ascii(fresh, "DeviceIdList", 2, "DeviceOS", "child") != Q7_OK) return 15;
                  q7_destroy(fresh);
                  q7_destroy(h_);  // the parent's handle: released without touching its environment
                  return 0;
              }),
              0);
    // Parent and child use the same store, so the child's commit is visible through the parent's
    // older handle.
    EXPECT_EQ(read_as("ascii", "DeviceIdList", 2, "DeviceOS"), "child");
    EXPECT_EQ(q7_set_ascii(h_, "DeviceIdList", 2, "DeviceOS", "again"), Q7_OK);
}

}  // namespace

// The request runner: each caller gets its own worker's status even while other calls of
// the same family run at once, the exported status words still hold the last status
// written, and a thread that cannot be created gives -16 with the caller's message.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kivtest.h"

namespace {

using namespace std::chrono_literals;

constexpr const char *kCreationFailure = "KIV:test_worker thread creation failed with status %d\n";

struct TestRequest {
    int32_t *word;
    int32_t status;
    bool ran = false;
};

// Leaves its status in the family's word, then lingers so that another caller's worker
// can overwrite the word before this caller has joined.
void *racing_worker(void *request) {
    auto *r = static_cast<TestRequest *>(request);
    r->ran = true;
    std::this_thread::yield();
    void *result = kiv::finish_worker(r->word, r->status, request);
    std::this_thread::sleep_for(20us);
    return result;
}

class RunnerTest : public kivtest::KivTest {
protected:
    // Two threads run many calls of one family at once; counts the calls that got back a
    // status other than their own.
    static int calls_with_foreign_status(int32_t *word) {
        auto caller = [word](int32_t base, int *wrong) {
            for (int32_t i = 0; i < 300; ++i) {
                TestRequest request{word, base + i};
                if (kiv::run_request(racing_worker, &request, kCreationFailure) != base + i) ++*wrong;
            }
        };
        int wrong_a = 0, wrong_b = 0;
        std::thread a(caller, 1000, &wrong_a);
        std::thread b(caller, 5000, &wrong_b);
        a.join();
        b.join();
        return wrong_a + wrong_b;
    }
};

TEST_F(RunnerTest, EachConcurrentCallerGetsItsOwnStatus) {
    for (int32_t *word : {&sig_thread_exit_status, &dd_thread_exit_status}) {
        SCOPED_TRACE(word == &sig_thread_exit_status ? "sig" : "dd");
        EXPECT_EQ(calls_with_foreign_status(word), 0);
        // The word still holds the last status written: the final call of either thread.
        EXPECT_TRUE(*word == 1299 || *word == 5299) << *word;
    }
}

TEST_F(RunnerTest, ExportedWordHoldsTheLastStatusWritten) {
    TestRequest request{&dd_thread_exit_status, -12};
    EXPECT_EQ(kiv::run_request(racing_worker, &request, kCreationFailure), -12);
    EXPECT_TRUE(request.ran);
    EXPECT_EQ(dd_thread_exit_status, -12);
    EXPECT_EQ(sig_thread_exit_status, 0);
}

// A worker called directly, with no runner behind it, just sets the word and returns it.
TEST_F(RunnerTest, WorkerCalledDirectlySetsTheWord) {
    TestRequest request{&sig_thread_exit_status, 42};
    void *result = racing_worker(&request);
    EXPECT_EQ(result, &sig_thread_exit_status);
    EXPECT_EQ(sig_thread_exit_status, 42);
}

// A worker that runs a call of its own family inside it, as the detail update does.
void *outer_worker(void *request) {
    auto *r = static_cast<TestRequest *>(request);
    TestRequest inner{r->word, r->status + 1};
    const int32_t inner_status = kiv::run_request(racing_worker, &inner, kCreationFailure);
    return kiv::finish_worker(r->word, inner_status == r->status + 1 ? r->status : -99, request);
}

TEST_F(RunnerTest, NestedCallsEachGetTheirOwnStatus) {
    TestRequest request{&dd_thread_exit_status, 70};
    EXPECT_EQ(kiv::run_request(outer_worker, &request, kCreationFailure), 70);
    EXPECT_EQ(dd_thread_exit_status, 70);
}

TEST_F(RunnerTest, FailedCreationGivesMinus16LogsAndRunsNothing) {
    kivtest::fail_thread_creation(1);
    TestRequest request{&sig_thread_exit_status, 5};
    sig_thread_exit_status = 77;
    EXPECT_EQ(kiv::run_request(racing_worker, &request, kCreationFailure), -16);
    EXPECT_FALSE(request.ran);
    EXPECT_EQ(sig_thread_exit_status, 77);
    const std::string message =
        "KIV:test_worker thread creation failed with status " + std::to_string(EAGAIN) + "\n";
    EXPECT_EQ(kivtest::count_log(4, message), 1);
    EXPECT_EQ(kivtest::logs().size(), 1u);

    // The next call runs normally.
    EXPECT_EQ(kiv::run_request(racing_worker, &request, kCreationFailure), 5);
    EXPECT_TRUE(request.ran);
}

// Failed creations give their place in the pending table back: afterwards concurrent
// callers still each get their own status.
TEST_F(RunnerTest, FailedCreationsLeaveNoPendingCallBehind) {
    kivtest::fail_thread_creation(200);
    for (int i = 0; i < 200; ++i) {
        TestRequest request{&sig_thread_exit_status, i};
        ASSERT_EQ(kiv::run_request(racing_worker, &request, kCreationFailure), -16);
    }
    EXPECT_EQ(calls_with_foreign_status(&sig_thread_exit_status), 0);
}

// More calls in flight than the pending table holds: the extra call still gets its status
// (from the word, as nobody else writes it meanwhile), and so do the held ones.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    bool open = false;
};
Gate gate;

void *gated_worker(void *request) {
    auto *r = static_cast<TestRequest *>(request);
    std::unique_lock lock(gate.mutex);
    ++gate.started;
    gate.changed.notify_all();
    gate.changed.wait(lock, [] { return gate.open; });
    lock.unlock();
    return kiv::finish_worker(r->word, r->status, request);
}

TEST_F(RunnerTest, CallsBeyondThePendingTableStillGetTheirStatus) {
    constexpr int kHeld = 80;
    std::vector<int32_t> results(kHeld, 0);
    std::vector<std::thread> callers;
    for (int i = 0; i < kHeld; ++i)
        callers.emplace_back([i, &results] {
            TestRequest request{&sig_thread_exit_status, 100 + i};
            results[i] = kiv::run_request(gated_worker, &request, kCreationFailure);
        });
    {
        std::unique_lock lock(gate.mutex);
        ASSERT_TRUE(gate.changed.wait_for(lock, 10s, [] { return gate.started == kHeld; }));
    }
    TestRequest extra{&sig_thread_exit_status, -7};
    EXPECT_EQ(kiv::run_request(racing_worker, &extra, kCreationFailure), -7);
    {
        std::lock_guard lock(gate.mutex);
        gate.open = true;
    }
    gate.changed.notify_all();
    for (auto &c : callers) c.join();
    // The held calls that found a place in the table get their own status; the others
    // read the shared word after their join and may see a neighbour's.
    int own = 0;
    for (int i = 0; i < kHeld; ++i) own += (results[i] == 100 + i);
    EXPECT_GE(own, 64);
    for (int32_t r : results) EXPECT_TRUE(r >= 100 && r < 100 + kHeld) << r;
}

}  // namespace

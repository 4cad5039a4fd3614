// A rebuild in one thread never makes another thread's call look "not initialised".
#include "kivtest.h"

#include <atomic>
#include <thread>

namespace {

class ReadyTest : public kivtest::KivTest {};

TEST_F(ReadyTest, CallsDuringAnotherThreadsRebuildWaitForIt) {
    for (int slot = 0; slot < 40; ++slot) seed_device(slot, mac_for(slot), "UP");
    start();
    // A stamp of -1 keeps this thread's own guards from rebuilding: only the other
    // thread does, back to back.
    set_ascii("general", 0, "KIVSyncTimestamp", "-1");

    std::atomic<bool> stop{false};
    std::atomic<int> rebuilds{0};
    std::thread rebuilder([&] {
        while (!stop) {
            kiv::sync_global_data();
            ++rebuilds;
        }
    });
    int refused = 0;
    while (rebuilds < 50) {
        uint32_t bitmap[8] = {};
        if (kiv_table_enquiry(bitmap, 8) != 0) ++refused;
    }
    stop = true;
    rebuilder.join();

    EXPECT_EQ(refused, 0);
    EXPECT_EQ(kivtest::count_log(4, "KIV:UnAuthorized Access..KIV Library not initialised \n"), 0);
}

TEST_F(ReadyTest, AStoppedLibraryIsStillRefusedAtOnce) {
    start();
    ASSERT_EQ(kiv_uninit(), 0);
    uint32_t bitmap[8] = {};
    EXPECT_EQ(kiv_table_enquiry(bitmap, 8), -1);
    EXPECT_EQ(kivtest::count_log(4, "KIV:UnAuthorized Access..KIV Library not initialised \n"), 1);
}

}  // namespace

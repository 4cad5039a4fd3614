// The state summary: which slots are in use, up, down or free, as a bitmap and a count.
#include <array>
#include <chrono>
#include <thread>

#include "records_fixture.h"

namespace {

using Bitmap = std::array<uint32_t, 8>;

constexpr uint32_t kAll = 0xFFFFFFFFu;

Bitmap filled(uint32_t word) {
    Bitmap b;
    b.fill(word);
    return b;
}

class StateTest : public recordstest::RecordsTest {
protected:
    // The eight trace lines of a successful call, in order.
    std::vector<std::string> word_lines() {
        std::vector<std::string> lines;
        for (auto &line : kivtest::logs())
            if (line.level == 1 && line.text.rfind("KIV: index [", 0) == 0) lines.push_back(line.text);
        return lines;
    }
    static std::vector<std::string> expected_word_lines(const Bitmap &b) {
        std::vector<std::string> lines;
        for (int w = 0; w < 8; ++w) {
            char text[64];
            std::snprintf(text, sizeof text, "KIV: index [%d]:value:%X \n", w, b[w]);
            lines.push_back(text);
        }
        return lines;
    }
};

// Devices in slots 0 (up), 33 (down) and 255 (unknown): the first and last bit of the
// table and a bit of a middle word.
TEST_F(StateTest, EachSelectorGivesItsSlotsAndTheirCount) {
    struct Case {
        uint32_t selector;
        Bitmap bits;
        int32_t count;
    };
    const Case cases[] = {
        {0, {0x1, 0x2, 0, 0, 0, 0, 0, 0x80000000u}, 3},
        {1, {0x1, 0, 0, 0, 0, 0, 0, 0}, 1},
        {2, {0, 0x2, 0, 0, 0, 0, 0, 0}, 1},
        {3, {kAll - 0x1, kAll - 0x2, kAll, kAll, kAll, kAll, kAll, 0x7FFFFFFFu}, 253},
    };
    seed_device(0, mac_for(1), "UP");
    seed_device(33, mac_for(2), "DOWN");
    seed_device(255, mac_for(3), "unknown");
    start();
    for (auto &c : cases) {
        SCOPED_TRACE(c.selector);
        kivtest::clear_logs();
        Bitmap bits = filled(0x5A5A5A5A);
        EXPECT_EQ(kiv_device_state_info(bits.data(), 8, c.selector), c.count);
        EXPECT_EQ(bits, c.bits);
        EXPECT_EQ(word_lines(), expected_word_lines(c.bits));
    }
}

TEST_F(StateTest, EmptyTableIsAllFree) {
    start();
    for (uint32_t selector : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE(selector);
        kivtest::clear_logs();
        Bitmap bits = filled(0x5A5A5A5A);
        const bool free_slots = selector == 3;
        EXPECT_EQ(kiv_device_state_info(bits.data(), 8, selector), free_slots ? 256 : 0);
        EXPECT_EQ(bits, filled(free_slots ? kAll : 0));
        EXPECT_EQ(word_lines(), expected_word_lines(bits));
    }
}

// Only "UP" and "DOWN" exactly select a device as up or down; in use and free always
// add up to 256.
TEST_F(StateTest, OnlyExactUpAndDownCountAsUpAndDown) {
    const char *states[] = {"UP", "DOWN", "unknown", "up", "down"};
    for (int i = 0; i < 5; ++i) seed_device(10 + i, mac_for(i), states[i]);
    start();
    Bitmap bits{};
    EXPECT_EQ(kiv_device_state_info(bits.data(), 8, 1), 1);
    EXPECT_EQ(bits[0], 1u << 10);
    EXPECT_EQ(kiv_device_state_info(bits.data(), 8, 2), 1);
    EXPECT_EQ(bits[0], 1u << 11);
    const int32_t in_use = kiv_device_state_info(bits.data(), 8, 0);
    EXPECT_EQ(in_use, 5);
    EXPECT_EQ(in_use + kiv_device_state_info(bits.data(), 8, 3), 256);
}

// Arguments are checked before anything else, started or not: nothing is read, logged
// or written.
TEST_F(StateTest, RefusesBadArgumentsWithMinus2) {
    struct Case {
        bool null_bitmap;
        uint32_t count;
        uint32_t selector;
    };
    const Case cases[] = {
        {false, 7, 0}, {false, 9, 0}, {false, 0, 3}, {false, 8, 4},
        {false, 8, 0xFFFFFFFFu},  // -1 taken as signed
        {true, 8, 0},
    };
    seed_device(0, mac_for(1));
    for (bool started : {false, true}) {
        if (started) start();
        for (auto &c : cases) {
            SCOPED_TRACE(::testing::Message() << "started " << started << " count " << c.count
                                              << " selector " << c.selector << " null " << c.null_bitmap);
            kivtest::clear_logs();
            q7test_reset_counts();
            Bitmap bits = filled(0x5A5A5A5A);
            EXPECT_EQ(kiv_device_state_info(c.null_bitmap ? nullptr : bits.data(), c.count, c.selector), -2);
            EXPECT_EQ(bits, filled(0x5A5A5A5A));
            EXPECT_TRUE(kivtest::logs().empty());
            q7test_counts counts{};
            q7test_get_counts(&counts);
            EXPECT_EQ(counts.gets + counts.sets, 0u);
        }
    }
}

TEST_F(StateTest, BeforeStartGivesMinus1AndLogs) {
    Bitmap bits = filled(0x5A5A5A5A);
    EXPECT_EQ(kiv_device_state_info(bits.data(), 8, 0), -1);
    EXPECT_EQ(bits, filled(0x5A5A5A5A));
    EXPECT_EQ(kivtest::count_log(4, "KIV:UnAuthorized Access..KIV Library not initialised \n"), 1);
    EXPECT_EQ(kivtest::logs().size(), 1u);
}

// An unreadable owner MAC anywhere ends the call: -1, logged once, bitmap as it was.
TEST_F(StateTest, UnreadableMacOfAnySlotGivesMinus1AndLeavesTheBitmap) {
    seed_device(0, mac_for(1));
    start();
    set_ascii("general", 0, "KIVSyncTimestamp", "-1");  // no rebuild reads the MACs
    for (int slot : {0, 100, 255}) {
        SCOPED_TRACE(slot);
        q7test_clear_faults();
        inject_fault("get_mac", "Kivsignature", slot, "DeviceMAC");
        kivtest::clear_logs();
        Bitmap bits = filled(0x5A5A5A5A);
        EXPECT_EQ(kiv_device_state_info(bits.data(), 8, 3), -1);
        EXPECT_EQ(bits, filled(0x5A5A5A5A));
        EXPECT_EQ(kivtest::count_log(4, "KIV: MAC Address not present at this index\n"), 1);
        EXPECT_TRUE(word_lines().empty());
    }
}

// An unreadable state selects the device as neither up nor down; it is still in use.
TEST_F(StateTest, UnreadableStateIsNeitherUpNorDown) {
    seed_device(3, mac_for(1), "UP");
    seed_device(4, mac_for(2), "DOWN");
    start();
    inject_fault("get_enum", "Kivsignature", -1, "Devicestate");
    Bitmap bits{};
    EXPECT_EQ(kiv_device_state_info(bits.data(), 8, 1), 0);
    EXPECT_EQ(kiv_device_state_info(bits.data(), 8, 2), 0);
    EXPECT_EQ(kiv_device_state_info(bits.data(), 8, 0), 2);
}

// The summary follows the store: a device added by another process appears, without
// anything told to this one.
TEST_F(StateTest, SeesADeviceThatAppearedInTheStore) {
    start();
    Bitmap bits{};
    EXPECT_EQ(kiv_device_state_info(bits.data(), 8, 0), 0);
    seed_device(40, mac_for(7), "UP");
    set_ascii("general", 0, "KIVSyncTimestamp", "12345");
    EXPECT_EQ(kiv_device_state_info(bits.data(), 8, 1), 1);
    EXPECT_EQ(bits[1], 1u << 8);
}

}  // namespace

namespace {

// A call that meets another thread's rebuild waits for it to end instead of reporting
// the library as not initialised.
TEST_F(StateTest, WaitsForAnotherThreadsRebuildInsteadOfRefusing) {
    seed_device(0, mac_for(1), "UP");
    start();
    int32_t status = 99;
    std::thread caller;
    {
        kiv::ViewLock rebuilding;  // as sync_global_data holds it
        kiv::library_initialised = 0;
        caller = std::thread([&] {
            Bitmap bits{};
            status = kiv_device_state_info(bits.data(), 8, 0);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kiv::library_initialised = 1;
    }
    caller.join();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(kivtest::count_log(4, "KIV:UnAuthorized Access..KIV Library not initialised \n"), 0);
}

}  // namespace

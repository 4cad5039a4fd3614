// The derive-or-custom choice of the display calls: the two shared flags after each call,
// calls that end early and leave them, and a detail update's post-processing that keeps
// its derive path to its own thread while a managing client's calls run beside it.
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "display_fixture.h"

namespace {

using namespace displaytest;

// One row: both flags are set to their "before" values, the call runs, then its status and both
// flags are compared. Holding both flags in a row shows that a type call leaves the name flag
// alone and the other way round.
struct FlagCase {
    const char *what;
    uint8_t type_before, name_before;
    // Takes no arguments, so calls with different signatures fit one table; the two functions
    // without a status are wrapped to return 0.
    std::function<int32_t()> call;
    int32_t status;
    uint8_t type_after, name_after;
};

using DisplayFlags = DisplayTest;

// The rows show three rules. A type or name call that succeeds lowers its own flag, whether it
// derived or stored a custom value. A refused call changes neither, and model and brand calls
// leave both alone. The direct functions differ: storing a custom name lowers the name flag,
// storing a custom type does not lower the type flag.
TEST_F(DisplayFlags, ValuesAfterEachCall) {
    const std::vector<FlagCase> cases = {
        {"type, derived", 1, 1, [] { return update_device_displaytype(kMac, "TV", 4, kProducer); }, 0, 0, 1},
        {"type, custom", 0, 1, [] { return update_device_displaytype(kMac, "Router", 4, kProducer); }, 0, 0, 1},
        {"type, too long", 1, 1, [] { return update_device_displaytype(kMac, "TV", 33, kProducer); }, -2, 1, 1},
        {"type, producer", 1, 1, [] { return update_device_displaytype(kMac, "TV", 4, 5); }, -3, 1, 1},
        {"type, no slot", 1, 1, [] { return update_device_displaytype(kUnknownMac, "TV", 4, kProducer); }, -2, 1, 1},
        {"name, derived", 1, 1, [] { return update_device_displayname(kMac, "", 4, kProducer); }, 0, 1, 0},
        {"name, custom", 1, 0, [] { return update_device_displayname(kMac, "Hall", 4, kProducer); }, 0, 1, 0},
        {"name, too long", 1, 1, [] { return update_device_displayname(kMac, "", 65, kProducer); }, -2, 1, 1},
        {"name, producer", 1, 1, [] { return update_device_displayname(kMac, "", 4, 5); }, -3, 1, 1},
        {"name, no slot", 1, 1, [] { return update_device_displayname(kUnknownMac, "", 4, kProducer); }, -2, 1, 1},
        {"model, flag 1", 1, 1, [] { return update_device_displaymodel(kMac, "Pixel", 4, kProducer); }, 0, 1, 1},
        {"model, flag 0", 1, 0, [] { return update_device_displaymodel(kMac, "Pixel", 4, kProducer); }, 0, 1, 0},
        {"brand, flag 1", 1, 1, [] { return update_device_displaybrand(kMac, "Google", 4, kProducer); }, 0, 1, 1},
        {"brand, too long", 1, 1, [] { return update_device_displaybrand(kMac, "Google", 33, kProducer); }, -2, 1, 1},
        {"custom name stored", 1, 1, [] { updateDisplayNameCustom("Desk", kSlot, 10); return 0; }, 0, 1, 0},
        {"custom type stored", 1, 1, [] { updateDisplayTypeCustom("Desk", kSlot, 10); return 0; }, 0, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Set again for each row, since the call before may have lowered one of them.
        FingPostProcessorType = c.type_before;
        FingPostProcessorName = c.name_before;
        EXPECT_EQ(c.call(), c.status);
        EXPECT_EQ(FingPostProcessorType, c.type_after);
        EXPECT_EQ(FingPostProcessorName, c.name_after);
    }
}

// A flag raised for a call that is then refused stays up and is used by the next call to succeed,
// whoever makes it. Here the refusals come from producer 15, and the following "Hall" is lost: the
// name is derived from the brand instead.
TEST_F(DisplayFlags, ACallThatEndsEarlyLeavesTheNextCallToDerive) {
    set_ascii("DeviceIdList", kSlot, "DeviceBrand", "Sonos");
    FingPostProcessorName = 1;
    FingPostProcessorType = 1;
    EXPECT_EQ(update_device_displayname(kMac, "Hall", 4, 15), -3);
    EXPECT_EQ(update_device_displaytype(kMac, "Router", 4, 15), -3);

    // The next calls, whoever makes them, take the post-processor path.
    EXPECT_EQ(update_device_displayname(kMac, "Hall", 4, kProducer), 0);
    // "Router" also names a catalogue type, so on the derive path it lands in DeviceTypeZentora
    // and not in DeviceTypeCustom.
    EXPECT_EQ(update_device_displaytype(kMac, "Router", 4, kProducer), 0);
    EXPECT_EQ(ascii("DisplayNameZentora"), "Sonos");
    EXPECT_EQ(ascii("DeviceTypeZentora"), "Router");
    EXPECT_EQ(string("DisplayNameCustom"), "");
    EXPECT_EQ(ascii("DeviceTypeCustom"), "");
    EXPECT_FALSE(notified());

    // And the ones after them are the managing client's again.
    EXPECT_EQ(update_device_displayname(kMac, "Hall", 4, kProducer), 0);
    EXPECT_EQ(update_device_displaytype(kMac, "Router", 4, kProducer), 0);
    // Both flags were used up by the two calls before, so the same arguments now reach the custom
    // fields.
    EXPECT_EQ(string("DisplayNameCustom"), "Hall");
    EXPECT_EQ(ascii("DeviceTypeCustom"), "Router");
}

// ------------------------------------------------------------ post-processing scope
using DisplayPostProcessing = DisplayTest;

// Runs `release` and joins the thread when the test body leaves, failed assertions included.
class JoinOnExit {
public:
    // Keeps a reference to the thread and does not own it, so it must be declared after the thread
    // and after whatever the release function captures. Locals are destroyed in reverse order,
    // which then runs this destructor first.
    JoinOnExit(std::thread &thread, std::function<void()> release)
        : thread_(thread), release_(std::move(release)) {}
    ~JoinOnExit() {
        // The release comes before the join: the thread waits for that signal, and joining first
        // would block forever.
        release_();
        // A test that got to its end has already joined, so joinable() is false here. Destroying a
        // thread that is still joinable would end the whole process.
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread &thread_;
    std::function<void()> release_;
};

TEST_F(DisplayPostProcessing, InsideTheScopeBothCallsDeriveAndClearTheFlags) {
    set_ascii("DeviceIdList", kSlot, "DeviceBrand", "Sonos");
    set_ascii("DeviceIdList", kSlot, "DeviceModel", "One");
    {
        // While the scope is open, the calls made by this thread derive. The braces close it
        // before the results are read.
        kiv::PostProcessingScope scope;
        FingPostProcessorType = 1;
        FingPostProcessorName = 1;
        // LOUDSPEAKER is mapped to "Smart Speaker" by the catalogue, and the name is joined from
        // brand and model, so the empty name argument is not used.
        EXPECT_EQ(post_processor_update(kMac, "LOUDSPEAKER", "", kProducer), 0);
    }
    EXPECT_EQ(ascii("DeviceTypeZentora"), "Smart Speaker");
    EXPECT_EQ(ascii("DisplayNameZentora"), "Sonos-One");
    EXPECT_EQ(ascii("DeviceTypeCustom"), "");
    EXPECT_EQ(string("DisplayNameCustom"), "");
    EXPECT_FALSE(notified());
    EXPECT_EQ(FingPostProcessorType, 0);
    EXPECT_EQ(FingPostProcessorName, 0);
}

// post_processor_update does not choose the derive path by itself: without a scope and with both
// flags at 0, its "TV" is stored as a custom type.
TEST_F(DisplayPostProcessing, OutsideAnyScopeTheFlagsDecideAlone) {
    FingPostProcessorType = 0;
    FingPostProcessorName = 0;
    EXPECT_EQ(post_processor_update(kMac, "TV", "", kProducer), 0);
    EXPECT_EQ(ascii("DeviceTypeCustom"), "TV");
    EXPECT_EQ(ascii("DeviceTypeZentora"), "");
}

// A managing client's calls in one thread while a post-processing is open in another,
// with the shared flags at 1: every one of them stays custom, and the post-processing
// still derives.
TEST_F(DisplayPostProcessing, ConcurrentCustomCallsStayCustomWhileOneIsOpen) {
    std::atomic<int> stage{0};  // 1: scope open; 2: the custom calls are done
    // A plain integer is enough: the thread writes it and the test reads it after the join.
    int32_t post_processed = -1;
    std::thread post_processing([&] {
        kiv::PostProcessingScope scope;
        // Both flags are written before stage becomes 1. The test thread waits for that value
        // before it writes them, so these plain writes do not collide.
        FingPostProcessorType = 1;
        FingPostProcessorName = 1;
        stage = 1;
        while (stage.load() != 2) std::this_thread::yield();
        // By now the test thread's last round has left the type flag at 0, so the flag alone would
        // make this type custom. The open scope is what still makes it derive.
        post_processed = post_processor_update(kMac, "SMART_PLUG", "", kProducer);
    });
    // An ASSERT below returns from the test at once; without this the other thread would wait for
    // stage 2 forever.
    JoinOnExit joiner(post_processing, [&] { stage = 2; });
    while (stage.load() != 1) std::this_thread::yield();

    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE(i);
        const std::string n = std::to_string(i);
        // Raised in every round, because the calls lower them. At 1 they would send the calls to
        // the derive path if no scope were open in the other thread.
        FingPostProcessorType = 1;
        FingPostProcessorName = 1;
        ASSERT_EQ(update_device_displaytype(kOtherMac, ("Type " + n).c_str(), 4, kProducer), 0);
        ASSERT_EQ(update_device_displayname(kOtherMac, ("Name " + n).c_str(), 4, kProducer), 0);
        ASSERT_EQ(ascii("DeviceTypeCustom", kOtherSlot), "Type " + n);
        ASSERT_EQ(string("DisplayNameCustom", kOtherSlot), "Name " + n);
        // The calls stayed custom and still lowered the flags.
        EXPECT_EQ(FingPostProcessorType, 0);
        EXPECT_EQ(FingPostProcessorName, 0);
        // The model call neither lowers this flag nor derives because of it: the value goes to
        // DisplayModelCustom.
        FingPostProcessorName = 1;
        ASSERT_EQ(update_device_displaymodel(kOtherMac, ("Model " + n).c_str(), 4, kProducer), 0);
        ASSERT_EQ(ascii("DisplayModelCustom", kOtherSlot), "Model " + n);
        expect_notified(kOtherSlot, kProducer);
    }
    // After 200 rounds with raised flags, not one call for this slot was derived.
    EXPECT_EQ(ascii("DeviceTypeZentora", kOtherSlot), "");
    EXPECT_EQ(ascii("DisplayNameZentora", kOtherSlot), "");

    stage = 2;
    // Joined here, not left to joiner, because the checks below need the thread's result; joiner
    // then finds nothing to join.
    post_processing.join();
    EXPECT_EQ(post_processed, 0);
    EXPECT_EQ(ascii("DeviceTypeZentora"), "Smart Plug");
    EXPECT_EQ(ascii("DisplayNameZentora"), "DEV-3D:4E:5F");
    EXPECT_EQ(ascii("DeviceTypeCustom"), "");
    EXPECT_EQ(string("DisplayNameCustom"), "");
}

// The same, free-running: post-processings open and close while the custom calls run.
TEST_F(DisplayPostProcessing, InterleavedPostProcessingsAndCustomCallsKeepTheirPaths) {
    constexpr int kRounds = 200;
    std::atomic<bool> stop{false};
    // Counted in the thread and checked after the join, so a failed update is reported by the test
    // thread.
    std::atomic<int> derived{0}, failed{0};
    std::thread post_processing([&] {
        const char *types[] = {"TV", "SMART_PLUG"};
        for (int i = 0; !stop.load(); ++i) {
            // Opened and closed on each turn, so the custom calls can meet a post-processing at
            // any stage, including none.
            kiv::PostProcessingScope scope;
            // Both threads use the flags without waiting for each other here, so plain writes
            // would be a data race. atomic_ref gives atomic access to a variable that is itself
            // not atomic.
            std::atomic_ref(FingPostProcessorType).store(1);
            std::atomic_ref(FingPostProcessorName).store(1);
            if (post_processor_update(kMac, types[i % 2], "", kProducer) == 0) ++derived;
            else ++failed;
        }
    });
    JoinOnExit joiner(post_processing, [&] { stop = true; });

    for (int i = 0; i < kRounds; ++i) {
        SCOPED_TRACE(i);
        const std::string n = std::to_string(i);
        // The flags are not set in this loop; whatever value the other thread leaves in them,
        // these calls have to end in the custom fields.
        ASSERT_EQ(update_device_displaytype(kOtherMac, ("Type " + n).c_str(), 4, kProducer), 0);
        ASSERT_EQ(update_device_displayname(kOtherMac, ("Name " + n).c_str(), 4, kProducer), 0);
        ASSERT_EQ(update_device_displaybrand(kOtherMac, ("Brand " + n).c_str(), 4, kProducer), 0);
        ASSERT_EQ(ascii("DeviceTypeCustom", kOtherSlot), "Type " + n);
        ASSERT_EQ(string("DisplayNameCustom", kOtherSlot), "Name " + n);
        ASSERT_EQ(ascii("DisplayBrandCustom", kOtherSlot), "Brand " + n);
    }
    stop = true;
    post_processing.join();

    // Without a completed post-processing the checks below would prove nothing about the two
    // running side by side.
    EXPECT_GT(derived.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(ascii("DeviceTypeZentora", kOtherSlot), "");
    EXPECT_EQ(ascii("DisplayNameZentora", kOtherSlot), "");
    EXPECT_EQ(ascii("DeviceTypeCustom"), "");
    EXPECT_EQ(string("DisplayNameCustom"), "");
    // The name is the same after any turn. The derived type is "TV" or "Smart Plug" depending on
    // where the loop stopped.
    EXPECT_EQ(ascii("DisplayNameZentora"), "DEV-3D:4E:5F");
}

}  // namespace

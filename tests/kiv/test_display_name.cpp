// Display name: the composition of the Zentora name, the post-processor path that stores
// it, the managing client's custom name with its notification, and the refusals.
#include <string>
#include <vector>

#include "display_fixture.h"

namespace {

using namespace displaytest;

// The tests reach the name code at two levels. composed() calls the composition directly with a
// buffer it guards, while derive() and custom() go through update_device_displayname and its
// worker. Those two make the same call and differ in the shared flag FingPostProcessorName: at 1
// the worker composes and stores DisplayNameZentora, at 0 it handles the passed text as the
// client's custom name. A call that succeeds leaves the flag at 0, so derive() has to raise it
// again each time.
class DisplayNameTest : public DisplayTest {
protected:
    // Writes all three sources, empty ones included, so a table row inherits nothing from the row
    // before it.
    void set_sources(const std::string &brand, const std::string &model, const std::string &vendor) {
        set_ascii("DeviceIdList", kSlot, "DeviceBrand", brand);
        set_ascii("DeviceIdList", kSlot, "DeviceModel", model);
        set_ascii("DeviceIdList", kSlot, "DeviceMacVendor", vendor);
    }
    // The default length 18 is the 17 characters of the MAC text plus its NUL; the composition
    // halves it to find where the fallback starts. The default size 68 leaves room for the longest
    // brand and model pair, 32 + 1 + 32 = 65 characters and a NUL.
    std::string composed(const char *mac = kMac, int32_t mac_length = 18, size_t size = 68) {
        // One byte more than the size told to the call: the last '#' must survive, which catches a
        // write one past the end.
        std::vector<char> destination(size + 1, '#');
        calculateDisplayNameZentora(kSlot, mac, destination.data(), mac_length, size);
        EXPECT_EQ(destination[size], '#') << "wrote past the destination size";
        // Building the string stops at the first NUL, so this relies on the call having terminated
        // its text within the buffer.
        return destination.data();
    }
    // The value is passed along but plays no part in the derived name, hence the empty default.
    int32_t derive(const char *mac = kMac, const char *value = "") {
        FingPostProcessorName = 1;
        return update_device_displayname(mac, value, 4, kProducer);
    }
    // Leaves the flag alone, so the text is taken as a custom name only while the flag is 0. The
    // length is what the caller states, not the length of the text: the default 4 goes with names
    // such as "Hall light", which are stored whole.
    int32_t custom(const char *value, uint32_t length = 4, const char *mac = kMac,
                   int32_t producer_id = kProducer) {
        return update_device_displayname(mac, value, length, producer_id);
    }
};

// ------------------------------------------------------------ composition
struct NameCase {
    const char *rule;
    std::string brand, model, vendor;
    std::string expected;
};

// Two texts of 32 characters joined by "-" give the longest composed name, and the 100 character
// vendor is longer than the 64 that are kept of it.
const std::string k32A(32, 'A');
const std::string k32B(32, 'B');
const std::string k100V(100, 'V');

// The order is brand with model, brand, model, vendor, and last the tail of the MAC. A vendor is
// ignored as soon as a brand or a model is there: "Apple" with "Apple Inc" gives "Apple". A single
// space is not empty, so it wins as a brand and is not trimmed.
TEST_F(DisplayNameTest, CompositionTakesTheFirstRuleThatApplies) {
    const std::vector<NameCase> cases = {
        {"brand and model", "Apple", "iPhone 12", "Apple Inc", "Apple-iPhone 12"},
        {"brand only", "Apple", "", "Apple Inc", "Apple"},
        {"model only", "", "iPhone 12", "Apple Inc", "iPhone 12"},
        {"vendor only", "", "", "Apple Inc", "Apple Inc"},
        {"nothing known", "", "", "", "DEV-3D:4E:5F"},
        {"longest brand and model", k32A, k32B, "", k32A + "-" + k32B},
        {"vendor read 64 characters wide", "", "", k100V, std::string(64, 'V')},
        {"texts are taken as they are", " ", "", "", " "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rule);
        set_sources(c.brand, c.model, c.vendor);
        // Without this the counts of exactly 1 below would include the log lines of earlier rows.
        kivtest::clear_logs();
        EXPECT_EQ(composed(), c.expected);
        EXPECT_EQ(kivtest::count_log(1, "KIV: display_name_zentora : " + c.expected + " \n"), 1);
        EXPECT_EQ(kivtest::count_log_containing("KIV: Entering function: calculateDisplayNameZentora at line : "), 1);
    }
}

// A failed read drops that source and the rules go on with the rest: losing the brand of "Apple"
// and "iPhone" leaves "iPhone". In the vendor row the name is unchanged, yet the fault is still
// logged once, so the vendor is read even when brand and model already settle the name.
TEST_F(DisplayNameTest, FailedReadOfASourceCountsAsEmpty) {
    struct Case {
        const char *failing;
        const char *expected;
    } cases[] = {
        {"DeviceBrand", "iPhone"},
        {"DeviceModel", "Apple"},
        {"DeviceMacVendor", "Apple-iPhone"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.failing);
        set_sources("Apple", "iPhone", "Apple Inc");
        kivtest::clear_logs();
        // Injected after set_sources, and for the read of this one field in this one slot, so the
        // other two sources still come back.
        inject_fault("get_ascii", "DeviceIdList", kSlot, c.failing);
        EXPECT_EQ(composed(), c.expected);
        q7test_clear_faults();
        EXPECT_EQ(injected_fault_logs(), 1);
    }
}

// No source is set here, so the name is "DEV-" and the MAC text from offset length / 2. With 18
// the offset is 9, which skips "0A:1B:2C:"; with 17 it is 8, which keeps the colon in front of
// "3D". An offset of 17 is the terminating NUL, and 18 or a negative one must not be read at all.
TEST_F(DisplayNameTest, MacFallbackStartsAtHalfTheStatedLength) {
    struct Case {
        int32_t mac_length;
        const char *expected;
    } cases[] = {
        {18, "DEV-3D:4E:5F"},
        {17, "DEV-:3D:4E:5F"},  // integer half
        {0, "DEV-0A:1B:2C:3D:4E:5F"},
        {34, "DEV-"},           // the end of the text
        {36, "DEV-"},           // past the text: nothing of it
        {-2, "DEV-"},
        {INT32_MAX, "DEV-"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mac_length);
        EXPECT_EQ(composed(kMac, c.mac_length), c.expected);
    }
}

// The size counts the NUL. With 6, "Apple-iPhone" is cut to the five characters of "Apple", and
// with 1 just the NUL fits.
TEST_F(DisplayNameTest, CompositionIsBoundedByTheDestinationSize) {
    set_sources("Apple", "iPhone", "");
    EXPECT_EQ(composed(kMac, 18, 6), "Apple");
    EXPECT_EQ(composed(kMac, 18, 1), "");
    // There is no result to compare: the check is that the call returns without touching the null
    // pointer.
    calculateDisplayNameZentora(kSlot, kMac, nullptr, 18, 68);  // nothing to write into
    char untouched = '#';
    // With size 0 there is no room even for the terminator, so the byte must stay as it was.
    calculateDisplayNameZentora(kSlot, kMac, &untouched, 18, 0);
    EXPECT_EQ(untouched, '#');
    set_sources("", "", "");
    // With no sources and no MAC text the prefix stands alone; a null MAC must not be
    // dereferenced.
    EXPECT_EQ(composed(nullptr), "DEV-");
}

// ------------------------------------------------------------ post-processor path
TEST_F(DisplayNameTest, PostProcessorPathStoresTheComposedNameOnly) {
    set_sources("Samsung", "Galaxy", "");
    // A custom name is stored beforehand to show that deriving leaves it in place.
    set_string("DeviceIdList", kSlot, "DisplayNameCustom", "Kitchen tablet");
    // Counts the store writes made by the call. The single write is DisplayNameZentora, so nothing
    // else is touched, and the passed text turns up nowhere.
    const StoreCalls calls = store_calls_of([&] { EXPECT_EQ(derive(kMac, "ignored value"), 0); });
    EXPECT_EQ(ascii("DisplayNameZentora"), "Samsung-Galaxy");
    EXPECT_EQ(calls.sets, 1u);
    EXPECT_EQ(string("DisplayNameCustom"), "Kitchen tablet");
    EXPECT_FALSE(notified());
    // The flag is used up by the call; were it left at 1, the next client name would be derived
    // instead of stored.
    EXPECT_EQ(FingPostProcessorName, 0);
    EXPECT_EQ(kivtest::count_log(1, "KIV: Display Name Update Request at Index : 5 \n"), 1);
    EXPECT_EQ(ascii("DisplayNameZentora", kOtherSlot), "");
}

// The fallback tail is not cut from the caller's text: a lower case MAC finds its slot and still
// yields upper case digits.
TEST_F(DisplayNameTest, PostProcessorPathWithLowerCaseMacNamesTheDeviceInUpperCase) {
    EXPECT_EQ(derive(kLowerMac), 0);
    EXPECT_EQ(ascii("DisplayNameZentora"), "DEV-3D:4E:5F");
}

TEST_F(DisplayNameTest, WorkerLogsTheRequestedNameFirst) {
    EXPECT_EQ(custom("Hall light"), 0);
    const auto lines = kivtest::logs();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().level, 1);
    // rfind with position 0 is a prefix test. The message carries a source line number in its
    // middle, so its start and its end are checked separately.
    EXPECT_EQ(lines.front().text.rfind("KIV:Function:update_devicedisplayname_handler Line:", 0), 0u);
    EXPECT_NE(lines.front().text.find(" display_name:Hall light\n"), std::string::npos);
}

// ------------------------------------------------------------ custom (ODM) path
TEST_F(DisplayNameTest, CustomNameEqualToTheStoredOneWritesNothing) {
    set_string("DeviceIdList", kSlot, "DisplayNameCustom", "Hall light");
    // The comparison with the stored name comes before any write, so a repeated request costs no
    // store write and raises no notification.
    const StoreCalls calls = store_calls_of([&] { EXPECT_EQ(custom("Hall light"), 0); });
    EXPECT_EQ(calls.sets, 0u);
    EXPECT_FALSE(notified());
    EXPECT_EQ(kivtest::count_log(1, "KIV:Same device name update request from ODM. So, no need to process \n"), 1);
}

TEST_F(DisplayNameTest, CustomNameComparesItsFirstSixtyFourCharacters) {
    const std::string stored(64, 'n');
    set_string("DeviceIdList", kSlot, "DisplayNameCustom", stored);
    // Of the 68 characters passed, the first 64 match the stored name, so this is no change. The
    // stated 64 is the largest length the call accepts.
    EXPECT_EQ(custom((stored + "more").c_str(), 64), 0);
    EXPECT_FALSE(notified());
    // Differs in the 64th character alone and counts as new, so the comparison reaches the last
    // character kept.
    EXPECT_EQ(custom((std::string(63, 'n') + "m").c_str(), 64), 0);
    expect_notified(kSlot, kProducer);
}

// The two notification fields are written first and the name last, so whoever sees the new name
// already finds the slot and the producer that go with it.
TEST_F(DisplayNameTest, NewCustomNameAnnouncesTheSlotAndProducerBeforeTheName) {
    EXPECT_EQ(custom("Hall light"), 0);
    EXPECT_EQ(string("DisplayNameCustom"), "Hall light");
    expect_notified(kSlot, kProducer);
    EXPECT_EQ(ascii("DisplayNameZentora"), "");
    EXPECT_EQ(kivtest::count_log(1, "KIV:New device name update request from ODM. So, need to process \n"), 1);

    const Field value{"DeviceIdList", -1, "DisplayNameCustom", Field::String};
    const auto order = changed_after_each_write({kNotifiedIndex, kNotifiedProducer, value}, 3,
                                                [&] { custom("Hall light"); });
    // The four sets are the fields changed after 0, 1, 2 and 3 writes. Swapping any two writes of
    // the custom path would change one of them.
    const std::vector<std::set<std::string>> expected = {
        {},
        {"deviceUpdateCdIndex"},
        {"deviceUpdateCdIndex", "Producerid"},
        {"deviceUpdateCdIndex", "Producerid", "DisplayNameCustom"},
    };
    EXPECT_EQ(order, expected);
}

// Clearing differs from the stored name, so it is not taken as a repeat, but it takes its own
// branch: one write for the empty name and none for slot or producer.
TEST_F(DisplayNameTest, EmptyCustomNameClearsTheStoredOneWithoutNotification) {
    set_string("DeviceIdList", kSlot, "DisplayNameCustom", "Hall light");
    const StoreCalls calls = store_calls_of([&] { EXPECT_EQ(custom(""), 0); });
    EXPECT_EQ(calls.sets, 1u);
    EXPECT_EQ(string("DisplayNameCustom"), "");
    EXPECT_FALSE(notified());
    EXPECT_EQ(kivtest::count_log(1, "KIV:NULL user input is set as DisplayNameCustom \n"), 1);
}

TEST_F(DisplayNameTest, CustomNameKeepsTextTheAsciiFieldsWouldRefuse) {
    // "DisplayNameCustom" is a string field: any bytes but NUL.
    const std::string name = "Caf\xc3\xa9 \"tv\"\t1";
    // The escape \xa9 ends at the space after it; a hex digit there would be read as part of the
    // escape. The name is more than 4 bytes long and is stored whole despite the stated 4.
    EXPECT_EQ(custom(name.c_str()), 0);
    EXPECT_EQ(string("DisplayNameCustom"), name);
}

// Called without the worker, the function still notifies with the slot and producer it is given.
// It lowers the flag itself, but just on the branch that stores a name with text in it.
TEST_F(DisplayNameTest, UpdateDisplayNameCustomDirectly) {
    FingPostProcessorName = 1;
    updateDisplayNameCustom("Desk", kOtherSlot, 90);
    EXPECT_EQ(string("DisplayNameCustom", kOtherSlot), "Desk");
    expect_notified(kOtherSlot, 90);
    EXPECT_EQ(FingPostProcessorName, 0);  // a stored name clears the flag

    FingPostProcessorName = 1;
    updateDisplayNameCustom("", kOtherSlot, 90);
    EXPECT_EQ(string("DisplayNameCustom", kOtherSlot), "");
    EXPECT_EQ(FingPostProcessorName, 1);  // an empty one does not

    // Forgets the notification of "Desk" above, so the last check speaks for the two refused
    // calls: a slot past the table and a null name.
    clear_notification();
    updateDisplayNameCustom("Desk", 256, 90);
    updateDisplayNameCustom(nullptr, kSlot, 90);
    EXPECT_FALSE(notified());
}

// ------------------------------------------------------------ refusals
TEST_F(DisplayNameTest, StatedLengthIsBoundedAtSixtyFourAsAnUnsignedNumber) {
    // Raised so that the check after the loop can tell a refusal from a completed call, which
    // would have lowered it.
    FingPostProcessorName = 1;
    // As unsigned numbers -1 is 4294967295 and INT32_MIN is 2147483648, both far above 64, so
    // negative lengths are refused here. The type call takes a signed length and lets them pass.
    for (uint32_t length : {65u, 1000u, static_cast<uint32_t>(-1), static_cast<uint32_t>(INT32_MIN)}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(update_device_displayname(kMac, "x", length, kProducer), -2);
    }
    // The length is checked before a worker thread is started and before anything is logged.
    EXPECT_EQ(kivtest::thread_creations(), 0);
    EXPECT_TRUE(kivtest::logs().empty());
    EXPECT_EQ(FingPostProcessorName, 1);
    // Needed because the refusals left it at 1, and the next call would derive a name instead of
    // storing "x".
    FingPostProcessorName = 0;
    EXPECT_EQ(custom("x", 64), 0);
    EXPECT_EQ(string("DisplayNameCustom"), "x");
}

TEST_F(DisplayNameTest, MacWithoutSlotIsRefusedAndGetsNone) {
    // Taken before the call to show that looking up an unknown MAC does not allocate a slot for
    // it.
    const int32_t used = get_total_kiv_entries_used();
    EXPECT_EQ(custom("Hall light", 4, kUnknownMac), -2);
    EXPECT_EQ(kivtest::count_log(4, "KIV:Illegal Mac address \n"), 1);
    EXPECT_EQ(get_total_kiv_entries_used(), used);
    EXPECT_FALSE(notified());
}

TEST_F(DisplayNameTest, LowerCaseMacFindsTheSameSlot) {
    EXPECT_EQ(custom("Hall light", 4, kLowerMac), 0);
    EXPECT_EQ(string("DisplayNameCustom"), "Hall light");
}

// 15 is refused with its own status -3, while 100 is the highest id the call accepts.
TEST_F(DisplayNameTest, ProducerIds) {
    EXPECT_EQ(custom("Hall light", 4, kMac, 15), -3);
    EXPECT_EQ(kivtest::count_log(4, "KIV:Illegal Producer is passed :-3\n"), 1);
    EXPECT_FALSE(notified());
    EXPECT_EQ(custom("Hall light", 4, kMac, 100), 0);
    expect_notified(kSlot, 100);
}

// The call still starts its worker, and the refusal is the worker's. It comes before the flag is
// used, so the flag stays at 1 for the next call.
TEST_F(DisplayNameTest, NotInitialisedIsRefusedByTheWorker) {
    kiv::library_initialised = 0;
    EXPECT_EQ(derive(), -2);
    // Put back before the store is read again. EXPECT does not leave the test, so this line runs
    // even if the status above was wrong.
    kiv::library_initialised = 1;
    EXPECT_EQ(kivtest::count_log(4, kNotInitialised), 1);
    EXPECT_EQ(FingPostProcessorName, 1);
    EXPECT_EQ(ascii("DisplayNameZentora"), "");
}

// No worker ran, so nothing lowered the flag. The caller gets -16, while the log holds the 11 that
// the thread creation returned.
TEST_F(DisplayNameTest, WorkerThreadNotCreated) {
    kivtest::fail_thread_creation(1);
    EXPECT_EQ(derive(), -16);
    EXPECT_EQ(kivtest::count_log(4, "KIV:processor Device name thread creation failed with status 11\n"), 1);
    EXPECT_EQ(FingPostProcessorName, 1);
}

TEST_F(DisplayNameTest, NullArgumentsAreRefused) {
    EXPECT_EQ(update_device_displayname(nullptr, "x", 1, kProducer), -2);
    EXPECT_EQ(update_device_displayname(kMac, nullptr, 1, kProducer), -2);
    // The exported worker checks its argument by itself, since it can be started without going
    // through the call.
    EXPECT_EQ(run_worker(update_devicedisplayname_handler, nullptr), -2);
}

// The same request gives two results. The first run finds the flag at 1, composes a name, ignores
// "Hall light" and lowers the flag; the second finds 0 and stores "Hall light" as the custom name.
TEST_F(DisplayNameTest, WorkerRunDirectlyFollowsTheFlag) {
    display_request request = request_for(kMac, kProducer);
    std::strcpy(request.display_name, "Hall light");
    FingPostProcessorName = 1;
    EXPECT_EQ(run_worker(update_devicedisplayname_handler, &request), 0);
    EXPECT_EQ(ascii("DisplayNameZentora"), "DEV-3D:4E:5F");
    EXPECT_EQ(string("DisplayNameCustom"), "");
    EXPECT_EQ(run_worker(update_devicedisplayname_handler, &request), 0);
    EXPECT_EQ(string("DisplayNameCustom"), "Hall light");
}

}  // namespace

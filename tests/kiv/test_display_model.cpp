// Display model and brand: the managing client's custom values with their notification,
// the name flag that empties them, and the refusals. The two calls are twins; each test
// runs for both.
#include <string>
#include <vector>

#include "display_fixture.h"

namespace {

using namespace displaytest;

// Everything in which the two calls differ as far as the shared tests are concerned, so that each
// test body is written once and takes its expectations from the parameter.
struct Twin {
    const char *name;
    int32_t (*call)(const char *, const char *, int32_t, int32_t);
    void *(*worker)(void *);
    const char *store_field;
    const char *same_message;
    const char *new_message;
    // Whether the call logs the index of the slot it found: the model call does, the brand call
    // does not.
    bool logs_slot;
};

// GoogleTest finds this overload through the namespace of Twin and prints the name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const Twin &twin, std::ostream *os) { *os << twin.name; }

const Twin kTwins[] = {
    {"model", update_device_displaymodel, update_devicedisplaymodel_handler, "DisplayModelCustom",
     "KIV:Same device model update request from ODM. So, no need to process \n",
     "KIV:New device model update request from ODM. So, need to process \n", true},
    {"brand", update_device_displaybrand, update_devicedisplaybrand_handler, "DisplayBrandCustom",
     "KIV:Same device brand update request from ODM. So, no need to process \n",
     "KIV:New device brand update request from ODM. So, need to process \n", false},
};

class DisplayModelBrandTest : public DisplayTest, public ::testing::WithParamInterface<Twin> {
protected:
    const Twin &twin() const { return GetParam(); }
    // The defaults make an accepted request, so a test names only what it varies. The length of 4
    // need not match the text: "Pixel 7" has seven characters and is still stored whole. The value
    // comes first here, but the MAC comes first in the real call.
    int32_t call(const char *value, int32_t length = 4, const char *mac = kMac, int32_t producer_id = kProducer) {
        return twin().call(mac, value, length, producer_id);
    }
    std::string stored() { return ascii(twin().store_field); }
    void store(const std::string &value) { set_ascii("DeviceIdList", kSlot, twin().store_field, value); }
    Field value_field() const { return {"DeviceIdList", -1, twin().store_field, Field::Ascii}; }
    // Points into the caller's request, so the text written through it is what the worker reads.
    // The name is compared as a std::string because comparing two character pointers would compare
    // addresses.
    char *request_field(display_request &request) const {
        return std::string(twin().name) == "model" ? request.display_model : request.display_brand;
    }
};

TEST_P(DisplayModelBrandTest, ValueEqualToTheStoredOneWritesNothing) {
    store("Pixel 7");
    const StoreCalls calls = store_calls_of([&] { EXPECT_EQ(call("Pixel 7"), 0); });
    EXPECT_EQ(calls.sets, 0u);
    EXPECT_FALSE(notified());
    EXPECT_EQ(kivtest::count_log(1, twin().same_message), 1);
}

TEST_P(DisplayModelBrandTest, NewValueAnnouncesTheSlotAndProducerBeforeTheValue) {
    EXPECT_EQ(call("Pixel 7"), 0);
    EXPECT_EQ(stored(), "Pixel 7");
    expect_notified(kSlot, kProducer);
    EXPECT_EQ(kivtest::count_log(1, twin().new_message), 1);

    const auto order = changed_after_each_write({kNotifiedIndex, kNotifiedProducer, value_field()}, 3,
                                                [&] { call("Pixel 7"); });
    // Entry i holds the fields changed after i writes, so three writes give four entries, the
    // first empty. The value goes last: whoever sees it change can already read the slot and
    // producer that belong to it.
    const std::vector<std::set<std::string>> expected = {
        {},
        {"deviceUpdateCdIndex"},
        {"deviceUpdateCdIndex", "Producerid"},
        {"deviceUpdateCdIndex", "Producerid", twin().store_field},
    };
    EXPECT_EQ(order, expected);
}

// Unlike the display type and name, clearing a custom model or brand is announced.
TEST_P(DisplayModelBrandTest, EmptyValueClearsAtOnceThenAnnouncesAndClearsAgain) {
    store("Pixel 7");
    const StoreCalls calls = store_calls_of([&] { EXPECT_EQ(call(""), 0); });
    // The four writes are the immediate clear, the slot, the producer and the second clear.
    EXPECT_EQ(calls.sets, 4u);
    EXPECT_EQ(stored(), "");
    expect_notified(kSlot, kProducer);

    const auto order = changed_after_each_write({kNotifiedIndex, kNotifiedProducer, value_field()}, 4,
                                                [&] { call(""); });
    const std::string field = twin().store_field;
    // The last two entries are equal because the fourth write touches a field that the first one
    // has already changed.
    const std::vector<std::set<std::string>> expected = {
        {},
        {field},
        {field, "deviceUpdateCdIndex"},
        {field, "deviceUpdateCdIndex", "Producerid"},
        {field, "deviceUpdateCdIndex", "Producerid"},
    };
    EXPECT_EQ(order, expected);
}

TEST_P(DisplayModelBrandTest, WhileTheNameFlagIsOneTheValueIsStoredEmpty) {
    store("Pixel 7");
    FingPostProcessorName = 1;
    EXPECT_EQ(call("Galaxy"), 0);
    EXPECT_EQ(stored(), "");
    expect_notified(kSlot, kProducer);
    EXPECT_EQ(FingPostProcessorName, 1);

    // Equal to the stored value: nothing happens, the flag stays.
    clear_notification();
    EXPECT_EQ(call(""), 0);
    EXPECT_FALSE(notified());
    EXPECT_EQ(FingPostProcessorName, 1);
}

TEST_P(DisplayModelBrandTest, AStoredValueClearsTheNameFlagOnlyWhenNew) {
    store("Pixel 7");
    EXPECT_EQ(call("Galaxy"), 0);
    EXPECT_EQ(FingPostProcessorName, 0);
    EXPECT_EQ(FingPostProcessorType, 0);
    EXPECT_EQ(stored(), "Galaxy");
}

TEST_P(DisplayModelBrandTest, NegativeProducerIdStoresAndAnnouncesNothing) {
    // check_producer_id lets negative multiples of 10 through.
    store("Pixel 7");
    // The status is 0 although the value was dropped, so a caller cannot tell from it that nothing
    // was stored.
    EXPECT_EQ(call("Galaxy", 4, kMac, -10), 0);
    EXPECT_EQ(stored(), "Pixel 7");
    EXPECT_FALSE(notified());
    EXPECT_EQ(call("", 4, kMac, -10), 0);
    EXPECT_EQ(stored(), "");  // the immediate clear still happens
    EXPECT_FALSE(notified());
}

TEST_P(DisplayModelBrandTest, StatedLengthAboveThirtyTwoIsRefusedNegativePasses) {
    EXPECT_EQ(call("Galaxy", 33), -2);
    EXPECT_EQ(call("Galaxy", INT32_MAX), -2);
    // No thread and no log: the length is refused before a worker is started, and silently, unlike
    // an unknown MAC or a bad producer id.
    EXPECT_EQ(kivtest::thread_creations(), 0);
    EXPECT_TRUE(kivtest::logs().empty());
    EXPECT_EQ(call("Galaxy", -1), 0);
    EXPECT_EQ(stored(), "Galaxy");
    EXPECT_EQ(call("Pixel", 32), 0);
    EXPECT_EQ(stored(), "Pixel");
}

TEST_P(DisplayModelBrandTest, ValueIsCutToThirtyTwoCharacters) {
    // 40 characters come in with a stated length of 8, and 32 are kept: the stated length does not
    // decide where the text is cut.
    EXPECT_EQ(call(std::string(40, 'm').c_str(), 8), 0);
    EXPECT_EQ(stored(), std::string(32, 'm'));
}

TEST_P(DisplayModelBrandTest, MacWithoutSlotIsRefusedAndGetsNone) {
    // Taken before the call, so that the later comparison shows the lookup of an unknown MAC did
    // not use up an entry.
    const int32_t used = get_total_kiv_entries_used();
    EXPECT_EQ(call("Galaxy", 4, kUnknownMac), -2);
    EXPECT_EQ(kivtest::count_log(4, std::string("KIV:Illegeal Mac address:") + kUnknownMac + " \n"), 1);
    EXPECT_EQ(get_total_kiv_entries_used(), used);
    EXPECT_FALSE(notified());
}

TEST_P(DisplayModelBrandTest, LowerCaseMacFindsTheSameSlotAndOnlyTheModelLogsIt) {
    EXPECT_EQ(call("Galaxy", 4, kLowerMac), 0);
    EXPECT_EQ(stored(), "Galaxy");
    EXPECT_EQ(kivtest::count_log(2, "KIV:index is 5 \r\n"), twin().logs_slot ? 1 : 0);
}

TEST_P(DisplayModelBrandTest, ProducerRefusedNotInitialisedThreadNotCreated) {
    // Set in advance so that the check at the end would reveal a refusal that cleared the flag on
    // its way out.
    FingPostProcessorName = 1;
    EXPECT_EQ(call("Galaxy", 4, kMac, 25), -3);
    EXPECT_EQ(kivtest::count_log(4, "KIV:Illegal Producer is passed :-3\n"), 1);

    kiv::library_initialised = 0;
    EXPECT_EQ(call("Galaxy"), -2);
    // Restored before the next step, which would otherwise stop at -2 and never reach the thread
    // creation that has to give -16.
    kiv::library_initialised = 1;
    EXPECT_EQ(kivtest::count_log(4, kNotInitialised), 1);

    kivtest::fail_thread_creation(1);
    EXPECT_EQ(call("Galaxy"), -16);
    // 11 is EAGAIN on Linux. Both twins log this same text, which speaks of the device name.
    EXPECT_EQ(kivtest::count_log(4, "KIV:Postprocessor Device name thread creation failed with threadStatus 11\n"), 1);

    EXPECT_EQ(FingPostProcessorName, 1);
    EXPECT_EQ(stored(), "");
    EXPECT_FALSE(notified());
}

// "Galaxy" over "Galaxy" would normally write nothing. With the read failing there is no stored
// text to match, so the request is carried out and announced, and still returns 0.
TEST_P(DisplayModelBrandTest, FailedReadOfTheStoredValueTreatsTheValueAsNew) {
    store("Galaxy");
    inject_fault("get_ascii", "DeviceIdList", kSlot, twin().store_field);
    EXPECT_EQ(call("Galaxy"), 0);
    q7test_clear_faults();
    expect_notified(kSlot, kProducer);
    EXPECT_EQ(injected_fault_logs(), 1);
}

TEST_P(DisplayModelBrandTest, NullArgumentsAreRefused) {
    EXPECT_EQ(twin().call(nullptr, "x", 1, kProducer), -2);
    EXPECT_EQ(twin().call(kMac, nullptr, 1, kProducer), -2);
    EXPECT_EQ(run_worker(twin().worker, nullptr), -2);
}

// Both runs use the same request and differ only in the flag, which the test sets by hand. The
// second run storing "Galaxy" also shows that the first did not empty the text inside the request.
TEST_P(DisplayModelBrandTest, WorkerRunDirectlyFollowsTheNameFlag) {
    display_request request = request_for(kMac, kProducer);
    std::strcpy(request_field(request), "Galaxy");
    FingPostProcessorName = 1;
    EXPECT_EQ(run_worker(twin().worker, &request), 0);
    EXPECT_EQ(stored(), "");
    expect_notified(kSlot, kProducer);
    FingPostProcessorName = 0;
    EXPECT_EQ(run_worker(twin().worker, &request), 0);
    EXPECT_EQ(stored(), "Galaxy");
}

// The generator makes "model" and "brand" the test name suffixes; GoogleTest needs them unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Twins, DisplayModelBrandTest, ::testing::ValuesIn(kTwins),
                         [](const auto &info) { return std::string(info.param.name); });

// The points in which the twins differ beyond their names.
using DisplayModelOnly = DisplayTest;

TEST_F(DisplayModelOnly, ModelComparesTheStoredValueSixtyFourCharactersWide) {
    // A stored model longer than any request (written by the field update) differs from
    // its first 32 characters.
    const std::string long_model(40, 'm');
    set_ascii("DeviceIdList", kSlot, "DisplayModelCustom", long_model);
    // The request is cut to 32 characters and compared with the stored 40, so it counts as new. A
    // comparison only 32 wide would find them equal and leave the long text in place.
    EXPECT_EQ(update_device_displaymodel(kMac, long_model.c_str(), 4, kProducer), 0);
    EXPECT_EQ(ascii("DisplayModelCustom"), std::string(32, 'm'));
    expect_notified(kSlot, kProducer);
}

}  // namespace

// Display type: the post-processor path through the catalogue, the managing client's
// custom type with its notification, and the refusals of the call and its worker.
#include <string>
#include <vector>

#include "display_fixture.h"

namespace {

using namespace displaytest;

// Two helpers make the same call to update_device_displaytype and differ in the shared flag.
// derive() raises FingPostProcessorType, so the worker looks the text up in the catalogue and
// stores the result in DeviceTypeZentora. custom() leaves the flag alone, so while it is 0 the
// text is compared with DeviceTypeCustom and stored there, with a notification if it is new and
// not empty. A successful call lowers the flag again.
class DisplayTypeTest : public DisplayTest {
protected:
    // The flag is raised before each call because the call before has used it up; without it the
    // text would be stored as a custom type.
    int32_t derive(const char *fing_type) {
        FingPostProcessorType = 1;
        return update_device_displaytype(kMac, fing_type, 4, kProducer);
    }
    // The length is signed here, unlike that of the name call, which is why negative values can be
    // tried. It is only what the caller states and need not match the text.
    int32_t custom(const char *value, int32_t length = 4, const char *mac = kMac,
                   int32_t producer_id = kProducer) {
        return update_device_displaytype(mac, value, length, producer_id);
    }
};

// ------------------------------------------------------------ post-processor path
struct DeriveCase {
    const char *fing_type;
    const char *stored;    // "DeviceTypeZentora" before
    const char *expected;  // after
    bool mapped;           // a catalogue row matched
};

// A text matches a row by its Fing type or by its type name, and both comparisons are exact:
// "laptop" and "GARAGE " with its trailing space find nothing. A match replaces what is stored, so
// SMOKE turns "Camera" into "Security (Generic)". Without a match the default fills an empty field
// but keeps an existing type, so "Camera" survives NO_SUCH_TYPE.
TEST_F(DisplayTypeTest, PostProcessorPathMapsFingTypesThroughTheCatalogue) {
    const DeriveCase cases[] = {
        {"GARAGE", "", "IoT (Generic)", true},           // first of the two rows wins
        {"SMART_PLUG", "", "Smart Plug", true},
        {"SMOKE", "Camera", "Security (Generic)", true},  // a match replaces the stored type
        {"RFID", "", "Network (Generic)", true},          // the last row
        {"GENERIC", "", "Network (Generic)", true},       // the first row
        {"Laptop", "", "Laptop", true},                   // a type name matches too
        {"laptop", "", "Network (Generic)", false},       // case-sensitive: default
        {"GARAGE ", "", "Network (Generic)", false},
        {"NO_SUCH_TYPE", "Camera", "Camera", false},      // the default only fills an empty type
        {"", "", "Network (Generic)", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fing_type);
        // Written for each row, since the row before leaves its own result in the field and the
        // default depends on whether the field is empty.
        set_ascii("DeviceIdList", kSlot, "DeviceTypeZentora", c.stored);
        kivtest::clear_logs();
        EXPECT_EQ(derive(c.fing_type), 0);
        EXPECT_EQ(ascii("DeviceTypeZentora"), c.expected);
        // Lowered whether or not a row matched.
        EXPECT_EQ(FingPostProcessorType, 0);
        EXPECT_EQ(kivtest::count_log(1, "FingPostProcessorType flag = 1\n"), 1);
        EXPECT_EQ(kivtest::count_log(1, std::string("KIV: device type received from fing query : ") +
                                            c.fing_type + " \n"), 1);
        // Logged for a match only. When the default is written, the message about the missing type
        // below is the one that appears, so a row gets exactly one of the two.
        EXPECT_EQ(kivtest::count_log(1, std::string("DeviceTypeZentora field is set as : ") +
                                            c.expected + " \n"), c.mapped ? 1 : 0);
        EXPECT_EQ(kivtest::count_log(1, "KIV: No Zentora type found corresponding to fing type received "
                                        "in query in static table\n"), c.mapped ? 0 : 1);
    }
}

TEST_F(DisplayTypeTest, PostProcessorPathLogsTheRowItMapped) {
    EXPECT_EQ(derive("GARAGE"), 0);
    EXPECT_EQ(kivtest::count_log(1, "KIV: device type received from fing query is: GARAGE has mapped to : "
                                    "IoT (Generic) \n"), 1);
    // Keeps the lines of the GARAGE call out of the second count.
    kivtest::clear_logs();
    EXPECT_EQ(derive("Laptop"), 0);
    // The log names the Fing type of the row that matched, not the text passed: "Laptop" matched
    // by type name and is reported as LAPTOP.
    EXPECT_EQ(kivtest::count_log(1, "KIV: device type received from fing query is: LAPTOP has mapped to : "
                                    "Laptop \n"), 1);
}

TEST_F(DisplayTypeTest, PostProcessorPathTouchesNeitherCustomTypeNorNotification) {
    // Stored beforehand, so a stray write to the custom field would show.
    set_ascii("DeviceIdList", kSlot, "DeviceTypeCustom", "My type");
    EXPECT_EQ(derive("TV"), 0);
    EXPECT_EQ(ascii("DeviceTypeZentora"), "TV");
    EXPECT_EQ(ascii("DeviceTypeCustom"), "My type");
    EXPECT_FALSE(notified());
    EXPECT_EQ(ascii("DeviceTypeZentora", kOtherSlot), "");
}

TEST_F(DisplayTypeTest, PostProcessorPathLogsARefusedWrite) {
    // A refused write is logged; the status stays 0.
    inject_fault("set_ascii", "DeviceIdList", kSlot, "DeviceTypeZentora");
    // The caller cannot tell from the status that the type was not stored; the log is the only
    // sign of it.
    EXPECT_EQ(derive("TV"), 0);
    // Lifted before the field is read back and the log is counted.
    q7test_clear_faults();
    EXPECT_EQ(ascii("DeviceTypeZentora"), "");
    EXPECT_EQ(injected_fault_logs(), 1);
}

// ------------------------------------------------------------ custom (ODM) path
TEST_F(DisplayTypeTest, CustomTypeEqualToTheStoredOneWritesNothing) {
    set_ascii("DeviceIdList", kSlot, "DeviceTypeCustom", "Router");
    // The equal value is found before anything is written, so neither the type nor the
    // notification fields are touched.
    const StoreCalls calls = store_calls_of([&] { EXPECT_EQ(custom("Router"), 0); });
    EXPECT_EQ(calls.sets, 0u);
    EXPECT_FALSE(notified());
    EXPECT_EQ(kivtest::count_log(1, "KIV:Same device type update request from ODM. So, no need to process \n"), 1);
}

TEST_F(DisplayTypeTest, CustomTypeComparesItsFirstThirtyTwoCharacters) {
    const std::string stored(32, 'T');
    set_ascii("DeviceIdList", kSlot, "DeviceTypeCustom", stored);
    // The value is cut to 32 characters whatever length the caller states.
    EXPECT_EQ(custom((stored + "EXTRA").c_str(), 10), 0);
    EXPECT_FALSE(notified());
    EXPECT_EQ(ascii("DeviceTypeCustom"), stored);
}

// Slot and producer are written before the type, so a reader that sees the new type finds both
// already in place. The derived field stays empty.
TEST_F(DisplayTypeTest, NewCustomTypeAnnouncesTheSlotAndProducerBeforeTheValue) {
    EXPECT_EQ(custom("Router"), 0);
    EXPECT_EQ(ascii("DeviceTypeCustom"), "Router");
    expect_notified(kSlot, kProducer);
    EXPECT_EQ(ascii("DeviceTypeZentora"), "");
    EXPECT_EQ(kivtest::count_log(1, "KIV:New device type update request from ODM. So, need to process \n"), 1);
    EXPECT_EQ(kivtest::count_log(1, "FingPostProcessorType flag = 0\n"), 1);

    const Field value{"DeviceIdList", -1, "DeviceTypeCustom", Field::Ascii};
    const auto order = changed_after_each_write({kNotifiedIndex, kNotifiedProducer, value}, 3,
                                                [&] { custom("Router"); });
    // The entries are the fields changed after 0, 1, 2 and 3 writes, so the writing order is
    // fixed, not just the final state.
    const std::vector<std::set<std::string>> expected = {
        {},
        {"deviceUpdateCdIndex"},
        {"deviceUpdateCdIndex", "Producerid"},
        {"deviceUpdateCdIndex", "Producerid", "DeviceTypeCustom"},
    };
    EXPECT_EQ(order, expected);
}

// The comparison with the stored value comes first and the test for an empty text second. "Router"
// to "" is a change and costs one write; "" to "" is a repeat and costs none.
TEST_F(DisplayTypeTest, EmptyCustomTypeClearsTheStoredOneWithoutNotification) {
    set_ascii("DeviceIdList", kSlot, "DeviceTypeCustom", "Router");
    const StoreCalls calls = store_calls_of([&] { EXPECT_EQ(custom(""), 0); });
    // One write for the empty type; a notification would have added two more.
    EXPECT_EQ(calls.sets, 1u);
    EXPECT_EQ(ascii("DeviceTypeCustom"), "");
    EXPECT_FALSE(notified());
    EXPECT_EQ(kivtest::count_log(1, "KIV:NULL user input is set as DeviceTypeCustom \n"), 1);

    // Already empty: the same request, nothing to do.
    kivtest::clear_logs();
    const StoreCalls again = store_calls_of([&] { EXPECT_EQ(custom(""), 0); });
    EXPECT_EQ(again.sets, 0u);
    EXPECT_EQ(kivtest::count_log(1, "KIV:Same device type update request from ODM. So, no need to process \n"), 1);
}

// With the read failing, the stored "Router" is not seen, so the same value is treated as a change
// and announced. An unreadable field leads to one notification too many, not to a lost update.
TEST_F(DisplayTypeTest, FailedReadOfTheCustomTypeTreatsTheValueAsNew) {
    set_ascii("DeviceIdList", kSlot, "DeviceTypeCustom", "Router");
    inject_fault("get_ascii", "DeviceIdList", kSlot, "DeviceTypeCustom");
    EXPECT_EQ(custom("Router"), 0);
    q7test_clear_faults();
    expect_notified(kSlot, kProducer);
    EXPECT_EQ(injected_fault_logs(), 1);
}

// Called directly, the function uses the slot and producer it is given, with no MAC lookup in
// between.
TEST_F(DisplayTypeTest, UpdateDisplayTypeCustomDirectly) {
    updateDisplayTypeCustom("Extender", kOtherSlot, 70);
    EXPECT_EQ(ascii("DeviceTypeCustom", kOtherSlot), "Extender");
    expect_notified(kOtherSlot, 70);
    EXPECT_EQ(kivtest::count_log_containing("KIV: Entering function: updateDisplayTypeCustom at line : "), 1);

    // A slot outside the table and a null value write nothing.
    clear_notification();
    // 256 and -1 lie just outside the two ends of the table, so both bounds are tried.
    updateDisplayTypeCustom("Extender", 256, 70);
    updateDisplayTypeCustom("Extender", -1, 70);
    updateDisplayTypeCustom(nullptr, kSlot, 70);
    EXPECT_FALSE(notified());
    EXPECT_EQ(ascii("DeviceTypeCustom"), "");
}

// ------------------------------------------------------------ refusals
TEST_F(DisplayTypeTest, StatedLengthAboveThirtyTwoIsRefusedBeforeAnyWorker) {
    // Raised so that a call that got as far as the worker would show, by lowering it or by storing
    // "TV".
    FingPostProcessorType = 1;
    EXPECT_EQ(update_device_displaytype(kMac, "TV", 33, kProducer), -2);
    EXPECT_EQ(update_device_displaytype(kMac, "TV", INT32_MAX, kProducer), -2);
    // The refusal comes before a thread is started and leaves no log line, so the status is all
    // the caller gets.
    EXPECT_EQ(kivtest::thread_creations(), 0);
    EXPECT_EQ(FingPostProcessorType, 1);
    EXPECT_TRUE(kivtest::logs().empty());
    EXPECT_EQ(ascii("DeviceTypeZentora"), "");

    // 32 and any negative length pass.
    EXPECT_EQ(update_device_displaytype(kMac, "TV", 32, kProducer), 0);
    // The signed length is checked against the upper limit alone, and -1 is below 32. The value is
    // still read up to its NUL, so the text is stored in full.
    EXPECT_EQ(custom("Router", -1), 0);
    EXPECT_EQ(custom("Gaming", INT32_MIN), 0);
    // The later of the two custom calls wins, which shows that INT32_MIN got through as well.
    EXPECT_EQ(ascii("DeviceTypeCustom"), "Gaming");
}

TEST_F(DisplayTypeTest, MacWithoutSlotIsRefusedAndGetsNone) {
    // Compared after the call: looking up a MAC must not take a slot for it.
    const int32_t used = get_total_kiv_entries_used();
    EXPECT_EQ(custom("Router", 4, kUnknownMac), -2);
    EXPECT_EQ(kivtest::count_log(4, std::string("KIV:Illegal Mac address:") + kUnknownMac + " \n"), 1);
    EXPECT_EQ(get_total_kiv_entries_used(), used);
    // The temporary string gives the lookup a writable copy of the constant text; it lives until
    // the end of the statement. -1 means that no slot was found.
    EXPECT_EQ(check_macaddress_entry(const_cast<char *>(std::string(kUnknownMac).data())), -1);
    EXPECT_FALSE(notified());

    // Text that is no MAC at all, or is empty, gets the same status as a well-formed MAC without a
    // slot.
    EXPECT_EQ(custom("Router", 4, "not a mac"), -2);
    EXPECT_EQ(custom("Router", 4, ""), -2);
}

TEST_F(DisplayTypeTest, LowerCaseMacFindsTheSameSlot) {
    EXPECT_EQ(custom("Router", 4, kLowerMac), 0);
    EXPECT_EQ(ascii("DeviceTypeCustom"), "Router");
    expect_notified(kSlot, kProducer);
}

// Accepted ids are the multiples of ten from 0 to 100. The refused list holds negatives, numbers
// between the tens, and 110 and 200, which are multiples but too high.
TEST_F(DisplayTypeTest, ProducerIds) {
    for (int32_t id : {-1, -15, 1, 15, 101, 110, 200}) {
        SCOPED_TRACE(id);
        kivtest::clear_logs();
        EXPECT_EQ(custom("Router", 4, kMac, id), -3);
        // The number in the message is the status -3, not the id that was refused.
        EXPECT_EQ(kivtest::count_log(4, "KIV:Illegal Producer is passed :-3\n"), 1);
    }
    EXPECT_FALSE(notified());
    for (int32_t id = 0; id <= 100; id += 10) {
        SCOPED_TRACE(id);
        // A different text each turn: a repeated one would count as no change, write nothing and
        // leave the producer of the turn before in the notification.
        const std::string value = "Type " + std::to_string(id);
        EXPECT_EQ(custom(value.c_str(), 4, kMac, id), 0);
        EXPECT_EQ(ascii("DeviceTypeCustom"), value);
        expect_notified(kSlot, id);
    }
}

// The worker makes this check before it uses the flag or the catalogue, so the flag stays at 1 and
// nothing is stored.
TEST_F(DisplayTypeTest, NotInitialisedIsRefusedByTheWorker) {
    kiv::library_initialised = 0;
    FingPostProcessorType = 1;
    EXPECT_EQ(update_device_displaytype(kMac, "TV", 4, kProducer), -2);
    // Put back before the field is read from the store further down.
    kiv::library_initialised = 1;
    EXPECT_EQ(kivtest::count_log(4, kNotInitialised), 1);
    EXPECT_EQ(FingPostProcessorType, 1);
    EXPECT_EQ(ascii("DeviceTypeZentora"), "");
}

TEST_F(DisplayTypeTest, WorkerThreadNotCreated) {
    // Makes the next thread creation fail, so it has to come before the call.
    kivtest::fail_thread_creation(1);
    FingPostProcessorType = 1;
    EXPECT_EQ(update_device_displaytype(kMac, "TV", 4, kProducer), -16);
    EXPECT_EQ(kivtest::count_log(4, "KIV:Postprocessor Device type thread creation failed with threadStatus 11\n"), 1);
    // The flag is lowered by the worker, which never ran, so the request to derive is still
    // pending for the next call.
    EXPECT_EQ(FingPostProcessorType, 1);
    EXPECT_EQ(ascii("DeviceTypeZentora"), "");
}

TEST_F(DisplayTypeTest, NullArgumentsAreRefused) {
    EXPECT_EQ(update_device_displaytype(nullptr, "TV", 4, kProducer), -2);
    EXPECT_EQ(update_device_displaytype(kMac, nullptr, 4, kProducer), -2);
    // The worker can be started on its own, so it tests its argument itself and logs the refusal.
    EXPECT_EQ(run_worker(update_devicedisplaytype_handler, nullptr), -2);
    EXPECT_EQ(kivtest::count_log(4, "KIV:No request passed to update_devicedisplaytype_handler. Operation not permitted\n"), 1);
}

// ------------------------------------------------------------ the exported worker
TEST_F(DisplayTypeTest, WorkerRunDirectlyFollowsTheFlagUnlessTheRequestDecided) {
    // One request is used for the runs below; between them only the type text, the flag and the
    // reserved byte change.
    display_request request = request_for(kMac, kProducer);
    std::strcpy(request.display_type, "TV");

    FingPostProcessorType = 1;
    EXPECT_EQ(run_worker(update_devicedisplaytype_handler, &request), 0);
    EXPECT_EQ(ascii("DeviceTypeZentora"), "TV");
    // Lowered by the worker itself, not by the call that normally starts it. This is why the next
    // run, with nothing else reset, takes the custom path.
    EXPECT_EQ(FingPostProcessorType, 0);

    std::strcpy(request.display_type, "Router");
    EXPECT_EQ(run_worker(update_devicedisplaytype_handler, &request), 0);
    EXPECT_EQ(ascii("DeviceTypeCustom"), "Router");

    // A request that says "custom" stays custom with the flag at 1.
    FingPostProcessorType = 1;
    std::strcpy(request.display_type, "Gaming");
    // The choice carried in the request takes precedence over the shared flag. This byte was not
    // set in the runs before, which followed the flag.
    request.reserved[0] = 2;
    EXPECT_EQ(run_worker(update_devicedisplaytype_handler, &request), 0);
    EXPECT_EQ(ascii("DeviceTypeCustom"), "Gaming");
    // Still the value of the first run: neither of the two custom runs wrote the derived field.
    EXPECT_EQ(ascii("DeviceTypeZentora"), "TV");
    // The flag did not decide this run, but it is lowered all the same.
    EXPECT_EQ(FingPostProcessorType, 0);
}

TEST_F(DisplayTypeTest, WorkerReadsNoFurtherThanTheRequestFields) {
    display_request request = request_for(kMac, kProducer);
    // Fills the whole array, so the text has no end of its own and a plain string read would run
    // on into the memory behind it.
    std::memset(request.display_type, 'Q', sizeof request.display_type);  // no NUL
    EXPECT_EQ(run_worker(update_devicedisplaytype_handler, &request), 0);
    // The worker stops at 32 characters, the longest type it keeps, whatever follows in the
    // request.
    EXPECT_EQ(ascii("DeviceTypeCustom"), std::string(32, 'Q'));
}

}  // namespace

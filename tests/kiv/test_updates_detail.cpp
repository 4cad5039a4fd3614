// The detail update: its seven writes on a known device, the post-processing that derives
// the display type and name from them, which status word carries which refusal, the
// unconditional rebuild and the collection after the update.
#include <atomic>
#include <string>
#include <thread>

#include "updates_fixture.h"

namespace {

using updatestest::log_position;
using updatestest::now_seconds;
using updatestest::put;

constexpr int kSlot = 6;
constexpr const char *kMac = "AA:BB:CC:DD:EE:06";
constexpr int32_t kSentinel = -777;
constexpr uint32_t kSentinelIndex = 4242;
// The number at the end of this message is the slot and not a result code: the collection test
// below expects 7 for the device in slot 7. It must change together with kSlot.
constexpr const char *kCompleted = "KIV:post_processor_update completed status:6 \n";

// Runs each test on a started library with one known device, whose detail fields can be filled
// with old values and checked afterwards. Two status words are in play, `dd_thread_exit_status`
// and `sig_thread_exit_status`, and the tests watch both.
class DetailTest : public updatestest::UpdatesTest {
protected:
    void SetUp() override {
        UpdatesTest::SetUp();
        seed_device(kSlot, kMac);
        start();
        kivtest::clear_logs();
    }

    // The values are chosen for what is derived from them: SMART_PLUG gives the display type
    // "Smart Plug", and brand and model give the display name "TP-Link-HS110". Change them only
    // together with those expectations.
    static device_detail_record detail(const std::string &mac = kMac) {
        device_detail_record r{};
        put(r.device_mac_vendor, "Espressif Inc.");
        put(r.device_model, "HS110");
        put(r.device_os, "Linux");
        put(r.device_brand, "TP-Link");
        put(r.device_mac, mac);
        put(r.device_type_dpi, "SMART_PLUG");
        return r;
    }

    // Covers the derived display type and name and the timestamp besides the five texts of the
    // record, so a refusal that still reached the post-processing would be noticed. The list must
    // match the one in `expect_details_untouched`.
    void fill_details() {
        for (const char *field : {"DeviceModel", "DeviceBrand", "DeviceOS", "DeviceTypeDPI", "DeviceMacVendor",
                                  "DeviceTypeZentora", "DisplayNameZentora", "Timestamp"})
            set_ascii("DeviceIdList", kSlot, field, "old");
    }
    void expect_details_untouched() {
        for (const char *field : {"DeviceModel", "DeviceBrand", "DeviceOS", "DeviceTypeDPI", "DeviceMacVendor",
                                  "DeviceTypeZentora", "DisplayNameZentora", "Timestamp"})
            EXPECT_EQ(get_ascii("DeviceIdList", kSlot, field), "old") << field;
        // `fill_details` does not set this field. 100 is the producer the device was seeded with,
        // and an accepted update would have replaced it by the caller's 20.
        EXPECT_EQ(get_uint("DeviceIdList", kSlot, "Producerid"), 100u);
    }
    // Both words get the same value, so that afterwards the changed one shows which of them the
    // call used.
    static void set_words(int32_t value) {
        sig_thread_exit_status = value;
        dd_thread_exit_status = value;
    }
};

// ------------------------------------------------------------------ end to end

TEST_F(DetailTest, DetailsAreWrittenAndTheDisplayTypeAndNameDerivedFromThem) {
    // The custom type, the custom name and the update index belong to a managing client's choice.
    // They are preset here because the derived display calls must leave all three as they are.
    set_ascii("DeviceIdList", kSlot, "DeviceTypeCustom", "custom type");
    set_string("DeviceIdList", kSlot, "DisplayNameCustom", "custom name");
    set_uint("KIVGeneral", 0, "deviceUpdateCdIndex", kSentinelIndex);
    set_words(kSentinel);
    const int threads = kivtest::thread_creations();
    const int32_t before = now_seconds();

    EXPECT_EQ(update_device_detail(detail("aa:bb:cc:dd:ee:06"), 20), 0);

    EXPECT_EQ(get_ascii("DeviceIdList", kSlot, "DeviceModel"), "HS110");
    EXPECT_EQ(get_ascii("DeviceIdList", kSlot, "DeviceBrand"), "TP-Link");
    EXPECT_EQ(get_ascii("DeviceIdList", kSlot, "DeviceOS"), "Linux");
    EXPECT_EQ(get_ascii("DeviceIdList", kSlot, "DeviceTypeDPI"), "SMART_PLUG");
    EXPECT_EQ(get_ascii("DeviceIdList", kSlot, "DeviceMacVendor"), "Espressif Inc.");
    // The stamp is stored as decimal text in seconds. It can only be bounded by the times read
    // before and after the call, since the second may change in between.
    const long stamp = std::stol(get_ascii("DeviceIdList", kSlot, "Timestamp"));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, now_seconds());
    EXPECT_EQ(get_uint("DeviceIdList", kSlot, "Producerid"), 20u);
    EXPECT_EQ(get_uint("Kivsignature", kSlot, "Producerid"), 100u);  // the signature's own

    // Derived, not taken as a managing client's choice.
    EXPECT_EQ(get_ascii("DeviceIdList", kSlot, "DeviceTypeZentora"), "Smart Plug");
    EXPECT_EQ(get_ascii("DeviceIdList", kSlot, "DisplayNameZentora"), "TP-Link-HS110");
    EXPECT_EQ(get_ascii("DeviceIdList", kSlot, "DeviceTypeCustom"), "custom type");
    EXPECT_EQ(get_string("DeviceIdList", kSlot, "DisplayNameCustom"), "custom name");
    EXPECT_EQ(get_uint("KIVGeneral", 0, "deviceUpdateCdIndex"), kSentinelIndex);

    EXPECT_EQ(dd_thread_exit_status, 0);
    // Both flags are down again after a complete run. One left up would make the next display call
    // on that path derive its value, even if it came from a managing client.
    EXPECT_EQ(FingPostProcessorType, 0);
    EXPECT_EQ(FingPostProcessorName, 0);
    // A display call creates a thread of its own, so one detail update costs three: its worker,
    // the type and the name.
    EXPECT_EQ(kivtest::thread_creations(), threads + 3);  // the worker, then type and name
    EXPECT_EQ(kivtest::count_log(1, "KIV:Device Displaytype is successfully Updated\n"), 1);
    EXPECT_EQ(kivtest::count_log(1, "KIV:Device Displayname is successfully Updated\n"), 1);
    EXPECT_EQ(kivtest::count_log(1, kCompleted), 1);
}

TEST_F(DetailTest, EmptyTextsClearTheStoredOnesAndTheNameFallsBack) {
    fill_details();
    device_detail_record r = detail();
    put(r.device_model, "");
    put(r.device_brand, "");
    put(r.device_os, "");
    // The display name is taken from the first source that has text. With brand and model empty it
    // is the vendor, "Espressif Inc."; once the vendor is cleared too, it is "DEV-" and the last
    // eight characters of the MAC, so AA:BB:CC:DD:EE:06 gives "DEV-DD:EE:06".
    EXPECT_EQ(update_device_detail(r, 20), 0);
    EXPECT_EQ(get_ascii("DeviceIdList", kSlot, "DeviceModel"), "");
    EXPECT_EQ(get_ascii("DeviceIdList", kSlot, "DeviceBrand"), "");
    EXPECT_EQ(get_ascii("DeviceIdList", kSlot, "DeviceOS"), "");
    EXPECT_EQ(get_ascii("DeviceIdList", kSlot, "DisplayNameZentora"), "Espressif Inc.");

    put(r.device_mac_vendor, "");
    EXPECT_EQ(update_device_detail(r, 20), 0);
    EXPECT_EQ(get_ascii("DeviceIdList", kSlot, "DeviceMacVendor"), "");
    EXPECT_EQ(get_ascii("DeviceIdList", kSlot, "DisplayNameZentora"), "DEV-DD:EE:06");
}

TEST_F(DetailTest, TypeOutsideTheCatalogueSucceedsWithTheDefaultOrTheStoredType) {
    device_detail_record r = detail();
    put(r.device_type_dpi, "smart_plug");  // the catalogue is case-sensitive
    EXPECT_EQ(update_device_detail(r, 20), 0);
    EXPECT_EQ(get_ascii("DeviceIdList", kSlot, "DeviceTypeZentora"), "Network (Generic)");

    // The default is used only when no display type is stored. A type already there, such as
    // Camera, survives an update whose type is unknown, and the status is 0 in both cases.
    set_ascii("DeviceIdList", kSlot, "DeviceTypeZentora", "Camera");
    EXPECT_EQ(update_device_detail(r, 20), 0);
    EXPECT_EQ(get_ascii("DeviceIdList", kSlot, "DeviceTypeZentora"), "Camera");
}

// Only the vendor text is stored, not whatever follows its NUL in the vendor area.
TEST_F(DetailTest, VendorAreaIsReadUpToItsText) {
    device_detail_record r = detail();
    // Fills the whole area first, so that the bytes behind the NUL are not zero and would appear
    // in the stored vendor if the full width were taken. The copy of five bytes below includes the
    // NUL on purpose.
    std::memset(r.device_mac_vendor, 'x', sizeof r.device_mac_vendor);
    std::memcpy(r.device_mac_vendor, "Acme\0", 5);
    EXPECT_EQ(update_device_detail(r, 20), 0);
    EXPECT_EQ(get_ascii("DeviceIdList", kSlot, "DeviceMacVendor"), "Acme");

    // A model filling its 33 bytes: the store keeps 32, so the stored model stays.
    set_ascii("DeviceIdList", kSlot, "DeviceModel", "old");
    put(r.device_model, std::string(33, 'm'));
    EXPECT_EQ(update_device_detail(r, 20), 0);
    EXPECT_EQ(get_ascii("DeviceIdList", kSlot, "DeviceModel"), "old");
    EXPECT_EQ(get_ascii("DeviceIdList", kSlot, "DeviceBrand"), "TP-Link");
}

// ------------------------------------------------------------------ refusals

TEST_F(DetailTest, RefusalsNameTheirStatusWordAndWriteNothing) {
    fill_details();
    struct Case {
        const char *name;
        device_detail_record record;
        int32_t producer_id;
        int32_t status;
        int32_t *word;  // the word that carries it; the other keeps the sentinel
        int level;
        std::string message;
    };
    // The refusals are split over the two words: the producer check reports in the detail word,
    // both MAC checks in the other one. The levels differ as well, with the malformed MAC logged
    // at 1 and the other two at 4.
    const Case cases[] = {
        {"producer 15", detail(), 15, -3, &dd_thread_exit_status, 4, "KIV:Illegal Producer is passed :-3\n"},
        {"malformed MAC", detail("AA:BB:CC:DD:EE"), 20, -8, &sig_thread_exit_status, 1,
         "KIV:ILLEGAL MAC address passed(AA:BB:CC:DD:EE)in Device Detail.Operation not permitted\n"},
        {"MAC without a slot", detail("AA:BB:CC:DD:EE:77"), 20, -12, &sig_thread_exit_status, 4,
         "KIV:ILLEGAL MAC address passed(AA:BB:CC:DD:EE:77) in device detail information\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kivtest::clear_logs();
        // Both words are reset for each row, or a status left by an earlier row could pass for
        // this one's or spoil the check that the other word is untouched.
        set_words(kSentinel);
        // The return value carries the status whichever word was used, so a caller need not know
        // which word belongs to which refusal.
        EXPECT_EQ(update_device_detail(c.record, c.producer_id), c.status);
        EXPECT_EQ(*c.word, c.status);
        int32_t *other = c.word == &dd_thread_exit_status ? &sig_thread_exit_status : &dd_thread_exit_status;
        EXPECT_EQ(*other, kSentinel);
        EXPECT_EQ(kivtest::count_log(c.level, c.message), 1);
        EXPECT_EQ(FingPostProcessorType, 0);  // no post-processing began
        EXPECT_EQ(kiv::total_entries, 1);
    }
    expect_details_untouched();
}

TEST_F(DetailTest, StoppedLibraryRefusesWithMinus2AndIsNotRestartedByTheRebuild) {
    ASSERT_EQ(kiv_uninit(), 0);
    dd_thread_exit_status = kSentinel;
    EXPECT_EQ(update_device_detail(detail(), 20), -2);
    EXPECT_EQ(dd_thread_exit_status, -2);
    EXPECT_EQ(kivtest::count_log(4, "KIV:KIV Library not initialised.Operation not permitted\n"), 1);
    // A detail update normally rebuilds the table on every call. On a stopped library this must
    // not bring it up again, and the kiv_init below has to succeed as a first start would.
    EXPECT_EQ(kiv::library_initialised, 0);
    EXPECT_EQ(kiv_init(), 0);  // still free to start again
}

TEST_F(DetailTest, FailedWorkerCreationIsMinus16AndWritesNothing) {
    fill_details();
    kivtest::fail_thread_creation(1);
    EXPECT_EQ(update_device_detail(detail(), 20), -16);
    EXPECT_EQ(kivtest::count_log(4, "KIV:Preprocessor Device detail thread creation failed with status 11\n"), 1);
    // With no worker there are no writes and no post-processing, so the derived fields keep their
    // old values too.
    expect_details_untouched();
}

TEST_F(DetailTest, NullRequestLeavesWithTheDetailStatusWord) {
    EXPECT_EQ(update_device_detail_handler(nullptr), &dd_thread_exit_status);
    // This refusal goes to the detail word, whereas the connection handler reports a null request
    // in `sig_thread_exit_status`.
    EXPECT_EQ(dd_thread_exit_status, -11);
    EXPECT_EQ(kivtest::count_log(4, "KIV:No request passed to update_device_detail_handler. "
                                    "Operation not permitted\n"),
              1);
}

// ------------------------------------------------------------------ post-processing

// The worker run on this thread, so that the next thread creation is the display type's.
TEST_F(DetailTest, FailedDisplayTypeUpdateSkipsTheNameAndKeepsTheWrites) {
    // Preset so that a skipped name update can be told from one that ran: a derived name would
    // replace "old".
    set_ascii("DeviceIdList", kSlot, "DisplayNameZentora", "old");
    device_detail_request request{detail(), 20};
    kivtest::fail_thread_creation(1);
    const int threads = kivtest::thread_creations();
    EXPECT_EQ(update_device_detail_handler(&request), &dd_thread_exit_status);
    // The detail fields are already stored when the post-processing begins, so its failure does
    // not turn the update into an error. It is visible only in the log.
    EXPECT_EQ(dd_thread_exit_status, 0);
    // A failed creation is counted like any other, so +1 is the attempt for the display type; an
    // attempt for the name would make it +2.
    EXPECT_EQ(kivtest::thread_creations(), threads + 1);  // the name update was not tried
    EXPECT_EQ(kivtest::count_log(4, "KIV:Device Displaytype Update failed -16 \n"), 1);
    EXPECT_EQ(kivtest::count_log(1, kCompleted), 0);
    EXPECT_EQ(get_ascii("DeviceIdList", kSlot, "DeviceModel"), "HS110");
    EXPECT_EQ(get_ascii("DeviceIdList", kSlot, "DisplayNameZentora"), "old");
    // This shows that the name flag goes up before the outcome of the type update is known. Only a
    // display name call takes it down, and none was made.
    EXPECT_EQ(FingPostProcessorName, 1);  // left for the next display name call
}

TEST_F(DetailTest, PostProcessorUpdateReportsTheFailingDisplayCall) {
    // Called directly, the function returns its result to the caller, while the detail worker only
    // logs it. -2 covers the missing MAC as well as a MAC that the display type update refuses.
    EXPECT_EQ(post_processor_update(nullptr, "PHONE", "", 20), -2);
    EXPECT_EQ(kivtest::count_log(4, "KIV:No MAC address passed to post_processor_update. "
                                    "Operation not permitted\n"),
              1);
    // A MAC without a slot: the type update refuses it and the name is not tried.
    EXPECT_EQ(post_processor_update("AA:BB:CC:DD:EE:77", "PHONE", "", 20), -2);
    EXPECT_EQ(kivtest::count_log(4, "KIV:Device Displaytype Update failed -2 \n"), 1);
    EXPECT_EQ(kivtest::count_log_containing("Displayname"), 0);
    // Null texts count as empty.
    FingPostProcessorType = FingPostProcessorName = 1;
    // The flags are raised by hand just above because no detail worker ran to do it, and without
    // them the display calls would take the custom path. The null type counts as empty, matches
    // nothing in the catalogue and, with no type stored yet, gives the default.
    EXPECT_EQ(post_processor_update(kMac, nullptr, nullptr, 20), 0);
    EXPECT_EQ(get_ascii("DeviceIdList", kSlot, "DeviceTypeZentora"), "Network (Generic)");
}

// A managing client's display call on another thread keeps its custom path while detail
// updates raise the shared flags. (Either call may meet the other's rebuild half done and
// see the device missing or the library not initialised, -2; a display call must never
// derive.)
class ConcurrentDetailTest : public DetailTest {
protected:
    // Calls the base set-up and not DetailTest's, which would start the library before the second
    // device is seeded.
    void SetUp() override {
        UpdatesTest::SetUp();
        seed_device(kSlot, kMac);
        seed_device(8, "AA:BB:CC:DD:EE:08");
        start();
    }
};

TEST_F(ConcurrentDetailTest, CustomDisplayTypeOfAnotherThreadStaysCustom) {
    // Tells the loop below when the detail thread has finished. It is atomic because one thread
    // writes it while the other reads it.
    std::atomic<bool> done{false};
    std::thread details([&] {
        for (int i = 0; i < 60; ++i) {
            const int32_t status = update_device_detail(detail(), 20);
            EXPECT_TRUE(status == 0 || status == -2) << status;
        }
        done = true;
    });
    std::string last_stored;
    // Runs as long as detail updates are going on, but at least five times, so that some display
    // calls are made even if the other thread finishes early. Each call writes a different text,
    // so the final value can be traced to one call.
    for (int call = 0; !done || call < 5; ++call) {
        const std::string value = "Custom " + std::to_string(call);
        const int32_t status = update_device_displaytype("AA:BB:CC:DD:EE:08", value.c_str(),
                                                         static_cast<int32_t>(value.size()), 20);
        EXPECT_TRUE(status == 0 || status == -2) << status;
        // Only an accepted call counts: one refused with -2 stored nothing, and the text of the
        // last success has to remain.
        if (status == 0) last_stored = value;
    }
    // The join comes before the checks, so no update is still running when the store is read, and
    // before the captured locals go out of scope.
    details.join();
    // An entry here would mean that a display call for slot 8 had picked up a flag meant for slot
    // 6 and derived its type.
    EXPECT_EQ(get_ascii("DeviceIdList", 8, "DeviceTypeZentora"), "");
    // Each of the 60 concurrent updates may have ended with -2. One more without competition must
    // succeed, which makes slot 6 predictable for the last check.
    ASSERT_EQ(update_device_detail(detail(), 20), 0);
    EXPECT_EQ(get_ascii("DeviceIdList", 8, "DeviceTypeCustom"), last_stored);
    EXPECT_EQ(get_ascii("DeviceIdList", kSlot, "DeviceTypeZentora"), "Smart Plug");
}

// ------------------------------------------------------------------ rebuild, collection

// Its own rebuild brings the view up to date in full, from the journal, or not at all
// when nothing changed: one of the three trace lines per call.
TEST_F(DetailTest, EveryDetailUpdateRebuildsTheTableFromTheStore) {
    freeze_sync_stamp();  // no guard rebuilds: only the detail update's own
    const std::string built = "KIV: Total InUse MAC Address Entries are :1\n";
    const auto brought_up_to_date = [&] {
        return kivtest::count_log(1, built) + kivtest::count_log_containing("KIV: View brought up to date from ") +
               kivtest::count_log(1, "KIV: Store and view unchanged since the last rebuild: not rebuilt\n");
    };
    for (int call = 1; call <= 2; ++call) {
        EXPECT_EQ(update_device_detail(detail(), 20), 0);
        EXPECT_EQ(brought_up_to_date(), call);
    }
}

class DetailCollectionTest : public updatestest::UpdatesTest {
protected:
    // `in_use` online devices, frozen after start-up; then slot 5 goes offline without a
    // rebuild. The worker runs on this thread, without the call's rebuild that would
    // collect first, so that its own collection shows.
    void start_with(int in_use) {
        seed_devices(in_use);
        start();
        freeze_sync_stamp();
        ASSERT_EQ(kiv_update_table_field(mac_for(5).c_str(), 6, "DOWN", 5, 20), 0);
        kivtest::clear_logs();
    }
    void run_worker_for(int slot) {
        // The zeroed request needs just a MAC and a type: the other detail texts may be empty, and
        // the name then falls back to one made from the MAC.
        device_detail_request request{};
        put(request.record.device_mac, mac_for(slot));
        put(request.record.device_type_dpi, "PHONE");
        request.producer_id = 20;
        EXPECT_EQ(update_device_detail_handler(&request), &dd_thread_exit_status);
        EXPECT_EQ(dd_thread_exit_status, 0);
    }
};

TEST_F(DetailCollectionTest, At180InUseCollectionFollowsThePostProcessing) {
    start_with(180);
    run_worker_for(7);
    // The order of the two messages is the point of this test. The check against 0 makes sure that
    // the completion message was logged at all, since comparing positions means nothing without
    // it. The clean-up message also differs from that of the connection update by a second "KIV".
    const int completed = log_position("KIV:post_processor_update completed status:7 \n");
    const int cleaned = log_position("KIV:KIV Clean up sucessfully removed 1 entries \n");
    EXPECT_GE(completed, 0);
    EXPECT_GT(cleaned, completed);
    EXPECT_EQ(owner(5), kFreeMac);
    EXPECT_EQ(kiv::total_entries, 179);
}

TEST_F(DetailCollectionTest, At179NothingIsCollected) {
    // The same offline device is present, but 179 entries are one below the limit, so slot 5 keeps
    // its owner. The search for "Clean up" would match the wording of either update's message.
    start_with(179);
    run_worker_for(7);
    EXPECT_EQ(kivtest::count_log_containing("Clean up"), 0);
    EXPECT_EQ(owner(5), mac_for(5));
}

}  // namespace

// What each call's status codes mean, so that a failure names its cause.
#include <algorithm>
#include <string>

#include "kivctl.h"
#include "q7lib.h"

namespace kivctl {
namespace {

// A row is found by call and status together, because one number means different things in
// different calls: -2 is "no such device" for get_device_info_by_mac, but "the library is not
// initialised" for kiv_set_ACL. The views own no text, so a row must point at string literals or
// at constants that last as long as the table.
struct Meaning {
    std::string_view call;
    int32_t status;
    std::string_view text;
};

// Texts that several calls share stand here once, ahead of kMeanings, whose constant initialiser
// needs them already defined. Changing one changes the message of each row that names it.
constexpr std::string_view kRebuild = "rebuilding the slot table from the store failed";
constexpr std::string_view kRebuildOrWorker =
    "rebuilding the slot table from the store failed, or no worker thread could be started";
// Not tied to one number: kiv_update_pause_list reports this cause as -1, the other rows that use
// it as -2.
constexpr std::string_view kNotInitialised = "the library is not initialised";
constexpr std::string_view kProducer = "producer id refused (0, 10, 20, ... 100)";
// Also under two numbers: -2 for get_device_info_by_mac, -12 for calls such as
// update_device_detail.
constexpr std::string_view kNoDevice = "no such device";

// One row per code a call can return; the codes are those of kivapi.h.
constexpr Meaning kMeanings[] = {
    {"kiv_init", -1, "the library is already initialised in this process"},
    {"kiv_init", -24, "the store cannot be opened (check Q7_STORE_DIR)"},
    {"kiv_init", -4, "the start-up clean-up of offline devices failed"},

    {"kiv_device_state_info", -2, "word count or state selector refused"},
    {"kiv_device_state_info", -1, "library not initialised, or a slot's MAC cannot be read from the store"},
    {"kiv_device_state_info", -16, kRebuild},

    {"get_device_info_at_index", -16, kRebuildOrWorker},
    {"get_device_info_at_index", -11, "no record to fill"},
    {"get_device_info_at_index", -7, "slot outside 0 to 255"},
    {"get_device_info_at_index", -2, "library not initialised, or the store cannot deliver the slot's MAC"},
    {"get_device_info_at_index", -12, "the slot is free"},

    {"get_device_info_by_mac", -16, kRebuild},
    {"get_device_info_by_mac", -8, "invalid MAC text, or the device's slot is free"},
    {"get_device_info_by_mac", -11, "no record to fill"},
    {"get_device_info_by_mac", -2, kNoDevice},

    {"kiv_remove_macaddress_entry", -8, "invalid MAC text"},
    {"kiv_remove_macaddress_entry", -16, kRebuildOrWorker},
    {"kiv_remove_macaddress_entry", -2, kNotInitialised},
    {"kiv_remove_macaddress_entry", -12, kNoDevice},
    {"kiv_remove_macaddress_entry", -17, "the device is online (UP) and is not removed"},

    {"kiv_update_table_field", -3, kProducer},
    {"kiv_update_table_field", -8, "invalid MAC text (of the device, or of the access point)"},
    {"kiv_update_table_field", -14, "field code outside 1 to 21"},
    {"kiv_update_table_field", -15, "value length refused"},
    {"kiv_update_table_field", -16, kRebuild},
    {"kiv_update_table_field", -2, kNotInitialised},
    {"kiv_update_table_field", -12, kNoDevice},

    {"update_device_signature", -16, kRebuild},
    {"update_device_signature", -2, kNotInitialised},
    {"update_device_signature", -3, kProducer},
    {"update_device_signature", -8, "invalid MAC text"},
    {"update_device_signature", -13, "invalid IP text"},
    {"update_device_signature", -12,
     "no slot for the device: the table is full, or producer 30 (which never assigns)"},

    {"update_device_detail", -16, kRebuildOrWorker},
    {"update_device_detail", -2, kNotInitialised},
    {"update_device_detail", -3, kProducer},
    {"update_device_detail", -8, "invalid MAC text"},
    {"update_device_detail", -12, kNoDevice},

    {"update_connected_device_info", -16, kRebuildOrWorker},
    {"update_connected_device_info", -2, kNotInitialised},
    {"update_connected_device_info", -3, kProducer},
    {"update_connected_device_info", -8, "invalid MAC text"},
    {"update_connected_device_info", -12, kNoDevice},

    {"update_device_displayname", -2, "no such device, value too long, or library not initialised"},
    {"update_device_displayname", -3, kProducer},
    {"update_device_displayname", -16, kRebuildOrWorker},
    {"update_device_displaytype", -2, "no such device, value too long, or library not initialised"},
    {"update_device_displaytype", -3, kProducer},
    {"update_device_displaytype", -16, kRebuildOrWorker},
    {"update_device_displaymodel", -2, "no such device, value too long, or library not initialised"},
    {"update_device_displaymodel", -3, kProducer},
    {"update_device_displaymodel", -16, kRebuildOrWorker},
    {"update_device_displaybrand", -2, "no such device, value too long, or library not initialised"},
    {"update_device_displaybrand", -3, kProducer},
    {"update_device_displaybrand", -16, kRebuildOrWorker},

    {"kiv_set_ACL", 1, "the store refused the write"},
    {"kiv_set_ACL", -2, kNotInitialised},
    {"kiv_get_ACL", -21, "the store read failed"},
    {"kiv_get_ACL", -2, kNotInitialised},

    {"kiv_update_pause_list", -8, "an entry is not a valid MAC text"},
    {"kiv_update_pause_list", -22, "no listed device changed (already so, or not in the table)"},
    {"kiv_update_pause_list", -1, kNotInitialised},

    {"get_kiv_upgrade_status", 1, "the store read failed"},
    {"get_kiv_upgrade_status", -2, kNotInitialised},
    {"set_kiv_upgrade_status", 1, "a store call failed"},
    {"set_kiv_upgrade_status", -2, kNotInitialised},

    {"kiv_weekly_refresh_request", 19, "a refresh is already running"},
    {"kiv_weekly_refresh_request", -18, "the internet connection is down or its state is unknown"},
    {"kiv_weekly_refresh_request", -2, kNotInitialised},

};

}  // namespace

// Looks the pair up in kMeanings from top to bottom. ("kiv_remove_macaddress_entry", -17) gives
// the text about a device that is online; the same -17 with another call's name finds no row.
std::string status_meaning(std::string_view call, int32_t status) {
    // The first match wins, so a second row for the same call and status would never be shown. The
    // name is compared exactly, case included: a misspelt one is no error here, it just finds
    // nothing.
    const auto row = std::find_if(std::begin(kMeanings), std::end(kMeanings), [&](const Meaning &m) {
        return m.call == call && m.status == status;
    });
    // A status without a row still gets a text, so a caller can report a code the table does not
    // know. The row's view is copied into a string that the caller owns.
    return row == std::end(kMeanings) ? "unexpected status" : std::string(row->text);
}

// Does not return: the text is moved into the exception, so code after a call to it is not
// reached.
void usage_error(std::string text) { throw UsageError{std::move(text)}; }

// Throws whatever the status is, 0 included, so the caller decides first that the call failed. The
// exception keeps the name and number beside the looked-up text, which leaves the code readable
// even when the text is only "unexpected status".
void call_failed(std::string_view call, int32_t status) {
    throw CallFailed{std::string(call), status, status_meaning(call, status)};
}

// For the q7 store calls, whose numbers are a separate set: the text comes from q7_error_string,
// since kMeanings has rows for the kiv library's calls only. The watch command reports a failed
// q7_change_read this way.
void store_failed(std::string_view call, int status) {
    throw CallFailed{std::string(call), status, q7_error_string(status)};
}

// Positive codes are failures too, such as the 1 of kiv_set_ACL or the 19 of
// kiv_weekly_refresh_request. A call that returns a positive number on success must not be checked
// with this.
void expect_zero(std::string_view call, int32_t status) {
    if (status != 0) call_failed(call, status);
}

}  // namespace kivctl

// What each call's status codes mean, so that a failure names its cause.
//
// The texts are for a caller that started the library and checked its input text first
// (as kivctl and kivweb do): where a code has several causes in general, the ones such a
// caller rules out are left out, so the text names the one that remains.
#include <algorithm>
#include <string>

#include "kivapi.h"
#include "kivtools/status_text.h"
#include "q7lib.h"

namespace kivtools {
namespace {

struct Meaning {
    std::string_view call;
    int32_t status;
    std::string_view text;
};

constexpr std::string_view kRebuild = "rebuilding the slot table from the store failed";
constexpr std::string_view kWorker = "no worker thread could be started";
constexpr std::string_view kNotInitialised = "the library is not initialised";
constexpr std::string_view kProducer = "producer id refused (0, 10, 20, ... 100)";
constexpr std::string_view kNoDevice = "no such device";
// Marks the -16 of a call that runs on a worker thread: the store's reason tells which.
constexpr std::string_view kRebuildOrWorker = "";

// One row per code a call can return; the codes are those of kivapi.h.
constexpr Meaning kMeanings[] = {
    {"kiv_init", -1, "the library is already initialised in this process"},
    {"kiv_init", -24, "the store cannot be opened"},
    {"kiv_init", -4, "the start-up clean-up of offline devices failed"},

    {"kiv_device_state_info", -2, "word count or state selector refused"},
    {"kiv_device_state_info", -1, "a slot's MAC cannot be read from the store"},
    {"kiv_device_state_info", -16, kRebuild},

    {"get_device_info_at_index", -16, kRebuildOrWorker},
    {"get_device_info_at_index", -11, "no record to fill"},
    {"get_device_info_at_index", -7, "slot outside 0 to 255"},
    {"get_device_info_at_index", -2, "the store cannot deliver the slot's MAC"},
    {"get_device_info_at_index", -12, "the slot is free"},

    {"kiv_read_device_list", -2, kNotInitialised},
    {"kiv_read_device_list", -11, "no room for the list"},
    {"kiv_read_device_list", -16, kRebuild},

    {"get_device_info_by_mac", -16, kRebuild},
    {"get_device_info_by_mac", -8, "the device's slot is free"},
    {"get_device_info_by_mac", -11, "no record to fill"},
    {"get_device_info_by_mac", -2, kNoDevice},

    {"kiv_remove_macaddress_entry", -8, "the library refused the MAC text"},
    {"kiv_remove_macaddress_entry", -16, kRebuildOrWorker},
    {"kiv_remove_macaddress_entry", -2, kNotInitialised},
    {"kiv_remove_macaddress_entry", -12, kNoDevice},
    {"kiv_remove_macaddress_entry", -17, "the device is online (UP) and is not removed"},

    {"kiv_update_table_field", -3, kProducer},
    {"kiv_update_table_field", -8, "the library refused the MAC text"},
    {"kiv_update_table_field", -14, "field code outside 1 to 21"},
    {"kiv_update_table_field", -15, "value length refused"},
    {"kiv_update_table_field", -16, kRebuild},
    {"kiv_update_table_field", -2, kNotInitialised},
    {"kiv_update_table_field", -12, kNoDevice},

    {"update_device_signature", -16, kRebuild},
    {"update_device_signature", -2, kNotInitialised},
    {"update_device_signature", -3, kProducer},
    {"update_device_signature", -8, "the library refused the MAC text"},
    {"update_device_signature", -13, "the library refused the IP text"},
    {"update_device_signature", -12, "no free slot: all 256 slots are in use"},

    {"update_device_detail", -16, kRebuildOrWorker},
    {"update_device_detail", -2, kNotInitialised},
    {"update_device_detail", -3, kProducer},
    {"update_device_detail", -8, "the library refused the MAC text"},
    {"update_device_detail", -12, kNoDevice},

    {"update_connected_device_info", -16, kRebuildOrWorker},
    {"update_connected_device_info", -2, kNotInitialised},
    {"update_connected_device_info", -3, kProducer},
    {"update_connected_device_info", -8, "the library refused the MAC text"},
    {"update_connected_device_info", -12, kNoDevice},

    // -2 also means "value too long" and "not initialised", both ruled out by the caller.
    {"update_device_displayname", -2, kNoDevice},
    {"update_device_displayname", -3, kProducer},
    {"update_device_displayname", -16, kRebuildOrWorker},
    {"update_device_displaytype", -2, kNoDevice},
    {"update_device_displaytype", -3, kProducer},
    {"update_device_displaytype", -16, kRebuildOrWorker},
    {"update_device_displaymodel", -2, kNoDevice},
    {"update_device_displaymodel", -3, kProducer},
    {"update_device_displaymodel", -16, kRebuildOrWorker},
    {"update_device_displaybrand", -2, kNoDevice},
    {"update_device_displaybrand", -3, kProducer},
    {"update_device_displaybrand", -16, kRebuildOrWorker},

    {"kiv_set_ACL", 1, "the store refused the write"},
    {"kiv_set_ACL", -2, kNotInitialised},
    {"kiv_get_ACL", -21, "the store read failed"},
    {"kiv_get_ACL", -2, kNotInitialised},

    {"kiv_update_pause_list", -8, "an entry is not a valid MAC text"},
    {"kiv_update_pause_list", -22, "no listed device changed"},
    {"kiv_update_pause_list", -1, kNotInitialised},

    {"get_kiv_upgrade_status", 1, "the store read failed"},
    {"get_kiv_upgrade_status", -2, kNotInitialised},
    {"set_kiv_upgrade_status", 1, "a store call failed"},
    {"set_kiv_upgrade_status", -2, kNotInitialised},

    {"kiv_weekly_refresh_request", 19, "a refresh is already running"},
    {"kiv_weekly_refresh_request", -18, "the internet connection is down or its state is unknown"},
    {"kiv_weekly_refresh_request", -2, kNotInitialised},
};

// Texts whose cause is the store: its own reason follows when it gave one.
bool is_store_cause(std::string_view text) { return text.find("store") != std::string_view::npos; }

// A worker call's -16 is a failed rebuild or a thread that could not start. A state
// summary rebuilds the same way on the caller's thread and starts no thread: when it fails
// too, the rebuild was the cause.
bool rebuild_fails() {
    uint32_t bitmap[KIV_BITMAP_WORDS];
    return kiv_device_state_info(bitmap, KIV_BITMAP_WORDS, 0) == -16;
}

}  // namespace

std::vector<ExplainedStatus> explained_statuses() {
    std::vector<ExplainedStatus> pairs;
    for (const Meaning &m : kMeanings) pairs.push_back({m.call, m.status});
    return pairs;
}

std::string store_reason() { return q7_last_error(); }

std::string status_meaning(std::string_view call, int32_t status) {
    const auto row = std::find_if(std::begin(kMeanings), std::end(kMeanings), [&](const Meaning &m) {
        return m.call == call && m.status == status;
    });
    if (row == std::end(kMeanings)) return "unexpected status";
    std::string text(row->text);
    if (row->text == kRebuildOrWorker) text = rebuild_fails() ? kRebuild : kWorker;
    const std::string reason = store_reason();
    if (is_store_cause(text) && !reason.empty()) text += ": " + reason;
    return text;
}

}  // namespace kivtools

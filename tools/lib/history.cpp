// The household's history in the store (kivtools/history.h).
#include "kivtools/history.h"

namespace kivtools {

const char *history_status_text(int status) {
    switch (status) {
    case Q7_OK: return "done";
    case kHistoryNoDevice: return "no such device";
    case kHistoryStoreFailed: return "the store failed";
    case kHistoryRefused: return "refused";
    case kHistoryNewerFormat: return "the store's history is of a newer format";
    default: return "unknown status";
    }
}

json to_json(const HistoryDevice &) { return json::object(); }
json to_json(const HouseholdEvent &) { return json::object(); }
std::optional<HouseholdEvent> event_from_json(std::string_view) { return std::nullopt; }
std::string event_text(const HouseholdEvent &) { return ""; }

History::History(q7_handle *store, HistoryLimits limits) : store_(store), limits_(limits) {}
std::vector<HistoryDevice> History::devices() { return {}; }
std::optional<HistoryDevice> History::find(std::string_view) { return std::nullopt; }
std::optional<HistoryDevice> History::find_slot(int32_t) { return std::nullopt; }
std::optional<HistoryDevice> History::find_id(uint32_t) { return std::nullopt; }
int History::forget(uint32_t) { return kHistoryNoDevice; }
int History::merge(uint32_t, uint32_t) { return kHistoryNoDevice; }
int History::split(uint32_t, std::string_view) { return kHistoryNoDevice; }
std::vector<HouseholdEvent> History::recent_events(size_t) { return {}; }

EventFeed::EventFeed(q7_handle *store) : store_(store) {}
EventFeed::EventFeed(q7_handle *store, uint64_t after_event_seq) : store_(store), after_(after_event_seq) {}
int EventFeed::next(std::vector<HouseholdEvent> &, int) { return Q7_E_TIMEOUT; }

LinkDecision link_decision(const LinkSide &, const LinkSide &) { return {}; }
bool is_generic_host_name(std::string_view) { return true; }
const std::vector<std::string> &generic_host_names() {
    static const std::vector<std::string> names;
    return names;
}
LinkEvidence link_evidence(const Evidence &) { return {}; }

}  // namespace kivtools

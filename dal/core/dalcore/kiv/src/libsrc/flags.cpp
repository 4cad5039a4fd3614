// flags.cpp - the access-control switch, the pause list, the table upgrade status and
// the weekly refresh request. Every call runs on the caller's thread and works on the
// store only; the pause list also looks slots up in the mapping table.
#include "kiv_internal.h"

namespace kiv {
namespace {

constexpr const char *kNotInitialisedText = "KIV:UnAuthorized Access..KIV Library not initialised \n";

// The producer that relays pause decisions itself; it is not told about its own change.
constexpr int32_t kSilentProducer = 10;

constexpr const char *kFeatureCfg = "FeatureCfg";
constexpr const char *kUpgradeGeneral = "General";  // not "general": the store keeps case
constexpr const char *kFwUpgrade = "KivFWupgrade";
constexpr const char *kGeneral = "general";
constexpr const char *kKivgeneral = "kivgeneral";  // not "KIVGeneral"
constexpr const char *kPauseNotify = "DALHNotifyCDUPDATE";

bool refused_before_init() {
    if (await_initialised()) return false;
    KIV_LOG(kLogError, kNotInitialisedText);
    return true;
}

// Pause state 0 blocks; anything else allows.
const char *requested_value(uint8_t state) { return state == 0 ? "block" : "allow"; }

// A device whose value already answers the request is left alone. Only 0 and 1 move
// a blocked device (see kiv_update_pause_list); a value that is neither "allow" nor
// "block", an unreadable one included, is always rewritten.
bool already_in_state(const StoreText<8> &value, uint8_t state) {
    if (value.is("allow") && state != 0) return true;
    if (value.is("block") && state != 1) return true;
    return false;
}

// The decision and its announcement are one commit.
void write_pause_change(int32_t slot, uint8_t state, int32_t producer_id) {
    const bool announced = producer_id >= 0 && producer_id != kSilentProducer;
    {
        store::Batch batch;
        batch.write_enum(kSignatureTable, slot, "AllowOrBlock", requested_value(state));
        if (announced) batch.write_uint(kPauseNotify, 0, "IndexCD", static_cast<uint32_t>(slot));
    }
    if (announced) KIV_LOG(kLogTrace, "KIV:update indexCD to notify Relkin for pause change\n");
}

enum class PauseOutcome { invalid_mac, unchanged, changed };

// One list entry: the caller's text is copied, never changed. A null entry is no MAC
// text at all.
PauseOutcome apply_pause_entry(const char *entry, uint8_t state, int32_t producer_id) {
    char mac[18] = {};
    if (entry != nullptr) std::strncpy(mac, entry, 17);
    if (entry == nullptr || !is_valid_mac_string(mac)) return PauseOutcome::invalid_mac;

    const int32_t slot = slot_of_mac(mac, kLookupOnly);
    if (!slot_in_range(slot)) return PauseOutcome::unchanged;

    const auto value = store::read_enum<8>(kSignatureTable, slot, "AllowOrBlock");
    if (already_in_state(value, state)) return PauseOutcome::unchanged;

    write_pause_change(slot, state, producer_id);
    return PauseOutcome::changed;
}

// "INIT" and "init" both mean the firmware switch has not happened yet.
bool firmware_switch_pending(const StoreText<8> &value) {
    return value.is("INIT") || value.is("init");
}

}  // namespace
}  // namespace kiv

using namespace kiv;

extern "C" {

KIV_API int32_t kiv_set_ACL(uint8_t value) {
    if (refused_before_init()) return kNotInitialised;
    return store::write_bool(kFeatureCfg, 0, "ACLEnable", value) == 0 ? kOk : kStoreCallFailed;
}

KIV_API int32_t kiv_get_ACL(void) {
    if (refused_before_init()) return kNotInitialised;
    uint8_t enabled = 1;
    if (store::read_bool(kFeatureCfg, 0, "ACLEnable", &enabled) != 0) return kStoreReadFailed;
    return enabled;
}

KIV_API int32_t kiv_update_pause_list(const char *const *mac_list, uint8_t state, uint32_t count,
                                      int32_t producer_id) {
    KIV_LOG(kLogTrace, "KIV:Entry Function:%s Line:%d mac_count:%d state:%d, Produceid:%d \n",
            "kiv_update_pause_list", __LINE__, static_cast<int>(count), static_cast<int>(state),
            producer_id);
    if (!await_initialised()) {
        KIV_LOG(kLogError, kNotInitialisedText);
        return kQueryNotInitialised;
    }
    if (count == 0 || mac_list == nullptr) return kOk;

    // Entries before an invalid one keep what was done to them, notifications included.
    bool changed = false;
    for (uint32_t i = 0; i < count; ++i) {
        switch (apply_pause_entry(mac_list[i], state, producer_id)) {
        case PauseOutcome::invalid_mac: return kInvalidMac;
        case PauseOutcome::changed: changed = true; break;
        case PauseOutcome::unchanged: break;
        }
    }
    return changed ? kOk : kNothingChanged;
}

KIV_API int32_t get_kiv_upgrade_status(uint8_t *status) {
    if (refused_before_init()) return kNotInitialised;
    if (status == nullptr) {
        KIV_LOG(kLogError, "KIV:Function:%s Line:%d status pointer is NULL\n",
                "get_kiv_upgrade_status", __LINE__);
        return kNullPointer;
    }
    return store::read_bool(kUpgradeGeneral, 0, "KIVTableupgradestatus", status) == 0 ? kOk
                                                                                     : kStoreCallFailed;
}

KIV_API int32_t set_kiv_upgrade_status(uint8_t status) {
    if (refused_before_init()) return kNotInitialised;

    uint8_t was_upgraded = 1;
    if (store::read_bool(kUpgradeGeneral, 0, "KIVTableupgradestatus", &was_upgraded) != 0)
        return kStoreCallFailed;
    if (store::write_bool(kUpgradeGeneral, 0, "KIVTableupgradestatus", status) != 0)
        return kStoreCallFailed;
    // Read even when the status does not turn true: a failure here is still reported.
    const auto fw_switch = store::read_enum<8>(kFwUpgrade, 0, "FWStatusswitch");
    if (fw_switch.status != 0) return kStoreCallFailed;

    const bool turns_true = was_upgraded == 0 && status != 0;
    if (turns_true && firmware_switch_pending(fw_switch))
        store::write_enum(kFwUpgrade, 0, "FWStatusswitch", "switched");
    return kOk;
}

KIV_API int32_t kiv_weekly_refresh_request(void) {
    if (refused_before_init()) return kNotInitialised;

    // Unreadable fields read as empty text, which lets the request through.
    const auto internet = store::read_enum<8>(kGeneral, 0, "Internetstatus");
    if (internet.is("down") || internet.is("unknown")) return kInternetDown;

    const auto refresh = store::read_enum<8>(kKivgeneral, 0, "RefreshComplete");
    if (refresh.is("going") || refresh.is("GOING")) return kRefreshRunning;

    store::write_enum(kKivgeneral, 0, "WeeklyRefreshType", "forced");
    return kOk;
}

}  // extern "C"

// PLACEHOLDER until tools/common (kivtools) lands: the device view and the change feed.
// Delete this file then and use kivtools' own.
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "kivctl.h"
#include "kivweb.h"
#include "q7lib.h"

namespace kivctl {

nlohmann::ordered_json device_view(const Device &device) {
    nlohmann::ordered_json view;
    const device_info &i = device.info;
    const std::string mac = text_of(i.device_mac);
    view["slot"] = device.slot;
    view["mac"] = mac;
    view["ip"] = text_of(i.device_ip);
    view["state"] = text_of(i.device_state);
    view["online"] = text_of(i.device_state) == "UP";
    view["access"] = text_of(i.allow_or_block);
    view["name"] = name_seen(i);
    view["type"] = type_seen(i);
    view["vendor"] = text_of(i.device_mac_vendor);
    view["private"] = mac.size() == 17 && (std::strtoul(mac.substr(0, 2).c_str(), nullptr, 16) & 2) != 0;
    const std::string ts = text_of(i.timestamp);
    view["updated"] = ts.empty() ? 0 : std::strtoll(ts.c_str(), nullptr, 10);
    view["record"] = record_json(device);
    return view;
}

nlohmann::ordered_json summary_view() {
    const SlotBitmap used = slots_in_state(Selector::in_use);
    const SlotBitmap up = slots_in_state(Selector::up);
    const SlotBitmap down = slots_in_state(Selector::down);
    const SlotBitmap free = slots_in_state(Selector::free_slots);
    std::string slots;
    for (int32_t s = 0; s < KIV_MAX_SLOTS; ++s)
        slots += !used.has(s) ? '.' : up.has(s) ? 'U' : down.has(s) ? 'D' : '?';
    return {{"in_use", used.count}, {"up", up.count}, {"down", down.count},
            {"unknown", used.count - up.count - down.count}, {"free", free.count}, {"slots", slots}};
}

std::string custom_call_name(CustomValue what) {
    switch (what) {
    case CustomValue::name: return "update_device_displayname";
    case CustomValue::type: return "update_device_displaytype";
    case CustomValue::model: return "update_device_displaymodel";
    case CustomValue::brand: return "update_device_displaybrand";
    }
    return "";
}

}  // namespace kivctl

namespace kivweb {

// Polls the store file's modification time: a stand-in for the change journal.
void follow_store_changes(EventHub &hub) {
    const std::string file = std::string(std::getenv("Q7_STORE_DIR")) + "/data.mdb";
    struct timespec seen {};
    while (!hub.stopping()) {
        struct stat st {};
        if (stat(file.c_str(), &st) == 0 &&
            (st.st_mtim.tv_sec != seen.tv_sec || st.st_mtim.tv_nsec != seen.tv_nsec)) {
            if (seen.tv_sec != 0) hub.publish("change", {{"what", "store changed"}});
            seen = st.st_mtim;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace kivweb

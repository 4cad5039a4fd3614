// Device events from two readings of a slot.
#include "events.h"

#include "messages.h"

namespace kivmqtt {
namespace {

DeviceEvent event(EventKind kind, const kivtools::DeviceView &device) {
    // The values follow the order of DeviceEvent's fields.
    return {kind, device.mac, device.slot, label_of(device)};
}

}  // namespace

const char *event_name(EventKind kind) {
    switch (kind) {
    case EventKind::new_device: return "new";
    case EventKind::online: return "online";
    case EventKind::offline: return "offline";
    case EventKind::removed: return "removed";
    }
    return "";
}

std::vector<DeviceEvent> events_between(const kivtools::DeviceView *before, const kivtools::DeviceView *after) {
    std::vector<DeviceEvent> events;
    // False when either reading is null, so a slot just filled or just freed takes the same path
    // as one that changed hands.
    const bool same_device = before && after && before->mac == after->mac;
    if (before && !same_device) events.push_back(event(EventKind::removed, *before));
    if (!after) return events;
    if (!same_device) {
        events.push_back(event(EventKind::new_device, *after));
        if (after->online) events.push_back(event(EventKind::online, *after));
    } else if (before->online != after->online) {
        // Same MAC: only a change of `online` counts, so a new address or name gives no event. If
        // an online device A is replaced by an offline B, the result is "removed" for A and "new"
        // for B, with no "offline" for A.
        events.push_back(event(after->online ? EventKind::online : EventKind::offline, *after));
    }
    return events;
}

}  // namespace kivmqtt

// events: what happened to a device, told from two readings of its slot (before and after
// a change the feed reported): a MAC appearing in a slot, leaving it, or its state going
// UP or DOWN. This is the one place that derives them; when the change feed carries such
// events itself, this module gives way to it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kivtools/device_view.h"

namespace kivmqtt {

enum class EventKind { new_device, online, offline, removed };

struct DeviceEvent {
    EventKind kind;
    std::string mac;
    int32_t slot = -1;
    std::string label;
};

const char *event_name(EventKind kind);  // "new", "online", "offline", "removed"

// The events between two readings of one slot; null: the slot was (or is) free. A new
// device that is UP at once gives "new" then "online"; a slot that changed hands gives
// "removed" for the one that left, then the newcomer's.
std::vector<DeviceEvent> events_between(const kivtools::DeviceView *before, const kivtools::DeviceView *after);

}  // namespace kivmqtt

// bridge: the device list kept on the broker. It knows what it last read of every slot;
// changes from the feed name the slots to read again, and the difference between two
// readings is what it publishes: retained state, attributes and discovery config when they
// changed, events when a device came, left, or went UP or DOWN, and the summary.
// After every connect it publishes everything again (a full resync), so the retained
// messages equal the store whatever the broker lost; configs and states of this gateway
// that the broker still holds for devices no longer in the store are cleared.
#pragma once

#include <array>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "connection.h"
#include "kivtools/change_feed.h"
#include "messages.h"

namespace kivmqtt {

class Bridge {
public:
    Bridge(Topics topics, Connection &connection, bool allow_commands);

    // Reads every slot: what the bridge knows at start (no events).
    void start();
    // Changes the feed handed out, in order.
    void on_changes(const std::vector<kivtools::DeviceChange> &changes);
    // A connect the broker accepted: subscribe, then publish everything.
    void on_connected();
    // A message received on one of the subscriptions.
    void on_message(const Message &message);
    // Slots whose reading failed are read again.
    void retry();
    // "offline" on the status topic, before the connection closes.
    void stop();

private:
    struct Known {
        std::optional<DeviceView> device;
        // What the broker was last sent for it ("" nothing since the last connect).
        std::string state, attributes, config;
    };

    void reread(int32_t slot, bool with_events);
    void apply(int32_t slot, const DeviceView *now, bool with_events);
    void forget_sent();
    void read_all(bool with_events);
    void publish_all();
    void publish_device(Known &known);
    void clear_device(const std::string &mac);
    void publish_event(const struct DeviceEvent &event);
    void publish_summary();
    void clear_if_stale(const std::string &mac);
    bool send(const std::string &topic, const std::string &payload, std::string &sent);

    Topics topics_;
    Connection &connection_;
    bool allow_commands_;
    std::array<Known, KIV_MAX_SLOTS> slots_{};
    std::set<int32_t> unread_;  // slots whose last reading failed
    std::string summary_sent_;
};

}  // namespace kivmqtt

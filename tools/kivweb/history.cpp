// The household's history in the page: the devices it keeps (with a slot now or not), one
// device with its MACs and sessions, the recent household events, and the changes by hand
// (forget, merge, split) through the history's own calls, as kivctl makes them. Every call
// holds the library lock, as the device list's do.
#include <iostream>
#include <string>

#include "kivtools/failure.h"
#include "kivtools/history_ref.h"
#include "kivtools/input.h"
#include "kivweb.h"
#include "q7lib.h"

namespace kivweb {
namespace {

using kivtools::HistoryDevice;
using kivtools::HistoryRef;

// A handle of the history's own on the store; null when it cannot be opened.
q7_handle *history_store() {
    static q7_handle *store = q7_init_ex(Q7_OPEN_EXISTING);
    return store;
}

Reply refused(int http, const std::string &text) { return {http, {{"ok", false}, {"message", text}}}; }

Reply no_store() { return refused(503, "the store cannot be opened now: " + std::string(q7_last_error())); }

// A history call's answer: done with the device as it is now, or what its status means.
Reply history_outcome(const char *call, int status, kivtools::History &history, uint32_t id) {
    if (status != 0) {
        const int http = status == kivtools::kHistoryNoDevice ? 404 : status == kivtools::kHistoryRefused ? 409 : 500;
        return {
            http,
            {{"ok", false}, {"call", call}, {"status", status}, {"message", kivtools::history_status_text(status)}}};
    }
    Reply reply{200, {{"ok", true}, {"call", call}, {"status", 0}, {"message", "done"}}};
    if (const auto device = history.find_id(id)) reply.body["device"] = kivtools::to_json(*device);
    return reply;
}

// The device a path names, or the refusal: 400 for text that names none, 404 for one the
// history does not keep.
struct Found {
    std::optional<HistoryDevice> device;
    std::optional<Reply> refusal;
};

Found device_at(kivtools::History &history, const std::string &text) {
    HistoryRef ref;
    try {
        ref = kivtools::history_id_or_mac(text);
    } catch (const kivtools::UsageError &e) {
        return {std::nullopt, refused(400, e.text)};
    }
    auto device = kivtools::find_device(history, ref);
    if (!device) return {std::nullopt, refused(404, kivtools::ref_text(ref) + ": no such device in the history")};
    return {std::move(device), std::nullopt};
}

// Runs `read` on the history with the library lock held; 503 when the store cannot be opened.
template <typename Read>
Reply with_history(Read read) {
    std::lock_guard lock(library_lock());
    if (!history_store()) return no_store();
    kivtools::History history(history_store());
    return read(history);
}

// Runs `change` on the device `which` names, or answers why there is none.
template <typename Change>
Reply with_device(const std::string &which, Change change) {
    return with_history([&](kivtools::History &history) {
        Found found = device_at(history, which);
        if (found.refusal) return *found.refusal;
        return change(history, *found.device);
    });
}

}  // namespace

Reply history_list(bool slotless_only) {
    return with_history([&](kivtools::History &history) {
        auto devices = json::array();
        for (const auto &d : history.devices()) {
            if (slotless_only && d.slot >= 0) continue;
            // Without its sessions (up to 16 a device): the list at the cap of 4,096
            // devices stays a few MB; history/DEVICE gives one device's.
            json device = kivtools::to_json(d);
            device.erase("sessions");
            devices.push_back(std::move(device));
        }
        return Reply{200, std::move(devices)};
    });
}

Reply history_one(const std::string &which) {
    return with_device(which, [](kivtools::History &, const HistoryDevice &d) {
        return Reply{200, kivtools::to_json(d)};
    });
}

Reply household_events(size_t most) {
    return with_history([&](kivtools::History &history) {
        auto events = json::array();
        for (const auto &e : history.recent_events(most)) events.push_back(kivtools::to_json(e));
        return Reply{200, {{"events", std::move(events)}}};
    });
}

Reply forget_history(const std::string &which) {
    return with_device(which, [](kivtools::History &history, const HistoryDevice &d) {
        return history_outcome("forget", history.forget(d.id), history, d.id);
    });
}

Reply merge_history(const std::string &which, const json &body) {
    if (!body.contains("other") || !body["other"].is_string())
        return refused(400, "give the device to merge into it as {\"other\": \"#ID\" or \"MAC\"}");
    return with_device(which, [&](kivtools::History &history, const HistoryDevice &keep) {
        Found other = device_at(history, body["other"].get<std::string>());
        if (other.refusal) return *other.refusal;
        if (keep.id == other.device->id) return refused(409, "the two are the same device");
        return history_outcome("merge", history.merge(keep.id, other.device->id), history, keep.id);
    });
}

Reply split_history(const std::string &which, const json &body) {
    if (!body.contains("mac") || !body["mac"].is_string())
        return refused(400, "give the MAC to take off as {\"mac\": \"AA:BB:CC:DD:EE:FF\"}");
    std::string mac;
    try {
        mac = kivtools::device_mac(body["mac"].get<std::string>());
    } catch (const kivtools::UsageError &e) {
        return refused(400, e.text);
    }
    return with_device(which, [&](kivtools::History &history, const HistoryDevice &device) {
        if (!kivtools::has_mac(device, mac))
            return refused(404, mac + " is not a MAC of #" + std::to_string(device.id));
        if (device.macs.size() < 2) return refused(409, "the device has only this MAC: nothing to split");
        return history_outcome("split", history.split(device.id, mac), history, device.id);
    });
}

}  // namespace kivweb

// The device list and its changes, through the same calls as kivctl. Every call holds the
// library lock; every change answers with the call, its status and what that status means.
#include <string>

#include "kivctl.h"
#include "kivweb.h"

namespace kivctl {  // PLACEHOLDER (placeholder.cpp) until kivtools lands
nlohmann::ordered_json device_view(const Device &);
nlohmann::ordered_json summary_view();
std::string custom_call_name(CustomValue);
}  // namespace kivctl

namespace kivweb {
namespace {

using kivctl::CallFailed;

json outcome(const std::string &call, int32_t status) {
    return {{"ok", status == 0},
            {"call", call},
            {"status", status},
            {"message", status == 0 ? std::string("done") : kivctl::status_meaning(call, status)}};
}

// The one place where a library status becomes an HTTP status.
int http_status_of(const std::string &call, int32_t status) {
    if (status == 0) return 200;
    const std::string meaning = kivctl::status_meaning(call, status);
    if (meaning == "no such device" || meaning.rfind("no such device,", 0) == 0 ||
        (call == "get_device_info_by_mac" && status == -8))
        return 404;
    if (status == -17 || status == -22) return 409;  // online, not removed; nothing changed
    if (status == -16) return 503;                   // the store could not be read now
    return 500;
}

Reply failure(const CallFailed &failed) {
    return {http_status_of(failed.call, failed.status), outcome(failed.call, failed.status)};
}

// The device of a MAC, or the reply that says why there is none.
std::optional<Reply> missing_device(const std::string &mac, kivctl::Device &device) {
    try {
        device = kivctl::read_device(mac);
        return std::nullopt;
    } catch (const CallFailed &failed) {
        return failure(failed);
    }
}

Reply done(const std::string &call, const std::string &mac) {
    Reply reply{200, outcome(call, 0)};
    try {
        reply.body["device"] = kivctl::device_view(kivctl::read_device(mac));
    } catch (const CallFailed &) {
        // Removed meanwhile: the change itself is done.
    }
    return reply;
}

}  // namespace

std::mutex &library_lock() {
    static std::mutex lock;
    return lock;
}

json device_list() {
    std::lock_guard lock(library_lock());
    auto list = json::array();
    for (const auto &device : kivctl::read_devices()) list.push_back(kivctl::device_view(device));
    return list;
}

Reply device_one(const std::string &mac) {
    std::lock_guard lock(library_lock());
    kivctl::Device device{};
    if (auto refused = missing_device(mac, device)) return *refused;
    return {200, kivctl::device_view(device)};
}

json summary() {
    std::lock_guard lock(library_lock());
    return kivctl::summary_view();
}

json device_types() {
    auto catalogue = json::array();
    for (int row = 0; row < KIV_DEVICE_TYPE_COUNT; ++row) {
        const device_type_entry &entry = Newtypestorage[row];
        catalogue.push_back({{"fing_type", kivctl::text_of(entry.fing_type)},
                             {"type_id", entry.type_id},
                             {"type_name", kivctl::text_of(entry.type_name)}});
    }
    auto names = json::array();
    for (int32_t id = 1;; ++id) {
        const char *name = get_zentora_device_type(id);
        if (!name) break;
        names.push_back({{"type_id", id}, {"type_name", name}});
    }
    return {{"types", names}, {"catalogue", catalogue}};
}

Reply set_custom_values(const std::string &mac, const json &values) {
    struct Change {
        kivctl::CustomValue what;
        std::string value;
    };
    static const std::pair<const char *, kivctl::CustomValue> kKeys[] = {
        {"name", kivctl::CustomValue::name},
        {"type", kivctl::CustomValue::type},
        {"model", kivctl::CustomValue::model},
        {"brand", kivctl::CustomValue::brand},
    };
    std::vector<Change> changes;
    for (const auto &[key, what] : kKeys) {
        if (!values.contains(key)) continue;
        if (!values[key].is_string()) return {400, {{"error", std::string(key) + " must be a string"}}};
        changes.push_back({what, values[key].get<std::string>()});
        kivctl::check_custom(what, changes.back().value);
    }
    for (const auto &item : values.items())
        if (std::none_of(std::begin(kKeys), std::end(kKeys), [&](const auto &k) { return item.key() == k.first; }))
            return {400, {{"error", "unknown key \"" + item.key() + "\" (name, type, model, brand)"}}};
    if (changes.empty()) return {400, {{"error", "nothing to change: give name, type, model or brand"}}};

    std::lock_guard lock(library_lock());
    kivctl::Device device{};
    if (auto refused = missing_device(mac, device)) return *refused;
    std::string call;
    try {
        for (const auto &change : changes) {
            call = kivctl::custom_call_name(change.what);
            kivctl::set_custom(change.what, mac, change.value, 0);
        }
    } catch (const CallFailed &failed) {
        return failure(failed);
    }
    return done(call, mac);
}

Reply set_access(const std::string &mac, const std::string &access) {
    if (access != "allow" && access != "block")
        return {400, {{"error", "access must be \"allow\" or \"block\""}}};
    std::lock_guard lock(library_lock());
    kivctl::Device device{};
    if (auto refused = missing_device(mac, device)) return *refused;
    const char *list[] = {mac.c_str()};
    const int32_t status = kiv_update_pause_list(list, access == "block" ? 0 : 1, 1, 0);
    if (status != 0) return {http_status_of("kiv_update_pause_list", status), outcome("kiv_update_pause_list", status)};
    return done("kiv_update_pause_list", mac);
}

Reply remove_device(const std::string &mac) {
    std::lock_guard lock(library_lock());
    const int32_t status = kiv_remove_macaddress_entry(mac.c_str());
    return {http_status_of("kiv_remove_macaddress_entry", status), outcome("kiv_remove_macaddress_entry", status)};
}

Reply acl_state() {
    std::lock_guard lock(library_lock());
    const int32_t now = kiv_get_ACL();
    if (now < 0) return {http_status_of("kiv_get_ACL", now), outcome("kiv_get_ACL", now)};
    return {200, {{"acl", now == 1}}};
}

Reply set_acl(bool on) {
    std::lock_guard lock(library_lock());
    const int32_t status = kiv_set_ACL(on ? 1 : 0);
    Reply reply{http_status_of("kiv_set_ACL", status), outcome("kiv_set_ACL", status)};
    if (status == 0) reply.body["acl"] = kiv_get_ACL() == 1;
    return reply;
}

}  // namespace kivweb

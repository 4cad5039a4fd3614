// The bridge's commands: topic, then payload, then the device, then the one call.
#include "commands.h"

#include <string_view>
#include <vector>

#include "kivtools/failure.h"
#include "kivtools/input.h"
#include "kivtools/report.h"
#include "kivtools/status_text.h"

namespace kivmqtt {
namespace {

// Runs one command received over MQTT and reports what came of it. run_command takes the device
// and the kind of command from the topic, checks the payload, makes sure the device can be read,
// then lets set_access or set_name make the change. Refusals are thrown as UsageError and become
// the result's message, while a failing call is recorded by finish with its name and status, so
// the caller gets a CommandResult in both cases.
struct Target {
    std::string mac;
    std::string what;  // "access" or "name"
};

// Empty levels are kept: "a//b" gives three and "" gives one. The views point into topic, which
// must outlive them.
std::vector<std::string_view> levels_of(std::string_view topic) {
    std::vector<std::string_view> levels;
    size_t start = 0;
    while (true) {
        const size_t end = topic.find('/', start);
        levels.push_back(topic.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return levels;
        start = end + 1;
    }
}

// The device and the command the topic names; a refusal (kivtools::UsageError) otherwise.
Target target_of(const std::string &prefix, std::string_view topic) {
    // The slash is part of the test, so prefix "home" does not match "home2/devices".
    if (!topic.starts_with(prefix + "/"))
        kivtools::usage_error("the topic is outside the bridge's prefix \"" + prefix + "\"");
    const auto levels = levels_of(topic.substr(prefix.size() + 1));
    // The count is tested first, which keeps the indexes in range.
    if (levels.size() != 4 || levels[0] != "devices" || levels[3] != "set" ||
        (levels[2] != "access" && levels[2] != "name"))
        kivtools::usage_error("unknown command (" + prefix + "/devices/MAC/access/set or " + prefix +
                              "/devices/MAC/name/set)");
    return {kivtools::device_mac(std::string(levels[1])), std::string(levels[2])};
}

void finish(CommandResult &result, const std::string &call, int32_t status) {
    result.call = call;
    result.status = status;
    result.ok = status == 0;
    result.message = status == 0 ? "done" : kivtools::status_meaning(call, status);
}

// The payload has been checked, so whatever is not "block" is "allow". The list holds one MAC,
// hence the count of 1.
void set_access(CommandResult &result, const std::string &access) {
    const char *list[] = {result.mac.c_str()};
    finish(result, "kiv_update_pause_list",
           kiv_update_pause_list(list, access == "block" ? 0 : 1, 1, kCommandProducer));
}

// set_custom reports failure by throwing CallFailed, so reaching the next line means success and
// status 0 is filled in.
void set_name(CommandResult &result, const std::string &name) {
    try {
        kivtools::set_custom(kivtools::CustomValue::name, result.mac, name, kCommandProducer);
        finish(result, kivtools::custom_call(kivtools::CustomValue::name), 0);
    } catch (const kivtools::CallFailed &failed) {
        finish(result, failed.call, failed.status);
    }
}

}  // namespace

kivtools::json to_json(const CommandResult &r) {
    kivtools::json j;
    j["topic"] = r.topic;
    // Null when the topic was refused before a MAC was read from it; call is null when the command
    // was refused before a call was made.
    j["mac"] = r.mac.empty() ? kivtools::json(nullptr) : kivtools::json(r.mac);
    j["ok"] = r.ok;
    j["call"] = r.call.empty() ? kivtools::json(nullptr) : kivtools::json(r.call);
    j["status"] = r.status;
    j["message"] = r.message;
    return j;
}

CommandResult run_command(const std::string &prefix, const Message &command) {
    CommandResult result;
    result.topic = command.topic;
    try {
        const Target target = target_of(prefix, command.topic);
        // Set before the checks that follow, so a later refusal still names the device.
        result.mac = target.mac;
        // A retained command would be run again at every connect.
        if (command.retained) kivtools::usage_error("a retained command is not run");
        if (target.what == "access") {
            kivtools::check_one_of("access", command.payload, {"allow", "block"});
        } else {
            // Length, UTF-8 and control characters: the one rule for outside text.
            kivtools::check_custom(kivtools::CustomValue::name, command.payload);
        }
        // Read only to learn whether the device is there; the view itself is not used. A failure
        // is reported under the name of the reading call, and nothing is changed.
        kivtools::DeviceView device;
        if (const auto read = kivtools::read_device_view(target.mac, device); !read.ok()) {
            finish(result, read.call, read.status);
            return result;
        }
        if (target.what == "access") set_access(result, command.payload);
        else set_name(result, command.payload);
    } catch (const kivtools::UsageError &refused) {
        // Only the message is filled in: no call was made, so call stays empty.
        result.message = refused.text;
    }
    return result;
}

}  // namespace kivmqtt

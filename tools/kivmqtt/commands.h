// commands: what a subscriber may ask of the bridge when it runs with --allow-commands,
//   P/devices/<MAC>/access/set   "allow" or "block"   (kiv_update_pause_list)
//   P/devices/<MAC>/name/set     the custom name      (update_device_displayname)
// each checked as kivctl checks its input before anything reaches the library, and
// answered on P/result with the call, its status and what that status means.
#pragma once

#include <cstdint>
#include <string>

#include "connection.h"
#include "kivtools/device_view.h"

namespace kivmqtt {

struct CommandResult {
    std::string topic;  // the command's topic
    std::string mac;    // "" when the topic names no valid MAC
    bool ok = false;
    std::string call;  // "" when refused before any call
    int32_t status = 0;
    std::string message;  // "done", the status's meaning, or why the command was refused
};

kivtools::json to_json(const CommandResult &result);

// Checks and runs one command received under `prefix`.
CommandResult run_command(const std::string &prefix, const Message &command);

// The managing client's producer id: custom values and access changes are announced.
inline constexpr int32_t kCommandProducer = 0;

}  // namespace kivmqtt

// kivctl's time rules: `schedule add|list|remove|bonus` and `pause`. kivguard applies them.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <map>
#include <string>

#include "kivctl.h"

namespace kivctl {

// Adds the commands to `app`; a parsed command sets `action`.
void add_schedule_commands(CLI::App &app, Options &options, std::function<void()> &action);

}  // namespace kivctl

// kivctl's commands, as the command line (main.cpp) runs them.
#pragma once

#include <string>
#include <vector>

#include "kivctl.h"

namespace kivctl {

// Declares the subcommands that the command line dispatches to, plus the JSON printer they share.
// They take device arguments as the user's text and check them themselves.
void print_json(const json &value);

void list_devices(const Options &o, const std::string &state);
void show_device(const Options &o, const std::string &which);
void summary(const Options &o);
// Defined in commands.cpp, so it links only for the signature, detail and connection reports
// instantiated there.
template <typename Report>
void report(const Options &o, const std::string &which, Report r, void (*call)(q7_handle *, const Report &),
            const char *what);
void set_field(const Options &o, const std::string &which, const std::string &field_text,
               const std::string &value_text, int32_t producer);
void custom_value(const Options &o, CustomValue what, const char *label, const std::string &which,
                  const std::string &value, int32_t producer);
void remove_device(const Options &o, const std::string &which);
void pause_list(const Options &o, const std::vector<std::string> &which, bool block, int32_t producer);
// An empty value reads the setting without changing it; upgrade_status follows the same rule.
void acl(const Options &o, const std::string &value);
void upgrade_status(const Options &o, const std::string &value);
void refresh(const Options &o);
void types(const Options &o);

// The household's history (history.cpp).
void history(const Options &o, const std::string &which);
void list_all_devices(const Options &o, const std::string &state);
void forget_device(const Options &o, const std::string &which);
void merge_devices(const Options &o, const std::string &keep, const std::string &other);
void split_device(const Options &o, const std::string &which, const std::string &mac);

}  // namespace kivctl

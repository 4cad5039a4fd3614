// kivctl: the pieces its commands share. The tool uses the public interface only
// (kivapi.h for the device list, q7lib.h to open the store and to follow its changes) and
// the tools' shared layer (kivtools).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "kivapi.h"
#include "q7lib.h"
#include "kivtools/device_view.h"
#include "kivtools/failure.h"
#include "kivtools/input.h"
#include "kivtools/library.h"
#include "kivtools/report.h"
#include "kivtools/status_text.h"

namespace kivctl {

// The shared layer's input checks, failures, library and reports are kivctl's own words.
using namespace kivtools;

// -------------------------------------------------------------------- options

struct Options {
    int log_level = 5;   // the library's log lines on stderr from this level up (5: none)
    bool quiet = false;  // -q: changing commands print nothing when they succeed
    bool json = false;   // --json: print JSON instead of text
};

// --------------------------------------------------------------------- output

// Seconds since the epoch (as the store keeps "Timestamp") as local time; "-" when unset.
std::string local_time_of(const std::string &epoch_text);

// A table whose columns are as wide as their widest cell, two spaces apart.
class Table {
public:
    explicit Table(std::vector<std::string> headers);
    void add(std::vector<std::string> row);
    void print(std::ostream &out) const;

private:
    std::vector<std::vector<std::string>> rows_;
};

// ---------------------------------------------------------------- device list

// Every device in use, in slot order; the evidence read through `store` (null: a handle
// of the read's own).
std::vector<DeviceView> read_devices(q7_handle *store = nullptr);
// The device of a MAC or a slot; throws CallFailed when the call fails.
DeviceView read_device(const std::string &mac);
DeviceView read_device(int32_t slot);

void print_record(std::ostream &out, const DeviceView &device);
void print_device_list(std::ostream &out, const std::vector<DeviceView> &devices);
void print_summary(std::ostream &out, const kivtools::SlotSummary &summary);
// The MACs of the history's device of `mac`, when it has more than that one (history.cpp).
void print_linked_macs(std::ostream &out, q7_handle *store, const std::string &mac);

// ------------------------------------------------------------------- commands

void run_demo(const Options &options);

struct WatchOptions {
    int count = 0;        // stop after this many changes; 0: until interrupted
    int duration_ms = 0;  // stop after this long; 0: until interrupted
    bool events = false;  // the household's events instead of the store's changes
};
void run_watch(const Options &options, const WatchOptions &watch);

}  // namespace kivctl

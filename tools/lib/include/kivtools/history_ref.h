// A device of the household's history as a person names it, for kivctl's arguments and
// kivweb's paths: "#12" (or "12" where no slot can be meant) for its id, one of its MACs,
// or the slot it holds now. The checks throw UsageError (kivtools/failure.h), so bad text
// never reaches the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kivtools/history.h"

namespace kivtools {

struct HistoryRef {
    uint32_t id = 0;    // 0: not given by id
    std::string mac;    // upper case; empty: not given by MAC
    int32_t slot = -1;  // -1: not given by slot
};

// "#ID", a MAC, or a slot number (0 to 255).
HistoryRef history_ref(const std::string &text);
// "#ID" or plain digits for an id, or a MAC (what kivweb's paths and `split` take).
HistoryRef history_id_or_mac(const std::string &text);
// The reference in words, for a message: "#12", "AA:BB:CC:DD:EE:FF", "slot 5".
std::string ref_text(const HistoryRef &ref);

// The device the reference names; nothing when the history keeps none.
std::optional<HistoryDevice> find_device(History &history, const HistoryRef &ref);

// Whether `mac` (upper case) is one of the device's MACs.
bool has_mac(const HistoryDevice &device, const std::string &mac);

}  // namespace kivtools

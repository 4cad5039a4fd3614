// display_fixture.h - what the display identity tests share: a started library with two
// known devices, store fields by name, the notification keys, and a way to see the order
// of a call's store writes.
#pragma once

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kivtest.h"

namespace displaytest {

inline constexpr int kSlot = 5;
inline constexpr int kOtherSlot = 9;
inline constexpr const char *kMac = "0A:1B:2C:3D:4E:5F";
inline constexpr const char *kLowerMac = "0a:1b:2c:3d:4e:5f";
inline constexpr const char *kOtherMac = "0A:1B:2C:3D:4E:60";
inline constexpr const char *kUnknownMac = "0A:1B:2C:3D:4E:99";
inline constexpr int32_t kProducer = 20;

// Values no call writes, so a field that still holds one was not written.
inline constexpr uint32_t kSentinelIndex = 4242;
inline constexpr uint32_t kSentinelProducer = 4343;
inline constexpr const char *kSentinelText = "sentinel";

inline constexpr const char *kNotInitialised = "KIV:KIV Library not initialised.Operation not permitted\n";

// Level-4 lines of injected store faults, as log_store_error passes on the store's text.
inline int injected_fault_logs() {
    int n = 0;
    for (const auto &line : kivtest::logs())
        n += (line.level == 4 && line.text.rfind("injected fault", 0) == 0);
    return n;
}

using kivtest::StoreCalls;
using kivtest::store_calls_of;

// A store field a test watches, with how to read and seed it.
struct Field {
    const char *table;
    int row;  // -1: the device's slot
    const char *name;
    enum Kind { Ascii, String, Uint } kind;
};

inline const Field kNotifiedIndex{"KIVGeneral", 0, "deviceUpdateCdIndex", Field::Uint};
inline const Field kNotifiedProducer{"KIVGeneral", 0, "Producerid", Field::Uint};

class DisplayTest : public kivtest::KivTest {
protected:
    void SetUp() override {
        KivTest::SetUp();
        seed_device(kSlot, kMac);
        seed_device(kOtherSlot, kOtherMac);
        start();
        clear_notification();
        kivtest::clear_logs();
    }

    std::string ascii(const char *field, int slot = kSlot) { return get_ascii("DeviceIdList", slot, field); }
    std::string string(const char *field, int slot = kSlot) { return get_string("DeviceIdList", slot, field); }

    void clear_notification() {
        set_uint("KIVGeneral", 0, "deviceUpdateCdIndex", kSentinelIndex);
        set_uint("KIVGeneral", 0, "Producerid", kSentinelProducer);
    }
    bool notified() {
        return get_uint("KIVGeneral", 0, "deviceUpdateCdIndex") != kSentinelIndex ||
               get_uint("KIVGeneral", 0, "Producerid") != kSentinelProducer;
    }
    void expect_notified(int slot, int32_t producer_id) {
        EXPECT_EQ(get_uint("KIVGeneral", 0, "deviceUpdateCdIndex"), static_cast<uint32_t>(slot));
        EXPECT_EQ(get_uint("KIVGeneral", 0, "Producerid"), static_cast<uint32_t>(producer_id));
    }

    std::string read(const Field &f) {
        const int row = f.row < 0 ? kSlot : f.row;
        switch (f.kind) {
        case Field::Ascii: return get_ascii(f.table, row, f.name);
        case Field::String: return get_string(f.table, row, f.name);
        case Field::Uint: return std::to_string(get_uint(f.table, row, f.name));
        }
        return {};
    }
    std::string sentinel(const Field &f) {
        if (f.kind != Field::Uint) return kSentinelText;
        return std::to_string(f.name == std::string("Producerid") ? kSentinelProducer : kSentinelIndex);
    }
    void seed(const Field &f) {
        const int row = f.row < 0 ? kSlot : f.row;
        const std::string value = sentinel(f);
        switch (f.kind) {
        case Field::Ascii: set_ascii(f.table, row, f.name, value); break;
        case Field::String: set_string(f.table, row, f.name, value); break;
        case Field::Uint: set_uint(f.table, row, f.name, std::stoul(value)); break;
        }
    }

    // The watched fields that `call` has changed once only its first k store writes go
    // through, for k = 0 .. writes: each run starts from the sentinels, and every write
    // after the k-th fails. The list shows the order in which the call writes them.
    template <typename Call>
    std::vector<std::set<std::string>> changed_after_each_write(const std::vector<Field> &watched,
                                                                int writes, Call &&call) {
        std::vector<std::set<std::string>> result;
        for (int k = 0; k <= writes; ++k) {
            q7test_clear_faults();
            for (const auto &f : watched) seed(f);
            inject_fault("set", nullptr, -1, nullptr, Q7_E_INJECTED, static_cast<uint32_t>(k), -1);
            call();
            q7test_clear_faults();
            std::set<std::string> changed;
            for (const auto &f : watched)
                if (read(f) != sentinel(f)) changed.insert(f.name);
            result.push_back(changed);
        }
        return result;
    }
};

// A request block as a caller of an exported worker fills it.
inline display_request request_for(const char *mac, int32_t producer_id) {
    display_request request{};
    std::memcpy(request.mac, mac, strnlen(mac, sizeof request.mac - 1));
    request.producer_id = producer_id;
    return request;
}

// The status an exported worker hands back through the word it leaves with.
inline int32_t run_worker(void *(*worker)(void *), display_request *request) {
    void *word = worker(request);
    return word == nullptr ? -999 : *static_cast<int32_t *>(word);
}

}  // namespace displaytest

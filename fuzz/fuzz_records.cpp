// The producer records on a scratch store: each input is a short run of calls (a
// signature, details, a connection, one field, a display value, a removal, the reads),
// each call's record or request filled with the input's bytes as they come, texts that
// fill their width without a NUL included. Every input starts from an empty store and a
// fresh start of the library, so a finding reproduces from its input alone.
//
// One step: an operation byte, then the bytes of that call's record.
//   bits 0-2  the call (see run_step)
//   bits 3-4  0: the MAC as the bytes give it; 1-3: 02:00:00:00:00:0N, so that steps
//             meet the devices that earlier steps created
//   bits 5-7  call's own choices (a valid IP and state for a signature, which display value)
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "kivapi.h"

extern "C" void log_printf(int, const char *, int, const char *, ...) {}

namespace {

constexpr int kMaxSteps = 12;
std::string store_dir;

[[noreturn]] void broken(const char *what, int32_t status) {
    std::fprintf(stderr, "promise broken: %s (status %d)\n", what, status);
    std::abort();
}

// The input, read from the front; past its end it reads zeros.
class Bytes {
public:
    Bytes(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    template <typename T>
    void fill(T &object) {
        auto *out = reinterpret_cast<uint8_t *>(&object);
        for (size_t i = 0; i < sizeof object; ++i) out[i] = byte();
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

template <size_t N>
void put(char (&field)[N], const char *text) {
    std::memset(field, 0, N);
    std::memcpy(field, text, std::min(std::strlen(text), N));
}

// The MAC a step names, when it names one of the shared few; otherwise null.
const char *chosen_mac(uint8_t op) {
    static const char *const kMacs[] = {"02:00:00:00:00:01", "02:00:00:00:00:02", "02:00:00:00:00:03"};
    const int choice = (op >> 3) & 3;
    return choice == 0 ? nullptr : kMacs[choice - 1];
}

template <size_t N>
void name_device(char (&field)[N], uint8_t op) {
    if (const char *mac = chosen_mac(op)) put(field, mac);
}

// A MAC given as a C string (the calls that take one want its NUL).
template <size_t N>
void terminate(char (&field)[N]) { field[N - 1] = '\0'; }

int32_t signature(uint8_t op, Bytes &in) {
    device_signature_request request;
    in.fill(request);
    name_device(request.record.device_mac, op);
    if (op & 0x20) put(request.record.device_ip, "192.168.1.20");
    if (op & 0x40) put(request.record.device_state, op & 0x80 ? "DOWN" : "UP");
    return update_device_signature(request.record, request.producer_id);
}

int32_t detail(uint8_t op, Bytes &in) {
    device_detail_request request;
    in.fill(request);
    name_device(request.record.device_mac, op);
    return update_device_detail(request.record, request.producer_id);
}

int32_t connection(uint8_t op, Bytes &in) {
    connected_device_info_request request;
    in.fill(request);
    name_device(request.record.device_mac, op);
    return update_connected_device_info(request.record, request.producer_id);
}

int32_t table_field(uint8_t op, Bytes &in) {
    table_field_request request;
    in.fill(request);
    name_device(request.mac, op);
    // The request block carries its own length; the call must refuse one past its value.
    return kiv_update_table_field_handler(&request);
}

int32_t display(uint8_t op, Bytes &in) {
    display_request request;
    in.fill(request);
    name_device(request.mac, op);
    terminate(request.mac);
    // A value buffer longer than any display field, and a length that stays inside it.
    char value[300];
    in.fill(value);
    const uint32_t length = in.byte() % (sizeof value + 1);
    const auto signed_length = static_cast<int32_t>(length);
    switch ((op >> 5) & 3) {
        case 0: return update_device_displayname(request.mac, value, length, request.producer_id);
        case 1: return update_device_displaytype(request.mac, value, signed_length, request.producer_id);
        case 2: return update_device_displaymodel(request.mac, value, signed_length, request.producer_id);
        default: return update_device_displaybrand(request.mac, value, signed_length, request.producer_id);
    }
}

int32_t removal(uint8_t op, Bytes &in) {
    device_remove_request request;
    in.fill(request);
    name_device(request.mac, op);
    terminate(request.mac);
    return kiv_remove_macaddress_entry(request.mac);
}

// A read that succeeds hands out the record of the device asked for.
int32_t read_by_mac(uint8_t op, Bytes &in) {
    device_remove_request request;  // a MAC buffer of the reads' width
    in.fill(request);
    name_device(request.mac, op);
    terminate(request.mac);
    device_info record;
    const int32_t status = get_device_info_by_mac(&record, request.mac);
    if (status == 0 && strncasecmp(record.device_mac, request.mac, 17) != 0) broken("read by MAC gave another device", status);
    return status;
}

// Slots 0 to 255, or (bits 5 and 6) one below or above the range.
int32_t read_by_slot(uint8_t op, Bytes &in) {
    int32_t slot = in.byte();
    if (op & 0x20) slot = -1 - slot;
    else if (op & 0x40) slot += KIV_MAX_SLOTS;
    device_info record;
    const int32_t status = get_device_info_at_index(&record, slot);
    uint32_t bitmap[KIV_BITMAP_WORDS];
    kiv_device_state_info(bitmap, KIV_BITMAP_WORDS, in.byte() % 5);
    return status;
}

struct Call {
    const char *name;
    int32_t (*run)(uint8_t op, Bytes &in);
};
constexpr Call kCalls[8] = {{"signature", signature}, {"detail", detail}, {"connection", connection},
                            {"table field", table_field}, {"display", display}, {"removal", removal},
                            {"read by MAC", read_by_mac}, {"read by slot", read_by_slot}};

// KIV_FUZZ_TRACE=1 prints each step's call and status (to check what a seed does).
void run_step(int number, uint8_t op, Bytes &in) {
    static const bool trace = std::getenv("KIV_FUZZ_TRACE") != nullptr;
    const Call &call = kCalls[op & 7];
    const int32_t status = call.run(op, in);
    if (trace) std::fprintf(stderr, "step %d: %s (op 0x%02x) -> %d\n", number, call.name, op, status);
}

// An empty store and a library started on it, with its exported flags back at rest.
void fresh_library() {
    static bool started = false;
    if (started && kiv_uninit() != 0) broken("kiv_uninit", -1);
    std::error_code ignored;
    std::filesystem::remove_all(store_dir, ignored);
    FingPostProcessorType = 0;
    FingPostProcessorName = 0;
    const int32_t status = kiv_init();
    if (status != 0) broken("kiv_init on an empty store", status);
    started = true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // tmpfs where there is one: the store commits every write.
    const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(base) + "/kiv_fuzz.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) broken("mkdtemp", -1);
    store_dir = pattern + "/store";
    setenv("Q7_STORE_DIR", store_dir.c_str(), 1);
    // The scratch directory goes when the fuzzer ends normally.
    static const std::string scratch = pattern;
    std::atexit([] {
        kiv_uninit();
        std::error_code ignored;
        std::filesystem::remove_all(scratch, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fresh_library();
    Bytes in(data, size);
    for (int step = 0; step < kMaxSteps && !in.done(); ++step) run_step(step, in.byte(), in);
    return 0;
}

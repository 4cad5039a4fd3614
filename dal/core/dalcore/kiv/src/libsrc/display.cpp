// display.cpp - the device type catalogue and each device's display type, name, model
// and brand.
//
// The display calls have two paths. A detail update's post-processing derives the Zentora
// type and name from what the recognition service reported; the managing client ("ODM")
// sets custom values. The shared flags FingPostProcessorType / FingPostProcessorName say
// which path the next call takes, but they are process-wide: a managing client's call in
// one thread would see the 1 that a post-processing raised in another. So each public call
// decides its path when it builds its request and carries the decision in reserved[0]:
//   - on a thread inside a PostProcessingScope: derive;
//   - flag not 1: custom;
//   - flag 1 while a post-processing is open in another thread: custom (that 1 is not ours);
//   - flag 1 otherwise: derive (a call that ended early left it at 1 for the next one).
// A worker run directly on a request whose reserved[0] is 0 follows the flag itself.
#include "kiv_internal.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

// ------------------------------------------------------------------ catalogue
extern "C" {
// Fing type, its Zentora type name, the type id. Searches take the first matching row, so
// the second "GARAGE" (Security) is never selected.
constexpr device_type_entry Newtypestorage[KIV_DEVICE_TYPE_COUNT] = {
    {"GENERIC", "Network (Generic)", 19},
    {"MOBILE", "Smart Phone (Generic)", 17},
    {"TABLET", "Tablet", 18},
    {"IPOD", "Smart Phone (Generic)", 17},
    {"EREADER", "Tablet", 18},
    {"EBOOK", "Tablet", 18},
    {"IPAD", "Tablet", 18},
    {"WATCH", "Wearable (Generic)", 28},
    {"WEARABLE", "Wearable (Generic)", 28},
    {"GLASSES", "Wearable (Generic)", 28},
    {"CAR", "IoT (Generic)", 11},
    {"AUTOMOTIVE", "IoT (Generic)", 11},
    {"POOL", "IoT (Generic)", 11},
    {"FITNESS", "IoT (Generic)", 11},
    {"MEDICAL", "IoT (Generic)", 11},
    {"INDUSTRIAL", "IoT (Generic)", 11},
    {"MEDIA_PLAYER", "Entertainment (Generic)", 4},
    {"MEDIAPLAYER", "Entertainment (Generic)", 4},
    {"MEDIA_SERVER", "Entertainment (Generic)", 4},
    {"MEDIA", "Entertainment (Generic)", 4},
    {"TELEVISION", "TV", 5},
    {"TV", "TV", 5},
    {"GAME_CONSOLE", "Gaming", 7},
    {"GAMECONSOLE", "Gaming", 7},
    {"CONSOLE", "Gaming", 7},
    {"STREAMING_DONGLE", "Media Streamer", 6},
    {"STREAMING", "Media Streamer", 6},
    {"LOUDSPEAKER", "Smart Speaker", 8},
    {"SOUND_SYSTEM", "Entertainment (Generic)", 4},
    {"AVRECEIVER", "Entertainment (Generic)", 4},
    {"STB", "Media Streamer", 6},
    {"DISC_PLAYER", "Entertainment (Generic)", 4},
    {"DISCPLAYER", "Entertainment (Generic)", 4},
    {"SATELLITE", "Network (Generic)", 19},
    {"MUSIC", "Entertainment (Generic)", 4},
    {"REMOTE_CONTROL", "Entertainment (Generic)", 4},
    {"RADIO", "Entertainment (Generic)", 4},
    {"PHOTO_CAMERA", "Camera", 25},
    {"CAMERA", "Camera", 25},
    {"VIDEO_CAMERA", "Camera", 25},
    {"PHOTOS", "Frame", 16},
    {"MICROPHONE", "IoT (Generic)", 11},
    {"PROJECTOR", "Entertainment (Generic)", 4},
    {"COMPUTER", "Computer (Generic)", 1},
    {"LAPTOP", "Laptop", 2},
    {"DESKTOP", "Desktop", 3},
    {"PRINTER", "Printer", 10},
    {"FAX", "Printer", 10},
    {"PHONE", "IP Phone", 23},
    {"VOICEMAIL", "IP Phone", 23},
    {"VOIP", "IP Phone", 23},
    {"SCANNER", "Home Office (Generic)", 9},
    {"POS", "Home Office (Generic)", 9},
    {"CLOCK", "Network (Generic)", 19},
    {"BARCODE", "Home Office (Generic)", 9},
    {"CONFERENCING", "Home Office (Generic)", 9},
    {"FRAME", "Frame", 16},
    {"SURVEILLANCE_CAMERA", "Camera", 25},
    {"SURVEILLANCE", "Camera", 25},
    {"WEBCAM", "Camera", 25},
    {"SMART_HOME", "IoT (Generic)", 11},
    {"SMART_PLUG", "Smart Plug", 12},
    {"WALLPLUG", "Smart Plug", 12},
    {"LIGHT", "Light", 14},
    {"VOICE_CONTROL", "Smart Speaker", 8},
    {"THERMOSTAT", "Thermostat", 15},
    {"POWER_SYSTEM", "IoT (Generic)", 11},
    {"SOLAR_PANEL", "IoT (Generic)", 11},
    {"SMART_METER", "IoT (Generic)", 11},
    {"ENERGYMETER", "IoT (Generic)", 11},
    {"HEATING", "IoT (Generic)", 11},
    {"AIR_CONDITIONER", "IoT (Generic)", 11},
    {"APPLIANCE", "IoT (Generic)", 11},
    {"WASHER", "IoT (Generic)", 11},
    {"FRIDGE", "Fridge", 13},
    {"CLEANER", "IoT (Generic)", 11},
    {"SLEEP", "IoT (Generic)", 11},
    {"GARAGE", "IoT (Generic)", 11},
    {"SPRINKLER", "IoT (Generic)", 11},
    {"ELECTRIC", "IoT (Generic)", 11},
    {"BELL", "Doorbell", 26},
    {"KEY_LOCK", "Smart lock", 27},
    {"LOCK", "Smart lock", 27},
    {"CONTROL_PANEL", "IoT (Generic)", 11},
    {"SMART_CONTROLLER", "IoT (Generic)", 11},
    {"SCALE", "IoT (Generic)", 11},
    {"TOY", "IoT (Generic)", 11},
    {"ROBOT", "IoT (Generic)", 11},
    {"WEATHER", "IoT (Generic)", 11},
    {"HEALTH_MONITOR", "Wearable (Generic)", 28},
    {"HEALTH", "Wearable (Generic)", 28},
    {"BABY_MONITOR", "Camera", 25},
    {"PET_MONITOR", "Camera", 25},
    {"SECURITY_SYSTEM", "Security (Generic)", 24},
    {"ALARM", "Security (Generic)", 24},
    {"MOTION_DETECTOR", "Security (Generic)", 24},
    {"MOTIONDETECTOR", "Security (Generic)", 24},
    {"GARAGE", "Security (Generic)", 24},
    {"SMOKE", "Security (Generic)", 24},
    {"HUMIDITY", "IoT (Generic)", 11},
    {"SENSOR", "IoT (Generic)", 11},
    {"PRESSURE", "IoT (Generic)", 11},
    {"VOLUME", "IoT (Generic)", 11},
    {"FINGBOX", "Network (Generic)", 19},
    {"DOMOTZ_BOX", "Network (Generic)", 19},
    {"ROUTER", "Router", 21},
    {"WIFI", "Router", 21},
    {"ACCESSPOINT", "Extender", 22},
    {"WIFI_EXTENDER", "Extender", 22},
    {"EXTENDER", "Extender", 22},
    {"NAS_STORAGE", "NAS", 20},
    {"HARDDISK", "NAS", 20},
    {"NASSTORAGE", "NAS", 20},
    {"RAID", "NAS", 20},
    {"TAPE", "NAS", 20},
    {"SAN", "NAS", 20},
    {"BACKUP", "NAS", 20},
    {"MODEM", "Network (Generic)", 19},
    {"SWITCH", "Network (Generic)", 19},
    {"GATEWAY", "Network (Generic)", 19},
    {"FIREWALL", "Network (Generic)", 19},
    {"VPN", "Network (Generic)", 19},
    {"NASACCESS", "Network (Generic)", 19},
    {"POE_PLUG", "Network (Generic)", 19},
    {"ETHERNETPLUG", "Network (Generic)", 19},
    {"USB", "Network (Generic)", 19},
    {"SMALL_CELL", "Router", 21},
    {"SMALLCELL", "Router", 21},
    {"CLOUD", "Network (Generic)", 19},
    {"BATTERY", "IoT (Generic)", 11},
    {"NETWORK_APPLIANCE", "Network (Generic)", 19},
    {"VIRTUAL_MACHINE", "Computer (Generic)", 1},
    {"SERVER", "Computer (Generic)", 1},
    {"TERMINAL", "Computer (Generic)", 1},
    {"MAIL_SERVER", "Computer (Generic)", 1},
    {"MAIL", "Computer (Generic)", 1},
    {"INBOX", "Computer (Generic)", 1},
    {"IMAC", "Computer (Generic)", 1},
    {"EMAIL", "Computer (Generic)", 1},
    {"FILE_SERVER", "Computer (Generic)", 1},
    {"PROXY_SERVER", "Computer (Generic)", 1},
    {"WEB_SERVER", "Computer (Generic)", 1},
    {"DOMAIN_SERVER", "Computer (Generic)", 1},
    {"COMMUNICATION", "Computer (Generic)", 1},
    {"DATABASE", "Computer (Generic)", 1},
    {"RASPBERRY", "Network (Generic)", 19},
    {"ARDUINO", "Network (Generic)", 19},
    {"PROCESSOR", "Network (Generic)", 19},
    {"CIRCUIT_CARD", "Network (Generic)", 19},
    {"EXPANSION_CARD", "Network (Generic)", 19},
    {"RFID", "Network (Generic)", 19},
};
}

namespace kiv {
namespace {

inline constexpr int32_t kTypeIds = 28;
inline constexpr const char *kDefaultType = "Network (Generic)";

constexpr bool same_text(const char *a, const char *b) {
    for (; *a != '\0' || *b != '\0'; ++a, ++b)
        if (*a != *b) return false;
    return true;
}

// All rows of one type id carry the same type name.
constexpr bool names_follow_ids() {
    for (const auto &row : Newtypestorage) {
        if (row.type_id < 1 || row.type_id > kTypeIds) return false;
        for (const auto &other : Newtypestorage)
            if (other.type_id == row.type_id && !same_text(other.type_name, row.type_name)) return false;
    }
    return true;
}
static_assert(names_follow_ids(), "a catalogue row names another type than its id");
static_assert(same_text(Newtypestorage[KIV_DEVICE_TYPE_COUNT - 1].fing_type, "RFID"),
              "catalogue rows missing");

bool row_text_is(const char (&field)[64], const char *text) {
    return std::strncmp(field, text, sizeof field) == 0;
}

// First row whose Fing type or type name is the text; null when none is.
const device_type_entry *find_fing_type(const char *text) {
    for (const auto &row : Newtypestorage)
        if (row_text_is(row.fing_type, text) || row_text_is(row.type_name, text)) return &row;
    return nullptr;
}

// ------------------------------------------------------------------ path choice
// Post-processings open on this thread, and in the whole process. The post-processing
// lock (lock 8 of kiv_internal.h) makes a display call's decision read the flag and the
// count as one: a post-processing raises the flags only after it has counted itself, and
// its display calls clear them before it uncounts.
thread_local int post_processing_depth = 0;
std::mutex post_processing_mutex;
int post_processings_in_flight = 0;

enum Path : char { kByFlag = 0, kDerive = 1, kCustom = 2 };

// The flags are shared with other threads and written without a lock.
uint8_t flag_value(uint8_t &flag) { return std::atomic_ref(flag).load(); }
void set_flag(uint8_t &flag, uint8_t value) { std::atomic_ref(flag).store(value); }

char choose_path(uint8_t &flag) {
    if (post_processing_depth > 0) return kDerive;
    std::lock_guard lock(post_processing_mutex);
    // A 1 raised by a post-processing still open in another thread is not ours.
    if (flag_value(flag) != 1 || post_processings_in_flight > 0) return kCustom;
    return kDerive;
}

bool derives(const display_request &request, uint8_t &flag) {
    if (request.reserved[0] == kDerive) return true;
    if (request.reserved[0] == kCustom) return false;
    return flag_value(flag) == 1;
}

// ------------------------------------------------------------------ texts
// A request field as text: at most Width - 1 characters, terminated in our own copy
// whatever a caller of the exported worker left in the last byte.
template <std::size_t Width>
struct RequestText {
    char text[Width] = {};
    explicit RequestText(const char (&field)[Width]) {
        std::memcpy(text, field, strnlen(field, Width - 1));
    }
    bool empty() const { return text[0] == '\0'; }
};

// Bounded copy of a caller's text into a zeroed request field.
template <std::size_t Width>
void copy_text(char (&field)[Width], const char *text) {
    std::memcpy(field, text, strnlen(text, Width - 1));
}

// A display request for `mac` and the producer, its path decided by `flag`.
display_request new_request(const char *mac, int32_t producer_id, uint8_t &flag) {
    display_request request{};
    request.producer_id = producer_id;
    copy_text(request.mac, mac);
    request.reserved[0] = choose_path(flag);
    return request;
}

// The MAC text from the character at half its stated length on; empty when that lies
// outside the text.
const char *mac_tail(const char *mac, int32_t mac_length) {
    if (mac == nullptr || mac_length < 0) return "";
    const std::size_t from = static_cast<std::size_t>(mac_length / 2);
    return from <= strnlen(mac, 18) ? mac + from : "";
}

// The announcement of a custom value and the value itself: one commit, each write's
// failure logged in turn.
void announce_and_write(int32_t slot, uint32_t producer_id, const char *field, bool string, const char *value) {
    constexpr auto kLogged = store::Batch::Failure::Logged;
    store::Batch batch;
    batch.write_uint(kKivGeneral, 0, "deviceUpdateCdIndex", static_cast<uint32_t>(slot), kLogged);
    batch.write_uint(kKivGeneral, 0, "Producerid", producer_id, kLogged);
    if (string) batch.write_string(kIdListTable, slot, field, value, kLogged);
    else batch.write_ascii(kIdListTable, slot, field, value, kLogged);
}

// ------------------------------------------------------------------ store steps
// The bodies of the exported check_and_set_default_devicetype, updateDisplayTypeCustom,
// updateDisplayNameCustom and calculateDisplayNameZentora, which the workers use too.
void set_default_type_if_empty(int32_t slot) {
    const auto current = store::read_ascii<33>(kIdListTable, slot, "DeviceTypeZentora");
    // A failed read says nothing about the field: never overwrite a type the device may have.
    if (current.status != 0) {
        log_store_error(current.status);
        return;
    }
    if (!current.empty()) return;
    store::write_ascii(kIdListTable, slot, "DeviceTypeZentora", kDefaultType);
    KIV_LOG(kLogTrace, "KIV: Default value for DeviceTypeZentora field is set : Network (Generic) \n");
}

void store_custom_type(const char *value, int32_t slot, uint32_t producer_id) {
    KIV_LOG(kLogTrace, "KIV: Entering function: %s at line : %d \n", "updateDisplayTypeCustom", __LINE__);
    if (value == nullptr || !slot_in_range(slot)) return;
    if (value[0] != '\0') {
        announce_and_write(slot, producer_id, "DeviceTypeCustom", false, value);
        return;
    }
    log_store_error(store::write_ascii(kIdListTable, slot, "DeviceTypeCustom", ""));
    KIV_LOG(kLogTrace, "KIV:NULL user input is set as DeviceTypeCustom \n");
}

void store_custom_name(const char *value, int32_t slot, uint32_t producer_id) {
    KIV_LOG(kLogTrace, "KIV: Entering function: %s at line : %d \n", "updateDisplayNameCustom", __LINE__);
    if (value == nullptr || !slot_in_range(slot)) return;
    if (value[0] != '\0') {
        set_flag(FingPostProcessorName, 0);
        announce_and_write(slot, producer_id, "DisplayNameCustom", true, value);
        return;
    }
    log_store_error(store::write_string(kIdListTable, slot, "DisplayNameCustom", ""));
    KIV_LOG(kLogTrace, "KIV:NULL user input is set as DisplayNameCustom \n");
}

void compose_display_name(int32_t slot, const char *mac, char *destination, int32_t mac_length,
                          size_t destination_size) {
    KIV_LOG(kLogTrace, "KIV: Entering function: %s at line : %d \n", "calculateDisplayNameZentora", __LINE__);
    if (destination == nullptr || destination_size == 0) return;
    const auto brand = store::read_ascii<33>(kIdListTable, slot, "DeviceBrand");
    log_store_error(brand.status);
    const auto model = store::read_ascii<33>(kIdListTable, slot, "DeviceModel");
    log_store_error(model.status);
    const auto vendor = store::read_ascii<65>(kIdListTable, slot, "DeviceMacVendor");
    log_store_error(vendor.status);

    if (!brand.empty() && !model.empty())
        std::snprintf(destination, destination_size, "%s-%s", brand.text, model.text);
    else if (!brand.empty())
        std::snprintf(destination, destination_size, "%s", brand.text);
    else if (!model.empty())
        std::snprintf(destination, destination_size, "%s", model.text);
    else if (!vendor.empty())
        std::snprintf(destination, destination_size, "%s", vendor.text);
    else
        std::snprintf(destination, destination_size, "%s%s", "DEV-", mac_tail(mac, mac_length));
    KIV_LOG(kLogTrace, "KIV: display_name_zentora : %s \n", destination);
}

// ------------------------------------------------------------------ worker steps
// The checks every display worker makes first; the device's slot, or the status to end with.
struct Lookup {
    int32_t slot;
    int32_t status;
};

Lookup find_device(char (&mac)[18], int32_t producer_id, const char *no_slot_format) {
    if (!await_initialised()) {
        KIV_LOG(kLogError, "KIV:KIV Library not initialised.Operation not permitted\n");
        return {-1, kNotInitialised};
    }
    const int32_t accepted = check_producer_id(producer_id);
    if (accepted < 0) {
        KIV_LOG(kLogError, "KIV:Illegal Producer is passed :%d\n", accepted);
        return {-1, kProducerRefused};
    }
    const int32_t slot = slot_of_mac(mac, kLookupOnly);
    if (slot < 0) {
        KIV_LOG(kLogError, no_slot_format, mac);
        return {-1, kNoSlot};
    }
    return {slot, 0};
}

// -- display type
void derive_display_type(int32_t slot, const char *fing_type) {
    char type[64] = {};
    std::memcpy(type, fing_type, strnlen(fing_type, sizeof type - 1));
    KIV_LOG(kLogTrace, "KIV: device type received from fing query : %s \n", type);
    const device_type_entry *row = find_fing_type(type);
    if (row == nullptr) {
        KIV_LOG(kLogTrace, "KIV: No Zentora type found corresponding to fing type received in query in static table\n");
        set_default_type_if_empty(slot);
        return;
    }
    KIV_LOG(kLogTrace, "KIV: device type received from fing query is: %s has mapped to : %s \n",
            row->fing_type, row->type_name);
    log_store_error(store::write_ascii(kIdListTable, slot, "DeviceTypeZentora", row->type_name));
    KIV_LOG(kLogTrace, "DeviceTypeZentora field is set as : %s \n", row->type_name);
}

void set_custom_display_type(int32_t slot, const char *type, int32_t producer_id) {
    const auto stored = store::read_ascii<33>(kIdListTable, slot, "DeviceTypeCustom");
    log_store_error(stored.status);
    if (std::strncmp(type, stored.text, 32) == 0) {
        KIV_LOG(kLogTrace, "KIV:Same device type update request from ODM. So, no need to process \n");
        return;
    }
    KIV_LOG(kLogTrace, "KIV:New device type update request from ODM. So, need to process \n");
    store_custom_type(type, slot, static_cast<uint32_t>(producer_id));
}

int32_t update_display_type(display_request &request) {
    upper_case(request.mac, sizeof request.mac);  // as every slot lookup does, in place
    RequestText<18> mac(request.mac);
    const Lookup device = find_device(mac.text, request.producer_id, "KIV:Illegal Mac address:%s \n");
    if (device.status != 0) return device.status;
    KIV_LOG(kLogTrace, "FingPostProcessorType flag = %d\n", flag_value(FingPostProcessorType));
    const RequestText<33> type(request.display_type);
    if (derives(request, FingPostProcessorType))
        derive_display_type(device.slot, type.text);
    else
        set_custom_display_type(device.slot, type.text, request.producer_id);
    set_flag(FingPostProcessorType, 0);
    return 0;
}

// -- display name
void set_custom_display_name(int32_t slot, const char *name, int32_t producer_id) {
    const auto stored = store::read_string<65>(kIdListTable, slot, "DisplayNameCustom");
    log_store_error(stored.status);
    if (std::strncmp(name, stored.text, 64) == 0) {
        KIV_LOG(kLogTrace, "KIV:Same device name update request from ODM. So, no need to process \n");
        return;
    }
    KIV_LOG(kLogTrace, "KIV:New device name update request from ODM. So, need to process \n");
    store_custom_name(name, slot, static_cast<uint32_t>(producer_id));
}

void derive_display_name(int32_t slot, const char *mac) {
    char name[68] = {};
    compose_display_name(slot, mac, name, 18, sizeof name);
    log_store_error(store::write_ascii(kIdListTable, slot, "DisplayNameZentora", name));
}

int32_t update_display_name(display_request &request) {
    const RequestText<65> name(request.display_name);
    KIV_LOG(kLogTrace, "KIV:Function:%s Line:%d display_name:%s\n", "update_devicedisplayname_handler",
            __LINE__, name.text);
    upper_case(request.mac, sizeof request.mac);  // as every slot lookup does, in place
    RequestText<18> mac(request.mac);
    const Lookup device = find_device(mac.text, request.producer_id, "KIV:Illegal Mac address \n");
    if (device.status != 0) return device.status;
    KIV_LOG(kLogTrace, "KIV: Display Name Update Request at Index : %d \n", device.slot);
    if (derives(request, FingPostProcessorName))
        derive_display_name(device.slot, mac.text);
    else
        set_custom_display_name(device.slot, name.text, request.producer_id);
    set_flag(FingPostProcessorName, 0);
    return 0;
}

// -- display model and brand: twins that differ in these points only
struct CustomField {
    const char *store_field;
    bool logs_slot;
    std::size_t compared;  // characters of the stored value that take part in the comparison
    const char *same_message;
    const char *new_message;
};

inline constexpr CustomField kModel = {
    "DisplayModelCustom", true, 64,
    "KIV:Same device model update request from ODM. So, no need to process \n",
    "KIV:New device model update request from ODM. So, need to process \n"};
inline constexpr CustomField kBrand = {
    "DisplayBrandCustom", false, 32,
    "KIV:Same device brand update request from ODM. So, no need to process \n",
    "KIV:New device brand update request from ODM. So, need to process \n"};

// Width: the read width of the stored value and the size of the value buffer. While the
// name flag belongs to a post-processing the value is stored empty; the change is
// announced either way, a cleared value included.
template <std::size_t Width, std::size_t RequestWidth>
int32_t update_custom_field(display_request &request, const char (&field)[RequestWidth],
                            const CustomField &custom) {
    upper_case(request.mac, sizeof request.mac);  // as every slot lookup does, in place
    RequestText<18> mac(request.mac);
    const Lookup device = find_device(mac.text, request.producer_id, "KIV:Illegeal Mac address:%s \n");
    if (device.status != 0) return device.status;
    if (custom.logs_slot) KIV_LOG(kLogNotice, "KIV:index is %d \r\n", device.slot);

    const RequestText<RequestWidth> requested(field);
    const auto stored = store::read_ascii<Width>(kIdListTable, device.slot, custom.store_field);
    log_store_error(stored.status);
    if (std::strncmp(requested.text, stored.text, custom.compared) == 0) {
        KIV_LOG(kLogTrace, "%s", custom.same_message);
        return 0;
    }
    KIV_LOG(kLogTrace, "%s", custom.new_message);
    if (requested.empty())
        log_store_error(store::write_ascii(kIdListTable, device.slot, custom.store_field, ""));
    char value[Width] = {};
    if (!derives(request, FingPostProcessorName)) {
        std::memcpy(value, requested.text, strnlen(requested.text, Width - 1));
        set_flag(FingPostProcessorName, 0);
    }
    // Negative producer ids (accepted when multiples of 10) leave no custom value.
    if (request.producer_id < 0) return 0;
    announce_and_write(device.slot, static_cast<uint32_t>(request.producer_id), custom.store_field, false, value);
    return 0;
}

// A display worker: its body's status, or -2 for a missing request, in dd_thread_exit_status.
template <typename Body>
void *finish_display_worker(void *request, const char *worker, Body body) {
    if (request == nullptr) {
        log_null_request(worker);
        return finish_worker(&dd_thread_exit_status, kRefused, request);
    }
    const int32_t status = body(*static_cast<display_request *>(request));
    return finish_worker(&dd_thread_exit_status, status, request);
}

void *display_type_worker(void *request) {
    return finish_display_worker(request, "update_devicedisplaytype_handler", update_display_type);
}
void *display_name_worker(void *request) {
    return finish_display_worker(request, "update_devicedisplayname_handler", update_display_name);
}
void *display_model_worker(void *request) {
    return finish_display_worker(request, "update_devicedisplaymodel_handler", [](display_request &display) {
        return update_custom_field<64>(display, display.display_model, kModel);
    });
}
void *display_brand_worker(void *request) {
    return finish_display_worker(request, "update_devicedisplaybrand_handler", [](display_request &display) {
        return update_custom_field<33>(display, display.display_brand, kBrand);
    });
}

}  // namespace

PostProcessingScope::PostProcessingScope() {
    ++post_processing_depth;
    std::lock_guard lock(post_processing_mutex);
    ++post_processings_in_flight;
}

PostProcessingScope::~PostProcessingScope() {
    {
        std::lock_guard lock(post_processing_mutex);
        --post_processings_in_flight;
    }
    --post_processing_depth;
}

int32_t request_display_type(const char *mac, const char *value, int32_t length,
                             int32_t producer_id) {
    if (sync_guard_logged("update_device_displaytype", __LINE__) != 0) return kRebuildFailed;
    if (length > 32) return kRefused;
    if (mac == nullptr || value == nullptr) return kRefused;
    display_request request = new_request(mac, producer_id, FingPostProcessorType);
    copy_text(request.display_type, value);
    return run_request(display_type_worker, &request,
                       "KIV:Postprocessor Device type thread creation failed with threadStatus %d\n");
}

int32_t request_display_name(const char *mac, const char *value, uint32_t length,
                             int32_t producer_id) {
    if (sync_guard_logged("update_device_displayname", __LINE__) != 0) return kRebuildFailed;
    if (length > 64) return kRefused;
    if (mac == nullptr || value == nullptr) return kRefused;
    display_request request = new_request(mac, producer_id, FingPostProcessorName);
    copy_text(request.display_name, value);
    return run_request(display_name_worker, &request,
                       "KIV:processor Device name thread creation failed with status %d\n");
}

}  // namespace kiv

using namespace kiv;

extern "C" {

// ------------------------------------------------------------------ catalogue lookups
KIV_API int32_t get_zentora_device_id(const char *type_name, int32_t n) {
    if (type_name == nullptr || n < 1) return 0;
    for (const auto &row : Newtypestorage)
        if (row_text_is(row.type_name, type_name)) return static_cast<int32_t>(row.type_id);
    return 0;
}

KIV_API const char *get_zentora_device_type(int32_t type_id) {
    if (type_id < 1 || type_id > kTypeIds) return nullptr;
    for (const auto &row : Newtypestorage)
        if (row.type_id == static_cast<uint32_t>(type_id)) return row.type_name;
    return nullptr;
}

KIV_API void check_and_set_default_devicetype(int32_t slot) { set_default_type_if_empty(slot); }

// ------------------------------------------------------------------ display type
KIV_API int32_t update_device_displaytype(const char *mac, const char *value, int32_t length,
                                          int32_t producer_id) {
    return request_display_type(mac, value, length, producer_id);
}

KIV_API void *update_devicedisplaytype_handler(void *request) { return display_type_worker(request); }

KIV_API void updateDisplayTypeCustom(const char *value, int32_t slot, uint32_t producer_id) {
    store_custom_type(value, slot, producer_id);
}

// ------------------------------------------------------------------ display name
KIV_API int32_t update_device_displayname(const char *mac, const char *value, uint32_t length,
                                          int32_t producer_id) {
    return request_display_name(mac, value, length, producer_id);
}

KIV_API void *update_devicedisplayname_handler(void *request) { return display_name_worker(request); }

KIV_API void updateDisplayNameCustom(const char *value, int32_t slot, uint32_t producer_id) {
    store_custom_name(value, slot, producer_id);
}

KIV_API void calculateDisplayNameZentora(int32_t slot, const char *mac, char *destination,
                                         int32_t mac_length, size_t destination_size) {
    compose_display_name(slot, mac, destination, mac_length, destination_size);
}

// ------------------------------------------------------------------ display model and brand
KIV_API int32_t update_device_displaymodel(const char *mac, const char *value, int32_t length,
                                           int32_t producer_id) {
    if (sync_guard_logged("update_device_displaymodel", __LINE__) != 0) return kRebuildFailed;
    if (length > 32) return kRefused;
    if (mac == nullptr || value == nullptr) return kRefused;
    display_request request = new_request(mac, producer_id, FingPostProcessorName);
    copy_text(request.display_model, value);
    return run_request(display_model_worker, &request,
                       "KIV:Postprocessor Device name thread creation failed with threadStatus %d\n");
}

KIV_API void *update_devicedisplaymodel_handler(void *request) { return display_model_worker(request); }

KIV_API int32_t update_device_displaybrand(const char *mac, const char *value, int32_t length,
                                           int32_t producer_id) {
    if (sync_guard_logged("update_device_displaybrand", __LINE__) != 0) return kRebuildFailed;
    if (length > 32) return kRefused;
    if (mac == nullptr || value == nullptr) return kRefused;
    display_request request = new_request(mac, producer_id, FingPostProcessorName);
    copy_text(request.display_brand, value);
    return run_request(display_brand_worker, &request,
                       "KIV:Postprocessor Device name thread creation failed with threadStatus %d\n");
}

KIV_API void *update_devicedisplaybrand_handler(void *request) { return display_brand_worker(request); }

}  // extern "C"

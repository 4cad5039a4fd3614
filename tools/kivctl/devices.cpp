// Reading the device list and showing it: list rows, whole records, the slot picture.
#include <cstdio>
#include <ctime>
#include <ostream>
#include <string>

#include "kivctl.h"

namespace kivctl {
namespace {

struct RecordField {
    const char *name;
    std::string (*text)(const device_info &);
};

#define KIVCTL_FIELD(member) {#member, [](const device_info &i) { return text_of(i.member); }}

// Every text field of the record, in record order; producer_id follows as a number.
const RecordField kRecordFields[] = {
    KIVCTL_FIELD(device_hua),
    KIVCTL_FIELD(device_dhcp_options),
    KIVCTL_FIELD(device_dhcp_hostname),
    KIVCTL_FIELD(device_dhcp_vendor),
    KIVCTL_FIELD(device_hostname),
    KIVCTL_FIELD(device_mac_vendor),
    KIVCTL_FIELD(display_name_custom),
    KIVCTL_FIELD(display_name_dpi),
    KIVCTL_FIELD(display_name_zentora),
    KIVCTL_FIELD(device_uuid),
    KIVCTL_FIELD(device_brand),
    KIVCTL_FIELD(device_category),
    KIVCTL_FIELD(device_model),
    KIVCTL_FIELD(device_os),
    KIVCTL_FIELD(device_os_version),
    KIVCTL_FIELD(device_type_custom),
    KIVCTL_FIELD(device_type_dpi),
    KIVCTL_FIELD(device_type_zentora),
    KIVCTL_FIELD(display_model_custom),
    KIVCTL_FIELD(display_brand_custom),
    KIVCTL_FIELD(fing_response_status),
    KIVCTL_FIELD(device_connection_interface),
    KIVCTL_FIELD(is_tagged),
    KIVCTL_FIELD(conn_ssid),
    KIVCTL_FIELD(device_mac),
    KIVCTL_FIELD(conn_ap_mac),
    KIVCTL_FIELD(timestamp),
    KIVCTL_FIELD(device_ip),
    KIVCTL_FIELD(device_state),
    KIVCTL_FIELD(allow_or_block),
    KIVCTL_FIELD(device_link_rate),
    KIVCTL_FIELD(upload_bw),
    KIVCTL_FIELD(download_bw),
    KIVCTL_FIELD(device_signal_strength),
};

#undef KIVCTL_FIELD

// Characters on screen: UTF-8 continuation bytes take no column.
size_t columns(const std::string &text) {
    size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string time_text(time_t seconds) {
    struct tm tm {};
    localtime_r(&seconds, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

std::string first_of(std::initializer_list<std::string> texts) {
    for (const auto &t : texts)
        if (!t.empty()) return t;
    return "";
}

// One character per slot state in the picture.
char slot_mark(int32_t slot, const SlotBitmap &used, const SlotBitmap &up, const SlotBitmap &down) {
    if (!used.has(slot)) return '.';
    if (up.has(slot)) return 'U';
    if (down.has(slot)) return 'D';
    return '?';
}

// Bytes of the printable character at `at`: 0 for a control character or a byte that
// starts no well-formed UTF-8 sequence.
size_t utf8_length(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x20 || lead == 0x7F) return 0;
    if (lead < 0x80) return 1;
    const size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                        : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (length == 0 || at + length > text.size()) return 0;
    for (size_t i = at + 1; i < at + length; ++i)
        if ((byte(i) & 0xC0) != 0x80) return 0;
    return length;
}

}  // namespace

Library::Library(int log_level) {
    __log_level = log_level;
    const int32_t status = kiv_init();
    if (status == -4) kiv_uninit();  // started, but its clean-up failed
    if (status != 0) call_failed("kiv_init", status);
}

Library::~Library() { kiv_uninit(); }

std::string printable(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const size_t length = utf8_length(text, i);
        if (length > 0) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(text[i]));
            out += escaped;
            ++i;
        }
    }
    return out;
}

std::string local_time_of(const std::string &epoch_text) {
    if (epoch_text.empty() || epoch_text.find_first_not_of("0123456789") != std::string::npos) return "-";
    const unsigned long long seconds = std::stoull(epoch_text);
    return seconds == 0 ? "-" : time_text(static_cast<time_t>(seconds));
}

std::string local_time_now() { return time_text(std::time(nullptr)); }

Table::Table(std::vector<std::string> headers) { rows_.push_back(std::move(headers)); }

void Table::add(std::vector<std::string> row) {
    for (auto &cell : row) cell = printable(cell);
    rows_.push_back(std::move(row));
}

void Table::print(std::ostream &out) const {
    std::vector<size_t> width(rows_.front().size(), 0);
    for (const auto &row : rows_)
        for (size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], columns(row[c]));
    for (const auto &row : rows_) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            if (c + 1 < row.size()) line += std::string(width[c] - columns(row[c]) + 2, ' ');
        }
        line.erase(line.find_last_not_of(' ') + 1);
        out << line << '\n';
    }
}

SlotBitmap slots_in_state(Selector selector) {
    SlotBitmap bitmap;
    const int32_t count = kiv_device_state_info(bitmap.words.data(), KIV_BITMAP_WORDS, selector);
    if (count < 0) call_failed("kiv_device_state_info", count);
    bitmap.count = count;
    return bitmap;
}

std::vector<Device> read_devices() {
    const SlotBitmap used = slots_in_state(Selector::in_use);
    std::vector<Device> devices;
    for (int32_t slot = 0; slot < KIV_MAX_SLOTS; ++slot) {
        if (!used.has(slot)) continue;
        Device device{slot, {}};
        const int32_t status = get_device_info_at_index(&device.info, slot);
        if (status == -12) continue;  // freed since the bitmap was taken
        expect_zero("get_device_info_at_index", status);
        devices.push_back(device);
    }
    return devices;
}

Device read_device(const std::string &mac) {
    Device device{-1, {}};
    expect_zero("get_device_info_by_mac", get_device_info_by_mac(&device.info, mac.c_str()));
    device.slot = slot_of(mac);
    return device;
}

Device read_device(int32_t slot) {
    Device device{slot, {}};
    expect_zero("get_device_info_at_index", get_device_info_at_index(&device.info, slot));
    return device;
}

int32_t slot_of(const std::string &mac) {
    char buffer[18] = {};
    mac.copy(buffer, 17);
    const int32_t slot = check_macaddress_entry(buffer);
    return slot < 0 ? -1 : slot;
}

std::string name_seen(const device_info &info) {
    return first_of({text_of(info.display_name_custom), text_of(info.display_name_zentora),
                     text_of(info.device_dhcp_hostname)});
}

std::string type_seen(const device_info &info) {
    return first_of({text_of(info.device_type_custom), text_of(info.device_type_zentora)});
}

bool is_offline(const device_info &info) {
    const std::string state = text_of(info.device_state);
    return state == "DOWN" || state == "unknown";
}

nlohmann::ordered_json record_json(const Device &device) {
    nlohmann::ordered_json record;
    record["slot"] = device.slot;
    for (const auto &field : kRecordFields) record[field.name] = field.text(device.info);
    record["producer_id"] = device.info.producer_id;
    return record;
}

void print_record(std::ostream &out, const Device &device) {
    Table table({"slot", std::to_string(device.slot)});
    for (const auto &field : kRecordFields) {
        std::string value = field.text(device.info);
        if (std::string_view(field.name) == "timestamp" && !value.empty())
            value += " (" + local_time_of(value) + ")";
        table.add({field.name, value});
    }
    table.add({"producer_id", std::to_string(device.info.producer_id)});
    table.print(out);
}

void print_device_list(std::ostream &out, const std::vector<Device> &devices) {
    if (devices.empty()) {
        out << "no devices\n";
        return;
    }
    Table table({"SLOT", "MAC", "IP", "STATE", "ACCESS", "NAME", "TYPE", "VENDOR", "UPDATED"});
    for (const auto &d : devices)
        table.add({std::to_string(d.slot), text_of(d.info.device_mac), text_of(d.info.device_ip),
                   text_of(d.info.device_state), text_of(d.info.allow_or_block), name_seen(d.info),
                   type_seen(d.info), text_of(d.info.device_mac_vendor), local_time_of(text_of(d.info.timestamp))});
    table.print(out);
}

void print_summary(std::ostream &out) {
    const SlotBitmap used = slots_in_state(Selector::in_use);
    const SlotBitmap up = slots_in_state(Selector::up);
    const SlotBitmap down = slots_in_state(Selector::down);
    const SlotBitmap free = slots_in_state(Selector::free_slots);
    const std::pair<const char *, int32_t> counts[] = {
        {"in use", used.count}, {"up", up.count},     {"down", down.count},
        {"unknown", used.count - up.count - down.count}, {"free", free.count},
    };
    for (const auto &[label, count] : counts) {
        char line[32];
        std::snprintf(line, sizeof line, "%-8s %3d\n", label, static_cast<int>(count));
        out << line;
    }

    out << "\n     ";
    for (int column = 0; column < 16; ++column) out << ' ' << "0123456789ABCDEF"[column];
    out << '\n';
    for (int32_t row = 0; row < KIV_MAX_SLOTS; row += 16) {
        char label[8];
        std::snprintf(label, sizeof label, "%3d  ", row);
        out << label;
        for (int32_t slot = row; slot < row + 16; ++slot) out << ' ' << slot_mark(slot, used, up, down);
        out << '\n';
    }
    out << "\nU up   D down   ? unknown   . free\n";
}

}  // namespace kivctl

// Reading the device list and showing it: list rows, whole records, the slot picture.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <ostream>
#include <string>

#include "kivctl.h"

namespace kivctl {
namespace {


// Characters on screen: UTF-8 continuation bytes take no column.
size_t columns(const std::string &text) {
    size_t n = 0;
    // A multi-byte character counts once, at its lead byte: "é" is C3 A9, C3 counts and A9 masks
    // to 80, so the result is 1 where size() says 2.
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

// One character per slot state in the picture.
char slot_mark(const std::string &state) {
    // The match is exact, so every other text, "unknown" included, is drawn as '?'.
    if (state == "free") return '.';
    if (state == "UP") return 'U';
    if (state == "DOWN") return 'D';
    return '?';
}

// What the recognition service found, field by field with its evidence ("type TV, from
// mDNS _googlecast._tcp md=..."), then the raw evidence it had.
void add_recognition(Table &table, const kivtools::Evidence &e) {
    const kivtools::Recognition &r = e.recognition;
    const std::pair<const char *, const kivtools::Recognised *> fields[] = {{"recognised_type", &r.type},
                                                                            {"recognised_brand", &r.brand},
                                                                            {"recognised_model", &r.model},
                                                                            {"recognised_os", &r.os}};
    for (const auto &[name, field] : fields)
        if (!field->value.empty()) table.add({name, field->value + ", from " + field->from});
    if (r.time > 0) table.add({"recognised_at", local_time_of(std::to_string(r.time))});
    const std::pair<const char *, const std::string *> texts[] = {{"dhcp_options", &e.dhcp.options},
                                                                  {"dhcp_vendor_class", &e.dhcp.vendor_class},
                                                                  {"dhcp_client_id", &e.dhcp.client_id},
                                                                  {"dhcp_hostname", &e.dhcp.hostname},
                                                                  {"dhcp_domain", &e.dhcp.domain},
                                                                  {"dhcp_user_class", &e.dhcp.user_class},
                                                                  {"mdns_hostname", &e.mdns.hostname},
                                                                  {"ssdp_device_type", &e.ssdp.device_type},
                                                                  {"ssdp_manufacturer", &e.ssdp.manufacturer},
                                                                  {"ssdp_model_name", &e.ssdp.model_name},
                                                                  {"ssdp_model_number", &e.ssdp.model_number},
                                                                  {"ssdp_friendly_name", &e.ssdp.friendly_name}};
    for (const auto &[name, text] : texts)
        if (!text->empty()) table.add({name, *text});
    std::string services;
    for (const auto &s : e.mdns.services) services += (services.empty() ? "" : " ") + s;
    if (!services.empty()) table.add({"mdns_services", services});
    for (const auto &[service, keys] : e.mdns.txt)
        for (const auto &[key, value] : keys) table.add({"mdns_txt", service + " " + key + "=" + value});
}

}  // namespace

std::string local_time_of(const std::string &epoch_text) {
    // A sign, a blank or a letter also gives "-", so std::stoull sees digits only.
    if (epoch_text.empty() || epoch_text.find_first_not_of("0123456789") != std::string::npos) return "-";
    const unsigned long long seconds = std::stoull(epoch_text);
    return seconds == 0 ? "-" : time_text(static_cast<time_t>(seconds));
}

// The first row fixes the number of columns. Unlike later rows it is not passed through
// printable().
Table::Table(std::vector<std::string> headers) { rows_.push_back(std::move(headers)); }

void Table::add(std::vector<std::string> row) {
    // Escaped on entry, so that print() measures the text that is really shown.
    for (auto &cell : row) cell = printable(cell);
    rows_.push_back(std::move(row));
}

void Table::print(std::ostream &out) const {
    // Sized from the first row: a later row may have fewer cells, never more.
    std::vector<size_t> width(rows_.front().size(), 0);
    for (const auto &row : rows_)
        for (size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], columns(row[c]));
    for (const auto &row : rows_) {
        std::string line;
        // A cell of 5 columns in a column 8 wide gets 8 - 5 + 2 = 5 blanks. The last cell gets
        // none.
        for (size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            if (c + 1 < row.size()) line += std::string(width[c] - columns(row[c]) + 2, ' ');
        }
        // Empty cells at the end leave blanks behind. On an all-blank line the search gives npos,
        // and npos + 1 wraps to 0, which empties the line.
        line.erase(line.find_last_not_of(' ') + 1);
        out << line << '\n';
    }
}

std::vector<DeviceView> read_devices(q7_handle *store) {
    std::vector<DeviceView> devices;
    const kivtools::CallStatus status = kivtools::read_device_views(devices, store);
    if (!status.ok()) call_failed(status.call, status.status);
    return devices;
}

DeviceView read_device(const std::string &mac) {
    DeviceView device;
    const kivtools::CallStatus status = kivtools::read_device_view(mac, device);
    if (!status.ok()) call_failed(status.call, status.status);
    return device;
}

DeviceView read_device(int32_t slot) {
    DeviceView device;
    const kivtools::CallStatus status = kivtools::read_device_view(slot, device);
    if (!status.ok()) call_failed(status.call, status.status);
    return device;
}

void print_record(std::ostream &out, const DeviceView &device) {
    Table table({"slot", std::to_string(device.slot)});
    for (const auto &field : kivtools::record_fields()) {
        std::string value = field.text(device.record);
        if (std::string_view(field.name) == "timestamp" && !value.empty())
            value += " (" + local_time_of(value) + ")";
        table.add({field.name, value});
    }
    table.add({"producer_id", std::to_string(device.record.producer_id)});
    table.add({"is_private_mac", device.is_private_mac ? "yes" : "no"});
    table.add({"label", device.label.text + " (" + device.label.source + ")"});
    add_recognition(table, device.evidence);
    table.print(out);
}

void print_device_list(std::ostream &out, const std::vector<DeviceView> &devices) {
    if (devices.empty()) {
        out << "no devices\n";
        return;
    }
    // The rates as the connection record holds them, kbit/s (kivguard's unit); blank when
    // no producer reported one.
    const auto rate = [](const auto &field) {
        const std::string text = text_of(field);
        return text.empty() ? text : text + " kbit/s";
    };
    Table table({"SLOT", "MAC", "PRIVATE", "IP", "STATE", "ACCESS", "NAME", "TYPE", "VENDOR", "DOWNLOAD", "UPLOAD",
                 "UPDATED"});
    for (const auto &d : devices)
        table.add({std::to_string(d.slot), d.mac, d.is_private_mac ? "yes" : "no", d.ip, d.state, d.access,
                   d.label.text, d.type, d.vendor, rate(d.record.download_bw), rate(d.record.upload_bw),
                   local_time_of(text_of(d.record.timestamp))});
    table.print(out);
}

void print_summary(std::ostream &out, const kivtools::SlotSummary &summary) {
    const std::pair<const char *, int> counts[] = {
        {"in use", summary.in_use}, {"up", summary.up},     {"down", summary.down},
        {"unknown", summary.unknown}, {"free", summary.free},
    };
    for (const auto &[label, count] : counts) {
        char line[32];
        std::snprintf(line, sizeof line, "%-8s %3d\n", label, count);
        out << line;
    }

    // Five blanks match the width of the row label "%3d  ", so each hex digit stands above its
    // column: slot 26 is row 16, column A.
    out << "\n     ";
    for (int column = 0; column < 16; ++column) out << ' ' << "0123456789ABCDEF"[column];
    out << '\n';
    for (int32_t row = 0; row < KIV_MAX_SLOTS; row += 16) {
        char label[16];  // room for any int, though rows stop at 240
        std::snprintf(label, sizeof label, "%3d  ", row);
        out << label;
        // A row always takes 16 slots, so KIV_MAX_SLOTS has to be a multiple of 16 for the last
        // row to stay below it.
        for (int32_t slot = row; slot < row + 16; ++slot) out << ' ' << slot_mark(summary.slots[slot]);
        out << '\n';
    }
    out << "\nU up   D down   ? unknown   . free\n";
}

}  // namespace kivctl

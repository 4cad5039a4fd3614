// Evidence per slot in the store table "KivEvidence": typed reads and writes of its rows.
#include "kivtools/evidence.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "kivtools/device_view.h"
#include "kivtools/text_check.h"

namespace kivtools {
namespace {

constexpr const char *kTable = kEvidenceTable;

std::string get_text(q7_handle *store, int32_t slot, const char *field) {
    std::string buffer(4097, '\0');
    if (q7_get_string(store, kTable, slot, field, buffer.data(), buffer.size()) != Q7_OK &&
        q7_get_ascii(store, kTable, slot, field, buffer.data(), buffer.size()) != Q7_OK)
        return "";
    buffer.resize(std::strlen(buffer.c_str()));
    return buffer;
}

int64_t get_time(q7_handle *store, int32_t slot, const char *field) {
    uint32_t value = 0;
    return q7_get_uint(store, kTable, slot, field, &value) == Q7_OK ? value : 0;
}

std::string stored_mac(q7_handle *store, int32_t slot) {
    uint8_t mac[6] = {};
    if (q7_get_mac(store, kTable, slot, "DeviceMAC", mac) != Q7_OK) return "";
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

// Writes of one row, the first failure kept.
class RowWriter {
public:
    RowWriter(q7_handle *store, int32_t slot) : store_(store), slot_(slot) {}
    void text(const char *field, const std::string &value) {
        keep(q7_set_string(store_, kTable, slot_, field, value.c_str()));
    }
    void ascii(const char *field, const std::string &value) {
        keep(q7_set_ascii(store_, kTable, slot_, field, value.c_str()));
    }
    void time(const char *field, int64_t value) {
        keep(q7_set_uint(store_, kTable, slot_, field, static_cast<uint32_t>(value < 0 ? 0 : value)));
    }
    int status() const { return status_; }

private:
    void keep(int status) {
        if (status_ == Q7_OK) status_ = status;
    }
    q7_handle *store_;
    int32_t slot_;
    int status_ = Q7_OK;
};

// Makes the row the device's: a row left by the slot's previous device is emptied first,
// so its evidence never passes to the new one.
int claim_row(q7_handle *store, int32_t slot, const std::string &mac) {
    if (stored_mac(store, slot) == mac) return Q7_OK;
    RowWriter row(store, slot);
    row.ascii("DhcpOptions", "");
    row.ascii("DhcpClientId", "");
    for (const char *field :
         {"DhcpVendorClass", "DhcpHostname",     "DhcpDomain",     "DhcpUserClass",    "MdnsHostname",
          "MdnsServices",    "MdnsTxt",          "SsdpDeviceType", "SsdpManufacturer", "SsdpModelName",
          "SsdpModelNumber", "SsdpFriendlyName", "IdentType",      "IdentBrand",       "IdentModel",
          "IdentOS",         "IdentTypeFrom",    "IdentBrandFrom", "IdentModelFrom",   "IdentOSFrom"})
        row.text(field, "");
    for (const char *field : {"DhcpSeen", "MdnsSeen", "SsdpSeen", "IdentTime"}) row.time(field, 0);
    if (row.status() != Q7_OK) return row.status();
    uint8_t bytes[6];
    if (!parse_mac(mac, bytes)) return Q7_E_CONVERT;
    return q7_set_mac(store, kTable, slot, "DeviceMAC", bytes);
}

std::string join(const std::vector<std::string> &words) {
    std::string out;
    for (const auto &w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

std::vector<std::string> split_words(const std::string &text) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find(' ', at), text.size());
        if (end > at) words.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

}  // namespace

std::optional<std::string> checked_text(std::string_view text, size_t max_bytes) {
    size_t kept = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t length = utf8_char_length(text, at);
        if (length == 0 || is_control(utf8_char_at(text, at, length))) return std::nullopt;
        at += length;
        if (at <= max_bytes) kept = at;
    }
    return std::string(text.substr(0, kept));
}

std::string txt_to_text(const TxtRecords &txt) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto &[service, keys] : txt)
        for (const auto &[key, value] : keys) j[service][key] = value;
    return j.dump();
}

TxtRecords txt_from_text(std::string_view text) {
    TxtRecords txt;
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) return txt;
    for (const auto &[service, keys] : j.items()) {
        if (!keys.is_object()) continue;
        for (const auto &[key, value] : keys.items())
            if (value.is_string()) txt[service][key] = value.get<std::string>();
    }
    return txt;
}

Evidence read_evidence(q7_handle *store, int32_t slot, const std::string &mac) {
    Evidence e;
    e.mac = mac;
    if (store == nullptr || slot < 0 || slot >= 256 || stored_mac(store, slot) != mac) return e;
    e.dhcp.options = get_text(store, slot, "DhcpOptions");
    e.dhcp.vendor_class = get_text(store, slot, "DhcpVendorClass");
    e.dhcp.client_id = get_text(store, slot, "DhcpClientId");
    e.dhcp.hostname = get_text(store, slot, "DhcpHostname");
    e.dhcp.domain = get_text(store, slot, "DhcpDomain");
    e.dhcp.user_class = get_text(store, slot, "DhcpUserClass");
    e.dhcp.seen = get_time(store, slot, "DhcpSeen");
    e.mdns.hostname = get_text(store, slot, "MdnsHostname");
    e.mdns.services = split_words(get_text(store, slot, "MdnsServices"));
    e.mdns.txt = txt_from_text(get_text(store, slot, "MdnsTxt"));
    e.mdns.seen = get_time(store, slot, "MdnsSeen");
    e.ssdp.device_type = get_text(store, slot, "SsdpDeviceType");
    e.ssdp.manufacturer = get_text(store, slot, "SsdpManufacturer");
    e.ssdp.model_name = get_text(store, slot, "SsdpModelName");
    e.ssdp.model_number = get_text(store, slot, "SsdpModelNumber");
    e.ssdp.friendly_name = get_text(store, slot, "SsdpFriendlyName");
    e.ssdp.seen = get_time(store, slot, "SsdpSeen");
    Recognition &r = e.recognition;
    const std::pair<Recognised *, const char *> fields[] = {
        {&r.type, "Type"}, {&r.brand, "Brand"}, {&r.model, "Model"}, {&r.os, "OS"}};
    for (const auto &[field, name] : fields) {
        field->value = get_text(store, slot, (std::string("Ident") + name).c_str());
        field->from = get_text(store, slot, (std::string("Ident") + name + "From").c_str());
    }
    r.time = get_time(store, slot, "IdentTime");
    return e;
}

int write_dhcp_evidence(q7_handle *store, int32_t slot, const std::string &mac, const DhcpEvidence &d) {
    if (const int status = claim_row(store, slot, mac); status != Q7_OK) return status;
    RowWriter row(store, slot);
    row.ascii("DhcpOptions", d.options);
    row.text("DhcpVendorClass", d.vendor_class);
    row.ascii("DhcpClientId", d.client_id);
    row.text("DhcpHostname", d.hostname);
    row.text("DhcpDomain", d.domain);
    row.text("DhcpUserClass", d.user_class);
    row.time("DhcpSeen", d.seen);
    return row.status();
}

int write_mdns_evidence(q7_handle *store, int32_t slot, const std::string &mac, const MdnsEvidence &m) {
    if (const int status = claim_row(store, slot, mac); status != Q7_OK) return status;
    RowWriter row(store, slot);
    row.text("MdnsHostname", m.hostname);
    row.text("MdnsServices", join(m.services));
    row.text("MdnsTxt", txt_to_text(m.txt));
    row.time("MdnsSeen", m.seen);
    return row.status();
}

int write_ssdp_evidence(q7_handle *store, int32_t slot, const std::string &mac, const SsdpEvidence &s) {
    if (const int status = claim_row(store, slot, mac); status != Q7_OK) return status;
    RowWriter row(store, slot);
    row.text("SsdpDeviceType", s.device_type);
    row.text("SsdpManufacturer", s.manufacturer);
    row.text("SsdpModelName", s.model_name);
    row.text("SsdpModelNumber", s.model_number);
    row.text("SsdpFriendlyName", s.friendly_name);
    row.time("SsdpSeen", s.seen);
    return row.status();
}

int write_recognition(q7_handle *store, int32_t slot, const std::string &mac, const Recognition &r) {
    if (const int status = claim_row(store, slot, mac); status != Q7_OK) return status;
    RowWriter row(store, slot);
    const std::pair<const Recognised *, const char *> fields[] = {
        {&r.type, "Type"}, {&r.brand, "Brand"}, {&r.model, "Model"}, {&r.os, "OS"}};
    for (const auto &[field, name] : fields) {
        row.text((std::string("Ident") + name).c_str(), field->value);
        row.text((std::string("Ident") + name + "From").c_str(), field->from);
    }
    row.time("IdentTime", r.time);
    return row.status();
}

}  // namespace kivtools

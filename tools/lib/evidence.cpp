// Evidence per slot in the store table "KivEvidence": typed reads and writes of its rows.
#include "kivtools/evidence.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "kivtools/device_view.h"
#include "kivtools/text_check.h"

namespace kivtools {
namespace {

constexpr const char *kTable = kEvidenceTable;

// A failed read gives 0, the same value claim_row writes into an emptied time field, so callers
// cannot tell the two apart.
int64_t get_time(q7_handle *store, int32_t slot, const char *field) {
    uint32_t value = 0;
    return q7_get_uint(store, kTable, slot, field, &value) == Q7_OK ? value : 0;
}

// "AA:BB:CC:DD:EE:FF" of six bytes.
std::string mac_text(const uint8_t mac[6]) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // The text starts as 17 colons and only the digit places are overwritten: byte i goes to i * 3
    // and i * 3 + 1, which leaves the colons at 2, 5, 8, 11 and 14. A second byte of 0xA4 puts 'A'
    // at 3 and '4' at 4.
    std::string text(17, ':');
    for (size_t i = 0; i < 6; ++i) {
        text[i * 3] = kHex[mac[i] >> 4];
        text[i * 3 + 1] = kHex[mac[i] & 0x0f];
    }
    return text;
}

// An unreadable row gives "", which mac_text can never produce, since its result is always 17
// characters long.
std::string stored_mac(q7_handle *store, int32_t slot) {
    uint8_t mac[6] = {};
    if (q7_get_mac(store, kTable, slot, "DeviceMAC", mac) != Q7_OK) return "";
    return mac_text(mac);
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
        // A negative time is stored as 0; cast directly, -1 would become 4294967295, a time far in
        // the future.
        keep(q7_set_uint(store_, kTable, slot_, field, static_cast<uint32_t>(value < 0 ? 0 : value)));
    }
    int status() const { return status_; }

private:
    void keep(int status) {
        // Later writes still go to the store after a failure, but status() keeps reporting the
        // first one.
        if (status_ == Q7_OK) status_ = status;
    }
    q7_handle *store_;
    int32_t slot_;
    int status_ = Q7_OK;
};

// Makes the row the device's: a row left by the slot's previous device is emptied first,
// so its evidence never passes to the new one.
int claim_row(q7_handle *store, int32_t slot, const std::string &mac) {
    // The comparison is exact and the stored side is in upper case, so `mac` must come in the
    // "AA:BB:CC:DD:EE:FF" form. The same address in lower case would count as another device and
    // empty the row.
    if (stored_mac(store, slot) == mac) return Q7_OK;
    RowWriter row(store, slot);
    row.ascii("DhcpOptions", "");
    row.ascii("DhcpClientId", "");
    // A text field added to the table must be listed here too, or the previous device's value
    // would survive the change of owner.
    for (const char *field :
         {"DhcpVendorClass", "DhcpHostname",     "DhcpDomain",     "DhcpUserClass",    "MdnsHostname",
          "MdnsServices",    "MdnsTxt",          "SsdpDeviceType", "SsdpManufacturer", "SsdpModelName",
          "SsdpModelNumber", "SsdpFriendlyName", "IdentType",      "IdentBrand",       "IdentModel",
          "IdentOS",         "IdentTypeFrom",    "IdentBrandFrom", "IdentModelFrom",   "IdentOSFrom"})
        row.text(field, "");
    for (const char *field : {"DhcpSeen", "MdnsSeen", "SsdpSeen", "IdentTime"}) row.time(field, 0);
    // The MAC is written last. When emptying a field fails, the row still carries its old MAC, so
    // the next claim starts the emptying again instead of taking leftovers for the new device's
    // evidence.
    if (row.status() != Q7_OK) return row.status();
    uint8_t bytes[6];
    if (!parse_mac(mac, bytes)) return Q7_E_CONVERT;
    return q7_set_mac(store, kTable, slot, "DeviceMAC", bytes);
}

// Words are separated by one space, the form split_words reads back. A word that itself holds a
// space would come back as two.
std::string join(const std::vector<std::string> &words) {
    std::string out;
    for (const auto &w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < text.size()) {
        // The last word has no space after it: find gives npos and min brings that down to the end
        // of the text. Repeated spaces give end == at and add no word, so "a  b" yields "a" and
        // "b".
        const size_t end = std::min(text.find(' ', at), text.size());
        if (end > at) words.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

// The slot is inside the table: the store refuses any other row.
bool in_table(int32_t slot) { return slot >= 0 && slot < 256; }

// The MAC each row holds, "" where it cannot be read (or the slot is no row): all rows
// in one read, row by row when that read is refused.
std::vector<std::string> stored_macs(q7_handle *store, const std::vector<EvidenceRow> &rows) {
    std::vector<std::string> macs(rows.size());
    std::vector<int32_t> slots;
    // `slots` leaves out rows outside the table, and `at` remembers where each kept one came from.
    // Slots {5, 300, 7} give slots {5, 7} and at {0, 2}; macs[1] stays "".
    std::vector<size_t> at;
    for (size_t i = 0; i < rows.size(); ++i)
        if (in_table(rows[i].slot)) {
            slots.push_back(rows[i].slot);
            at.push_back(i);
        }
    // Six bytes per slot, packed, so the MAC of slots[j] starts at j * 6.
    std::vector<uint8_t> bytes(slots.size() * 6);
    const bool all =
        q7_get_rows(store, Q7_ROWS_MAC, kTable, "DeviceMAC", slots.data(), slots.size(), bytes.data(), 6, 6) == Q7_OK;
    for (size_t j = 0; j < slots.size(); ++j) macs[at[j]] = all ? mac_text(&bytes[j * 6]) : stored_mac(store, slots[j]);
    return macs;
}

// One field of many rows (the same rows each time) in one read; when the store refuses
// that read, each row is read alone and a row that fails reads as empty, as a single
// row's read always did.
class RowsReader {
public:
    // The index handed to the `keep` callbacks is the position in `rows`, not the slot number.
    RowsReader(q7_handle *store, std::vector<int32_t> rows) : store_(store), rows_(std::move(rows)) {}

    // Calls `keep` once for each row, in order, on either path. The view points into a buffer that
    // the next row or field overwrites, so `keep` must copy the text.
    template <class Keep>
    void texts(const char *field, q7_rows_access access, size_t width, Keep keep) {
        // One byte more than the field's width, for the terminator; it is also the distance
        // between two rows' texts in the buffer.
        const size_t size = width + 1;
        buffer_.resize(rows_.size() * size);
        if (q7_get_rows(store_, access, kTable, field, rows_.data(), rows_.size(), buffer_.data(), size, size) ==
            Q7_OK) {
            for (size_t i = 0; i < rows_.size(); ++i) {
                const char *text = &buffer_[i * size];
                // strnlen stops at this row's share of the buffer, so a text that fills it does
                // not run on into the next row's.
                keep(i, std::string_view(text, strnlen(text, size)));
            }
            return;
        }
        std::string one(size, '\0');
        for (size_t i = 0; i < rows_.size(); ++i) {
            const bool read = (access == Q7_ROWS_ASCII ? q7_get_ascii : q7_get_string)(store_, kTable, rows_[i], field,
                                                                                       one.data(), size) == Q7_OK;
            // A failed read hands on an empty view, not whatever the previous row left in `one`.
            keep(i, read ? std::string_view(one.c_str()) : std::string_view());
        }
    }

    // The same contract as texts(): one call per row, in order. On the single-row path a failed
    // read arrives as 0, through get_time.
    template <class Keep>
    void times(const char *field, Keep keep) {
        values_.resize(rows_.size());
        if (q7_get_rows(store_, Q7_ROWS_UINT, kTable, field, rows_.data(), rows_.size(), values_.data(),
                        sizeof(uint32_t), sizeof(uint32_t)) == Q7_OK) {
            for (size_t i = 0; i < rows_.size(); ++i) keep(i, values_[i]);
            return;
        }
        for (size_t i = 0; i < rows_.size(); ++i) keep(i, get_time(store_, rows_[i], field));
    }

private:
    q7_handle *store_;
    std::vector<int32_t> rows_;
    std::vector<char> buffer_;
    std::vector<uint32_t> values_;
};

// The row's fields, each with its width in the table and its place in the evidence.
struct TextField {
    const char *name;
    q7_rows_access access;
    size_t width;
    // A plain function pointer, so the lambdas in the table can capture nothing; the target comes
    // in as the first argument.
    void (*keep)(Evidence &, std::string_view);
};
// The names and the ASCII or string access must match what the write functions use. A new field
// needs an entry here, a write in its write function and a place in claim_row's list.
const TextField kTextFields[] = {
    {"DhcpOptions", Q7_ROWS_ASCII, kDhcpOptionsWidth, [](Evidence &e, std::string_view t) { e.dhcp.options = t; }},
    {"DhcpVendorClass", Q7_ROWS_STRING, kDhcpTextWidth,
     [](Evidence &e, std::string_view t) { e.dhcp.vendor_class = t; }},
    {"DhcpClientId", Q7_ROWS_ASCII, kDhcpTextWidth, [](Evidence &e, std::string_view t) { e.dhcp.client_id = t; }},
    {"DhcpHostname", Q7_ROWS_STRING, kNameWidth, [](Evidence &e, std::string_view t) { e.dhcp.hostname = t; }},
    {"DhcpDomain", Q7_ROWS_STRING, kDhcpTextWidth, [](Evidence &e, std::string_view t) { e.dhcp.domain = t; }},
    {"DhcpUserClass", Q7_ROWS_STRING, kDhcpTextWidth, [](Evidence &e, std::string_view t) { e.dhcp.user_class = t; }},
    {"MdnsHostname", Q7_ROWS_STRING, kNameWidth, [](Evidence &e, std::string_view t) { e.mdns.hostname = t; }},
    {"MdnsServices", Q7_ROWS_STRING, kServicesWidth,
     [](Evidence &e, std::string_view t) { e.mdns.services = split_words(t); }},
    {"MdnsTxt", Q7_ROWS_STRING, kTxtWidth, [](Evidence &e, std::string_view t) { e.mdns.txt = txt_from_text(t); }},
    {"SsdpDeviceType", Q7_ROWS_STRING, kSsdpWidth, [](Evidence &e, std::string_view t) { e.ssdp.device_type = t; }},
    {"SsdpManufacturer", Q7_ROWS_STRING, kSsdpWidth, [](Evidence &e, std::string_view t) { e.ssdp.manufacturer = t; }},
    {"SsdpModelName", Q7_ROWS_STRING, kSsdpWidth, [](Evidence &e, std::string_view t) { e.ssdp.model_name = t; }},
    {"SsdpModelNumber", Q7_ROWS_STRING, kSsdpWidth, [](Evidence &e, std::string_view t) { e.ssdp.model_number = t; }},
    {"SsdpFriendlyName", Q7_ROWS_STRING, kSsdpWidth, [](Evidence &e, std::string_view t) { e.ssdp.friendly_name = t; }},
    {"IdentType", Q7_ROWS_STRING, kIdentWidth, [](Evidence &e, std::string_view t) { e.recognition.type.value = t; }},
    {"IdentTypeFrom", Q7_ROWS_STRING, kFromWidth, [](Evidence &e, std::string_view t) { e.recognition.type.from = t; }},
    {"IdentBrand", Q7_ROWS_STRING, kIdentWidth, [](Evidence &e, std::string_view t) { e.recognition.brand.value = t; }},
    {"IdentBrandFrom", Q7_ROWS_STRING, kFromWidth,
     [](Evidence &e, std::string_view t) { e.recognition.brand.from = t; }},
    {"IdentModel", Q7_ROWS_STRING, kIdentWidth, [](Evidence &e, std::string_view t) { e.recognition.model.value = t; }},
    {"IdentModelFrom", Q7_ROWS_STRING, kFromWidth,
     [](Evidence &e, std::string_view t) { e.recognition.model.from = t; }},
    {"IdentOS", Q7_ROWS_STRING, kIdentWidth, [](Evidence &e, std::string_view t) { e.recognition.os.value = t; }},
    {"IdentOSFrom", Q7_ROWS_STRING, kFromWidth, [](Evidence &e, std::string_view t) { e.recognition.os.from = t; }},
};

struct TimeField {
    const char *name;
    void (*keep)(Evidence &, int64_t);
};
// These fields are read with RowsReader::times and emptied by claim_row's second list, which has
// to name the same four.
const TimeField kTimeFields[] = {
    {"DhcpSeen", [](Evidence &e, int64_t t) { e.dhcp.seen = t; }},
    {"MdnsSeen", [](Evidence &e, int64_t t) { e.mdns.seen = t; }},
    {"SsdpSeen", [](Evidence &e, int64_t t) { e.ssdp.seen = t; }},
    {"IdentTime", [](Evidence &e, int64_t t) { e.recognition.time = t; }},
};

}  // namespace

// Refuses the whole text on one malformed or control character, even one past max_bytes; a text
// that is merely too long is cut at a character boundary.
std::optional<std::string> checked_text(std::string_view text, size_t max_bytes) {
    size_t kept = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t length = utf8_char_length(text, at);
        if (length == 0 || is_control(utf8_char_at(text, at, length))) return std::nullopt;
        at += length;
        // `kept` moves only while the whole character fits. With max_bytes 2, "a" followed by a
        // two-byte character ends at 1 and then 3, so only the "a" is returned.
        if (at <= max_bytes) kept = at;
    }
    return std::string(text.substr(0, kept));
}

// A service without keys leaves no entry, so it does not come back from txt_from_text. The strings
// must be valid UTF-8, because dump() throws on anything else.
std::string txt_to_text(const TxtRecords &txt) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto &[service, keys] : txt)
        for (const auto &[key, value] : keys) j[service][key] = value;
    return j.dump();
}

TxtRecords txt_from_text(std::string_view text) {
    TxtRecords txt;
    // With exceptions switched off, a text that does not parse gives a discarded value, which is
    // no object; an empty or damaged field thus reads as no records.
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) return txt;
    for (const auto &[service, keys] : j.items()) {
        if (!keys.is_object()) continue;
        // A value that is not a string is skipped and the others are kept; a service appears only
        // once it has a string value.
        for (const auto &[key, value] : keys.items())
            if (value.is_string()) txt[service][key] = value.get<std::string>();
    }
    return txt;
}

Evidence read_evidence(q7_handle *store, int32_t slot, const std::string &mac) {
    Evidence e;
    // A list of one row. If the row belongs to another device or cannot be read, the result holds
    // just the MAC.
    EvidenceList(store, {{slot, mac}}).take(0, e);
    return e;
}

// First reads the owner MAC of every row, then reads the evidence fields only for the rows whose
// owner matches. Without a store nothing is held, and take() gives each row's MAC alone.
EvidenceList::EvidenceList(q7_handle *store, std::vector<EvidenceRow> rows)
    : rows_(std::move(rows)), held_at_(rows_.size(), kNone) {
    if (store == nullptr) return;
    // Only the rows that are their device's are read further.
    std::vector<int32_t> slots;
    const std::vector<std::string> macs = stored_macs(store, rows_);
    for (size_t i = 0; i < rows_.size(); ++i) {
        // The empty check is needed besides the comparison: an unreadable row must not match a
        // request whose own MAC is empty.
        if (macs[i].empty() || macs[i] != rows_[i].mac) continue;
        // held_ and `slots` grow together, so the reader's index i is also the index into held_.
        // If only the third row matches, held_at_ is {kNone, kNone, 0}.
        held_at_[i] = held_.size();
        held_.emplace_back().mac = rows_[i].mac;
        slots.push_back(rows_[i].slot);
    }
    if (held_.empty()) return;
    RowsReader reader(store, std::move(slots));
    for (const TextField &f : kTextFields)
        reader.texts(f.name, f.access, f.width, [&](size_t i, std::string_view text) { f.keep(held_[i], text); });
    for (const TimeField &f : kTimeFields)
        reader.times(f.name, [&](size_t i, int64_t value) { f.keep(held_[i], value); });
}

void EvidenceList::take(size_t i, Evidence &into) {
    if (held_at_[i] != kNone) {
        // The evidence is moved out, so each index can be taken once; a second call would hand
        // over a moved-from value.
        into = std::move(held_[held_at_[i]]);
        return;
    }
    // Only the MAC is set here; whatever else `into` held stays as the caller passed it.
    into.mac = rows_[i].mac;
}

// Writes every DHCP field, empty ones included, so nothing of an earlier observation remains. For
// the same device the mDNS, SSDP and recognition fields are left alone.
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
    // Stored as one space-separated text, which split_words takes apart when the evidence is read.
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
    // The short names build the field names: "Type" gives "IdentType" for the value and
    // "IdentTypeFrom" for its source. They must agree with kTextFields, which reads them back.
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

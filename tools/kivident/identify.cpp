// identify: from the evidence in the store to update_device_detail.
#include "identify.h"

#include <cstring>
#include <ctime>

#include "kivapi.h"
#include "kivtools/oui.h"

namespace ident {
namespace {

// What the detail record carries of a recognised field: the library's width.
constexpr size_t kDetailWidth = 32;

template <size_t N>
void put(char (&field)[N], const std::string &text) {
    std::memset(field, 0, N);
    kivtools::cut(text, N - 1).copy(field, N - 1);
}

void cut_to_record(kivtools::Recognised &field) { field.value = kivtools::cut(field.value, kDetailWidth); }

// Changes that bring evidence: the hook's and the announcements' part of the row (the
// service's own Ident* fields are not news), and a new device.
bool brings_evidence(const kivtools::DeviceChange &c) {
    if (c.kind == "added") return true;
    if (c.table != kivtools::kEvidenceTable) return false;
    return c.field.rfind("Dhcp", 0) == 0 || c.field.rfind("Mdns", 0) == 0 || c.field.rfind("Ssdp", 0) == 0;
}

// Each evidence writer writes its "...Seen" field last.
bool ends_a_report(const kivtools::DeviceChange &c) {
    return c.table == kivtools::kEvidenceTable && c.field.size() > 4 &&
           c.field.compare(c.field.size() - 4, 4, "Seen") == 0;
}

std::string said(const char *name, const kivtools::Recognised &field) {
    if (field.value.empty()) return "";
    return std::string(" ") + name + " \"" + field.value + "\" (" + field.from + ")";
}

}  // namespace

void Drops::drop(const char *what, const std::string &detail) {
    ++total_;
    const uint64_t of_kind = ++by_kind_[what];
    if (of_kind == 1 || of_kind % 100 == 0)
        kivtools::say("notice: %s: dropped %s%s%s (%llu dropped so far)", source_, what, detail.empty() ? "" : ": ",
                      kivtools::checked_text(detail, 128).value_or("(not text)").c_str(),
                      static_cast<unsigned long long>(total_));
}

Identifier::Identifier(const kivtools::Session &session, kivtools::Rules rules, std::string registry_dir)
    : session_(session), rules_(std::move(rules)), registry_dir_(std::move(registry_dir)) {}

std::string Identifier::mac_in(int32_t slot) const {
    uint8_t mac[6] = {};
    if (q7_get_mac(store(), "Kivsignature", slot, "DeviceMAC", mac) != Q7_OK) return "";
    const std::string text = oui::mac_text(mac);
    return text == "00:00:00:00:00:00" ? "" : text;
}

int32_t Identifier::slot_of_ip(const std::string &ip) const {
    uint8_t wanted[4];
    if (q7_string2ipv4(ip.c_str(), wanted) != 0) return -1;
    for (int32_t slot = 0; slot < KIV_MAX_SLOTS; ++slot) {
        uint8_t held[4] = {};
        if (q7_get_ipv4(store(), "Kivsignature", slot, "DeviceIP", held) == Q7_OK &&
            std::memcmp(held, wanted, 4) == 0 && !mac_in(slot).empty())
            return slot;
    }
    return -1;
}

void Identifier::reconcile() {
    int devices = 0;
    for (int32_t slot = 0; slot < KIV_MAX_SLOTS; ++slot)
        if (!mac_in(slot).empty()) {
            ++devices;
            recognise(slot);
        }
    kivtools::say("looked at %d device(s), reported %llu", devices, static_cast<unsigned long long>(reports_));
}

void Identifier::on_changes(const std::vector<kivtools::DeviceChange> &changes) {
    std::set<int32_t> touched;
    for (const auto &c : changes) {
        if (c.kind == "lost") {
            kivtools::say("notice: missed %llu store changes; looking at every device again",
                          static_cast<unsigned long long>(c.lost));
            settling_.clear();
            reconcile();
            return;
        }
        if (c.slot < 0 || !brings_evidence(c)) continue;
        Settling &s = settling_[c.slot];
        s.quiet_looks = 0;
        s.finished = ends_a_report(c);
        touched.insert(c.slot);
    }
    std::vector<int32_t> ready;
    for (auto it = settling_.begin(); it != settling_.end();) {
        Settling &s = it->second;
        ++s.looks;
        if (!touched.count(it->first)) ++s.quiet_looks;
        if (s.finished || s.quiet_looks >= kQuietLooks || s.looks >= kMostLooks) {
            ready.push_back(it->first);
            it = settling_.erase(it);
        } else {
            ++it;
        }
    }
    for (const int32_t slot : ready) recognise(slot);
}

bool Identifier::recognise(int32_t slot) {
    const std::string mac = mac_in(slot);
    if (mac.empty()) return true;
    kivtools::Evidence evidence = kivtools::read_evidence(store(), slot, mac);
    uint8_t bytes[6];
    if (oui::parse_mac(mac, bytes) && !oui::is_locally_administered(bytes))
        evidence.oui_vendor = oui::registry(registry_dir_).vendor_of(bytes);

    kivtools::Recognition found = rules_.recognise(evidence);
    for (auto *field : {&found.type, &found.brand, &found.model, &found.os}) cut_to_record(*field);

    const kivtools::Stored stored = kivtools::read_stored(store(), mac);
    if (stored.slot < 0) return true;  // removed meanwhile
    // Never blank what another producer reported: a field the rules do not give goes back
    // as it is stored.
    const auto or_stored = [](const kivtools::Recognised &r, const std::string &held) {
        return r.value.empty() ? held : r.value;
    };
    const std::string model = or_stored(found.model, stored.model), brand = or_stored(found.brand, stored.brand);
    const std::string os = or_stored(found.os, stored.os), type = or_stored(found.type, stored.type_dpi);
    const std::string vendor = stored.mac_vendor.empty() ? evidence.oui_vendor : stored.mac_vendor;
    const bool detail_changed = model != stored.model || brand != stored.brand || os != stored.os ||
                                type != stored.type_dpi || vendor != stored.mac_vendor;
    const bool recognition_changed = !found.same_fields(evidence.recognition);
    if (!detail_changed && !recognition_changed) return true;

    if (detail_changed) {
        device_detail_record record{};
        put(record.device_mac, mac);
        put(record.device_mac_vendor, vendor);
        put(record.device_model, model);
        put(record.device_os, os);
        put(record.device_brand, brand);
        put(record.device_type_dpi, type);
        const int32_t status = update_device_detail(record, kIdentId);
        if (status != 0) {
            kivtools::say("reporting %s failed: %s", mac.c_str(),
                          kivtools::call_failure_text("update_device_detail", status).c_str());
            return false;
        }
        ++reports_;
        kivtools::say("%s (slot %d):%s%s%s%s", mac.c_str(), slot, said("type", found.type).c_str(),
                      said("brand", found.brand).c_str(), said("model", found.model).c_str(),
                      said("os", found.os).c_str());
    }
    found.time = static_cast<int64_t>(time(nullptr));
    const int status = kivtools::write_recognition(store(), slot, mac, found);
    if (status != Q7_OK) {
        kivtools::say("recording what was recognised of %s failed: %s", mac.c_str(), q7_error_string(status));
        return false;
    }
    return true;
}

}  // namespace ident

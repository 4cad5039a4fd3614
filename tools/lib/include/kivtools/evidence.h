// Evidence: what the network told about one device (its DHCP request, its mDNS
// announcements, its SSDP description) and what the recognition service made of it, kept
// per slot in the project's own store table "KivEvidence" beside the seed's tables.
//
// "KivEvidence" (256 rows, row = slot; format 1, see "KivEvidenceInfo" "Version"):
//   DeviceMAC            mac     the device the row's evidence belongs to; a row whose MAC
//                                is not the slot's MAC is stale and reads as empty
//   DhcpOptions          ascii   option 55 as the client sent it, in order ("1,3,6,15")
//   DhcpVendorClass      string  option 60
//   DhcpClientId         ascii   option 61, as dnsmasq prints it (hex pairs)
//   DhcpHostname         string  option 12 (or the name of option 81)
//   DhcpDomain           string  the domain of option 81 / dnsmasq's domain for it
//   DhcpUserClass        string  option 77, its classes joined by ","
//   DhcpSeen             uint    seconds since the epoch of the lease that gave these
//   MdnsHostname         string  the host name the device announced (without ".local")
//   MdnsServices         string  service types it announced, space separated
//   MdnsTxt              string  JSON {"_type._tcp": {"key": "value", ...}, ...}: the TXT
//                                keys that tell a device apart (model=, md=, fn=, ty=, ...)
//   MdnsSeen             uint
//   SsdpDeviceType, SsdpManufacturer, SsdpModelName, SsdpModelNumber, SsdpFriendlyName
//                        string  from the device's UPnP description
//   SsdpSeen             uint
//   IdentType, IdentBrand, IdentModel, IdentOS
//                        string  what the recognition service reported last
//   IdentTypeFrom, IdentBrandFrom, IdentModelFrom, IdentOSFrom
//                        string  the evidence that gave each ("mDNS _googlecast._tcp md=...")
//   IdentTime            uint    when it reported them
// Every text is checked where it enters (checked_text): valid UTF-8, no control
// characters, cut to its field's width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "q7lib.h"

namespace kivtools {

inline constexpr const char *kEvidenceTable = "KivEvidence";
inline constexpr const char *kEvidenceInfoTable = "KivEvidenceInfo";
inline constexpr uint32_t kEvidenceFormat = 1;

// Untrusted text (from DHCP, mDNS, SSDP): nullopt when it is not UTF-8 (kivtools/
// text_check.h: overlong and surrogate forms, cut sequences) or holds a control character
// (C0, DEL, C1); otherwise the text cut to at most `max_bytes`, never inside a
// character.
std::optional<std::string> checked_text(std::string_view text, size_t max_bytes);

struct DhcpEvidence {
    std::string options, vendor_class, client_id, hostname, domain, user_class;
    int64_t seen = 0;
    bool operator==(const DhcpEvidence &) const = default;
};

// TXT keys by service type.
using TxtRecords = std::map<std::string, std::map<std::string, std::string>>;

struct MdnsEvidence {
    std::string hostname;
    std::vector<std::string> services;  // sorted, unique
    TxtRecords txt;
    int64_t seen = 0;
    bool operator==(const MdnsEvidence &) const = default;
};

struct SsdpEvidence {
    std::string device_type, manufacturer, model_name, model_number, friendly_name;
    int64_t seen = 0;
    bool operator==(const SsdpEvidence &) const = default;
};

// One recognised field and the evidence it came from.
struct Recognised {
    std::string value, from;
    int weight = 0;
    bool operator==(const Recognised &) const = default;
};

struct Recognition {
    Recognised type, brand, model, os;
    int64_t time = 0;
    bool same_fields(const Recognition &o) const {
        return type == o.type && brand == o.brand && model == o.model && os == o.os;
    }
    bool operator==(const Recognition &) const = default;
};

struct Evidence {
    std::string mac;         // the device's, upper case
    std::string oui_vendor;  // the registry's name of its maker; "" for a private MAC
    DhcpEvidence dhcp;
    MdnsEvidence mdns;
    SsdpEvidence ssdp;
    Recognition recognition;  // as stored
    bool empty() const {
        return dhcp == DhcpEvidence{} && mdns == MdnsEvidence{} && ssdp == SsdpEvidence{} && recognition.time == 0;
    }
    bool operator==(const Evidence &) const = default;
};

// Field widths of the table (without the NUL).
inline constexpr size_t kDhcpOptionsWidth = 255, kDhcpTextWidth = 128, kNameWidth = 64;
inline constexpr size_t kServicesWidth = 512, kTxtWidth = 2048, kSsdpWidth = 128, kFromWidth = 160, kIdentWidth = 32;

// The evidence of `slot` for the device `mac` (upper case); empty when the row belongs to
// another device or cannot be read. oui_vendor is left empty.
Evidence read_evidence(q7_handle *store, int32_t slot, const std::string &mac);
// read_evidence of many rows at once: one read of the MACs of all rows, then one of each
// field across the rows that hold their device's evidence (a list of 256 devices: 28
// reads, not 7,000). Only those rows' evidence is kept.
struct EvidenceRow {
    int32_t slot;
    std::string mac;
};
class EvidenceList {
public:
    EvidenceList(q7_handle *store, std::vector<EvidenceRow> rows);
    // read_evidence(store, rows[i].slot, rows[i].mac) moved into `into`, an empty
    // Evidence: once for each row.
    void take(size_t i, Evidence &into);

private:
    static constexpr size_t kNone = static_cast<size_t>(-1);
    std::vector<EvidenceRow> rows_;
    std::vector<size_t> held_at_;  // per row: its place in held_, or kNone
    std::vector<Evidence> held_;
};
// Each writes its part of the row (and DeviceMAC); Q7_OK or the first failing status.
// Texts must have passed checked_text.
int write_dhcp_evidence(q7_handle *store, int32_t slot, const std::string &mac, const DhcpEvidence &dhcp);
int write_mdns_evidence(q7_handle *store, int32_t slot, const std::string &mac, const MdnsEvidence &mdns);
int write_ssdp_evidence(q7_handle *store, int32_t slot, const std::string &mac, const SsdpEvidence &ssdp);
int write_recognition(q7_handle *store, int32_t slot, const std::string &mac, const Recognition &recognition);

// The TXT records as stored (compact JSON), and back; a text that is not such JSON gives {}.
std::string txt_to_text(const TxtRecords &txt);
TxtRecords txt_from_text(std::string_view text);

}  // namespace kivtools

// producer: what the gateway's producers (the DHCP lease hook, the presence daemon) share.
// They report through the public interface only, and never blank what another producer
// reported: every call that writes a whole record is sent with the fields this producer
// does not own read back from the store first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kivapi.h"
#include "q7lib.h"

namespace producers {

// Producer ids. Never 30 (it only looks up, and so can never report a new device); never
// 10 (its access changes are silent). These programs make no access changes, but a
// fixed, distinct id tells in the store who wrote a record last.
inline constexpr int32_t kDhcpHookId = 20;
inline constexpr int32_t kPresenceId = 40;

// One line on stderr, "NAME: TEXT". The journal (or dnsmasq) adds time and program.
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));

// `text` cut to at most `width` bytes, never inside a UTF-8 character. A cut is said on
// stderr, naming `what`: a long text is stored shortened, never refused.
std::string fit(std::string_view what, std::string_view text, size_t width);
// The same cut, said to no one.
std::string cut(std::string_view text, size_t width);

// The library (kiv_init/kiv_uninit) and a store handle for exact reads of the fields that
// a producer sends back (the library's own reads are a byte narrower in a few fields).
// The library logs its errors on stderr unless `log_level` says otherwise.
class Session {
public:
    explicit Session(int log_level = 4);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    // 0 when both started; otherwise the failing call was said on stderr.
    int32_t status() const { return status_; }
    q7_handle *store() const { return store_; }

private:
    int32_t status_ = 0;
    bool started_ = false;
    q7_handle *store_ = nullptr;
};

// A device as the store holds it, the parts that producers read. slot -1: not in the table.
struct Stored {
    int32_t slot = -1;
    std::string state, ip, hostname, dhcp_vendor, dhcp_options, interface, category;  // "Kivsignature"
    std::string model, os, brand, type_dpi, mac_vendor;            // "DeviceIdList"
};
// `mac` in upper case. Fields that cannot be read stay empty.
Stored read_stored(const Session &session, const std::string &mac);
// The same, found by scanning the store's MACs, without the library: for a program that
// may have nothing to do (the library's start builds its whole table first). `store` may
// be null (then: not in the table).
Stored peek_stored(q7_handle *store, const std::string &mac);

// A signature as the producer knows it; an empty text means "not known here".
struct Signature {
    std::string mac, ip, state, hostname, dhcp_vendor, dhcp_options, interface;
};
// update_device_signature: the stored category goes back, and so does the stored
// interface when this producer knows none (the library writes both fields always).
// Texts are cut to the record's widths. Returns the library's status.
int32_t report_signature(const Signature &signature, const Stored &stored, int32_t producer_id);
// True when reporting `signature` would change no stored field, and the device needs no
// vendor name: then there is nothing to report.
bool changes_nothing(const Signature &signature, const Stored &stored);

// One field through kiv_update_table_field (6 "Devicestate", 5 "DeviceIP",
// 7 "DeviceConnectionInterface"). Returns the library's status.
int32_t report_field(const std::string &mac, uint32_t field_code, const std::string &value,
                     int32_t producer_id);
inline constexpr uint32_t kFieldIp = 5;
inline constexpr uint32_t kFieldState = 6;
inline constexpr uint32_t kFieldInterface = 7;

// The maker's name of a device that has none yet, through update_device_detail with the
// stored model, OS, brand and DPI type sent back (the library writes all five, and
// derives the display type and name from them). Nothing is sent for a private MAC, an
// unknown maker or a device that has a vendor already. Returns 0 or the library's status.
// one_lookup: a program that exits after this lookup scans the files instead of loading
// the process's registry.
int32_t report_vendor(const Session &session, const std::string &mac, int32_t producer_id,
                      const std::string &registry_dir, bool one_lookup = false);

// "CALL returned STATUS: MEANING", for the failure lines: the status's one cause for that
// call (the table kivctl uses), with the store's own reason when the store is the cause.
std::string call_failed(std::string_view call, int32_t status);

// MAC text in upper case when it is six hex pairs with colons, else "".
std::string normal_mac(std::string_view text);

}  // namespace producers

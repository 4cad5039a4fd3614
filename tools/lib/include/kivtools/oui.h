// oui: the maker of a network interface, from the IEEE registry files that Debian's
// ieee-data ships (/usr/share/ieee-data). The most specific assignment wins: a 36-bit
// MA-S (or IAB) block first, then a 28-bit MA-M block, then the 24-bit MA-L (OUI).
// A locally administered address (a private, often randomised MAC) belongs to no maker
// and is never looked up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace oui {

inline constexpr const char *kRegistryDir = "/usr/share/ieee-data";

// The second-lowest bit of the first byte: set on addresses that no maker assigned.
inline bool is_locally_administered(const uint8_t mac[6]) { return (mac[0] & 0x02) != 0; }

// Six bytes of "AA:BB:CC:DD:EE:FF" (either case); false for any other text.
bool parse_mac(std::string_view text, uint8_t mac[6]);
// The six bytes as "AA:BB:CC:DD:EE:FF", upper case: the text parse_mac reads back.
std::string mac_text(const uint8_t mac[6]);

class Registry {
public:
    // Reads the registry files found in `dir` (missing ones are skipped, as are lines
    // that are not assignments). Returns how many assignments were read.
    size_t load(const std::string &dir);
    // The maker's name, "" when the address is private or no block holds it.
    std::string vendor_of(const uint8_t mac[6]) const;
    std::string vendor_of(std::string_view mac_text) const;
    size_t size() const { return ma_s_.size() + ma_m_.size() + ma_l_.size(); }

private:
    // Keyed by the block's leading bits: 36 of MA-S, 28 of MA-M, 24 of MA-L.
    std::unordered_map<uint64_t, std::string> ma_s_, ma_m_, ma_l_;
};

// The same answer as a loaded registry's, for a program that looks up one address and
// exits (the lease hook): the files are scanned for this address's blocks only, most
// specific first, and nothing is kept.
std::string vendor_in_files(const std::string &dir, const uint8_t mac[6]);

// The process's registry, read from `dir` on the first call only: later calls return
// the same registry whatever directory they name.
const Registry &registry(const std::string &dir = kRegistryDir);

}  // namespace oui

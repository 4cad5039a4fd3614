// text.cpp - MAC and IPv4 texts, JSON escaping.
#include "kiv_internal.h"

namespace kiv {
// TODO(core): replace these placeholders.
uint32_t is_valid_mac_string(const char *) { return 0; }
int format_ipv4(const uint8_t *, char *, std::size_t) { return 0; }
int format_mac(const uint8_t *, char *, std::size_t) { return 0; }
}  // namespace kiv

extern "C" {
KIV_API uint8_t checkMacAddr(const char *) { return 0; }
KIV_API int32_t valid_digit(const char *) { return 0; }
KIV_API int32_t is_valid_ip(char *) { return 0; }
KIV_API int32_t escapeJSON(const char *, char *, uint32_t) { return -99; }
KIV_API char *unescapeJSON(const char *, char *, uint32_t) { return nullptr; }
KIV_API uint32_t IsJsonEncodeNeeded(const char *, uint32_t) { return 0; }
}

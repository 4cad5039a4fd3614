// text.cpp - MAC and IPv4 texts, JSON escaping. Nothing here logs, touches the store
// or reads the library's state, so every function is safe on any thread.
#include "kiv_internal.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kiv {
namespace {

inline constexpr std::size_t kMacLength = 17;

bool is_hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The character that follows a backslash in escaped JSON, and the byte it stands for.
char unescaped(char c) {
    switch (c) {
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        default: return c;  // '"', '\\', '/' and anything unknown stand for themselves
    }
}

// The character written after a backslash for a byte that JSON escapes, or 0.
char escape_letter(unsigned char byte) {
    switch (byte) {
        case '\b': return 'b';
        case '\t': return 't';
        case '\n': return 'n';
        case '\f': return 'f';
        case '\r': return 'r';
        case '"': return '"';
        case '\\': return '\\';
        default: return 0;
    }
}

// Bytes escapeJSON drops: control characters without an escape, and 0x96.
bool dropped_by_escape(unsigned char byte) { return byte < 32 || byte == 150; }

}  // namespace

// Six pairs of hex digits, a colon after each of the first five; the all-zero MAC is no
// device. Reads stop at the first character that breaks the form, so a short text is
// never read past its NUL, and nothing after the sixth pair is read at all.
uint32_t is_valid_mac_string(const char *mac) {
    if (mac == nullptr) return 0;
    if (std::strncmp(mac, kFreeMac, kMacLength) == 0) return 0;
    for (std::size_t p = 0; p <= 15; p += 3) {
        // A NUL is no hex digit, so mac[p + 1] is only read when mac[p] is a digit.
        if (!is_hex_digit(mac[p]) || !is_hex_digit(mac[p + 1])) return 0;
        if (p != 15 && mac[p + 2] != ':') return 0;
    }
    return 1;
}

// The text of "%d.%d.%d.%d", built by hand for the same reason: a list formats every
// device's address.
int format_ipv4(const uint8_t ip[4], char *destination, std::size_t size) {
    char text[16];
    std::size_t length = 0;
    for (int i = 0; i < 4; ++i) {
        const unsigned byte = ip[i];
        if (byte >= 100) text[length++] = static_cast<char>('0' + byte / 100);
        if (byte >= 10) text[length++] = static_cast<char>('0' + byte / 10 % 10);
        text[length++] = static_cast<char>('0' + byte % 10);
        if (i < 3) text[length++] = '.';
    }
    text[length] = '\0';
    if (destination != nullptr && size > 0) {
        const std::size_t kept = length < size ? length : size - 1;
        std::memcpy(destination, text, kept);
        destination[kept] = '\0';
    }
    return static_cast<int>(length);
}

// The text of "%02X:%02X:%02X:%02X:%02X:%02X", built by hand: every rebuild formats all
// 256 slots, and a formatted print per slot was most of a rebuild's own work.
int format_mac(const uint8_t mac[6], char *destination, std::size_t size) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    constexpr std::size_t kLength = 17;
    char text[kLength + 1];
    for (int i = 0; i < 6; ++i) {
        text[i * 3] = kHex[mac[i] >> 4];
        text[i * 3 + 1] = kHex[mac[i] & 0x0f];
        text[i * 3 + 2] = ':';
    }
    text[kLength] = '\0';
    if (destination != nullptr && size > kLength) {
        std::memcpy(destination, text, kLength + 1);  // the usual case: a copy of known size
    } else if (destination != nullptr && size > 0) {
        std::memcpy(destination, text, size - 1);
        destination[size - 1] = '\0';
    }
    return static_cast<int>(kLength);
}

// Null is no digit text.
bool is_digit_text(const char *text) {
    if (text == nullptr) return false;
    for (; *text != '\0'; ++text)
        if (*text < '0' || *text > '9') return false;
    return true;
}

// Dotted-decimal IPv4: exactly four non-empty groups of 0 to 255. Runs of dots and dots
// at either end separate nothing. The split writes NULs over the dots it passes.
bool is_dotted_ipv4(char *text) {
    if (text == nullptr) return false;
    char *position = nullptr;
    char *group = strtok_r(text, ".", &position);
    if (group == nullptr) return false;
    int following = 0;
    while (group != nullptr) {
        if (!is_digit_text(group)) return false;
        // 64 bits hold any group that matters; longer ones saturate and stay above 255.
        const long long value = std::strtoll(group, nullptr, 10);
        if (value > 255) return false;
        group = strtok_r(nullptr, ".", &position);
        if (group != nullptr) ++following;
    }
    return following == 3;
}

}  // namespace kiv

using namespace kiv;

extern "C" {

// The looser check for outside callers: 17 characters that the scan format converts in
// full. It accepts the all-zero MAC.
KIV_API uint8_t checkMacAddr(const char *mac) {
    if (mac == nullptr) return 0;
    if (strnlen(mac, kMacLength + 1) != kMacLength) return 0;
    unsigned int b[6];
    const int converted = std::sscanf(mac, "%02X:%02X:%02X:%02X:%02X:%02X", &b[0], &b[1],
                                      &b[2], &b[3], &b[4], &b[5]);
    return converted == 6 ? 1 : 0;
}

KIV_API int32_t valid_digit(const char *text) { return is_digit_text(text) ? 1 : 0; }

KIV_API int32_t is_valid_ip(char *text) { return is_dotted_ipv4(text) ? 1 : 0; }

// The destination needs twice the length plus one byte.
KIV_API int32_t escapeJSON(const char *source, char *destination, uint32_t length) {
    if (source == nullptr || destination == nullptr || length == 0) return kTextRefused;
    char *out = destination;
    for (uint32_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(source[i]);
        if (const char letter = escape_letter(byte)) {
            *out++ = '\\';
            *out++ = letter;
        } else if (!dropped_by_escape(byte)) {
            *out++ = static_cast<char>(byte);
        }
    }
    *out = '\0';
    return 0;
}

// The destination needs the length plus one byte; a null destination is refused like a
// null source.
KIV_API char *unescapeJSON(const char *source, char *destination, uint32_t length) {
    if (source == nullptr || destination == nullptr || length == 0) return nullptr;
    char *out = destination;
    bool after_backslash = false;
    for (uint32_t i = 0; i < length; ++i) {
        const char c = source[i];
        if (after_backslash) {
            *out++ = unescaped(c);
            after_backslash = false;
        } else if (c == '\\') {
            after_backslash = true;
        } else {
            *out++ = c;
        }
    }
    *out = '\0';
    return destination;
}

// Null text needs nothing escaped.
KIV_API uint32_t IsJsonEncodeNeeded(const char *text, uint32_t length) {
    if (text == nullptr) return 0;
    uint32_t count = 0;
    for (uint32_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 32 || byte == '"' || byte == '\\') ++count;
    }
    return count;
}

}  // extern "C"

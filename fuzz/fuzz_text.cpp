// The text utilities on any bytes: the MAC and IPv4 checks, JSON escaping both ways and
// the decimal conversion. Besides what the sanitizers catch, each call's own promise is
// checked: a check answers 0 or 1, escaping fills at most 2n + 1 bytes and unescaping
// gives back what escaping kept.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kiv_internal.h"

extern "C" void log_printf(int, const char *, int, const char *, ...) {}

namespace {

[[noreturn]] void broken(const char *what) {
    std::fprintf(stderr, "promise broken: %s\n", what);
    std::abort();
}

// What escapeJSON keeps of a text, unescaped: every byte but the controls it has no
// escape for and 0x96.
std::string kept_by_escape(const std::string &text) {
    std::string kept;
    for (unsigned char byte : text) {
        const bool escaped = byte == '\b' || byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r';
        if (escaped || (byte >= 32 && byte != 150)) kept += static_cast<char>(byte);
    }
    return kept;
}

void check_escaping(const std::string &text) {
    const auto length = static_cast<uint32_t>(text.size());
    // Exactly the room the header asks for, so that ASan sees one byte too many.
    std::vector<char> escaped(2 * text.size() + 1);
    if (escapeJSON(text.data(), escaped.data(), length) != (length == 0 ? -1 : 0)) broken("escapeJSON status");
    if (length == 0) return;
    const std::string escaped_text(escaped.data());
    std::vector<char> back(escaped_text.size() + 1);
    if (escaped_text.empty()) return;
    if (unescapeJSON(escaped_text.data(), back.data(), static_cast<uint32_t>(escaped_text.size())) != back.data())
        broken("unescapeJSON result");
    if (std::string(back.data()) != kept_by_escape(text)) broken("unescape(escape(x))");

    std::vector<char> raw(text.size() + 1);
    if (unescapeJSON(text.data(), raw.data(), length) != raw.data()) broken("unescapeJSON of raw text");
    if (IsJsonEncodeNeeded(text.data(), length) > length) broken("IsJsonEncodeNeeded count");
}

void check_address_texts(const std::string &text) {
    const char *c_text = text.c_str();
    if (checkMacAddr(c_text) > 1 || kiv::is_valid_mac_string(c_text) > 1) broken("MAC check answer");
    if (valid_digit(c_text) > 1) broken("valid_digit answer");
    std::vector<char> ip(text.begin(), text.end());
    ip.push_back('\0');
    const int32_t ip_valid = is_valid_ip(ip.data());
    if (ip_valid != 0 && ip_valid != 1) broken("is_valid_ip answer");
    (void)kiv::decimal_value(c_text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    check_escaping(text);
    check_address_texts(text);
    return 0;
}

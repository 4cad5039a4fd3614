// The one rule for outside text: UTF-8, no control characters, within the field's bytes.
#include "kivtools/text_check.h"

#include <cstdio>

namespace kivtools {

size_t utf8_char_length(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    const size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                          : lead >= 0xE0 && lead <= 0xEF ? 3
                          : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                         : 0;
    if (length == 0 || at + length > text.size()) return 0;
    for (size_t i = at + 1; i < at + length; ++i)
        if ((byte(i) & 0xC0) != 0x80) return 0;
    // Overlong three- and four-byte forms, surrogates, and code points past U+10FFFF.
    const unsigned char second = byte(at + 1);
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) ||
        (lead == 0xF4 && second > 0x8F))
        return 0;
    return length;
}

char32_t utf8_char_at(std::string_view text, size_t at, size_t length) {
    const auto byte = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[i])); };
    if (length == 1) return byte(at);
    char32_t c = byte(at) & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) c = (c << 6) | (byte(at + i) & 0x3F);
    return c;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_invisible(char32_t c) {
    return c == 0x00AD || c == 0x034F || c == 0x061C || c == 0x115F || c == 0x1160 || c == 0x180E ||
           (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) ||
           c == 0x3164 || c == 0xFEFF || c == 0xFFA0 || (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE007F);
}

namespace {

std::string code_point(char32_t c) {
    char text[16];
    std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
    return text;
}

std::string byte_escape(char byte) {
    char text[8];
    std::snprintf(text, sizeof text, "\\x%02X", static_cast<unsigned char>(byte));
    return text;
}

// Calls `each(at, length, c)` for every well-formed character and `bad(at)` for every byte
// that starts none.
template <typename Each, typename Bad>
void for_each_char(std::string_view text, Each each, Bad bad) {
    for (size_t at = 0; at < text.size();) {
        const size_t length = utf8_char_length(text, at);
        if (length == 0) {
            bad(at);
            ++at;
        } else {
            each(at, length, utf8_char_at(text, at, length));
            at += length;
        }
    }
}

}  // namespace

std::string text_refusal(std::string_view text, size_t longest) {
    std::string why;
    for_each_char(
        text,
        [&](size_t, size_t, char32_t c) {
            if (why.empty() && is_control(c)) why = "holds a control character (" + code_point(c) + ")";
        },
        [&](size_t) { why = "is not valid UTF-8"; });
    if (!why.empty()) return why;
    if (text.size() > longest)
        return "is " + std::to_string(text.size()) + " bytes long; at most " + std::to_string(longest) + " fit";
    return "";
}

std::string cut_to_fit(std::string_view text, size_t longest) {
    if (text.size() <= longest) return std::string(text);
    size_t end = longest;
    // text[end] is the first byte left out: while it continues a character, that
    // character goes too.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

std::string without_controls(std::string_view text) {
    std::string out;
    for_each_char(
        text,
        [&](size_t at, size_t length, char32_t c) {
            if (!is_control(c)) out.append(text.substr(at, length));
        },
        [](size_t) {});
    return out;
}

std::string visible_text(std::string_view text) {
    std::string out;
    for_each_char(
        text,
        [&](size_t at, size_t length, char32_t c) {
            if (c < 0x20 || c == 0x7F) out += byte_escape(text[at]);
            else if (is_control(c) || is_invisible(c)) out += "<" + code_point(c) + ">";
            else out.append(text.substr(at, length));
        },
        [&](size_t at) { out += byte_escape(text[at]); });
    return out;
}

}  // namespace kivtools

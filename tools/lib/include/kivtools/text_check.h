// Text that comes from outside (a managing client, a DHCP packet, a command line) into a
// field of fixed width: one rule for every program. Refused when it must be stored as
// given (a custom name: what is stored is what was asked), made fit and noted when it is
// reported (a DHCP host name), and shown with what cannot be seen made visible.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kivtools {

// Bytes of the well-formed UTF-8 character at `at` (1 to 4); 0 when the byte there starts
// none (a stray continuation byte, an overlong or surrogate form, a cut sequence).
size_t utf8_char_length(std::string_view text, size_t at);

// The character at `at`, whose length utf8_char_length gave.
char32_t utf8_char_at(std::string_view text, size_t at, size_t length);

// C0 controls, DEL and the C1 controls.
bool is_control(char32_t c);
// Characters that change the direction of what follows or show as nothing (bidi
// overrides and isolates, zero-width characters, the byte order mark, the soft hyphen).
bool is_invisible(char32_t c);

// Why `text` cannot be stored as given in a field that holds `longest` bytes, or empty
// when it can: "is 64 bytes long; at most 63 fit", "is not valid UTF-8", "holds a control
// character (U+0000)".
std::string text_refusal(std::string_view text, size_t longest);

// `text` cut to at most `longest` bytes on a character boundary (never a character in two).
std::string cut_to_fit(std::string_view text, size_t longest);

// `text` with its control characters and malformed bytes left out.
std::string without_controls(std::string_view text);

// `text` for a person to read: control characters and malformed bytes as \xNN, invisible
// and direction-changing characters as <U+202E>, everything else as it is.
std::string visible_text(std::string_view text);

}  // namespace kivtools

// What the producers share beside their reports: stderr lines, cuts, the library started.
#include "kivtools/producer.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kivtools/status_text.h"
#include "kivtools/oui.h"

namespace kivtools {

void say(const char *format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, line);
}

std::string cut(std::string_view text, size_t width) {
    if (text.size() <= width) return std::string(text);
    size_t end = width;
    // text[end] is the first byte left out: while it continues a character, that
    // character goes too.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

std::string fit(std::string_view what, std::string_view field, std::string_view text, size_t width) {
    std::string kept = cut(text, width);
    if (kept.size() < text.size())
        say("notice: %.*s is %zu bytes; the store keeps its first %zu in %.*s", static_cast<int>(what.size()),
            what.data(), text.size(), kept.size(), static_cast<int>(field.size()), field.data());
    return kept;
}

Session::Session(int log_level) {
    __log_level = log_level;
    status_ = kiv_init();
    if (status_ == -4) kiv_uninit();  // started, but its clean-up failed
    started_ = status_ == 0;
    if (status_ != 0) {
        say("%s", call_failure_text("kiv_init", status_).c_str());
        return;
    }
    store_ = q7_init_ex(0);
    if (store_ == nullptr) {
        say("cannot open the store for reading");
        status_ = -24;
    }
}

Session::~Session() {
    if (store_ != nullptr) q7_destroy(store_);
    if (started_) kiv_uninit();
}

std::string call_failure_text(std::string_view call, int32_t status) {
    return std::string(call) + " returned " + std::to_string(status) + ": " + status_meaning(call, status);
}

std::string normal_mac(std::string_view text) {
    uint8_t bytes[6];
    return oui::parse_mac(text, bytes) ? oui::mac_text(bytes) : "";
}

}  // namespace kivtools

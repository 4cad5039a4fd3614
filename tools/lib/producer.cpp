// What the producers share beside their reports: stderr lines, cuts, the library started.
#include "kivtools/producer.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kivtools/status_text.h"
#include "kivtools/text_check.h"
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

// Reported text is made fit by the one rule for outside text (text_check.h): control
// characters and malformed bytes left out, then cut on a character boundary.
std::string cut(std::string_view text, size_t width) { return cut_to_fit(without_controls(text), width); }

std::string fit(std::string_view what, std::string_view field, std::string_view text, size_t width) {
    const std::string clean = without_controls(text);
    if (clean.size() < text.size())
        say("notice: %.*s holds control characters or malformed UTF-8; the store keeps it without them in %.*s",
            static_cast<int>(what.size()), what.data(), static_cast<int>(field.size()), field.data());
    std::string kept = cut_to_fit(clean, width);
    if (kept.size() < clean.size())
        say("notice: %.*s is %zu bytes; the store keeps its first %zu in %.*s", static_cast<int>(what.size()),
            what.data(), clean.size(), kept.size(), static_cast<int>(field.size()), field.data());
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

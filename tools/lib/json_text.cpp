// JsonText: see kivtools/json_text.h.
#include "kivtools/json_text.h"

#include <charconv>
#include <nlohmann/json.hpp>

namespace kivtools {
namespace {

// Printable ASCII other than the quote and the backslash stands in JSON as it is; any
// other text goes through the JSON library's own escaping, so the two never differ.
bool plain(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7e || c == '"' || c == '\\') return false;
    }
    return true;
}

}  // namespace

void JsonText::newline_and_indent(size_t depth) {
    if (indent_ < 0) return;
    // One append of a newline and its spaces while they fit in the line below.
    static const std::string kLine = '\n' + std::string(64, ' ');
    const size_t spaces = depth * static_cast<size_t>(indent_);
    if (spaces < kLine.size()) {
        out_.append(kLine, 0, spaces + 1);
        return;
    }
    out_ += '\n';
    out_.append(spaces, ' ');
}

// Before a member of an object (its key) or an element of an array.
void JsonText::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (empty_.empty()) return;
    if (!empty_.back()) out_ += ',';
    empty_.back() = 0;
    newline_and_indent(empty_.size());
}

void JsonText::open(char bracket) {
    before_value();
    out_ += bracket;
    empty_.push_back(1);
}

void JsonText::close(char bracket) {
    const bool was_empty = empty_.back();
    empty_.pop_back();
    if (!was_empty) newline_and_indent(empty_.size());
    out_ += bracket;
}

void JsonText::key(std::string_view name) {
    before_value();
    quoted(name);
    out_ += indent_ < 0 ? ":" : ": ";
    after_key_ = true;
}

void JsonText::quoted(std::string_view value) {
    if (plain(value)) {
        const size_t at = out_.size();
        out_.resize(at + value.size() + 2);
        out_[at] = '"';
        value.copy(&out_[at + 1], value.size());
        out_[at + value.size() + 1] = '"';
        return;
    }
    out_ += nlohmann::json(std::string(value)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void JsonText::text(std::string_view value) {
    before_value();
    quoted(value);
}

void JsonText::number(int64_t value) {
    before_value();
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out_.append(digits, end);
}

void JsonText::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
}

void JsonText::null() {
    before_value();
    out_ += "null";
}

}  // namespace kivtools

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
    out_ += '\n';
    out_.append(depth * static_cast<size_t>(indent_), ' ');
}

// Before a member of an object (its key) or an element of an array.
void JsonText::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (empty_.empty()) return;
    if (!empty_.back()) out_ += ',';
    empty_.back() = false;
    newline_and_indent(empty_.size());
}

void JsonText::open(char bracket) {
    before_value();
    out_ += bracket;
    empty_.push_back(true);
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
        out_ += '"';
        out_ += value;
        out_ += '"';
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

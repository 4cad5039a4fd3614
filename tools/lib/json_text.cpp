// JsonText: see kivtools/json_text.h.
#include "kivtools/json_text.h"

#include <array>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

namespace kivtools {
namespace {

// Bytes that JSON shows as they are: printable ASCII other than the quote and the
// backslash. Any other byte sends its text through the JSON library's own escaping.
constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c <= 0x7e; ++c) plain[static_cast<size_t>(c)] = c != '"' && c != '\\';
    return plain;
}();

// A newline and the spaces of the deepest indentation written in one copy.
constexpr size_t kSpaces = 64;
constexpr std::array<char, kSpaces + 1> kLine = [] {
    std::array<char, kSpaces + 1> line{};
    line[0] = '\n';
    for (size_t i = 1; i < line.size(); ++i) line[i] = ' ';
    return line;
}();

// Short texts (keys, indentation, most values) are copied in two overlapping moves of a
// fixed width, which the compiler makes plain loads and stores: most of the text is such
// pieces, and a call of memcpy for each cost more than the copy.
inline void copy_short(char *to, const char *from, size_t n) {
    if (n >= 16 && n <= 32) {
        std::memcpy(to, from, 16);
        std::memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 8 && n < 16) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4 && n < 8) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n > 32) {
        std::memcpy(to, from, n);
    } else {
        for (size_t i = 0; i < n; ++i) to[i] = from[i];
    }
}

}  // namespace

JsonText::JsonText(int indent, Sink sink, size_t chunk) : indent_(indent), sink_(std::move(sink)) {
    out_.resize(chunk);
}

void JsonText::grow(size_t bytes) {
    if (sink_) {
        flush();
        if (out_.size() >= bytes) return;
    }
    out_.resize(std::max(out_.size() * 2, used_ + bytes + 4096));
}

void JsonText::flush() {
    if (!sink_ || used_ == 0) return;
    sink_(str());
    used_ = 0;
}

void JsonText::reserve(size_t bytes) {
    if (out_.size() < bytes) out_.resize(bytes);
}

std::string JsonText::take() {
    out_.resize(used_);
    used_ = 0;
    return std::move(out_);
}

void JsonText::literal(std::string_view bytes) {
    copy_short(room(bytes.size()), bytes.data(), bytes.size());
    used_ += bytes.size();
}

void JsonText::newline_and_indent(size_t depth) {
    if (indent_ < 0) return;
    const size_t spaces = depth * static_cast<size_t>(indent_);
    if (spaces <= kSpaces) return literal({kLine.data(), spaces + 1});
    char *at = room(spaces + 1);
    *at = '\n';
    std::memset(at + 1, ' ', spaces);
    used_ += spaces + 1;
}

// What comes before a member of an object (its key) or an element of an array: nothing
// after a key or at the top, else a comma after the container's earlier values, then the
// line break and indentation.
size_t JsonText::separator_size() const {
    if (after_key_ || depth_ == 0) return 0;
    const size_t comma = first_ ? 0 : 1;
    return indent_ < 0 ? comma : comma + 1 + depth_ * static_cast<size_t>(indent_);
}

// Writes the separator at `at` (room for separator_size() made), returns its end.
char *JsonText::separator(char *at) {
    if (after_key_) {
        after_key_ = false;
        return at;
    }
    if (depth_ == 0) return at;
    if (!first_) *at++ = ',';
    first_ = false;
    if (indent_ < 0) return at;
    const size_t spaces = depth_ * static_cast<size_t>(indent_);
    if (spaces <= kSpaces) {
        copy_short(at, kLine.data(), spaces + 1);
    } else {
        *at = '\n';
        std::memset(at + 1, ' ', spaces);
    }
    return at + spaces + 1;
}

void JsonText::before_value() {
    char *at = room(separator_size());
    used_ = static_cast<size_t>(separator(at) - out_.data());
}

void JsonText::open(char bracket) {
    char *at = room(separator_size() + 1);
    at = separator(at);
    *at++ = bracket;
    used_ = static_cast<size_t>(at - out_.data());
    ++depth_;
    first_ = true;
}

// The container closed was a value of the one around it, which is therefore not empty.
void JsonText::close(char bracket) {
    --depth_;
    if (!first_) newline_and_indent(depth_);
    *room(1) = bracket;
    ++used_;
    first_ = false;
}

void JsonText::key(JsonKey name) {
    const std::string_view text = name.name();
    char *at = room(separator_size() + text.size() + 4);
    at = separator(at);
    *at++ = '"';
    copy_short(at, text.data(), text.size());
    at += text.size();
    *at++ = '"';
    *at++ = ':';
    if (indent_ >= 0) *at++ = ' ';
    used_ = static_cast<size_t>(at - out_.data());
    after_key_ = true;
}

void JsonText::text_key(std::string_view name) {
    quoted(name);
    literal(indent_ < 0 ? std::string_view(":") : std::string_view(": "));
    after_key_ = true;
}

// The separator, then the text checked and copied in one pass; a text that needs more is
// handed to the JSON library over what was copied.
void JsonText::quoted(std::string_view value) {
    char *at = room(separator_size() + value.size() + 2);
    at = separator(at);
    used_ = static_cast<size_t>(at - out_.data());
    bool plain = true;
    *at++ = '"';
    for (const char c : value) {
        *at++ = c;
        plain &= kPlain[static_cast<unsigned char>(c)];
    }
    if (!plain) {
        literal(nlohmann::json(std::string(value)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        return;
    }
    *at++ = '"';
    used_ = static_cast<size_t>(at - out_.data());
}

void JsonText::text(std::string_view value) { quoted(value); }

void JsonText::number(int64_t value) {
    before_value();
    char *at = room(24);
    used_ = static_cast<size_t>(std::to_chars(at, at + 24, value).ptr - out_.data());
}

void JsonText::boolean(bool value) {
    before_value();
    literal(value ? std::string_view("true") : std::string_view("false"));
}

void JsonText::null() {
    before_value();
    literal("null");
}

}  // namespace kivtools

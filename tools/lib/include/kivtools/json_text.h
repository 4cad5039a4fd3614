// JsonText: JSON text written as it goes, byte for byte what dump_json would give for the
// same value (the same key order, indentation, escapes and U+FFFD for bytes that are not
// UTF-8), without building the value first. A list of 256 devices as a value took most
// of `kivctl list --json`: ten allocations and a key search per member, then a walk to
// print it, then another to free it.
//
// The text grows in one buffer written through a pointer (no append per piece), keys
// written in the code are checked when the program is compiled (JsonKey), and text that
// needs no escape is checked and copied in one pass; only text with an escape or a byte
// above 0x7e goes through the JSON library, so the two never differ.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace kivtools {

// A key written in the code: printable ASCII without a quote or a backslash, which JSON
// shows as it is, so it is written without a look at its bytes. A literal that needs an
// escape does not compile. Small enough to pass in registers: a key held in memory
// just written is slow to read back whole.
class JsonKey {
public:
    template <size_t N>
    consteval JsonKey(const char (&name)[N]) : name_(name, N - 1) {
        for (const char c : name_)
            if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') throw "a JsonKey needs no escape";
    }
    constexpr std::string_view name() const { return name_; }

private:
    std::string_view name_;
};

namespace json_text_detail {

// Bytes that JSON shows as they are: printable ASCII other than the quote and the
// backslash. Any other byte sends its text through the JSON library's own escaping.
inline constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c <= 0x7e; ++c) plain[static_cast<size_t>(c)] = c != '"' && c != '\\';
    return plain;
}();

// A line break and the spaces of the deepest indentation copied in one go.
inline constexpr size_t kLineMax = 65;
inline constexpr std::array<char, kLineMax> kLine = [] {
    std::array<char, kLineMax> line{};
    line[0] = '\n';
    for (size_t i = 1; i < line.size(); ++i) line[i] = ' ';
    return line;
}();

// Short pieces (keys, indentation, most values) are copied in two overlapping moves of a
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

}  // namespace json_text_detail

class JsonText {
public:
    // Where a long text goes in pieces as it is written, so that it never has to be held
    // whole (a list of 256 devices is 580 KB: 140 fresh pages).
    using Sink = std::function<void(std::string_view)>;

    explicit JsonText(int indent = -1) : indent_(indent) {}
    // Written into the memory of `room` (its text is dropped).
    JsonText(int indent, std::string room);
    // The text handed to `sink` each time the buffer of `chunk` bytes is full, and by flush().
    JsonText(int indent, Sink sink, size_t chunk = 64 * 1024);

    // Containers: inside an object each value, container or not, follows its key().
    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    void key(JsonKey name);
    void text_key(std::string_view name);               // a key from data: escaped as a text value is
    void member(JsonKey name, std::string_view value);  // key(name), then text(value)

    void text(std::string_view value);
    void number(int64_t value);
    void boolean(bool value);
    void null();

    void reserve(size_t bytes);
    // The text so far (with a sink: since its last piece).
    std::string_view str() const { return {out_.data(), used_}; }
    std::string take();
    void flush();  // with a sink: hands it what it has not had yet

private:
    void open(char bracket);
    void close(char bracket);
    size_t separator_size() const;
    char *separator(char *at);
    void before_value();
    char *room_after_separator(size_t bytes);
    void quoted(std::string_view value);
    void escaped(std::string_view value);
    char *long_line(char *at) const;
    void set_depth(size_t depth);
    void newline_and_indent(size_t depth);
    void literal(std::string_view bytes);
    // Room for `bytes` more at out_.data() + used_; what is written there is counted by
    // moving used_.
    char *room(size_t bytes) {
        if (out_.size() - used_ < bytes) grow(bytes);
        return out_.data() + used_;
    }
    void grow(size_t bytes);

    int indent_;
    Sink sink_;
    std::string out_;  // its first used_ bytes are the text so far
    size_t used_ = 0;
    size_t depth_ = 0;        // containers open
    size_t line_ = 0;         // bytes of the line break and indentation at this depth
    bool first_ = false;      // the innermost open container has nothing in it yet
    bool after_key_ = false;  // a key was written, its value is next
};

// The pieces every value passes through, here so that they are made part of their
// callers: most of a device list's text is written by these.

// What comes before a member of an object (its key) or an element of an array: nothing
// after a key or at the top, else a comma after the container's earlier values, then the
// line break and indentation.
inline size_t JsonText::separator_size() const { return after_key_ || depth_ == 0 ? 0 : 1 + line_; }

// Writes the separator at `at` (room for separator_size() made), returns its end.
inline char *JsonText::separator(char *at) {
    if (after_key_) {
        after_key_ = false;
        return at;
    }
    if (depth_ == 0) return at;
    if (!first_) *at++ = ',';
    first_ = false;
    if (line_ <= 16) {
        std::memcpy(at, json_text_detail::kLine.data(), 16);  // room for 16 was made
    } else {
        if (line_ > json_text_detail::kLineMax) return long_line(at);
        json_text_detail::copy_short(at, json_text_detail::kLine.data(), line_);
    }
    return at + line_;
}

// Room for the separator and `bytes` after it, and for the fixed-width copies of both.
inline char *JsonText::room_after_separator(size_t bytes) { return room(separator_size() + 16 + bytes); }

inline void JsonText::key(JsonKey name) {
    const std::string_view text = name.name();
    char *at = separator(room_after_separator(text.size() + 4));
    *at++ = '"';
    json_text_detail::copy_short(at, text.data(), text.size());
    at += text.size();
    std::memcpy(at, "\": ", 3);  // the space is kept only when indented
    at += indent_ >= 0 ? 3 : 2;
    used_ = static_cast<size_t>(at - out_.data());
    after_key_ = true;
}

// The separator, then the text checked and copied in one pass; a text that needs more is
// escaped over what was copied.
inline void JsonText::quoted(std::string_view value) {
    char *at = separator(room_after_separator(value.size() + 2));
    used_ = static_cast<size_t>(at - out_.data());
    bool plain = true;
    *at++ = '"';
    for (const char c : value) {
        *at++ = c;
        plain &= json_text_detail::kPlain[static_cast<unsigned char>(c)];
    }
    if (!plain) return escaped(value);
    *at++ = '"';
    used_ = static_cast<size_t>(at - out_.data());
}

inline void JsonText::text(std::string_view value) { quoted(value); }

// The most common piece of all: a member whose value is a text.
inline void JsonText::member(JsonKey name, std::string_view value) {
    key(name);
    quoted(value);
}

}  // namespace kivtools

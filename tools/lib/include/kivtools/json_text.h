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

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kivtools {

// A key written in the code: printable ASCII without a quote or a backslash, which JSON
// shows as it is. A literal that needs an escape does not compile.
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

class JsonText {
public:
    // Where a long text goes in pieces as it is written, so that it never has to be held
    // whole (a list of 256 devices is 580 KB: 140 fresh pages).
    using Sink = std::function<void(std::string_view)>;

    explicit JsonText(int indent = -1) : indent_(indent) {}
    // The text handed to `sink` each time the buffer of `chunk` bytes is full, and by flush().
    JsonText(int indent, Sink sink, size_t chunk = 64 * 1024);

    // Containers: inside an object each value, container or not, follows its key().
    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    void key(JsonKey name);
    void text_key(std::string_view name);  // a key from data: escaped as a text value is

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
    void quoted(std::string_view value);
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
    bool first_ = false;      // the innermost open container has nothing in it yet
    bool after_key_ = false;  // a key was written, its value is next
};

}  // namespace kivtools

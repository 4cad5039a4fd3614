// JsonText: JSON text written as it goes, byte for byte what dump_json would give for the
// same value (the same key order, indentation, escapes and U+FFFD for bytes that are not
// UTF-8), without building the value first. A list of 256 devices as a value took most
// of `kivctl list --json`: ten allocations and a key search per member, then a walk to
// print it, then another to free it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kivtools {

class JsonText {
public:
    explicit JsonText(int indent = -1) : indent_(indent) {}

    // Containers: inside an object each value, container or not, follows its key().
    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    void key(std::string_view name);

    void text(std::string_view value);
    void number(int64_t value);
    void boolean(bool value);
    void null();

    void reserve(size_t bytes) { out_.reserve(bytes); }
    const std::string &str() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void open(char bracket);
    void close(char bracket);
    void before_value();
    void quoted(std::string_view value);
    void newline_and_indent(size_t depth);

    int indent_;
    std::string out_;
    std::vector<unsigned char> empty_;  // per open container: nothing in it yet
    bool after_key_ = false;
};

}  // namespace kivtools

// JsonText: see kivtools/json_text.h.
#include "kivtools/json_text.h"

#include <array>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

namespace kivtools {

using json_text_detail::copy_short;
using json_text_detail::kLine;

// The whole size of out_ is room to write in, and used_ counts the bytes that hold text; the
// string's size never says how long the text is until take().
JsonText::JsonText(int indent, Sink sink, size_t chunk) : indent_(indent), sink_(std::move(sink)) {
    out_.resize(chunk);
}

// Takes over a string whose memory can be used again: its full capacity becomes room, and its old
// text is overwritten.
JsonText::JsonText(int indent, std::string room) : indent_(indent), out_(std::move(room)) {
    out_.resize(out_.capacity());
}

// With a sink, sending the text off usually makes enough room; the buffer grows only when a single
// piece is larger than all of it.
void JsonText::grow(size_t bytes) {
    if (sink_) {
        flush();
        if (out_.size() >= bytes) return;
    }
    // Doubling keeps the number of copies low, and the other term covers a large piece: with size
    // 4096, used_ 4000 and 200 bytes wanted, it becomes max(8192, 8296) = 8296.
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

// Cuts off the unused room before handing the string over; with a sink, this is only the text not
// yet flushed.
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
    if (spaces < kLine.size()) return literal({kLine.data(), spaces + 1});
    char *at = room(spaces + 1);
    *at = '\n';
    std::memset(at + 1, ' ', spaces);
    used_ += spaces + 1;
}

// line_ is the length of a newline with its indent, kept so that it need not be worked out for
// each value: indent 2 at depth 3 gives 7, compact text gives 0.
void JsonText::set_depth(size_t depth) {
    depth_ = depth;
    line_ = indent_ < 0 ? 0 : 1 + depth * static_cast<size_t>(indent_);
}

void JsonText::before_value() {
    char *at = room_after_separator(0);
    // Making room can move the buffer, so the position is taken from out_.data() afterwards.
    used_ = static_cast<size_t>(separator(at) - out_.data());
}

void JsonText::open(char bracket) {
    char *at = separator(room_after_separator(1));
    *at++ = bracket;
    used_ = static_cast<size_t>(at - out_.data());
    set_depth(depth_ + 1);
    // Still true at close() when nothing was written between, so an empty container gets no line
    // break before its bracket.
    first_ = true;
}

// The container closed was a value of the one around it, which is therefore not empty.
void JsonText::close(char bracket) {
    // The depth drops first, so that the bracket lines up with the line that opened the container.
    set_depth(depth_ - 1);
    if (!first_) newline_and_indent(depth_);
    *room(1) = bracket;
    ++used_;
    first_ = false;
}

char *JsonText::long_line(char *at) const {
    *at = '\n';
    // line_ must be at least 1 here, or the count would wrap around.
    std::memset(at + 1, ' ', line_ - 1);
    return at + line_;
}

// Text with an escape or a byte above 0x7e: as the JSON library writes it.
void JsonText::escaped(std::string_view value) {
    // dump() adds the quotes itself, and "replace" puts U+FFFD for invalid UTF-8 where the default
    // would throw.
    literal(nlohmann::json(std::string(value)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void JsonText::text_key(std::string_view name) {
    quoted(name);
    literal(indent_ < 0 ? std::string_view(":") : std::string_view(": "));
    after_key_ = true;
}

void JsonText::number(int64_t value) {
    before_value();
    // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run out
    // of room.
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

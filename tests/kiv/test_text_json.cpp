// JSON escaping: escapeJSON, unescapeJSON and IsJsonEncodeNeeded over explicit byte
// lengths (a NUL inside the length is an ordinary byte), with destination buffers of
// exactly the documented size.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "kiv_internal.h"

namespace {

using namespace std::string_literals;

// Twice the source length plus the NUL is the most escaping can need, because each byte turns into
// nothing, itself or a two-byte escape. The result is built from the bare pointer and so ends at
// the first NUL; that loses nothing, as escaping drops NUL bytes. Sources must not be empty:
// length 0 is refused with -1 and would fail the status check.
std::string escaped(const std::string &source) {
    auto destination = std::make_unique<char[]>(2 * source.size() + 1);
    EXPECT_EQ(escapeJSON(source.data(), destination.get(), static_cast<uint32_t>(source.size())), 0);
    return destination.get();
}

// The output may hold NUL bytes, so it is taken up to the output's own length.
std::string unescaped(const std::string &source, std::size_t expected_length) {
    // A backslash pair shrinks to one byte and other bytes are copied, so the source length plus
    // the NUL is enough. `expected_length` indexes this buffer and must not exceed the source
    // length.
    auto destination = std::make_unique<char[]>(source.size() + 1);
    char *result = unescapeJSON(source.data(), destination.get(), static_cast<uint32_t>(source.size()));
    EXPECT_EQ(result, destination.get());
    EXPECT_EQ(destination[expected_length], '\0');
    return std::string(destination.get(), expected_length);
}

// Both sides are std::string so that a row written with the s suffix keeps its NUL; from a plain
// literal, "a\0b" would end after the a.
struct Case {
    std::string input;
    std::string expected;
};

TEST(EscapeJson, Table) {
    const Case cases[] = {
        {"a\"b\nc", "a\\\"b\\nc"},
        {"\b", "\\b"},
        {"\t", "\\t"},
        {"\n", "\\n"},
        {"\f", "\\f"},
        {"\r", "\\r"},
        {"\"", "\\\""},
        {"\\", "\\\\"},
        {"/", "/"},
        // Dropped: controls without an escape, the NUL byte, 0x96.
        {"\x01\x02\x96", ""},
        {"a\0b"s, "ab"},
        {"x\x0b\x1fy\x1bz", "xyz"},
        {"\x96hello\x96", "hello"},
        // Copied unchanged: 127 and the bytes above 128 but 0x96.
        {"\x7f", "\x7f"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"\x80\x95\x97\xff", "\x80\x95\x97\xff"},
        {"Living Room TV (2)", "Living Room TV (2)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        EXPECT_EQ(escaped(c.input), c.expected);
    }
}

// Only quotes and backslashes: the output fills exactly twice the length plus the NUL.
TEST(EscapeJson, WorstCaseFillsTwiceTheLengthPlusOne) {
    // Five bytes, quote and backslash in turn, grow to ten; with the NUL that makes 11 = 2 * 5 +
    // 1, the whole buffer that `escaped` allocates.
    const std::string source = "\"\\\"\\\"";
    EXPECT_EQ(escaped(source), "\\\"\\\\\\\"\\\\\\\"");
}

TEST(EscapeJson, WritesNothingPastTheNul) {
    char destination[16];
    std::memset(destination, 'X', sizeof destination);
    // The four bytes become a, b, backslash, t, c with the NUL at index 5, so index 6 is the first
    // that must still hold its X.
    EXPECT_EQ(escapeJSON("ab\tc", destination, 4), 0);
    EXPECT_STREQ(destination, "ab\\tc");
    EXPECT_EQ(destination[6], 'X');
}

TEST(EscapeJson, RefusesNullAndEmptyAndWritesNothing) {
    char destination[8];
    std::memset(destination, 'X', sizeof destination);
    // An empty text is an error and not an empty result: not even a NUL is written, so the
    // destination must not be read as a string after -1.
    EXPECT_EQ(escapeJSON("abc", destination, 0), -1);
    EXPECT_EQ(escapeJSON(nullptr, destination, 3), -1);
    EXPECT_EQ(escapeJSON("abc", nullptr, 3), -1);
    EXPECT_EQ(std::string(destination, sizeof destination), std::string(8, 'X'));
}

TEST(UnescapeJson, Table) {
    const Case cases[] = {
        {"\\/", "/"},
        {"\\x", "x"},
        {"abc\\", "abc"},
        {"\\\\", "\\"},
        {"\\\"", "\""},
        {"\\b\\f\\n\\r\\t", "\b\f\n\r\t"},
        {"\\u0041", "u0041"},
        {"\\\\n", "\\n"},
        {"plain", "plain"},
        {"a\0b"s, "a\0b"s},
        {"\\\0x"s, "\0x"s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        EXPECT_EQ(unescaped(c.input, c.expected.size()), c.expected);
    }
}

TEST(UnescapeJson, ReadsOnlyTheGivenLength) {
    char destination[8];
    EXPECT_EQ(unescapeJSON("ab\\ncdef", destination, 4), destination);
    EXPECT_STREQ(destination, "ab\n");
}

TEST(UnescapeJson, UndoesEscapeApartFromDroppedBytes) {
    const std::string source = "Tab\there \"quoted\" back\\slash\r\n\x01\x96 end/\b\f";
    const std::string kept = "Tab\there \"quoted\" back\\slash\r\n end/\b\f";
    const std::string once = escaped(source);
    EXPECT_EQ(unescaped(once, kept.size()), kept);
}

TEST(UnescapeJson, RefusesNullAndEmptyAndWritesNothing) {
    char destination[8];
    std::memset(destination, 'X', sizeof destination);
    EXPECT_EQ(unescapeJSON("abc", destination, 0), nullptr);
    EXPECT_EQ(unescapeJSON(nullptr, destination, 3), nullptr);
    EXPECT_EQ(unescapeJSON("abc", nullptr, 3), nullptr);
    EXPECT_EQ(std::string(destination, sizeof destination), std::string(8, 'X'));
}

TEST(JsonEncodeNeeded, Table) {
    // The result is a count, not a flag: the quote and the tab in the second row give 2. Controls
    // without an escape count too, although escapeJSON drops them, while 0x96 does not count
    // although it is dropped as well. A count of 0 therefore does not promise that escaping leaves
    // the text unchanged.
    const struct {
        std::string text;
        uint32_t length;
        uint32_t expected;
    } cases[] = {
        {"PlainText123", 12, 0},
        {"a\"b\tc", 5, 2},
        {"\0\x1f\\"s, 3, 3},
        {"\x7f\x96\xc3\xa9/", 5, 0},
        {"\n\r\b\f", 4, 4},
        // Only the given length counts.
        {"\"\"\"", 1, 1},
        {"ab\"", 2, 0},
        {"", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(IsJsonEncodeNeeded(c.text.data(), c.length), c.expected);
    }
    EXPECT_EQ(IsJsonEncodeNeeded(nullptr, 5), 0u);
}

}  // namespace

// MAC and IPv4 texts: the strict and the loose MAC check, digit text, dotted IPv4 and the
// two formatters. The strict check is also run on exactly-sized heap buffers, so that a
// read past the text shows up under AddressSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "kiv_internal.h"

namespace {

struct MacCase {
    const char *text;
    uint32_t strict;  // is_valid_mac_string
    uint8_t loose;    // checkMacAddr
};

const MacCase kMacCases[] = {
    {"AA:BB:CC:DD:EE:FF", 1, 1},
    {"aa:bb:cc:dd:ee:ff", 1, 1},
    {"aA:Bb:01:23:4f:9E", 1, 1},
    {"00:00:00:00:00:01", 1, 1},
    // The free-slot MAC is no device for the library, but well-formed for outsiders.
    {"00:00:00:00:00:00", 0, 1},
    {"00:00:00:00:00:00X", 0, 0},
    // Separators.
    {"AA-BB-CC-DD-EE-FF", 0, 0},
    {"AA:BB:CC:DD:EE-FF", 0, 0},
    {"AA.BB:CC:DD:EE:FF", 0, 0},
    {"AABB:CC:DD:EE:FF:", 0, 0},
    {"AA:BB:CC:DD:EEFF0", 0, 0},
    // Digits.
    {"AG:BB:CC:DD:EE:FF", 0, 0},
    {"AA:BB:xC:DD:EE:FF", 0, 0},
    // The scan format skips blanks before a group and stops a group at a non-digit, so
    // the loose check lets these through.
    {"AA:BB:CC:DD:EE:FG", 0, 1},
    {"AA:BB:CC:DD:EE: F", 0, 1},
    // One-digit groups: 17 characters in which six values convert.
    {"A:B:C:D:E:F012345", 0, 1},
    // Cut short.
    {"AA:BB:CC:DD:EE:F", 0, 0},
    {"AA:BB:CC:DD:EE:", 0, 0},
    {"AA:BB:CC:DD:EE", 0, 0},
    {"AA:B", 0, 0},
    {"A", 0, 0},
    {"", 0, 0},
    // Only the first 17 characters are the strict check's business.
    {"AA:BB:CC:DD:EE:FF:00", 1, 0},
    {"AA:BB:CC:DD:EE:FFX", 1, 0},
};

TEST(MacText, StrictAndLooseChecks) {
    for (const auto &c : kMacCases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        EXPECT_EQ(kiv::is_valid_mac_string(c.text), c.strict);
        EXPECT_EQ(checkMacAddr(c.text), c.loose);
    }
}

TEST(MacText, ChecksLeaveTheTextAlone) {
    char text[] = "aa:bb:cc:dd:ee:ff";
    EXPECT_EQ(kiv::is_valid_mac_string(text), 1u);
    EXPECT_EQ(checkMacAddr(text), 1);
    EXPECT_STREQ(text, "aa:bb:cc:dd:ee:ff");
}

TEST(MacText, NullIsInvalid) {
    EXPECT_EQ(kiv::is_valid_mac_string(nullptr), 0u);
    EXPECT_EQ(checkMacAddr(nullptr), 0);
}

// Every prefix of a valid MAC in a heap buffer of exactly its length plus the NUL: all
// are invalid but the whole text, and none is read past its NUL.
TEST(MacText, StrictCheckNeverReadsPastTheNul) {
    const std::string mac = "AA:BB:CC:DD:EE:FF";
    for (std::size_t length = 0; length <= mac.size(); ++length) {
        SCOPED_TRACE(length);
        auto buffer = std::make_unique<char[]>(length + 1);
        std::memcpy(buffer.get(), mac.data(), length);
        buffer[length] = '\0';
        EXPECT_EQ(kiv::is_valid_mac_string(buffer.get()), length == mac.size() ? 1u : 0u);
    }
}

// Seventeen characters and no NUL: the sixth pair ends the check, nothing after it is read.
TEST(MacText, StrictCheckReadsNoMoreThanSeventeenCharacters) {
    for (const char *mac : {"AA:BB:CC:DD:EE:FF", "00:00:00:00:00:00"}) {
        SCOPED_TRACE(mac);
        auto buffer = std::make_unique<char[]>(17);
        std::memcpy(buffer.get(), mac, 17);
        EXPECT_EQ(kiv::is_valid_mac_string(buffer.get()), std::strcmp(mac, kiv::kFreeMac) != 0 ? 1u : 0u);
    }
}

TEST(DigitText, Table) {
    const struct {
        const char *text;
        int32_t expected;
    } cases[] = {
        {"", 1}, {"0", 1}, {"0123456789", 1}, {"12a", 0}, {" 1", 0},
        {"1 ", 0}, {"-1", 0}, {"+1", 0}, {"1.0", 0}, {"\xd9\xa3", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        EXPECT_EQ(valid_digit(c.text), c.expected);
    }
    EXPECT_EQ(valid_digit(nullptr), 0);
}

TEST(IpText, Table) {
    const struct {
        const char *text;
        int32_t expected;
    } cases[] = {
        {"192.168.1.10", 1},
        {"0.0.0.0", 1},
        {"255.255.255.255", 1},
        {"001.002.003.004", 1},
        {"1.2.3.0000000000000000000000255", 1},
        // Empty groups are skipped.
        {"1..2.3.4", 1},
        {".1.2.3.4", 1},
        {"1.2.3.4.", 1},
        {"..1...2.3..4..", 1},
        // Group count.
        {"1.2.3", 0},
        {"1.2.3.4.5", 0},
        {"1234", 0},
        {"", 0},
        {".", 0},
        {"...", 0},
        // Group values: above 255 however written, and no wrap of long digit runs.
        {"1.2.3.256", 0},
        {"256.1.1.1", 0},
        {"1.2.3.4294967297", 0},
        {"1.2.3.99999999999999999999999", 0},
        // Group characters.
        {"1.2.3.+4", 0},
        {"1.2.3.-4", 0},
        {"1.2. 3.4", 0},
        {"1.2.3.4 ", 0},
        {"1.2.3.a", 0},
        {"1.2.3.0x1", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        std::string copy = c.text;
        EXPECT_EQ(is_valid_ip(copy.data()), c.expected);
    }
    EXPECT_EQ(is_valid_ip(nullptr), 0);
}

// The split writes a NUL over each dot that ends a group it took, and stops at the first
// bad group.
TEST(IpText, SplitChangesTheCallersTextAsFarAsItReached) {
    char valid[16] = "192.168.1.10";
    EXPECT_EQ(is_valid_ip(valid), 1);
    EXPECT_EQ(std::string(valid, 13), std::string("192\0" "168\0" "1\0" "10\0", 13));

    char invalid[16] = "1.x.3.4";
    EXPECT_EQ(is_valid_ip(invalid), 0);
    EXPECT_EQ(std::string(invalid, 8), std::string("1\0x\0" "3.4\0", 8));
}

// Two threads splitting different texts at once each see only their own groups.
TEST(IpText, SplitsOnSeveralThreadsAtOnce) {
    auto run = [](const char *text, int32_t expected, int *wrong) {
        for (int i = 0; i < 3000; ++i) {
            char copy[32];
            std::strcpy(copy, text);
            if (is_valid_ip(copy) != expected) ++*wrong;
        }
    };
    int wrong_a = 0, wrong_b = 0;
    std::thread a(run, "10.0.0.1", 1, &wrong_a);
    std::thread b(run, "1.2.3.4.5.6.7.8", 0, &wrong_b);
    a.join();
    b.join();
    EXPECT_EQ(wrong_a, 0);
    EXPECT_EQ(wrong_b, 0);
}

TEST(AddressFormat, MacIsUpperCaseInByteOrder) {
    const uint8_t mac[6] = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
    char text[20];
    std::memset(text, 'X', sizeof text);
    EXPECT_EQ(kiv::format_mac(mac, text, sizeof text), 17);
    EXPECT_STREQ(text, "0A:1B:2C:3D:4E:5F");
    EXPECT_EQ(kiv::is_valid_mac_string(text), 1u);
}

TEST(AddressFormat, MacOfEveryByteValueMatchesTheFormattedPrint) {
    for (int v = 0; v < 256; ++v) {
        const uint8_t b = static_cast<uint8_t>(v);
        const uint8_t mac[6] = {b, static_cast<uint8_t>(255 - v), 0x00, 0xFF, b, 0x5A};
        char expected[20], text[20];
        std::snprintf(expected, sizeof expected, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1],
                      mac[2], mac[3], mac[4], mac[5]);
        kiv::format_mac(mac, text, sizeof text);
        ASSERT_STREQ(text, expected) << "byte " << v;
    }
}

TEST(AddressFormat, Ipv4HasNoLeadingZeros) {
    const struct {
        uint8_t ip[4];
        const char *expected;
    } cases[] = {
        {{192, 168, 1, 10}, "192.168.1.10"},
        {{0, 0, 0, 0}, "0.0.0.0"},
        {{255, 255, 255, 255}, "255.255.255.255"},
        {{10, 0, 7, 1}, "10.0.7.1"},
    };
    for (const auto &c : cases) {
        char text[16];
        EXPECT_EQ(kiv::format_ipv4(c.ip, text, sizeof text), static_cast<int>(std::strlen(c.expected)));
        EXPECT_STREQ(text, c.expected);
    }
}

TEST(AddressFormat, Ipv4IsThePrintfTextForEveryByteInEveryPlace) {
    for (int place = 0; place < 4; ++place) {
        for (int v = 0; v < 256; ++v) {
            uint8_t ip[4] = {1, 22, 133, 4};
            ip[place] = static_cast<uint8_t>(v);
            char expected[16], text[16];
            std::snprintf(expected, sizeof expected, "%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
            EXPECT_EQ(kiv::format_ipv4(ip, text, sizeof text), static_cast<int>(std::strlen(expected)));
            ASSERT_STREQ(text, expected) << "byte " << v << " in place " << place;
        }
    }
}

TEST(AddressFormat, OutputIsCutToTheBufferAndStaysTerminated) {
    const uint8_t mac[6] = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
    const std::string whole = "0A:1B:2C:3D:4E:5F";
    // Around the whole text's 18 bytes, where a buffer stops being cut.
    for (size_t size : {size_t{1}, size_t{10}, size_t{17}, size_t{18}, size_t{19}}) {
        SCOPED_TRACE("buffer of " + std::to_string(size));
        char text[24];
        std::memset(text, 'X', sizeof text);
        EXPECT_EQ(kiv::format_mac(mac, text, size), 17);
        EXPECT_EQ(std::string(text), whole.substr(0, std::min(size - 1, whole.size())));
        EXPECT_EQ(text[size], 'X') << "written past the buffer";
    }

    const uint8_t ip[4] = {192, 168, 100, 200};
    char short_text[8];
    EXPECT_EQ(kiv::format_ipv4(ip, short_text, sizeof short_text), 15);
    EXPECT_STREQ(short_text, "192.168");
}

}  // namespace

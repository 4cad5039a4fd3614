// The label order and the check of untrusted text, in the shared layer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kivtools/evidence.h"
#include "kivtools/label.h"

namespace {

// Clears the whole field, then copies at most N - 1 characters, so the last byte stays zero and
// ends the text; std::string::copy adds no terminator itself. Longer text is cut. N is deduced
// from the array, so passing a plain pointer does not compile.
template <size_t N>
void put(char (&field)[N], const std::string &text) {
    std::memset(field, 0, N);
    text.copy(field, N - 1);
}

// One row: six possible names, where "" means the device gave none, then the expected text and its
// source. All members are plain strings filled by position, so two swapped values still compile.
struct LabelCase {
    const char *what;
    const char *custom, *dhcp, *mdns, *friendly, *composed, *vendor;
    const char *label, *source;
};

// Adds nothing of its own; it only gives the parameterised test its GetParam().
class LabelOrder : public ::testing::TestWithParam<LabelCase> {};

TEST_P(LabelOrder, ChoosesTheFirstNameThatTellsAPersonSomething) {
    const LabelCase &c = GetParam();
    // Value-initialised, so the record fields that are not filled below read as empty.
    device_info r{};
    // Set in every case, because it is the answer left when no other name will do, as the last row
    // expects.
    put(r.device_mac, "0A:1B:2C:3D:4E:5F");
    put(r.display_name_custom, c.custom);
    put(r.device_dhcp_hostname, c.dhcp);
    put(r.display_name_zentora, c.composed);
    put(r.device_mac_vendor, c.vendor);
    // The mDNS host name and the friendly name travel in the evidence, the other inputs in the
    // device record; choose_label weighs both together.
    kivtools::Evidence e;
    e.mdns.hostname = c.mdns;
    e.ssdp.friendly_name = c.friendly;
    const kivtools::Label label = kivtools::choose_label(r, e);
    EXPECT_EQ(label.text, c.label);
    // The text alone can be ambiguous: in the "windows name" row the composed name and the vendor
    // are both "Intel Corporate", and only the source shows that the vendor was chosen.
    EXPECT_EQ(label.source, c.source);
}

// Most rows also fill lower-ranked inputs, so they check rank and not just presence. A generated
// DHCP name drops below the composed name and the vendor, but still beats the bare MAC.
INSTANTIATE_TEST_SUITE_P(Label, LabelOrder,
                         ::testing::Values(LabelCase{"custom first", "Anna's phone", "annas-phone", "anna", "Anna TV",
                                                     "Apple-iPhone", "Apple, Inc.", "Anna's phone", "custom"},
                                           LabelCase{"friendly before host names", "", "tv-host", "tv", "Living Room",
                                                     "Samsung", "Samsung", "Living Room", "friendly"},
                                           LabelCase{"dhcp host name", "", "work-laptop", "wl", "", "Dell", "Dell Inc.",
                                                     "work-laptop", "dhcp"},
                                           LabelCase{"mdns host name", "", "", "kitchen-speaker", "", "", "",
                                                     "kitchen-speaker", "mdns"},
                                           LabelCase{"generated name below composed", "", "android-5f3a9c1e2b7d4a60",
                                                     "", "", "Google-Pixel", "", "Google-Pixel", "composed"},
                                           LabelCase{"windows name below the vendor", "", "DESKTOP-7HQ2M3K", "", "",
                                                     "Intel Corporate", "Intel Corporate", "Intel Corporate", "vendor"},
                                           LabelCase{"esp name below the vendor", "", "ESP_1A2B3C", "", "", "",
                                                     "Espressif Inc.", "Espressif Inc.", "vendor"},
                                           LabelCase{"generated name before the mac", "", "ESP_1A2B3C", "", "",
                                                     "DEV-3D:4E:5F", "", "ESP_1A2B3C", "generated"},
                                           LabelCase{"the DEV- fallback is no name", "", "", "", "", "DEV-3D:4E:5F", "",
                                                     "0A:1B:2C:3D:4E:5F", "mac"}),
                         [](const auto &info) {
                             std::string name;
                             // Test names may not hold spaces or punctuation, so "custom first"
                             // becomes "custom_first". The cast is needed because isalnum is
                             // undefined for a negative char.
                             for (const char *c = info.param.what; *c; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

TEST(GeneratedNames, TellMadeUpNamesFromGivenOnes) {
    // Mostly a known prefix plus an identifier, in either letter case and with "_" or "-". Twelve
    // bare hex digits count too, and so does a factory name that nobody has changed.
    for (const char *name : {"android-5f3a9c1e2b7d4a60", "DESKTOP-7HQ2M3K", "LAPTOP-4FJ2K9QD", "ESP_1A2B3C",
                             "esp-1a2b3c", "shellyplug-s-c2a3f1", "tasmota-3a4b5c-1234", "a1b2c3d4e5f6", "iPhone"})
        EXPECT_TRUE(kivtools::is_generated_name(name)) << name;
    // A prefix with nothing after it, such as "DESKTOP", is not generated, nor is a factory name
    // with an owner's name before it, nor the empty string.
    for (const char *name :
         {"work-laptop", "Annas-iPhone", "Galaxy-S23", "DESKTOP", "android", "garden-pi", "HS110", ""})
        EXPECT_FALSE(kivtools::is_generated_name(name)) << name;
}

TEST(CheckedText, RefusesWhatIsNotTextAndCutsAtCharacters) {
    struct Case {
        // A std::string, so that the last case can carry a NUL in the middle: its explicit length
        // of 5 keeps the "x" after it.
        std::string text;
        size_t max;
        bool kept;
        std::string out;
    };
    // The limit counts bytes. "ab" plus a two-byte character is 4 bytes; cut at 3 it would end
    // inside that character, so only "ab" stays. A control character or malformed UTF-8 refuses
    // the whole text instead of being removed.
    const Case cases[] = {
        {"Living Room", 64, true, "Living Room"},
        {"Wohnzimmer \xc3\xbc", 64, true, "Wohnzimmer \xc3\xbc"},
        {"ab\xc3\xbc", 3, true, "ab"},                                         // never inside a character
        {"<script>alert(1)</script>", 64, true, "<script>alert(1)</script>"},  // markup is text
        {"evil\x1b[31m", 64, false, ""},                                       // C0 control
        {"tab\there", 64, false, ""},
        {"del\x7f", 64, false, ""},
        {"c1\xc2\x85", 64, false, ""},       // C1 control (NEL)
        {"bad\xff", 64, false, ""},          // not UTF-8
        {"over\xc0\xaf", 64, false, ""},     // overlong
        {"sur\xed\xa0\x80", 64, false, ""},  // surrogate
        {"cut\xe2\x82", 64, false, ""},      // a character cut short
        {std::string("nul\0x", 5), 64, false, ""},
    };
    for (const Case &c : cases) {
        const auto checked = kivtools::checked_text(c.text, c.max);
        EXPECT_EQ(checked.has_value(), c.kept) << c.text;
        // A refused text has no value to compare, so the content is read only when there is one.
        if (checked) {
            EXPECT_EQ(*checked, c.out) << c.text;
        }
    }
}

TEST(TxtRecords, RoundTripAndRefuseWhatIsNoRecord) {
    kivtools::TxtRecords txt;
    // The quote marks here and the semicolon below must come back unchanged from the text form.
    txt["_googlecast._tcp"]["md"] = "Chromecast \"Ultra\"";
    txt["_ipp._tcp"]["ty"] = "HP; LaserJet";
    EXPECT_EQ(kivtools::txt_from_text(kivtools::txt_to_text(txt)), txt);
    // Three kinds of bad input, each giving an empty map: text that does not parse, an array where
    // an object is expected, and a value that is a number instead of a string.
    EXPECT_TRUE(kivtools::txt_from_text("not json").empty());
    EXPECT_TRUE(kivtools::txt_from_text("[1,2]").empty());
    EXPECT_TRUE(kivtools::txt_from_text("{\"_a._tcp\": {\"k\": 1}}").empty());
}

}  // namespace

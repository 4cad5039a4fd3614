// kivtools on records built here and on stores of its own: the derived fields that kivctl
// and kivweb show, the key set that scripts rely on, and the exact read-back before a report.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kivtools/change_feed.h"
#include "kivtools/device_view.h"
#include "kivtools/evidence.h"
#include "kivtools/json_text.h"
#include "kivtools/report.h"
#include "kivtools/store_names.h"
#include "kivtools/text_check.h"
#include "q7test.h"

namespace {

using kivtools::json;

// Clears the whole field and then copies at most N - 1 bytes, so the result ends in a zero byte
// whatever the length of the text. Longer text is cut without notice. Taking the array by
// reference gives the size from the field itself; a plain pointer would not compile here.
template <size_t N>
void put(char (&field)[N], const std::string &text) {
    std::memset(field, 0, N);
    text.copy(field, N - 1);
}

// The common starting record. Fields not set here are zero, thus empty text, so each test fills
// only what it is about. The producer_id of 40 is expected again in the JSON test.
device_info record_of(const std::string &mac, const std::string &state) {
    device_info r{};
    put(r.device_mac, mac);
    put(r.device_ip, "192.168.1.20");
    put(r.device_state, state);
    put(r.allow_or_block, "allow");
    r.producer_id = 40;
    return r;
}

TEST(DeviceView, PrivateMacIsTheLocallyAdministeredBit) {
    // The deciding bit is 0x02 of the first octet. 0xDA is 1101 1010 and has it; 0xF0 and 0xFD
    // (1111 1101) do not, although 0xFD has the multicast bit 0x01. Text that is not six
    // colon-separated hex pairs counts as not private: five octets, dashes, or a G for a digit.
    const struct {
        const char *mac;
        bool is_private;
    } cases[] = {
        {"F0:2F:74:8C:33:03", false}, {"02:00:00:00:00:01", true}, {"DA:A1:19:6E:52:0C", true},
        {"da:a1:19:6e:52:0c", true},  {"01:00:5E:00:00:01", false},  // multicast bit only
        {"FE:FF:FF:FF:FF:FF", true},  {"FD:FF:FF:FF:FF:FF", false}, {"", false},
        {"02:00:00:00:00", false},    {"02-00-00-00-00-01", false}, {"0G:00:00:00:00:01", false},
    };
    for (const auto &c : cases) EXPECT_EQ(kivtools::is_private_mac(std::string_view(c.mac)), c.is_private) << c.mac;
}

TEST(DeviceView, StateIsCanonicalAndOnlineOnlyWhenUp) {
    // Only the all-upper and all-lower spellings are accepted, so "Up" becomes "unknown" just as
    // an empty state does. Online follows from the canonical state, which is why "up" is online
    // too.
    const struct {
        const char *stored, *state;
        bool online;
    } cases[] = {
        {"UP", "UP", true},           {"up", "UP", true},          {"DOWN", "DOWN", false},
        {"down", "DOWN", false},      {"unknown", "unknown", false}, {"", "unknown", false},
        {"Up", "unknown", false},
    };
    for (const auto &c : cases) {
        const auto view = kivtools::make_device_view(3, record_of("02:00:00:00:00:01", c.stored));
        EXPECT_EQ(view.state, c.state) << c.stored;
        EXPECT_EQ(view.online, c.online) << c.stored;
    }
}

// Each case leaves out one more of the stronger sources, so the next one must show through. The
// type has only two sources here: with both empty it stays empty, while the name still falls back
// to the DHCP hostname.
TEST(DeviceView, NameAndTypeFollowCustomThenDerivedThenDhcp) {
    struct Case {
        const char *custom_name, *composed_name, *dhcp_name, *name;
        const char *custom_type, *derived_type, *type;
    };
    const Case cases[] = {
        {"Den PC", "Dell-Latitude", "work-laptop", "Den PC", "Desk", "Laptop", "Desk"},
        {"", "Dell-Latitude", "work-laptop", "Dell-Latitude", "", "Laptop", "Laptop"},
        {"", "", "work-laptop", "work-laptop", "", "", ""},
    };
    for (const auto &c : cases) {
        device_info r = record_of("F0:2F:74:8C:33:03", "UP");
        put(r.display_name_custom, c.custom_name);
        put(r.display_name_zentora, c.composed_name);
        put(r.device_dhcp_hostname, c.dhcp_name);
        put(r.device_type_custom, c.custom_type);
        put(r.device_type_zentora, c.derived_type);
        const auto view = kivtools::make_device_view(0, r);
        EXPECT_EQ(view.display_name, c.name);
        EXPECT_EQ(view.type, c.type);
    }
}

TEST(DeviceView, LastUpdateIsANumberOrNull) {
    // The stamp is text in the record and a JSON number in the output. 3000000000 is above
    // 2147483647, so a signed 32-bit value on the way would spoil it. "12ab" must give null and
    // not the 12 that a lenient parse would stop at; empty, zero and negative stamps give null as
    // well.
    const struct {
        const char *stamp;
        json expected;
    } cases[] = {
        {"1766500000", 1766500000}, {"3000000000", 3000000000LL}, {"", nullptr}, {"0", nullptr},
        {"12ab", nullptr},          {"-5", nullptr},
    };
    for (const auto &c : cases) {
        device_info r = record_of("02:00:00:00:00:01", "UP");
        put(r.timestamp, c.stamp);
        EXPECT_EQ(kivtools::to_json(kivtools::make_device_view(0, r))["last_update"], c.expected) << c.stamp;
    }
}

TEST(DeviceView, JsonHasTheDocumentedKeysInOrderWithTypedValues) {
    device_info r = record_of("DA:A1:19:6E:52:0C", "down");
    put(r.device_mac_vendor, "Apple, Inc.");
    put(r.display_name_custom, "Anna's \"phone\"");
    // The state is stored in lower case and the name holds quotes, so the checks below can tell
    // the derived fields from the stored ones and see that the value carries text unescaped.
    const json j = kivtools::to_json(kivtools::make_device_view(11, r));

    // Keys are gathered in iteration order and compared as a sequence, so a moved key fails as
    // surely as a missing one.
    std::vector<std::string> keys;
    for (const auto &item : j.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, kivtools::device_view_keys());
    const std::vector<std::string> leading = {"slot",   "mac",          "ip",   "state",  "online",
                                              "access", "display_name", "type", "vendor", "is_private_mac",
                                              "last_update"};
    EXPECT_TRUE(std::equal(leading.begin(), leading.end(), keys.begin()));
    const std::vector<std::string> trailing = {"producer_id", "label",      "label_source",
                                               "names",       "recognised", "evidence"};
    // Reverse iterators line the two lists up at their ends, so the tail is checked without
    // knowing how many record fields stand before it.
    EXPECT_TRUE(std::equal(trailing.rbegin(), trailing.rend(), keys.rbegin()));
    // With 11 leading and 6 trailing keys fixed by name, the total leaves room for exactly one key
    // per record field between them.
    EXPECT_EQ(keys.size(), leading.size() + kivtools::record_fields().size() + trailing.size());

    EXPECT_EQ(j["slot"], 11);
    EXPECT_EQ(j["mac"], "DA:A1:19:6E:52:0C");
    EXPECT_EQ(j["state"], "DOWN");
    EXPECT_EQ(j["device_state"], "down");  // the record as stored
    EXPECT_EQ(j["online"], false);
    EXPECT_EQ(j["is_private_mac"], true);
    EXPECT_EQ(j["vendor"], "Apple, Inc.");
    EXPECT_EQ(j["display_name"], "Anna's \"phone\"");
    EXPECT_EQ(j["producer_id"], 40);
    EXPECT_TRUE(j["producer_id"].is_number());
}

TEST(DeviceView, DumpReplacesBytesThatAreNotUtf8) {
    device_info r = record_of("02:00:00:00:00:01", "UP");
    // 0xFF never occurs in UTF-8. The dump must still be text that parses, so the byte comes back
    // as U+FFFD, which is EF BF BD, while the quote before it survives through its escape.
    put(r.device_hua, "a\"b\xff");
    const std::string text = kivtools::dump_json(kivtools::to_json(kivtools::make_device_view(0, r)));
    EXPECT_EQ(json::parse(text)["device_hua"], "a\"b\xEF\xBF\xBD");
}

// The text writer against the JSON library's own dump of the same value: nesting, empty
// containers, every kind of value, and text that needs escapes or is not UTF-8.
TEST(JsonText, WritesWhatTheJsonLibraryDumpsForTheSameValue) {
    // Each text strains another part of the escaping: none, quotes, backslashes, control bytes,
    // valid multi-byte characters, bytes that are never valid, and a three-byte character that
    // ends after two bytes.
    const std::vector<std::string> texts = {"",
                                            "plain",
                                            "say \"hi\"",
                                            "back\\slash",
                                            "tab\tnew\nline\x01\x1f\x7f",
                                            "caf\xC3\xA9 \xE2\x82\xAC",
                                            "bad \xff\xfe end",
                                            "cut \xE2\x82"};
    json expected = json::object();
    // A negative indent means one line without spaces, as in the JSON library's dump; 2 puts each
    // element on a line of its own. The same calls drive both writers, so only the layout may
    // differ.
    kivtools::JsonText compact(-1), pretty(2);
    for (kivtools::JsonText *out : {&compact, &pretty}) {
        out->begin_object();
        out->key("empty_object");
        out->begin_object();
        out->end_object();
        out->key("empty_array");
        out->begin_array();
        out->end_array();
        out->key("values");
        out->begin_array();
        out->number(-7);
        out->number(1798934062);
        out->boolean(true);
        out->boolean(false);
        out->null();
        out->begin_object();
        out->key("inner");
        out->begin_array();
        out->text("x");
        out->end_array();
        out->end_object();
        out->end_array();
        out->key("texts");
        out->begin_object();
        for (const auto &t : texts) {
            // The text serves as key and as value, so both paths have to escape it alike. The
            // prefix turns the empty text into the key "k".
            out->text_key("k" + t);
            out->text(t);
        }
        out->end_object();
        out->end_object();
    }
    expected["empty_object"] = json::object();
    expected["empty_array"] = json::array();
    // The braces follow the library's rule for initializer lists: a list made only of pairs that
    // start with a string becomes an object, so the last element is an object whose "inner" is an
    // array holding "x".
    expected["values"] = json::array({-7, 1798934062, true, false, nullptr, {{"inner", {"x"}}}});
    // Members are added in the order the writer emitted them, because the comparison is of text,
    // where order counts.
    for (const auto &t : texts) expected["texts"]["k" + t] = t;
    EXPECT_EQ(compact.str(), kivtools::dump_json(expected));
    EXPECT_EQ(pretty.str(), kivtools::dump_json(expected, 2));
}

// Past the indentation copied in one piece (and past the buffer's first room), and in
// pieces through a sink that is handed a small buffer at a time: the same text.
TEST(JsonText, DeepNestingAndPiecesGiveTheSameText) {
    // Writes 40 nested objects around one array. The string at each level grows by 7 bytes: level
    // 27 holds 189 times 'b', since 27 % 26 is 1. Every begin_object is matched by an end_object
    // in the second loop, and the array takes the place of the innermost "next" value.
    const auto write = [](kivtools::JsonText &out) {
        for (int depth = 0; depth < 40; ++depth) {
            out.begin_object();
            out.member("level", std::string(depth * 7, 'a' + depth % 26));
            out.key("next");
        }
        out.begin_array();
        out.text("bottom \"quoted\"");
        out.end_array();
        for (int depth = 0; depth < 40; ++depth) out.end_object();
    };
    json expected = json::array({"bottom \"quoted\""});
    // Built from the inside out: level 39 wraps the array first and level 0 comes last, which
    // gives the nesting that the writer produces from the outside in.
    for (int depth = 39; depth >= 0; --depth)
        expected = json{{"level", std::string(depth * 7, 'a' + depth % 26)}, {"next", expected}};
    // With an indent of 4 the array's element sits 41 levels deep, behind 164 spaces, so long runs
    // of indentation are covered as well as none at all.
    for (const int indent : {-1, 2, 4}) {
        kivtools::JsonText whole(indent);
        write(whole);
        EXPECT_EQ(whole.str(), kivtools::dump_json(expected, indent)) << "indent " << indent;
        std::string pieces;
        size_t count = 0;
        kivtools::JsonText sunk(
            indent,
            [&](std::string_view piece) {
                pieces += piece;
                ++count;
            },
            256);
        write(sunk);
        // What is still in the buffer reaches the sink only now; without this the end of the text
        // would be absent from the pieces.
        sunk.flush();
        EXPECT_EQ(pieces, kivtools::dump_json(expected, indent)) << "indent " << indent;
        // The level strings alone come to 5460 bytes, far more than the 256 byte buffer, so a
        // single call would mean that the text had been collected whole after all.
        EXPECT_GT(count, 1u) << "indent " << indent;
    }
}

// The device list as text is the dump of the device list as a value, byte for byte, also
// with evidence, recognition and text that needs escapes.
TEST(DeviceView, ListTextIsTheDumpOfTheListValue) {
    // Mixes a control character, quotes and an invalid byte with a name in valid UTF-8 and a
    // lower-case state, so that escaping and derived fields both show in the list.
    device_info odd = record_of("02:00:00:00:00:02", "up");
    put(odd.device_dhcp_hostname, "line\nbreak \"quoted\" \xff");
    put(odd.display_name_custom, "Caf\xC3\xA9");
    put(odd.timestamp, "1798934062");
    kivtools::Evidence evidence;
    evidence.dhcp.vendor_class = "MSFT 5.0";
    evidence.dhcp.seen = 1798934000;
    evidence.mdns.hostname = "tv.local";
    evidence.mdns.services = {"_airplay._tcp", "_raop._tcp"};
    evidence.mdns.txt["_airplay._tcp"] = {{"model", "AppleTV6,2"}, {"tab", "a\tb"}};
    evidence.mdns.txt["_raop._tcp"] = {};  // a service without keys
    evidence.mdns.seen = 1798934001;
    evidence.ssdp.friendly_name = "Living room";
    evidence.recognition.type = {"TV", "mdns model", 3};
    evidence.recognition.time = 1798934002;
    const std::vector<kivtools::DeviceView> views = {
        kivtools::make_device_view(0, record_of("DA:A1:19:6E:52:0C", "DOWN")),
        kivtools::make_device_view(7, odd, evidence),
    };
    for (const int indent : {-1, 2}) {
        // Two separate ways to the same text: one writes it straight from the views, the other
        // builds a JSON value and dumps it. A field added to only one of them fails here.
        EXPECT_EQ(kivtools::device_list_json(views, indent), kivtools::dump_json(kivtools::to_json(views), indent))
            << "indent " << indent;
        // An empty list has no line break inside the brackets, even when indented.
        EXPECT_EQ(kivtools::device_list_json({}, indent), "[]") << "indent " << indent;
        // Into the memory of an earlier text: nothing of that text is left.
        EXPECT_EQ(kivtools::device_list_json(views, indent, std::string(100000, '#')),
                  kivtools::dump_json(kivtools::to_json(views), indent))
            << "indent " << indent;
        // A device at a time, in small pieces.
        std::string pieces;
        kivtools::DeviceListJson list(indent, [&](std::string_view piece) { pieces += piece; });
        for (const auto &v : views) list.add(v);
        // finish closes the array and has to come before the pieces are compared, since the text
        // is not complete until then.
        list.finish();
        EXPECT_EQ(pieces, kivtools::dump_json(kivtools::to_json(views), indent)) << "indent " << indent;
        // The next writer appends to the same string, so the first list's text has to go.
        // Finishing without a single add must still give a complete empty array.
        pieces.clear();
        kivtools::DeviceListJson none(indent, [&](std::string_view piece) { pieces += piece; });
        none.finish();
        EXPECT_EQ(pieces, "[]") << "indent " << indent;
    }
}

// A reader that fell further behind than the journal keeps gets one "lost" event with the
// number of changes it missed, then the changes still kept, in order, without a gap.
TEST(ChangeFeed, AReaderFarBehindLearnsHowManyChangesItLost) {
    // In memory where there is a tmpfs: thousands of commits, each synced to its disk.
    const bool shm = std::filesystem::is_directory("/dev/shm");
    // mkdtemp replaces the six X in place with the name it chose, so this has to be a writable
    // buffer and not a literal.
    char dir[64];
    std::snprintf(dir, sizeof dir, "%s/kivtools_test.XXXXXX", shm ? "/dev/shm" : "/tmp");
    ASSERT_NE(mkdtemp(dir), nullptr);
    // Set before the store is opened, because the open is given no path of its own. The last
    // argument replaces a value left by an earlier test in this process.
    setenv("Q7_STORE_DIR", (std::string(dir) + "/store").c_str(), 1);
    q7_handle *store = q7_init_ex(0);
    ASSERT_NE(store, nullptr) << q7_last_error();
    {
        // The feed works on the store's handle, so this block ends the feed's life before
        // q7_destroy below.
        kivtools::ChangeFeed feed(store);
        // Taken before the first commit: all sequence numbers expected below count from here.
        const uint64_t start = feed.position();
        // Past the kept window and the 64 more the journal lets pile up before it drops.
        const int changes = Q7_CHANGE_KEEP + 200;
        for (int i = 0; i < changes; ++i)  // an announcement commits even when its value stays
            ASSERT_EQ(q7_set_int(store, "DALHNotifyDTN", 0, "Index", 7), Q7_OK);
        uint64_t oldest = 0;
        {
            q7_change first{};
            size_t n = 0;
            // Asking for a single change after `start` gives the oldest one still kept, so its
            // sequence number shows how far the journal has dropped, whatever its exact rule for
            // dropping is.
            ASSERT_EQ(q7_change_read(store, start, &first, 1, &n, nullptr), Q7_OK);
            ASSERT_EQ(n, 1u);
            oldest = first.seq;
        }
        // With start 10 and oldest 15, the changes 11 to 14 are gone: 15 - 11 = 4. Zero would mean
        // that nothing was dropped and the test would prove nothing, hence the check that follows.
        const uint64_t missed = oldest - (start + 1);
        ASSERT_GT(missed, 0u);

        std::vector<kivtools::DeviceChange> events;
        // The call does all the work, so the body is empty; the loop ends with the first result
        // other than Q7_OK, once the feed has nothing more to give.
        while (feed.next(events, 0) == Q7_OK) {
        }
        // The kept changes plus the one "lost" event. With start 10, 20 changes and 4 missed,
        // sequence numbers 15 to 30 remain, so 17 events. This must stop the test on failure, as
        // events[0] is read next.
        ASSERT_EQ(events.size(), changes - missed + 1);
        EXPECT_EQ(events[0].kind, "lost");
        EXPECT_EQ(events[0].lost, missed);
        EXPECT_EQ(kivtools::to_json(events[0])["lost"], missed);
        for (size_t i = 1; i < events.size(); ++i) {
            // The "lost" event holds index 0, so the first kept change is at index 1: 10 + 4 + 1 =
            // 15 in the example above. Any gap or repetition shifts all later numbers.
            EXPECT_EQ(events[i].seq, start + missed + i) << i;
            EXPECT_EQ(events[i].kind, "announce");
            EXPECT_EQ(events[i].slot, 7);
        }
        // The lost changes count as passed, so the reader ends at the newest commit and would not
        // be told of them again.
        EXPECT_EQ(feed.position(), start + changes);
    }
    q7_destroy(store);
    std::filesystem::remove_all(dir);
}

// A store of its own in a fresh directory (in memory where there is a tmpfs), removed after.
class OwnStore : public ::testing::Test {
protected:
    // Runs before each test, so no test sees another's rows. A failed ASSERT here skips the test
    // body, but TearDown still runs.
    void SetUp() override {
        const bool shm = std::filesystem::is_directory("/dev/shm");
        std::snprintf(dir_, sizeof dir_, "%s/kivtools_test.XXXXXX", shm ? "/dev/shm" : "/tmp");
        ASSERT_NE(mkdtemp(dir_), nullptr);
        setenv("Q7_STORE_DIR", (std::string(dir_) + "/store").c_str(), 1);
        store_ = q7_init_ex(0);
        ASSERT_NE(store_, nullptr) << q7_last_error();
    }
    void TearDown() override {
        // The handle is null when SetUp stopped early. The store is closed before its files are
        // deleted.
        if (store_) q7_destroy(store_);
        std::filesystem::remove_all(dir_);
    }
    // Writes `value` through the accessor of the field's type.
    int set(const kivtools::names::TextField &field, int32_t slot, const std::string &value) {
        // A width of 0 marks an enum field, which accepts only its own words. This is decided
        // first, so the text type matters only for fields with a width.
        if (field.width == 0) return q7_set_enum(store_, field.table, slot, field.name, value.c_str());
        return field.type == kivtools::names::TextType::utf8
                   ? q7_set_string(store_, field.table, slot, field.name, value.c_str())
                   : q7_set_ascii(store_, field.table, slot, field.name, value.c_str());
    }

    char dir_[64] = {};
    // Null until SetUp has opened the store; TearDown relies on that.
    q7_handle *store_ = nullptr;
};

// A field listed with the wrong type would read back as "" and a report would blank it; a
// buffer short of the width would cut it; a width other than the store's would mislead.
TEST_F(OwnStore, EveryTextFieldReadsBackWholeThroughItsOwnAccessor) {
    const int32_t slot = 200;
    for (const auto &field : kivtools::names::kTextFields) {
        // Text fields are filled to their last byte, so a read buffer that is too short shows as a
        // cut value. An enum cannot be filled that way and gets one of its words.
        std::string value = field.width == 0 ? "DOWN" : std::string(field.width, 'x');
        if (field.type == kivtools::names::TextType::utf8)  // two-byte characters to the full width
            for (size_t i = 0; i + 1 < field.width; i += 2) value.replace(i, 2, "\xC3\xA9");
        ASSERT_EQ(set(field, slot, value), Q7_OK) << field.table << "." << field.name << ": " << q7_last_error();
        EXPECT_EQ(kivtools::stored_text(store_, field, slot), value) << field.table << "." << field.name;
        if (field.width > 0) {  // the width is the store's own: one byte more is refused
            EXPECT_NE(set(field, slot, value + "x"), Q7_OK) << field.table << "." << field.name;
        }
        // Slots just outside both ends of the range read as empty text, not as an error.
        EXPECT_EQ(kivtools::stored_text(store_, field, -1), "") << field.name;
        EXPECT_EQ(kivtools::stored_text(store_, field, KIV_MAX_SLOTS), "") << field.name;
    }
}

TEST_F(OwnStore, PeekFindsTheDeviceByItsMacAndFillsEveryField) {
    namespace names = kivtools::names;
    const int32_t slot = 9;
    // The address goes in as bytes, whereas the lookups below pass it as text. The last octet,
    // 0xAB, has letters, so upper and lower case can differ.
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0xAB}, ip[4] = {192, 168, 1, 9};
    ASSERT_EQ(q7_set_mac(store_, names::kSignatureTable, slot, names::kMac, mac), Q7_OK);
    ASSERT_EQ(q7_set_ipv4(store_, names::kSignatureTable, slot, names::kIp, ip), Q7_OK);
    // Pairs each stored field with the member it must land in, and each value is different, so two
    // swapped members would show. The hostname literal is split because a hex escape would
    // otherwise take the following c as one more digit.
    const struct {
        names::TextField field;
        std::string kivtools::Stored::*member;
        const char *value;
    } cases[] = {
        {names::kState, &kivtools::Stored::state, "UP"},
        {names::kDhcpHostname, &kivtools::Stored::hostname, "k\xC3\xBC" "che"},
        {names::kDhcpVendor, &kivtools::Stored::dhcp_vendor, "android-dhcp-14"},
        {names::kDhcpOptions, &kivtools::Stored::dhcp_options, "1,3,6,15"},
        {names::kInterface, &kivtools::Stored::interface, "wlan0"},
        {names::kCategory, &kivtools::Stored::category, "phone"},
        {names::kModel, &kivtools::Stored::model, "model-9"},
        {names::kOs, &kivtools::Stored::os, "os-9"},
        {names::kBrand, &kivtools::Stored::brand, "brand-9"},
        {names::kTypeDpi, &kivtools::Stored::type_dpi, "dpi-9"},
        {names::kMacVendor, &kivtools::Stored::mac_vendor, "vendor-9"},
    };
    for (const auto &c : cases) ASSERT_EQ(set(c.field, slot, c.value), Q7_OK) << c.field.name;

    for (const char *text : {"02:00:00:00:00:AB", "02:00:00:00:00:ab"}) {
        const kivtools::Stored stored = kivtools::peek_stored(store_, text);
        EXPECT_EQ(stored.slot, slot) << text;
        EXPECT_EQ(stored.ip, "192.168.1.9");
        for (const auto &c : cases) EXPECT_EQ(stored.*c.member, c.value) << c.field.name;
    }
    // Slot -1 stands for no device, alike for a well-formed MAC that no row has, for text that is
    // not a MAC, and for a null store.
    EXPECT_EQ(kivtools::peek_stored(store_, "02:00:00:00:00:AC").slot, -1);
    EXPECT_EQ(kivtools::peek_stored(store_, "not a mac").slot, -1);
    EXPECT_EQ(kivtools::peek_stored(nullptr, "02:00:00:00:00:AB").slot, -1);
}

}  // namespace

// ------------------------------------------------------------------ outside text

namespace text_check_tests {

const std::string kEmoji = "\xF0\x9F\x98\x80";  // 4 bytes

TEST(TextCheck, RefusesWhatDoesNotFitWholeOrHoldsControlsOrIsNotUtf8) {
    // An empty refusal means the text is accepted. Lengths count bytes, not characters: two emoji
    // are 8 bytes and fail a limit of 7. The text with a NUL is given its length explicitly, since
    // a plain literal would end at the NUL.
    const struct {
        std::string text;
        size_t longest;
        std::string refusal;
    } cases[] = {
        {std::string(63, 'n'), 63, ""},
        {std::string(64, 'n'), 63, "is 64 bytes long; at most 63 fit"},
        {kEmoji + kEmoji, 8, ""},
        {kEmoji + kEmoji, 7, "is 8 bytes long; at most 7 fit"},
        {std::string("ab\0cd", 5), 63, "holds a control character (U+0000)"},
        {"a\tb", 63, "holds a control character (U+0009)"},
        {"a\x7F", 63, "holds a control character (U+007F)"},
        {"a\xC2\x85", 63, "holds a control character (U+0085)"},  // NEL, a C1 control
        {"caf\xC3\xA9", 63, ""},
        {"bad\xFF", 63, "is not valid UTF-8"},
        {"\xC0\xAF", 63, "is not valid UTF-8"},      // overlong '/'
        {"\xED\xA0\x80", 63, "is not valid UTF-8"},  // a surrogate
        {"\xF0\x9F\x98", 63, "is not valid UTF-8"},  // cut in two
        {"evil\xE2\x80\xAEgnp.exe", 63, ""},         // stored; shown visibly
    };
    for (const auto &c : cases) EXPECT_EQ(kivtools::text_refusal(c.text, c.longest), c.refusal) << c.text;
}

TEST(TextCheck, CutsOnlyOnCharacterBoundariesAndDropsControls) {
    std::string emoji16;
    for (int i = 0; i < 16; ++i) emoji16 += kEmoji;
    EXPECT_EQ(kivtools::cut_to_fit(emoji16, 63), emoji16.substr(0, 60));  // 15 whole, not 15 and 3 bytes
    // The text is 5 bytes long, and a cut after 4 would split the last character, so that one goes
    // entirely and 3 bytes remain.
    EXPECT_EQ(kivtools::cut_to_fit("caf\xC3\xA9", 4), "caf");
    EXPECT_EQ(kivtools::cut_to_fit("short", 63), "short");
    // The explicit length of 6 keeps the embedded NUL. The NUL, the newline and the invalid byte
    // all vanish. The 'e' stands in its own literal because it would otherwise count as a hex
    // digit of the escape.
    EXPECT_EQ(kivtools::without_controls(std::string("ab\0c\nd", 6) + "\xFF" + "e"), "abcde");
}

TEST(TextCheck, VisibleTextShowsWhatCannotBeSeen) {
    // A hidden character is shown by its code point, and an ASCII control or an invalid byte as \x
    // with two digits. E2 80 AE decodes to 0x2000 + 0x2E, hence U+202E. Accented letters and emoji
    // pass unchanged.
    const struct {
        std::string text, shown;
    } cases[] = {
        {"evil\xE2\x80\xAEgnp.exe", "evil<U+202E>gnp.exe"},
        {"zero\xE2\x80\x8Bwidth", "zero<U+200B>width"},
        {std::string("\xEF\xBB\xBF") + "bom", "<U+FEFF>bom"},
        {"tab\there", "tab\\x09here"},
        {"bad\xFF", "bad\\xFF"},
        {"a\xC2\x85", "a<U+0085>"},
        {"caf\xC3\xA9 " + kEmoji, "caf\xC3\xA9 " + kEmoji},
    };
    for (const auto &c : cases) EXPECT_EQ(kivtools::visible_text(c.text), c.shown) << c.text;
}

// The evidence of many rows read at once is each row's evidence as the single read gives
// it: a row of the device, a row another device left (stale), a row never written, a
// slot outside the table, texts at their fields' full widths, TXT records and services.
TEST_F(OwnStore, EvidenceOfManyRowsIsEachRowsOwn) {
    kivtools::Evidence full;
    full.dhcp = {std::string(kivtools::kDhcpOptionsWidth, '1'),
                 std::string(kivtools::kDhcpTextWidth, 'v'),
                 std::string(kivtools::kDhcpTextWidth, 'c'),
                 std::string(kivtools::kNameWidth, 'h'),
                 "home.arpa",
                 "classes",
                 1798934000};
    full.mdns.hostname = "tv";
    full.mdns.services = {"_airplay._tcp", "_googlecast._tcp"};
    full.mdns.txt["_googlecast._tcp"] = {{"fn", "Living room"}, {"md", "Chromecast"}};
    full.mdns.seen = 1798934001;
    full.ssdp = {"urn:dial", "Maker", "Model", "M-1", std::string(kivtools::kSsdpWidth, 'f'), 1798934002};
    full.recognition.type = {"TV", std::string(kivtools::kFromWidth, 'w'), 0};
    full.recognition.os = {"Linux", "mDNS md=Chromecast", 0};
    full.recognition.time = 1798934003;
    // Slot 11 will be asked for with stale_mac, while its row is written below for a MAC ending in
    // 99, as if another device had held the slot before.
    const std::string mac = "02:00:00:00:00:10", stale_mac = "02:00:00:00:00:11";
    ASSERT_EQ(kivtools::write_dhcp_evidence(store_, 10, mac, full.dhcp), Q7_OK) << q7_last_error();
    ASSERT_EQ(kivtools::write_mdns_evidence(store_, 10, mac, full.mdns), Q7_OK) << q7_last_error();
    ASSERT_EQ(kivtools::write_ssdp_evidence(store_, 10, mac, full.ssdp), Q7_OK) << q7_last_error();
    ASSERT_EQ(kivtools::write_recognition(store_, 10, mac, full.recognition), Q7_OK) << q7_last_error();
    kivtools::DhcpEvidence other;
    other.hostname = "old-laptop";
    other.seen = 1798930000;
    ASSERT_EQ(kivtools::write_dhcp_evidence(store_, 11, "02:00:00:00:00:99", other), Q7_OK);
    ASSERT_EQ(kivtools::write_dhcp_evidence(store_, 12, "02:00:00:00:00:12", other), Q7_OK);

    // The two slots outside the table, -1 and 256, carry the MAC that does have evidence in slot
    // 10, so a match by MAC alone would show up as evidence where none belongs.
    const std::vector<kivtools::EvidenceRow> rows = {
        {10, mac}, {11, stale_mac}, {12, "02:00:00:00:00:12"}, {13, "02:00:00:00:00:13"}, {-1, mac}, {256, mac}};
    kivtools::EvidenceList list(store_, rows);
    for (size_t i = 0; i < rows.size(); ++i) {
        kivtools::Evidence read;
        list.take(i, read);
        const kivtools::Evidence one = kivtools::read_evidence(store_, rows[i].slot, rows[i].mac);
        // The MAC is the one asked for, also on rows whose evidence turns out empty.
        EXPECT_EQ(read.mac, rows[i].mac) << i;
        EXPECT_EQ(read.dhcp, one.dhcp) << i;
        EXPECT_EQ(read.mdns, one.mdns) << i;
        EXPECT_EQ(read.ssdp, one.ssdp) << i;
        EXPECT_TRUE(read.recognition.same_fields(one.recognition)) << i;
        // Checked apart from same_fields, so that a difference in the time alone is reported as
        // such.
        EXPECT_EQ(read.recognition.time, one.recognition.time) << i;
        // Only rows 0 and 2 were written for the MAC they are asked with. Row 1 is stale, row 3
        // was never written, and rows 4 and 5 lie outside the table.
        EXPECT_EQ(read.empty(), i != 0 && i != 2) << i;
    }
    // And the single read is what was written.
    const kivtools::Evidence back = kivtools::read_evidence(store_, 10, mac);
    EXPECT_EQ(back.dhcp, full.dhcp);
    EXPECT_EQ(back.mdns, full.mdns);
    EXPECT_EQ(back.ssdp, full.ssdp);
    EXPECT_TRUE(back.recognition.same_fields(full.recognition));
    EXPECT_EQ(back.recognition.time, full.recognition.time);
    EXPECT_EQ(kivtools::read_evidence(store_, 12, "02:00:00:00:00:12").dhcp, other);
}

// A read of many rows that the store refuses falls back to reading row by row, where only
// the failing row's field reads as empty, as it does when each row is read alone.
TEST_F(OwnStore, EvidenceOfManyRowsSurvivesARefusedFieldRowByRow) {
    kivtools::DhcpEvidence dhcp;
    dhcp.hostname = "printer";
    dhcp.vendor_class = "HP";
    dhcp.seen = 1798934000;
    std::vector<kivtools::EvidenceRow> rows;
    for (int32_t slot : {3, 4, 5}) {
        // Works as a MAC only because the slots have a single digit, which completes the last
        // octet.
        const std::string mac = "02:00:00:00:00:0" + std::to_string(slot);
        ASSERT_EQ(kivtools::write_dhcp_evidence(store_, slot, mac, dhcp), Q7_OK) << q7_last_error();
        rows.push_back({slot, mac});
    }
    // What the refused row (slot 4) reads as: its own MAC refused, it is no device's row.
    kivtools::DhcpEvidence no_hostname = dhcp, no_seen = dhcp;
    no_hostname.hostname = "";
    no_seen.seen = 0;
    const struct {
        const char *op, *field;
        kivtools::DhcpEvidence refused_row;
    } cases[] = {
        {"get_string", "DhcpHostname", no_hostname}, {"get_uint", "DhcpSeen", no_seen}, {"get_mac", "DeviceMAC", {}}};
    for (const auto &c : cases) {
        // An ASSERT that ended an earlier test could have left a fault behind, so each case starts
        // from none.
        q7test_clear_faults();
        // Refuses one kind of read of one field in slot 4 only; the rows before and after it show
        // whether the damage spreads. A negative result means that the fault was not set, and the
        // case would then test nothing.
        ASSERT_GE(q7test_add_fault(c.op, kivtools::kEvidenceTable, 4, c.field, Q7_E_STORE, 0, -1), 0);
        kivtools::EvidenceList list(store_, rows);
        std::vector<kivtools::Evidence> read(rows.size());
        // All rows are taken while the fault is still in place, because both the joint read and
        // the row by row fallback must meet it. The results are compared after it is lifted.
        for (size_t i = 0; i < rows.size(); ++i) list.take(i, read[i]);
        q7test_clear_faults();
        EXPECT_EQ(read[0].dhcp, dhcp) << c.field;
        // A refused hostname or time costs just that field. A refused MAC costs the whole row,
        // since nothing then ties its evidence to the device.
        EXPECT_EQ(read[1].dhcp, c.refused_row) << c.field;
        EXPECT_EQ(read[2].dhcp, dhcp) << c.field;
    }
}

// A full read again keeps the views only while nothing they show changed: a device's
// record or its evidence changed, a device added, each makes the views be made again, as
// read_device_views makes them.
TEST_F(OwnStore, ListReadAgainIsKeptOnlyWhileNothingItShowsChanged) {
    __log_level = 5;
    ASSERT_EQ(kiv_init(), 0);
    // Reports a device the way a producer would, through update_device_signature rather than the
    // test's own handle. Calling it again with the same MAC changes that device's row instead of
    // adding one.
    const auto report = [](const std::string &mac, const std::string &hostname) {
        device_signature_record r{};
        put(r.device_mac, mac);
        put(r.device_ip, "192.168.1.20");
        put(r.device_state, "UP");
        put(r.device_dhcp_hostname, hostname);
        return update_device_signature(r, 20);
    };
    ASSERT_EQ(report("02:00:00:00:00:01", "one"), 0);
    // Kept across all refreshes, together with the views: the decision whether anything changed
    // needs the state of the previous reading.
    kivtools::DeviceListRoom room;
    std::vector<kivtools::DeviceView> views;
    // What a fresh reading gives, and whether the refresh made the views again.
    const auto refreshed = [&](const char *step) {
        bool changed = false;
        EXPECT_TRUE(kivtools::refresh_device_views(views, changed, store_, room).ok()) << step;
        std::vector<kivtools::DeviceView> fresh;
        EXPECT_TRUE(kivtools::read_device_views(fresh, store_).ok()) << step;
        EXPECT_EQ(kivtools::device_list_json(views), kivtools::device_list_json(fresh)) << step;
        return changed;
    };
    // The steps build on each other and must stay in this order. The first refresh has nothing to
    // compare with and counts as a change; the second shows that reading alone does not.
    EXPECT_TRUE(refreshed("the first reading"));
    EXPECT_FALSE(refreshed("nothing changed"));
    kivtools::DhcpEvidence dhcp;
    dhcp.vendor_class = "MSFT 5.0";
    // Touches only the evidence and leaves the device's record as it is, so a check of the records
    // alone would miss it. Slot 0 is where the first reported device landed.
    ASSERT_EQ(kivtools::write_dhcp_evidence(store_, 0, "02:00:00:00:00:01", dhcp), Q7_OK);
    EXPECT_TRUE(refreshed("its evidence"));
    EXPECT_EQ(views.at(0).evidence.dhcp.vendor_class, "MSFT 5.0");
    EXPECT_FALSE(refreshed("nothing changed since"));
    ASSERT_EQ(report("02:00:00:00:00:01", "renamed"), 0);
    EXPECT_TRUE(refreshed("its record"));
    ASSERT_EQ(report("02:00:00:00:00:02", "two"), 0);
    EXPECT_TRUE(refreshed("a new device"));
    // Two and not three: the renamed report updated the first device's row.
    EXPECT_EQ(views.size(), 2u);
    EXPECT_FALSE(refreshed("nothing changed at the end"));
    // Ends the library's own use of the store before TearDown destroys the handle and removes the
    // directory.
    kiv_uninit();
}

}  // namespace text_check_tests

// Device type catalogue: every row against the per-type listing, the two lookups and the
// default type of a device.
#include <climits>
#include <set>
#include <string>
#include <vector>

#include "display_fixture.h"

namespace {

using namespace displaytest;

// One catalogue row as seen from its type. The position picks the row directly, so COMPUTER at 44
// is checked at index 43. The text alone would not identify a row, because GARAGE is listed at
// both 78 and 98.
struct FingRow {
    const char *fing_type;
    // Must lie between 1 and KIV_DEVICE_TYPE_COUNT, as position - 1 is used as an array index.
    int position;  // in the catalogue, the first row counting as 1
};

// The catalogue turned round: id and name stand once, followed by the rows that share them. The
// lookup tests rely on fing_types never being empty, since its lowest position says which row's
// name must come back.
struct ZentoraType {
    uint32_t id;
    const char *name;
    std::vector<FingRow> fing_types;
};

// The Zentora types and the Fing types that map to each, with their positions.
const std::vector<ZentoraType> kTypes = {
    {1, "Computer (Generic)", {{"COMPUTER", 44}, {"VIRTUAL_MACHINE", 132}, {"SERVER", 133}, {"TERMINAL", 134}, {"MAIL_SERVER", 135}, {"MAIL", 136}, {"INBOX", 137}, {"IMAC", 138}, {"EMAIL", 139}, {"FILE_SERVER", 140}, {"PROXY_SERVER", 141}, {"WEB_SERVER", 142}, {"DOMAIN_SERVER", 143}, {"COMMUNICATION", 144}, {"DATABASE", 145}}},
    {2, "Laptop", {{"LAPTOP", 45}}},
    {3, "Desktop", {{"DESKTOP", 46}}},
    {4, "Entertainment (Generic)", {{"MEDIA_PLAYER", 17}, {"MEDIAPLAYER", 18}, {"MEDIA_SERVER", 19}, {"MEDIA", 20}, {"SOUND_SYSTEM", 29}, {"AVRECEIVER", 30}, {"DISC_PLAYER", 32}, {"DISCPLAYER", 33}, {"MUSIC", 35}, {"REMOTE_CONTROL", 36}, {"RADIO", 37}, {"PROJECTOR", 43}}},
    {5, "TV", {{"TELEVISION", 21}, {"TV", 22}}},
    {6, "Media Streamer", {{"STREAMING_DONGLE", 26}, {"STREAMING", 27}, {"STB", 31}}},
    {7, "Gaming", {{"GAME_CONSOLE", 23}, {"GAMECONSOLE", 24}, {"CONSOLE", 25}}},
    {8, "Smart Speaker", {{"LOUDSPEAKER", 28}, {"VOICE_CONTROL", 65}}},
    {9, "Home Office (Generic)", {{"SCANNER", 52}, {"POS", 53}, {"BARCODE", 55}, {"CONFERENCING", 56}}},
    {10, "Printer", {{"PRINTER", 47}, {"FAX", 48}}},
    {11, "IoT (Generic)", {{"CAR", 11}, {"AUTOMOTIVE", 12}, {"POOL", 13}, {"FITNESS", 14}, {"MEDICAL", 15}, {"INDUSTRIAL", 16}, {"MICROPHONE", 42}, {"SMART_HOME", 61}, {"POWER_SYSTEM", 67}, {"SOLAR_PANEL", 68}, {"SMART_METER", 69}, {"ENERGYMETER", 70}, {"HEATING", 71}, {"AIR_CONDITIONER", 72}, {"APPLIANCE", 73}, {"WASHER", 74}, {"CLEANER", 76}, {"SLEEP", 77}, {"GARAGE", 78}, {"SPRINKLER", 79}, {"ELECTRIC", 80}, {"CONTROL_PANEL", 84}, {"SMART_CONTROLLER", 85}, {"SCALE", 86}, {"TOY", 87}, {"ROBOT", 88}, {"WEATHER", 89}, {"HUMIDITY", 100}, {"SENSOR", 101}, {"PRESSURE", 102}, {"VOLUME", 103}, {"BATTERY", 130}}},
    {12, "Smart Plug", {{"SMART_PLUG", 62}, {"WALLPLUG", 63}}},
    {13, "Fridge", {{"FRIDGE", 75}}},
    {14, "Light", {{"LIGHT", 64}}},
    {15, "Thermostat", {{"THERMOSTAT", 66}}},
    {16, "Frame", {{"PHOTOS", 41}, {"FRAME", 57}}},
    {17, "Smart Phone (Generic)", {{"MOBILE", 2}, {"IPOD", 4}}},
    {18, "Tablet", {{"TABLET", 3}, {"EREADER", 5}, {"EBOOK", 6}, {"IPAD", 7}}},
    {19, "Network (Generic)", {{"GENERIC", 1}, {"SATELLITE", 34}, {"CLOCK", 54}, {"FINGBOX", 104}, {"DOMOTZ_BOX", 105}, {"MODEM", 118}, {"SWITCH", 119}, {"GATEWAY", 120}, {"FIREWALL", 121}, {"VPN", 122}, {"NASACCESS", 123}, {"POE_PLUG", 124}, {"ETHERNETPLUG", 125}, {"USB", 126}, {"CLOUD", 129}, {"NETWORK_APPLIANCE", 131}, {"RASPBERRY", 146}, {"ARDUINO", 147}, {"PROCESSOR", 148}, {"CIRCUIT_CARD", 149}, {"EXPANSION_CARD", 150}, {"RFID", 151}}},
    {20, "NAS", {{"NAS_STORAGE", 111}, {"HARDDISK", 112}, {"NASSTORAGE", 113}, {"RAID", 114}, {"TAPE", 115}, {"SAN", 116}, {"BACKUP", 117}}},
    {21, "Router", {{"ROUTER", 106}, {"WIFI", 107}, {"SMALL_CELL", 127}, {"SMALLCELL", 128}}},
    {22, "Extender", {{"ACCESSPOINT", 108}, {"WIFI_EXTENDER", 109}, {"EXTENDER", 110}}},
    {23, "IP Phone", {{"PHONE", 49}, {"VOICEMAIL", 50}, {"VOIP", 51}}},
    {24, "Security (Generic)", {{"SECURITY_SYSTEM", 94}, {"ALARM", 95}, {"MOTION_DETECTOR", 96}, {"MOTIONDETECTOR", 97}, {"GARAGE", 98}, {"SMOKE", 99}}},
    {25, "Camera", {{"PHOTO_CAMERA", 38}, {"CAMERA", 39}, {"VIDEO_CAMERA", 40}, {"SURVEILLANCE_CAMERA", 58}, {"SURVEILLANCE", 59}, {"WEBCAM", 60}, {"BABY_MONITOR", 92}, {"PET_MONITOR", 93}}},
    {26, "Doorbell", {{"BELL", 81}}},
    {27, "Smart lock", {{"KEY_LOCK", 82}, {"LOCK", 83}}},
    {28, "Wearable (Generic)", {{"WATCH", 8}, {"WEARABLE", 9}, {"GLASSES", 10}, {"HEALTH_MONITOR", 90}, {"HEALTH", 91}}},
};

// True when every byte after the text up to the field's end is NUL.
bool nul_padded(const char (&field)[64]) {
    // The scan starts at the terminator itself: "LAPTOP" has bytes 6 to 63 checked. strnlen stops
    // at the field size, so a text filling all 64 bytes leaves nothing to scan and counts as
    // padded.
    for (std::size_t i = strnlen(field, sizeof field); i < sizeof field; ++i)
        if (field[i] != '\0') return false;
    return true;
}

TEST(DisplayCatalogue, EveryRowHoldsItsFingTypeNameAndId) {
    // Collects the positions across all types, so that the checks after the loops can show that
    // the listing covers the catalogue without a gap.
    std::set<int> positions;
    for (const auto &type : kTypes) {
        for (const auto &fing : type.fing_types) {
            SCOPED_TRACE(std::string(fing.fing_type) + " at " + std::to_string(fing.position));
            // insert reports false in second when the position is already present. A repeat is a
            // mistake in the listing rather than in the catalogue, so the test stops here instead
            // of comparing one row with two expectations.
            ASSERT_TRUE(positions.insert(fing.position).second) << "position listed twice";
            const device_type_entry &row = Newtypestorage[fing.position - 1];
            EXPECT_STREQ(row.fing_type, fing.fing_type);
            EXPECT_STREQ(row.type_name, type.name);
            EXPECT_EQ(row.type_id, type.id);
            EXPECT_TRUE(nul_padded(row.fing_type));
            EXPECT_TRUE(nul_padded(row.type_name));
            // Both texts fit the 33-byte "DeviceTypeZentora" field with their NUL.
            EXPECT_LT(std::strlen(row.fing_type), 33u);
            EXPECT_LT(std::strlen(row.type_name), 33u);
        }
    }
    // The listing above names every row of the catalogue once.
    ASSERT_EQ(positions.size(), static_cast<std::size_t>(KIV_DEVICE_TYPE_COUNT));
    // A std::set is ordered, so begin and rbegin are the lowest and highest positions. As many
    // distinct integers as there are rows, all between 1 and that number, can only be the full
    // run.
    EXPECT_EQ(*positions.begin(), 1);
    EXPECT_EQ(*positions.rbegin(), KIV_DEVICE_TYPE_COUNT);
}

// Indexes 77 and 97 are positions 78 and 98. The order matters to a search by Fing type: going
// from the front, it meets id 11 before id 24.
TEST(DisplayCatalogue, GarageStandsTwiceIotFirst) {
    EXPECT_STREQ(Newtypestorage[77].fing_type, "GARAGE");
    EXPECT_STREQ(Newtypestorage[77].type_name, "IoT (Generic)");
    EXPECT_EQ(Newtypestorage[77].type_id, 11u);
    EXPECT_STREQ(Newtypestorage[97].fing_type, "GARAGE");
    EXPECT_STREQ(Newtypestorage[97].type_name, "Security (Generic)");
    EXPECT_EQ(Newtypestorage[97].type_id, 24u);
}

// ------------------------------------------------------------ get_zentora_device_id
struct IdCase {
    const char *text;
    // Only gates the lookup: 1, 7 and INT_MAX let it run, while zero and negative numbers give 0
    // even for a valid name.
    int32_t n;
    // 0 covers both a refused argument and an unknown name. It cannot be mistaken for a result,
    // because the type ids start at 1.
    int32_t expected;
};

TEST(DisplayZentoraDeviceId, FindsTypeNamesOnlyExactlyAndRefusesBadArguments) {
    const IdCase cases[] = {
        {"Laptop", 1, 2},
        {"LAPTOP", 1, 0},             // a Fing type is not a type name
        {"laptop", 1, 0},             // case-sensitive
        {"Laptop", 0, 0},             // the integer must be at least 1
        {"Laptop", -1, 0},
        {"Laptop", INT_MIN, 0},
        {"Laptop", INT_MAX, 2},       // the integer plays no other part
        {nullptr, 1, 0},
        {"Network (Generic)", 1, 19},
        {"Smart lock", 1, 27},
        {"Smart Lock", 1, 0},
        {"Laptop ", 1, 0},            // no prefix match
        {"Lapto", 1, 0},
        {"", 1, 0},
        {"Not a type", 1, 0},
        {"Security (Generic)", 7, 24},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text ? c.text : "(null)") + " n=" + std::to_string(c.n));
        EXPECT_EQ(get_zentora_device_id(c.text, c.n), c.expected);
    }
}

// Rows of one type share name and id, so it does not matter which of them the search stops at:
// each "Computer (Generic)" row leads to 1.
TEST(DisplayZentoraDeviceId, EveryTypeNameGivesItsId) {
    for (const auto &type : kTypes) {
        SCOPED_TRACE(type.name);
        EXPECT_EQ(get_zentora_device_id(type.name, 1), static_cast<int32_t>(type.id));
    }
}

// ------------------------------------------------------------ get_zentora_device_type
TEST(DisplayZentoraDeviceType, EveryIdGivesItsNameInsideTheCatalogue) {
    for (const auto &type : kTypes) {
        SCOPED_TRACE(type.name);
        const char *name = get_zentora_device_type(static_cast<int32_t>(type.id));
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, type.name);
        // The first row of that id, and the same pointer on every call.
        int first = KIV_DEVICE_TYPE_COUNT;
        // Takes the lowest position whatever the order of the list, starting from the highest
        // possible one. Id 8 has positions 28 and 65, so its name must come from index 27; id 19
        // starts at position 1, so index 0.
        for (const auto &fing : type.fing_types) first = std::min(first, fing.position);
        // Compares addresses, not text: a copy of the name in some other buffer would pass the
        // string check above and fail here. Callers therefore get a pointer into the catalogue,
        // with nothing to free.
        EXPECT_EQ(name, Newtypestorage[first - 1].type_name);
        EXPECT_EQ(get_zentora_device_type(static_cast<int32_t>(type.id)), name);
    }
}

// 0 and 29 are the nearest ids outside the range. -19 is a valid id with its sign changed, so a
// lookup that dropped the sign would return "Network (Generic)" instead of null.
TEST(DisplayZentoraDeviceType, IdsOutsideOneToTwentyEightGiveNull) {
    for (int32_t id : {0, 29, 30, -1, -19, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(get_zentora_device_type(id), nullptr);
    }
}

// ------------------------------------------------------------ default type
using DisplayDefaultType = DisplayTest;

TEST_F(DisplayDefaultType, EmptyTypeBecomesNetworkGeneric) {
    check_and_set_default_devicetype(kSlot);
    // This is the catalogue's own name for type 19, so get_zentora_device_id can turn the stored
    // default back into an id.
    EXPECT_EQ(ascii("DeviceTypeZentora"), "Network (Generic)");
    EXPECT_EQ(kivtest::count_log(1, "KIV: Default value for DeviceTypeZentora field is set : Network (Generic) \n"), 1);
    // The default goes only to the slot passed in; the neighbouring device keeps its empty field.
    EXPECT_EQ(ascii("DeviceTypeZentora", kOtherSlot), "");
}

TEST_F(DisplayDefaultType, ExistingTypeStaysAndNothingIsLogged) {
    set_ascii("DeviceIdList", kSlot, "DeviceTypeZentora", "Camera");
    // Counting the writes matters because storing "Camera" over "Camera" would leave the same text
    // behind. The field is filled before the measured call, so the count covers the call alone.
    const StoreCalls calls = store_calls_of([] { check_and_set_default_devicetype(kSlot); });
    EXPECT_EQ(ascii("DeviceTypeZentora"), "Camera");
    EXPECT_EQ(calls.sets, 0u);
    EXPECT_TRUE(kivtest::logs().empty());
}

// A read that fails says nothing about the field: the type the device has is kept.
TEST_F(DisplayDefaultType, FailedReadKeepsTheStoredType) {
    set_ascii("DeviceIdList", kSlot, "DeviceTypeZentora", "Camera");
    inject_fault("get_ascii", "DeviceIdList", kSlot, "DeviceTypeZentora");
    check_and_set_default_devicetype(kSlot);
    // Cleared before the field is read back, so that the check sees the stored text and not the
    // injected failure.
    q7test_clear_faults();
    EXPECT_EQ(ascii("DeviceTypeZentora"), "Camera");
    // The logged fault shows that the read was really attempted, so the type survived because the
    // failure was handled and not because the field was never looked at.
    EXPECT_EQ(injected_fault_logs(), 1);
    EXPECT_EQ(kivtest::count_log_containing("Default value"), 0);
}

}  // namespace

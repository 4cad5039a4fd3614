// Vendor names: the most specific block wins, the registry's CSV quoting is read right,
// private addresses are never looked up, and the shipped registry loads.
#include <gtest/gtest.h>

#include <filesystem>

#include "kivtools/oui.h"

namespace {

const std::string kFixture = PRODUCERS_REGISTRY_FIXTURE;

// An empty vendor means that no name is expected; why is printed when the check fails.
struct LookupCase {
    const char *mac;
    const char *vendor;
    const char *why;
};

class RegistryFixture : public ::testing::TestWithParam<LookupCase> {
protected:
    // Runs once before the suite's first case, so the rows share one loaded registry and must only
    // read from it.
    static void SetUpTestSuite() { registry_.load(kFixture); }
    static oui::Registry registry_;
};
oui::Registry RegistryFixture::registry_;

TEST_P(RegistryFixture, NamesTheMostSpecificBlock) {
    const LookupCase &c = GetParam();
    EXPECT_EQ(registry_.vendor_of(std::string_view(c.mac)), c.vendor) << c.why;
}

// Block sizes decide the 70:B3:D5 rows: MA-L fixes 24 bits, MA-M 28 and MA-S 36. 70:B3:D5:F2:F0:01
// can match the nine hex digits 70B3D5F2F, while 70:B3:D5:F0:00:01 shares only 70B3D5F with that
// block and falls to MA-M. Locally administered is bit 0x02 of the first octet: set in 0xDE, clear
// in 0xDC.
const LookupCase kLookups[] = {
    {"DC:A6:32:01:02:03", "Raspberry Pi Trading Ltd", "an MA-L block"},
    {"dc:a6:32:01:02:03", "Raspberry Pi Trading Ltd", "lower case is the same MAC"},
    {"3C:22:FB:00:00:01", "Apple, Inc.", "a quoted name with a comma"},
    {"00:1E:FC:00:00:01", "JSC \"MASSA-K\"", "doubled quotes inside quotes"},
    {"94:36:E0:00:00:01", "Sichuan Bihong Broadcast & Television", "the registry's &amp; is an &"},
    {"00:11:32:00:00:01", "Synology Incorporated", "trailing spaces trimmed"},
    {"70:B3:D5:F2:F0:01", "TELEPLATFORMS", "MA-S before MA-M and MA-L (a CRLF file)"},
    {"70:B3:D5:F0:00:01", "Example Medium Block", "MA-M before MA-L"},
    {"70:B3:D5:00:00:01", "IEEE Registration Authority", "only the MA-L block holds it"},
    {"74:1A:E0:90:00:01", "", "a block held as \"Private\" names no maker"},
    {"02:A6:32:01:02:03", "", "locally administered: never looked up"},
    {"DE:AD:BE:EF:00:01", "", "locally administered (0xDE has the bit)"},
    {"00:00:5E:00:00:01", "", "in no block of the files"},
    {"DC-A6-32-01-02-03", "", "not MAC text"},
    {"DC:A6:32:01:02", "", "too short"},
};
// Runs the same table through the lookup that takes the directory and raw bytes instead of a
// loaded registry, so the two paths cannot drift apart.
TEST_P(RegistryFixture, OneLookupInTheFilesGivesTheSameAnswer) {
    const LookupCase &c = GetParam();
    uint8_t mac[6];
    // Text that does not parse leaves no bytes to look up, so the row itself must expect an empty
    // name.
    if (!oui::parse_mac(c.mac, mac)) {
        EXPECT_STREQ(c.vendor, "") << "not MAC text names no maker: " << c.why;
        return;
    }
    EXPECT_EQ(oui::vendor_in_files(kFixture, mac), c.vendor) << c.why;
}

INSTANTIATE_TEST_SUITE_P(Lookups, RegistryFixture, ::testing::ValuesIn(kLookups));

TEST(Registry, SkipsLinesThatAreNotAssignmentsAndMissingFiles) {
    oui::Registry registry;
    // The count is tied to the fixture files: adding or removing an assignment there changes it.
    EXPECT_EQ(registry.load(kFixture), 10u) << "header lines and the two damaged MA-L lines are skipped";
    oui::Registry empty;
    EXPECT_EQ(empty.load("/nonexistent-registry-dir"), 0u);
    EXPECT_EQ(empty.vendor_of(std::string_view("DC:A6:32:01:02:03")), "");
}

TEST(Registry, ProcessRegistryIsLoadedOnce) {
    const oui::Registry &first = oui::registry(kFixture);
    // The missing directory would yield no names if it were loaded, so the Apple answer below
    // shows that the first load was kept. This needs the fixture to be the first directory passed
    // to oui::registry in the process.
    const oui::Registry &second = oui::registry("/nonexistent-registry-dir");
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(second.vendor_of(std::string_view("3C:22:FB:00:00:01")), "Apple, Inc.");
}

TEST(Registry, ShippedRegistryLoads) {
    if (!std::filesystem::exists(std::string(oui::kRegistryDir) + "/oui.csv"))
        GTEST_SKIP() << "no " << oui::kRegistryDir << "/oui.csv (Debian package ieee-data)";
    oui::Registry registry;
    // A lower bound, not an exact count, because the installed registry varies between systems.
    EXPECT_GT(registry.load(oui::kRegistryDir), 30000u);
    EXPECT_EQ(registry.vendor_of(std::string_view("DC:A6:32:00:00:01")), "Raspberry Pi Trading Ltd");
    const uint8_t pi[6] = {0xDC, 0xA6, 0x32, 0, 0, 1};
    EXPECT_EQ(oui::vendor_in_files(oui::kRegistryDir, pi), "Raspberry Pi Trading Ltd");
}

}  // namespace

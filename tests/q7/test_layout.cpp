// The stored format: a new store is format 2; a store of the first layout is moved to it
// on open with every value, its journal and values of tables the schema no longer names;
// keys follow names, not schema order; unknown formats and layouts are refused untouched.
// Reads through the kept read transaction see every commit, also for a key the thread has
// read before in that snapshot, and an idle reader does not make the file grow while
// others commit.
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "q7_child.h"
#include "q7_fixture.h"

namespace {

using q7t::Child;
using q7t::StoreTest;

class LayoutTest : public StoreTest {
protected:
    // Closes the fixture's store and points Q7_STORE_DIR at a new, empty directory.
    std::string other_store(const std::string &name) {
        q7_destroy(h_);
        h_ = nullptr;
        const std::string dir = tmp_ / name;
        mkdir(dir.c_str(), 0700);
        setenv("Q7_STORE_DIR", dir.c_str(), 1);
        return dir;
    }
    static std::vector<std::string> lines_of(Child &child) {
        std::vector<std::string> lines;
        for (std::string line = child.read_line(); line != "<eof>"; line = child.read_line()) lines.push_back(line);
        EXPECT_EQ(child.wait(), 0);
        return lines;
    }
    static std::vector<std::string> layout(const std::string &dir) {
        Child child({Q7_HELPER, "layout", dir});
        return lines_of(child);
    }
    const std::vector<std::string> kFormat2 = {"q7data", "q7journal", "q7meta", "q7names", "format=2"};
};

TEST_F(LayoutTest, ANewStoreIsFormatTwo) { EXPECT_EQ(layout(store_dir_), kFormat2); }

TEST_F(LayoutTest, AFirstLayoutStoreIsMovedToFormatTwoWithEveryValueAndItsJournal) {
    const std::string dir = other_store("old");
    Child writer({Q7_HELPER, "format1", dir});
    ASSERT_EQ(writer.wait(), 0);

    for (int open = 0; open < 2; ++open) {  // the second open finds format 2 and changes nothing
        SCOPED_TRACE(open);
        h_ = q7_init_ex(Q7_OPEN_EXISTING);
        ASSERT_NE(h_, nullptr) << q7_last_error();
        EXPECT_EQ(read_as("mac", "Kivsignature", 3, "DeviceMAC"), "02:11:22:33:44:55");
        EXPECT_EQ(read_as("ascii", "DeviceIdList", 200, "DeviceModel"), "Pixel 8");
        EXPECT_EQ(read_as("uint", "KIVGeneral", 0, "Producerid"), "7");
        EXPECT_EQ(read_as("ascii", "DeviceIdList", 200, "FingResponsestatus"), "None");  // never written: fresh
        EXPECT_EQ(read_as("mac", "Kivsignature", 4, "DeviceMAC"), "00:00:00:00:00:00");
        uint64_t last = 0;
        ASSERT_EQ(q7_change_last(h_, &last), Q7_OK);
        EXPECT_EQ(last, 1u + open);
        q7_change first{};
        size_t n = 0;
        ASSERT_EQ(q7_change_read(h_, 0, &first, 1, &n, nullptr), Q7_OK);
        ASSERT_EQ(n, 1u);
        EXPECT_STREQ(first.new_value, "02:11:22:33:44:55");
        if (open == 0) {
            ASSERT_EQ(q7_set_ascii(h_, "DeviceIdList", 200, "DeviceOS", "Android"), Q7_OK);
        }
        q7_destroy(h_);
        h_ = nullptr;
        EXPECT_EQ(layout(dir), kFormat2);
    }
    Child reader({Q7_HELPER, "get", "DeviceIdList", "200", "DeviceOS"});
    EXPECT_EQ(reader.read_line(), "Android");
    EXPECT_EQ(reader.wait(), 0);
}

TEST_F(LayoutTest, ProcessesOpeningAFirstLayoutStoreTogetherAllReadItsValues) {
    const std::string dir = other_store("old");
    Child writer({Q7_HELPER, "format1", dir});
    ASSERT_EQ(writer.wait(), 0);
    std::vector<std::unique_ptr<Child>> readers;
    for (int i = 0; i < 4; ++i)
        readers.push_back(std::make_unique<Child>(std::vector<std::string>{Q7_HELPER, "get", "DeviceIdList", "200",
                                                                           "DeviceModel"}));
    for (auto &reader : readers) EXPECT_EQ(lines_of(*reader), std::vector<std::string>{"Pixel 8"});
    EXPECT_EQ(layout(dir), kFormat2);
}

TEST_F(LayoutTest, KeysFollowNamesSoAnotherSchemaOrderStillFindsEveryValue) {
    const std::string dir = other_store("old");
    Child writer({Q7_HELPER, "format1", dir});
    ASSERT_EQ(writer.wait(), 0);
    h_ = q7_init_ex(0);  // moved to format 2 under the shipped schema
    ASSERT_NE(h_, nullptr) << q7_last_error();
    q7_destroy(h_);

    // A schema that names the retired table again, first, and the fields in another order.
    const std::string schema = tmp_ / "other.json";
    std::ofstream(schema) << R"({"tables": [
        {"name": "Retired", "rows": 4, "fields": [{"name": "Gone", "type": "ascii", "max": 8}]},
        {"name": "Kivsignature", "rows": 256, "fields": [
            {"name": "DeviceIP", "type": "ipv4"}, {"name": "DeviceMAC", "type": "mac"}]}]})";
    setenv("Q7_SCHEMA", schema.c_str(), 1);
    h_ = q7_init_ex(0);
    ASSERT_NE(h_, nullptr) << q7_last_error();
    EXPECT_EQ(read_as("ascii", "Retired", 1, "Gone"), "kept");
    EXPECT_EQ(read_as("mac", "Kivsignature", 3, "DeviceMAC"), "02:11:22:33:44:55");
    EXPECT_EQ(read_as("ipv4", "Kivsignature", 3, "DeviceIP"), "0.0.0.0");
}

// Two handles of different schemas open on one store at once: each finds every value
// under its own names, whichever bound its names first.
TEST_F(LayoutTest, HandlesOfTwoSchemasOpenAtOnceEachFindTheValuesByName) {
    const uint8_t mac[6] = {2, 0x11, 0x22, 0x33, 0x44, 0x55};
    ASSERT_EQ(q7_set_mac(h_, "Kivsignature", 3, "DeviceMAC", mac), Q7_OK);
    const std::string schema = tmp_ / "reordered.json";
    std::ofstream(schema) << R"({"tables": [{"name": "Kivsignature", "rows": 256, "fields": [
        {"name": "DeviceIP", "type": "ipv4"}, {"name": "DeviceMAC", "type": "mac"}]}]})";
    setenv("Q7_SCHEMA", schema.c_str(), 1);
    q7_handle *other = q7_init_ex(0);
    unsetenv("Q7_SCHEMA");
    ASSERT_NE(other, nullptr) << q7_last_error();
    uint8_t got[6] = {};
    EXPECT_EQ(q7_get_mac(other, "Kivsignature", 3, "DeviceMAC", got), Q7_OK);
    EXPECT_EQ(std::memcmp(got, mac, 6), 0);
    const uint8_t ip[4] = {10, 0, 0, 7};
    EXPECT_EQ(q7_set_ipv4(other, "Kivsignature", 3, "DeviceIP", ip), Q7_OK);
    EXPECT_EQ(read_as("ipv4", "Kivsignature", 3, "DeviceIP"), "10.0.0.7");
    q7_handle *third = q7_init_ex(0);  // the shipped schema again, beside both
    ASSERT_NE(third, nullptr) << q7_last_error();
    EXPECT_EQ(q7_get_mac(third, "Kivsignature", 3, "DeviceMAC", got), Q7_OK);
    EXPECT_EQ(std::memcmp(got, mac, 6), 0);
    q7_destroy(third);
    q7_destroy(other);
}

// An id the names table holds out of range is damage when the schema uses the name, and
// is never looked at when it does not; a name missing from the table is given an id.
TEST_F(LayoutTest, NameIdsAreCheckedForTheNamesTheSchemaUses) {
    const struct {
        const char *what, *name, *id;
        const char *refusal;  // null: opens
    } cases[] = {
        {"a field's id of 0", "Kivsignature/DeviceIP", "0", "damaged name table: id of Kivsignature\\x00DeviceIP"},
        {"a table's id past 255", "Kivsignature", "300", "damaged name table: id of Kivsignature"},
        {"an id that is no number", "KIVGeneral/deviceUpdateCdIndex", "x", "damaged name table: id of KIVGeneral"},
        {"an unused name's id of 0", "Retired/Gone", "0", nullptr},
        {"an unused table's id past 255", "Retired", "300", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = other_store(std::string("names-") + c.id + "-" + std::to_string(&c - cases));
        h_ = q7_init_ex(0);  // gives every name of the schema its id
        ASSERT_NE(h_, nullptr) << q7_last_error();
        ASSERT_EQ(q7_set_ascii(h_, "Kivsignature", 3, "DeviceHua", "kept"), Q7_OK);
        q7_destroy(h_);
        h_ = nullptr;
        Child name({Q7_HELPER, "name", dir, c.name, c.id});
        ASSERT_EQ(name.wait(), 0);
        h_ = q7_init_ex(0);
        if (c.refusal) {
            EXPECT_EQ(h_, nullptr);
            EXPECT_NE(std::string(q7_last_error()).find(c.refusal), std::string::npos) << q7_last_error();
            continue;
        }
        ASSERT_NE(h_, nullptr) << q7_last_error();
        EXPECT_EQ(read_as("ascii", "Kivsignature", 3, "DeviceHua"), "kept");
    }
}

std::string file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A name the names table has lost (a damaged page hides it) is not given a new id: that
// would write to a damaged store and leave the values stored under the old id to no one.
// The open is refused as damage and the file keeps every byte.
TEST_F(LayoutTest, AStoreThatHasLostANameIsRefusedAndNotWritten) {
    const struct {
        const char *what, *lost, *names_in_error;
    } cases[] = {
        {"a field holding values", "Kivsignature/DeviceHua",
         "Kivsignature has values under field id 6, which no name has"},
        {"the newest field, holding values", "Kivsignature/DeviceIP",
         "Kivsignature has values under field id 15, which no name has"},
        {"a field holding none", "Kivsignature/DeviceCategory", "Kivsignature has no field id 8"},
        {"a table", "DeviceIdList", "DeviceIdList has fields but no table id"},
    };
    const uint8_t ip[4] = {10, 0, 0, 7};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = other_store("lost-" + std::to_string(&c - cases));
        h_ = q7_init_ex(0);
        ASSERT_NE(h_, nullptr) << q7_last_error();
        ASSERT_EQ(q7_set_ascii(h_, "Kivsignature", 3, "DeviceHua", "kept"), Q7_OK);
        ASSERT_EQ(q7_set_ipv4(h_, "Kivsignature", 3, "DeviceIP", ip), Q7_OK);
        ASSERT_EQ(q7_set_ascii(h_, "DeviceIdList", 3, "DeviceModel", "kept"), Q7_OK);
        q7_destroy(h_);
        h_ = nullptr;
        Child unname({Q7_HELPER, "unname", dir, c.lost});
        ASSERT_EQ(unname.wait(), 0);
        const std::string before = file_bytes(dir + "/data.mdb");
        for (int open = 0; open < 2; ++open) {  // a second open meets the same store
            EXPECT_EQ(q7_init_ex(Q7_OPEN_EXISTING), nullptr);
            const std::string error = q7_last_error();
            EXPECT_EQ(error.rfind(q7_error_string(Q7_E_STORE), 0), 0u) << error;
            EXPECT_NE(error.find("names are damaged"), std::string::npos) << error;
            EXPECT_NE(error.find(c.names_in_error), std::string::npos) << error;
        }
        EXPECT_TRUE(file_bytes(dir + "/data.mdb") == before) << "the open wrote to the damaged store";
    }
}

// A newer schema's new fields and tables on a sound store get their ids at the open; the
// values stored before are all still found, and an open that finds every name writes nothing.
TEST_F(LayoutTest, ANewerSchemaAddsItsNamesAndKeepsEveryValue) {
    const uint8_t ip[4] = {10, 0, 0, 7};
    ASSERT_EQ(q7_set_ascii(h_, "Kivsignature", 3, "DeviceHua", "kept"), Q7_OK);
    ASSERT_EQ(q7_set_ipv4(h_, "Kivsignature", 3, "DeviceIP", ip), Q7_OK);
    q7_destroy(h_);
    h_ = nullptr;
    const std::string schema = tmp_ / "newer.json";
    std::ofstream(schema) << R"({"tables": [
        {"name": "Kivsignature", "rows": 256, "fields": [
            {"name": "DeviceHua", "type": "ascii", "max": 64}, {"name": "Added", "type": "ascii", "max": 8},
            {"name": "DeviceIP", "type": "ipv4"}]},
        {"name": "AddedTable", "rows": 4, "fields": [{"name": "Added", "type": "ascii", "max": 8}]}]})";
    setenv("Q7_SCHEMA", schema.c_str(), 1);
    const std::string data = store_dir_ + "/data.mdb";
    for (int open = 0; open < 2; ++open) {
        SCOPED_TRACE(open);
        const std::string before = file_bytes(data);
        h_ = q7_init_ex(Q7_OPEN_EXISTING);
        ASSERT_NE(h_, nullptr) << q7_last_error();
        if (open == 1) {
            EXPECT_TRUE(file_bytes(data) == before) << "an open that found every name wrote";
        }
        EXPECT_EQ(read_as("ascii", "Kivsignature", 3, "DeviceHua"), "kept");
        EXPECT_EQ(read_as("ipv4", "Kivsignature", 3, "DeviceIP"), "10.0.0.7");
        if (open == 0) {
            ASSERT_EQ(q7_set_ascii(h_, "Kivsignature", 3, "Added", "new"), Q7_OK);
            ASSERT_EQ(q7_set_ascii(h_, "AddedTable", 1, "Added", "new"), Q7_OK);
        }
        EXPECT_EQ(read_as("ascii", "Kivsignature", 3, "Added"), "new");
        EXPECT_EQ(read_as("ascii", "AddedTable", 1, "Added"), "new");
        q7_destroy(h_);
        h_ = nullptr;
    }
    unsetenv("Q7_SCHEMA");
    h_ = q7_init_ex(Q7_OPEN_EXISTING);  // the shipped schema again finds its values
    ASSERT_NE(h_, nullptr) << q7_last_error();
    EXPECT_EQ(read_as("ascii", "Kivsignature", 3, "DeviceHua"), "kept");
    EXPECT_EQ(read_as("ipv4", "Kivsignature", 3, "DeviceIP"), "10.0.0.7");
}

TEST_F(LayoutTest, UnknownFormatsAndLayoutsAreRefusedAndLeftUntouched) {
    struct Case {
        const char *what;
        std::vector<std::string> prepare;  // helper arguments after the directory
        const char *message;
        std::vector<std::string> layout_after;
    } cases[] = {
        {"a newer format", {"meta", "3"}, "is in format 3; this library reads format 2", {"q7meta", "format=3"}},
        {"a format marker of text", {"meta", "v2"}, "is in format v2", {"q7meta", "format=v2"}},
        {"a key of no layout",
         {"junk"},
         "holds a key of no known layout (\"junk!\"); not opened, nothing changed",
         {"junk!", "format=(none)"}},
        {"a store that lost its q7meta",
         {"unmeta"},
         "holds q7data but no q7meta (the store is damaged); not opened, nothing changed",
         {"q7data", "q7journal", "q7names", "format=(none)"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = other_store(std::string("refused-") + c.prepare[0] + c.prepare.back());
        if (c.prepare[0] == "unmeta") {  // a sound store first
            q7_destroy(q7_init_ex(0));
        }
        std::vector<std::string> args = {Q7_HELPER, c.prepare[0], dir};
        args.insert(args.end(), c.prepare.begin() + 1, c.prepare.end());
        Child prepare(args);
        ASSERT_EQ(prepare.wait(), 0);
        EXPECT_EQ(q7_init_ex(0), nullptr);
        EXPECT_NE(std::string(q7_last_error()).find(c.message), std::string::npos) << q7_last_error();
        EXPECT_EQ(layout(dir), c.layout_after);
    }
}

TEST_F(LayoutTest, AReaderThreadSeesTheCommitsOfAnotherThreadAtOnce) {
    ASSERT_EQ(q7_set_ascii(h_, "DeviceIdList", 5, "DeviceOS", "v0"), Q7_OK);
    for (int i = 1; i <= 200; ++i) {
        EXPECT_EQ(read_as("ascii", "DeviceIdList", 5, "DeviceOS"), "v" + std::to_string(i - 1));  // keeps its read
        const std::string text = "v" + std::to_string(i);
        std::thread([&] { EXPECT_EQ(q7_set_ascii(h_, "DeviceIdList", 5, "DeviceOS", text.c_str()), Q7_OK); }).join();
    }
    EXPECT_EQ(read_as("ascii", "DeviceIdList", 5, "DeviceOS"), "v200");
}

// Whether reads are kept yet or not, and also when the read that starts the releaser is
// the one kept before its watch exists.
TEST_F(LayoutTest, AnIdleReaderDoesNotMakeTheFileGrowWhileAnotherProcessCommits) {
    const struct {
        const char *what;
        int keep_after_ms, wait_ms;
    } cases[] = {
        {"reads kept from the open", 0, 0},
        {"reads not kept yet", -1, 0},
        {"kept by the read that starts the releaser", 20, 40},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        q7test_keep_reads_after(c.keep_after_ms);
        const std::string dir = other_store("idle-" + std::to_string(&c - cases));
        h_ = q7_init_ex(0);
        ASSERT_NE(h_, nullptr) << q7_last_error();
        std::this_thread::sleep_for(std::chrono::milliseconds(c.wait_ms));
        EXPECT_EQ(read_as("ascii", "DeviceIdList", 5, "DeviceOS"), "");  // then idle
        std::vector<std::string> args = {Q7_HELPER, "sets", "DeviceIdList", "6", "DeviceOS", "0"};
        for (int i = 0; i < 1000; ++i) args.push_back(i % 2 ? "odd" : "even");
        Child writer(args);
        EXPECT_EQ(writer.wait(), 0);
        struct stat st {};
        ASSERT_EQ(stat((dir + "/data.mdb").c_str(), &st), 0);
        // Each commit copies a few pages; had the idle snapshot pinned the old ones, 1000
        // commits would have grown the file by more than 10 MiB.
        EXPECT_LT(st.st_size, 4 << 20);
        EXPECT_EQ(read_as("ascii", "DeviceIdList", 6, "DeviceOS"), "odd");
    }
}

// A process that uses a store briefly (a command-line listing) starts no thread for it;
// one that goes on reading starts the releaser with its first read once the store has
// been open a while, and its close ends it.
TEST_F(LayoutTest, TheReleaserStartsOnlyWithAReadOnceTheStoreHasBeenOpenAWhile) {
    auto releasers = [] {  // by name: a sanitizer may add threads of its own
        int n = 0;
        for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::string name;
            std::getline(std::ifstream(task.path() / "comm"), name);
            n += name == "q7-releaser";
        }
        return n;
    };
    auto settled = [&](int n) {  // a joined thread's entry may linger a moment
        for (int wait = 0; wait < 200 && releasers() != n; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return releasers();
    };
    for (int row = 0; row < 4; ++row) ASSERT_EQ(q7_set_ascii(h_, "DeviceIdList", row, "DeviceOS", "brief"), Q7_OK);
    q7_destroy(h_);
    h_ = nullptr;
    ASSERT_EQ(settled(0), 0);

    constexpr auto kWindow = std::chrono::milliseconds(200);
    q7test_keep_reads_after(static_cast<int32_t>(kWindow.count()));
    const auto opened = std::chrono::steady_clock::now();
    h_ = q7_init_ex(Q7_OPEN_EXISTING);
    ASSERT_NE(h_, nullptr) << q7_last_error();
    for (int row = 0; row < 4; ++row) EXPECT_EQ(read_as("ascii", "DeviceIdList", row, "DeviceOS"), "brief");
    // On a host so slow that these reads outlast the window, only the later steps hold.
    const bool brief = std::chrono::steady_clock::now() - opened < kWindow;
    if (brief) {
        EXPECT_EQ(releasers(), 0) << "a thread while the store is new";
    }
    std::this_thread::sleep_until(opened + kWindow + std::chrono::milliseconds(20));
    if (brief) {
        EXPECT_EQ(releasers(), 0) << "a thread with no read since the window ended";
    }
    EXPECT_EQ(read_as("ascii", "DeviceIdList", 0, "DeviceOS"), "brief");
    EXPECT_EQ(releasers(), 1) << "no releaser once reads are kept";
    EXPECT_EQ(read_as("ascii", "DeviceIdList", 1, "DeviceOS"), "brief");
    EXPECT_EQ(releasers(), 1);
    q7_destroy(h_);
    h_ = nullptr;
    EXPECT_EQ(settled(0), 0) << "the releaser outlived its store";
}

// A thread that reads the same key again and again answers from what it found in its
// snapshot until another process commits; each change must show at the next read.
TEST_F(LayoutTest, ARepeatedReadSeesEachValueAnotherProcessCommits) {
    const char *steps[] = {"first", "", "a longer second value", "first"};
    EXPECT_EQ(read_as("ascii", "DeviceIdList", 7, "DeviceOS"), "");  // never written: its fresh value
    for (const char *value : steps) {
        SCOPED_TRACE(std::string("set to \"") + value + "\"");
        Child writer({Q7_HELPER, "set", "DeviceIdList", "7", "DeviceOS", value});
        ASSERT_EQ(writer.wait(), 0);
        for (int again = 0; again < 3; ++again) EXPECT_EQ(read_as("ascii", "DeviceIdList", 7, "DeviceOS"), value);
        EXPECT_EQ(read_as("ascii", "DeviceIdList", 8, "DeviceOS"), "");  // its neighbour stays unwritten
    }
}

// More keys than a thread keeps in mind: every value still reads right on each pass,
// before and after another process changes a whole field.
TEST_F(LayoutTest, ReadingFarMoreKeysThanTheThreadKeepsInMindStaysRight) {
    const char *fields[] = {"DeviceMacVendor", "DeviceTypeZentora", "DeviceTypeCustom", "DeviceTypeDPI",
                            "DisplayModelCustom", "DeviceModel", "DeviceUUID", "DeviceBrand", "DeviceOS",
                            "DeviceOSVersion", "Timestamp", "DisplayBrandCustom"};
    auto written = [](const char *field, int row) { return std::string(field) + "." + std::to_string(row); };
    for (const char *field : fields)
        for (int row = 0; row < 256; row += 2) ASSERT_EQ(q7_set_ascii(h_, "DeviceIdList", row, field, written(field, row).c_str()), Q7_OK);
    auto check_all = [&](const std::string &os_text) {
        int wrong = 0;
        for (int pass = 0; pass < 2; ++pass)
            for (const char *field : fields)
                for (int row = 0; row < 256; ++row) {
                    const bool churned = std::string(field) == "DeviceOS" && !os_text.empty();
                    const std::string expected = churned ? os_text : row % 2 ? "" : written(field, row);
                    wrong += read_as("ascii", "DeviceIdList", row, field) != expected;
                }
        return wrong;
    };
    EXPECT_EQ(check_all(""), 0);
    Child churn({Q7_HELPER, "churn", "DeviceIdList", "DeviceOS", "1"});
    EXPECT_EQ(churn.read_line(), "done");
    ASSERT_EQ(churn.wait(), 0);
    EXPECT_EQ(check_all("r1"), 0);
}

// One thread reading two stores by turns: each answers with its own value.
TEST_F(LayoutTest, OneThreadReadingTwoStoresByTurnsGetsEachStoresOwnValue) {
    ASSERT_EQ(q7_set_ascii(h_, "DeviceIdList", 3, "DeviceOS", "first store"), Q7_OK);
    const std::string second_dir = tmp_ / "second";
    mkdir(second_dir.c_str(), 0700);
    setenv("Q7_STORE_DIR", second_dir.c_str(), 1);
    q7_handle *second = q7_init_ex(0);
    ASSERT_NE(second, nullptr) << q7_last_error();
    ASSERT_EQ(q7_set_ascii(second, "DeviceIdList", 3, "DeviceOS", "second store"), Q7_OK);
    int wrong = 0;
    for (int turn = 0; turn < 100; ++turn) {
        char text[64] = "";
        q7_handle *h = turn % 2 ? second : h_;
        ASSERT_EQ(q7_get_ascii(h, "DeviceIdList", 3, "DeviceOS", text, sizeof text), Q7_OK);
        wrong += std::string(text) != (turn % 2 ? "second store" : "first store");
    }
    EXPECT_EQ(wrong, 0);
    q7_destroy(second);
}

}  // namespace

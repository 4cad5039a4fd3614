// A damaged data.mdb: cut at page boundaries or in the middle of a page, or with bytes
// scribbled over its meta or tree pages. Every case is opened and read in a child
// process, so a crash fails the case instead of the run. A cut file and a damaged meta
// page are refused with a message naming the file and what is wrong, and never kill
// the process that reads it; q7ctl check reports what a reader notices.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "../harness/child_process.h"
#include "q7_child.h"
#include "q7_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kPage = 4096;  // LMDB's page size here: the system page size
constexpr size_t kMetaOffset = sizeof(size_t) + 8;  // meta record after the page header

// What a child saw: exit 0 opened and read everything, 1 refused at open (text in
// `refusal`), 2 some reads failed with a status; `signal` non-zero when it died.
struct Outcome {
    int exit = -1;
    int signal = 0;
    std::string refusal;
};

class DamageTest : public q7t::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        if (HasFatalFailure()) return;
        // Enough rows to spread the tree over many pages, then close the environment.
        const std::string text(200, 'h');
        for (int row = 0; row < 256; ++row) {
            ASSERT_EQ(q7_set_ascii(h_, "Kivsignature", row, "DeviceHua", (text + std::to_string(row)).c_str()), Q7_OK);
            ASSERT_EQ(q7_set_int(h_, "DeviceIdList", row, "Producerid", row), Q7_OK);
        }
        q7_destroy(h_);
        h_ = nullptr;
        original_ = store_dir_ + "/data.mdb";
        size_ = fs::file_size(original_);
        ASSERT_GT(size_, 20 * kPage) << "the store is too small to cut at many pages";
    }

    // A copy of the store in a directory of its own, for `damage` to change.
    std::string copy_store(const std::string &name) {
        const std::string dir = tmp_ / name;
        fs::create_directory(dir);
        fs::permissions(dir, fs::perms::owner_all);
        fs::copy_file(original_, dir + "/data.mdb");
        return dir;
    }

    static Outcome open_and_read(const std::string &dir) {
        const kivtest::ForkedOutput child = kivtest::run_forked([&](int fd) { return child_reads(dir, fd); });
        return Outcome{child.exit, child.signal, child.text};
    }

    static int child_reads(const std::string &dir, int report) {
        setenv("Q7_STORE_DIR", dir.c_str(), 1);
        q7_handle *h = q7_init_ex(Q7_OPEN_EXISTING);
        if (!h) {
            const char *text = q7_last_error();
            if (write(report, text, std::strlen(text)) < 0) return 3;
            return 1;
        }
        int failed = 0;
        for (int row = 0; row < 256; ++row) {
            char buf[300];
            uint32_t u = 0;
            if (q7_get_ascii(h, "Kivsignature", row, "DeviceHua", buf, sizeof buf) != Q7_OK) ++failed;
            if (q7_get_uint(h, "DeviceIdList", row, "Producerid", &u) != Q7_OK) ++failed;
        }
        q7_destroy(h);
        return failed ? 2 : 0;
    }

    std::string original_;
    uintmax_t size_ = 0;
};

std::string file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void overwrite(const std::string &file, size_t offset, const std::vector<uint8_t> &bytes) {
    int fd = open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

TEST_F(DamageTest, UndamagedCopyOpensAndReads) {
    const Outcome out = open_and_read(copy_store("whole"));
    EXPECT_EQ(out.signal, 0);
    EXPECT_EQ(out.exit, 0) << out.refusal;
}

TEST_F(DamageTest, FileCutAtAnyPageOrMidPageIsRefusedNamingTheFile) {
    std::vector<size_t> cuts;
    for (size_t pages = 0; pages * kPage < size_; ++pages) cuts.push_back(pages * kPage);
    // kPage + 50 cuts into the second meta page on 32- and 64-bit builds alike (a 32-bit
    // meta page is whole after 96 bytes, and then the first meta page's size is what is short).
    for (size_t at : {size_t{100}, kPage + 50, 5 * kPage + 1, size_t(size_) - 1}) cuts.push_back(at);
    for (size_t cut : cuts) {
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(size_));
        const std::string dir = copy_store("cut" + std::to_string(cut));
        fs::resize_file(dir + "/data.mdb", cut);
        const Outcome out = open_and_read(dir);
        ASSERT_EQ(out.signal, 0) << "the reader died";
        EXPECT_EQ(out.exit, 1) << "a cut file was opened";
        EXPECT_NE(out.refusal.find(dir + "/data.mdb"), std::string::npos) << out.refusal;
        const char *why = cut == 0 ? "is empty" : cut < 2 * kPage ? "cut short" : "shorter than its meta page";
        EXPECT_NE(out.refusal.find(why), std::string::npos) << out.refusal;
    }
}

TEST_F(DamageTest, ScribbledMetaPageIsRefusedSayingWhatIsWrong) {
    const std::vector<uint8_t> ones(8, 0xff), junk = {0x13, 0x57, 0x9b, 0xdf};
    const size_t w = sizeof(size_t);
    const size_t trees = kMetaOffset + 8 + 2 * w, tree = 8 + 5 * w;
    const struct {
        const char *name;
        size_t offset;
        std::vector<uint8_t> bytes;
        const char *reason;
    } cases[] = {
        {"magic of page 0", kMetaOffset, junk, "not a store file"},
        {"magic of page 1", kPage + kMetaOffset, junk, "meta page 1 is damaged (no magic number)"},
        {"version of page 0", kMetaOffset + 4, {9, 0, 0, 0}, "meta page 0 has format version 9"},
        {"flags of page 1", kPage + w + 2, {0, 0}, "meta page 1 is damaged (bad page header)"},
        {"page size", trees, {0x00, 0x03, 0, 0}, "page size 768"},
        {"root of the main tree, page 0", trees + tree + 8 + 4 * w, {0, 0, 0, 0x40}, "meta page 0 is damaged (root page"},
        {"last page of page 0", trees + 2 * tree, std::vector<uint8_t>(ones.begin(), ones.begin() + 6),
         "shorter than its meta page"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = copy_store("meta" + std::to_string(n++));
        overwrite(dir + "/data.mdb", c.offset, c.bytes);
        const Outcome out = open_and_read(dir);
        ASSERT_EQ(out.signal, 0) << "the reader died";
        EXPECT_EQ(out.exit, 1);
        EXPECT_NE(out.refusal.find(c.reason), std::string::npos) << out.refusal;
    }
}

// Runs `q7ctl check` on `dir`: its exit status (-1 when it died) and its output.
std::pair<int, std::string> run_check(const std::string &dir) {
    const std::string command = std::string(Q7CTL) + " --store '" + dir + "' check 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return {-1, "popen failed"};
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Bytes scribbled over the tree's pages may go unnoticed (LMDB keeps no checksums),
// fail reads, or even kill a reader inside LMDB. q7ctl check must live through every
// one of them and report each that a reader notices, the killing ones included.
TEST_F(DamageTest, CheckReportsEveryScribbleThatAReaderNotices) {
    std::mt19937 random(7);
    int killed = 0, failed = 0, clean = 0, unattributed = 0;
    const std::string threads_in_forked_child =
        q7t::kThreadSanitizer ? "" : q7t::why_forked_child_cannot_open_a_store();
    for (int pattern = 0; pattern < 60; ++pattern) {
        // Half over page headers and node pointers, half anywhere past the meta pages.
        const size_t pages = size_ / kPage;
        const size_t offset = pattern % 2 ? (2 + random() % (pages - 2)) * kPage + random() % 48
                                          : 2 * kPage + random() % (size_ - 2 * kPage - 16);
        std::vector<uint8_t> bytes(1 + random() % 16);
        for (auto &b : bytes) b = static_cast<uint8_t>(random());
        SCOPED_TRACE("pattern " + std::to_string(pattern) + ": " + std::to_string(bytes.size()) + " bytes at " +
                     std::to_string(offset));
        // The reader and the check each get a copy of the same damaged bytes.
        const std::string dir = copy_store("scribble" + std::to_string(pattern));
        const std::string checked = copy_store("scribble" + std::to_string(pattern) + "-checked");
        overwrite(dir + "/data.mdb", offset, bytes);
        overwrite(checked + "/data.mdb", offset, bytes);
        const std::string damaged = file_bytes(dir + "/data.mdb");
        const Outcome reader = open_and_read(dir);
        // A reader's open never writes to a damaged store: a write would spread the damage.
        EXPECT_TRUE(file_bytes(dir + "/data.mdb") == damaged) << "the reader's open wrote to the damaged store";
        const auto [exit, text] = run_check(checked);
        ASSERT_TRUE(exit == 0 || exit == 1) << "q7ctl check died: " << text;
        if (reader.signal != 0 && !threads_in_forked_child.empty()) {
            // The reader is a child forked from this threaded process; where such a child
            // cannot start threads, an open that starts one kills it whatever the bytes.
            ++unattributed;
            if (exit == 1) {
                EXPECT_NE(text.find("damaged"), std::string::npos) << text;
            }
        } else if (reader.signal != 0) {
            ++killed;
            EXPECT_EQ(exit, 1) << text;
            EXPECT_NE(text.find("killed the reader"), std::string::npos) << text;
        } else if (reader.exit != 0) {
            ++failed;
            EXPECT_EQ(exit, 1) << text;
            EXPECT_NE(text.find("damaged"), std::string::npos) << text;
        } else {
            ++clean;
        }
    }
    std::cout << "of 60 scribbles: " << killed << " killed a reader, " << failed << " failed reads, " << clean
              << " went unnoticed";
    if (unattributed)
        std::cout << ", " << unattributed << " killed the forked reader only (" << threads_in_forked_child << ")";
    std::cout << "\n";
}

// A scribble over the names that hides a name the store holds values under: the open
// must not give the name a new id and write it (its values would be lost to every
// reader); it is refused as damage and the file keeps its bytes.
TEST_F(DamageTest, AScribbleThatHidesANameIsRefusedAndNotWritten) {
    const std::string name("DeviceIdList\0Producerid", 23);
    const size_t at = file_bytes(original_).find(name);
    ASSERT_NE(at, std::string::npos) << "no name in the file";
    const struct {
        const char *what;
        size_t offset;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"the name's first byte, out of order", at, {0xff}},
        {"the name's table part", at + 6, {'X'}},
        {"the name's field part, out of order", at + 13, {'0'}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = copy_store("names" + std::to_string(&c - cases));
        overwrite(dir + "/data.mdb", c.offset, c.bytes);
        const std::string damaged = file_bytes(dir + "/data.mdb");
        const Outcome reader = open_and_read(dir);
        EXPECT_TRUE(file_bytes(dir + "/data.mdb") == damaged) << "the reader's open wrote to the damaged store";
        ASSERT_EQ(reader.signal, 0);
        EXPECT_EQ(reader.exit, 1) << "opened";
        EXPECT_NE(reader.refusal.find("store error: the store's names are damaged"), std::string::npos)
            << reader.refusal;
    }
}

// A healthy store is never refused because another process's commit grows its file while
// the check reads it: the check runs again and again beside a writer that grows the file
// at every commit (it holds a reader, so no page is reused).
TEST(DataFileCheck, AFileGrowingUnderTheCheckIsNeverRefused) {
    q7t::TempDir dir;
    q7t::Child grower({Q7_HELPER, "grow", dir.path()});
    ASSERT_EQ(grower.read_line(), "growing");
    const std::string data = dir / "data.mdb";
    const auto size_before = fs::file_size(data);
    int refused = 0;
    std::string first_refusal;
    char why[512];
    for (int i = 0; i < 10000; ++i) {
        if (q7test_check_store_file(data.c_str(), why, sizeof why) != 0 && refused++ == 0) first_refusal = why;
    }
    const auto size_after = fs::file_size(data);
    grower.write_line("stop");
    EXPECT_EQ(grower.wait(), 0);
    EXPECT_GT(size_after, size_before) << "the file did not grow during the checks";
    EXPECT_EQ(refused, 0) << first_refusal;
}

}  // namespace

// log_printf: line format, level filter, newline handling, the log file (mode, append,
// symlink refused), and the defaults of a program that defines no settings.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "log_printf.h"
#include "q7_fixture.h"

// The settings, as the library under build defines them (exported, so libgwlog sees them).
#define EXPORTED __attribute__((visibility("default")))
EXPORTED int __log_level = 1;
EXPORTED int __log_to_console = 1;
EXPORTED const char *__log_file_name = "/tmp/kivlog";
EXPORTED int __log_to_file = 0;

namespace {

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Captures what log_printf writes to stderr.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        __log_level = 1;
        __log_to_console = 1;
        __log_to_file = 0;
        file_ = tmp_ / "kivlog";
        __log_file_name = file_.c_str();
    }
    template <typename Body>
    std::string stderr_of(Body body) {
        const std::string path = tmp_ / "stderr";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int saved = dup(2);
        dup2(fd, 2);
        body();
        dup2(saved, 2);
        close(saved);
        close(fd);
        return slurp(path);
    }
    q7t::TempDir tmp_;
    std::string file_;
};

// One log line taken apart: "YYYY-MM-DD HH:MM:SS.mmm LEVEL file:line text\n".
struct Parsed {
    std::string level, file, text;
    int line = -1;
};

bool parse_line(const std::string &out, Parsed &p) {
    int y, mo, d, h, mi, s, ms, line, used = -1;
    char level[16], file[128];
    if (std::sscanf(out.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%3d %15s %127[^:]:%d %n", &y, &mo, &d, &h, &mi, &s, &ms,
                    level, file, &line, &used) != 10 || used < 0)
        return false;
    if (out.size() < 24 || out[4] != '-' || out[19] != '.' || out.back() != '\n') return false;
    if (std::count(out.begin(), out.end(), '\n') != 1) return false;
    p = {level, file, out.substr(used, out.size() - used - 1), line};
    return true;
}

TEST_F(LogTest, OneLineWithTimeLevelFileAndLine) {
    const struct {
        int level;
        const char *level_name;
    } cases[] = {{1, "TRACE"}, {2, "NOTICE"}, {4, "ERROR"}};
    for (const auto &c : cases) {
        std::string out = stderr_of([&] { log_printf(c.level, "slot_table.cpp", 42, "KIV:slot %d of %s", 7, "x"); });
        Parsed p;
        ASSERT_TRUE(parse_line(out, p)) << out;
        EXPECT_EQ(p.level, c.level_name);
        EXPECT_EQ(p.file, "slot_table.cpp");
        EXPECT_EQ(p.line, 42);
        EXPECT_EQ(p.text, "KIV:slot 7 of x");
    }
}

TEST_F(LogTest, MessageEndingInNewlineGetsNoSecond) {
    std::string out = stderr_of([] {
        log_printf(4, "a.c", 1, "KIV:with newline\n");
        log_printf(4, "a.c", 2, "KIV:without");
        log_printf(4, "a.c", 3, "%s", "");
    });
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
    EXPECT_NE(out.find("KIV:with newline\n"), std::string::npos);
    EXPECT_EQ(out.find("\n\n"), std::string::npos);
}

TEST_F(LogTest, LevelsBelowTheSettingAreDropped) {
    __log_level = 2;
    std::string out = stderr_of([] {
        log_printf(1, "a.c", 1, "dropped");
        log_printf(2, "a.c", 2, "notice");
        log_printf(4, "a.c", 3, "error");
    });
    EXPECT_EQ(out.find("dropped"), std::string::npos);
    EXPECT_NE(out.find("notice"), std::string::npos);
    EXPECT_NE(out.find("error"), std::string::npos);
}

TEST_F(LogTest, LongMessageIsWrittenWhole) {
    const std::string text(5000, 'm');
    std::string out = stderr_of([&] { log_printf(4, "a.c", 1, "%s", text.c_str()); });
    EXPECT_NE(out.find(text + "\n"), std::string::npos);
}

TEST_F(LogTest, FileIsAppendedWithMode0600AndConsoleCanBeOff) {
    __log_to_file = 1;
    __log_to_console = 0;
    mode_t old = umask(0);
    std::string out = stderr_of([] {
        log_printf(4, "a.c", 1, "first");
        log_printf(4, "a.c", 2, "second\n");
    });
    umask(old);
    EXPECT_EQ(out, "");
    EXPECT_EQ(q7t::mode_of(file_), 0600u);
    const std::string text = slurp(file_);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    EXPECT_LT(text.find("first"), text.find("second"));
}

TEST_F(LogTest, SymlinkedLogFileIsNotFollowed) {
    const std::string target = tmp_ / "target";
    std::ofstream(target) << "";
    ASSERT_EQ(symlink(target.c_str(), file_.c_str()), 0);
    __log_to_file = 1;
    std::string out = stderr_of([] { log_printf(4, "a.c", 1, "secret"); });
    EXPECT_NE(out.find("secret"), std::string::npos) << "the console still gets the line";
    EXPECT_EQ(slurp(target), "");
}

TEST(LogDefaults, ProgramWithoutSettingsLogsEverythingToStderrOnly) {
    q7t::TempDir tmp;
    const std::string command = std::string(LOG_DEFAULTS_HELPER) + " 2>" + (tmp / "err");
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::string out = slurp(tmp / "err");
    EXPECT_NE(out.find("TRACE helper.c:7 KIV:default trace 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ERROR helper.c:8 KIV:default error\n"), std::string::npos) << out;
}

}  // namespace

// log_printf: line format, level filter, newline handling, the log file (mode, append,
// symlink refused), and where the settings come from: the program, the environment, the
// config file or the default.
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
// Checks the logger from inside and from outside. The fixture tests change the four settings below
// in this process, call log_printf while descriptor 2 points at a scratch file, then examine the
// captured text and the log file. The settings are process-wide, so SetUp puts them back before
// each test. The two LogSources tests instead run a small helper program through the shell for
// each case, with its own temporary directory, environment and config file, so that no setting
// carries over between cases. They then compare what the helper wrote with the case's row.
EXPORTED int __log_level = 1;
EXPORTED int __log_to_console = 1;
EXPORTED const char *__log_file_name = "/tmp/kivlog";
EXPORTED int __log_to_file = 0;

namespace {

// A file that cannot be opened reads as empty text, so a check for no content also passes when the
// logger never created the file.
std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Captures what log_printf writes to stderr.
class LogTest : public ::testing::Test {
protected:
    // This process's own settings rule: no environment or config file of the machine counts.
    static void SetUpTestSuite() {
        for (const char *name : {"GWLOG_LEVEL", "GWLOG_CONSOLE", "GWLOG_FILE"}) unsetenv(name);
        setenv("GWLOG_CONFIG", "/nonexistent/gwlog.conf", 1);
    }
    void SetUp() override {
        __log_level = 0;  // everything (1, the initial value, would leave it to the defaults)
        __log_to_console = 1;
        __log_to_file = 0;
        file_ = tmp_ / "kivlog";
        // The setting keeps a pointer into file_, so file_ must not change while a test logs; the
        // next SetUp points it at the new fixture's string.
        __log_file_name = file_.c_str();
    }
    // Redirects the descriptor, not a stream object, so output is caught whichever way the logger
    // writes to stderr. The body must return normally, because the real stderr is put back by the
    // plain code after it. O_TRUNC makes each call start from an empty capture.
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

// Succeeds only for exactly one complete log line. All ten conversions must match, and because %n
// is not counted among them, used staying at -1 shows that the scan stopped before the text. The
// widths 15 and 127 leave room for the terminating null in the buffers.
bool parse_line(const std::string &out, Parsed &p) {
    int y, mo, d, h, mi, s, ms, line, used = -1;
    char level[16], file[128];
    if (std::sscanf(out.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%3d %15s %127[^:]:%d %n", &y, &mo, &d, &h, &mi, &s, &ms,
                    level, file, &line, &used) != 10 || used < 0)
        return false;
    // The scan also accepts numbers with fewer digits, such as month 5 for 05. With the full
    // padding the first dash is at index 4 and the dot at 19, and the time with its following
    // space takes 24 characters, so a shorter field shifts the dot and fails here.
    if (out.size() < 24 || out[4] != '-' || out[19] != '.' || out.back() != '\n') return false;
    if (std::count(out.begin(), out.end(), '\n') != 1) return false;
    // The text runs from used up to, but without, the final newline. For a 39 character line
    // ending in "ERROR a.c:1 hi\n", used is 24 + 6 + 6 = 36 and the length is 39 - 36 - 1 = 2.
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
    // Each line starts with its time, so two newlines in a row can only come from one added after
    // a message that already had its own.
    EXPECT_EQ(out.find("\n\n"), std::string::npos);
}

// The setting is the lowest level that passes: with 2, level 1 is dropped while 2 itself and 4 are
// written.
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
    // Searching for all 5000 characters together with the newline fails if the message is cut
    // short or broken over several lines.
    EXPECT_NE(out.find(text + "\n"), std::string::npos);
}

TEST_F(LogTest, FileIsAppendedWithMode0600AndConsoleCanBeOff) {
    __log_to_file = 1;
    __log_to_console = 0;
    // With no mask the file shows the very mode the logger asked for. A mask of 077 would turn a
    // request for 0666 into 0600 and let the mode check pass wrongly.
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
    // The target exists beforehand, so the link is not dangling and a logger that followed it
    // would leave its line there.
    std::ofstream(target) << "";
    ASSERT_EQ(symlink(target.c_str(), file_.c_str()), 0);
    __log_to_file = 1;
    std::string out = stderr_of([] { log_printf(4, "a.c", 1, "secret"); });
    EXPECT_NE(out.find("secret"), std::string::npos) << "the console still gets the line";
    EXPECT_EQ(slurp(target), "");
}

// The default file lies in /tmp: a file another user made first there is not written to,
// whatever its mode, and stderr says why.
TEST_F(LogTest, LogFileOfAnotherUserIsNotWritten) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file that belongs to another user";
    int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchown(fd, 65534, 65534), 0);
    // The mode given to open is reduced by the umask, so 0666 is set explicitly. With writing open
    // to everyone, only the owner can be the reason for the refusal.
    ASSERT_EQ(fchmod(fd, 0666), 0);
    close(fd);
    __log_to_file = 1;
    std::string out = stderr_of([] {
        log_printf(4, "a.c", 1, "secret");
        log_printf(4, "a.c", 2, "secret again");
    });
    EXPECT_EQ(slurp(file_), "");
    EXPECT_EQ(q7t::mode_of(file_), 0666u) << "another user's file is left as it is";
    EXPECT_NE(out.find("not writing the log file " + file_ + ": it belongs to another user"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("not writing", out.find("not writing") + 1), std::string::npos) << "said once";
    EXPECT_NE(out.find("secret again"), std::string::npos) << "the console still gets the lines";
}

// Which of one trace (T), one notice (N) and one error (E) a helper process writes to stderr
// and to the log file, for each source of the settings. "@FILE@" in the environment, the
// config file and the arguments is the log file, "@OTHER@" a second one.
struct SourceCase {
    const char *name;
    bool defines_settings;  // the helper defines the four settings as libkivlib does
    const char *arguments;  // settings the program changes: level=, console=, to_file=, file_name=
    // Assignments separated by spaces, which the shell splits into words, so a single value cannot
    // contain a space.
    const char *environment;
    const char *config;     // contents of the config file; null: no file
    const char *on_stderr;
    const char *in_file;
    const char *in_other = "";
};

// The rows fix the order of precedence: program, then environment, then config file, then the
// default of errors to stderr. For example, level=2 from the program against GWLOG_LEVEL=trace
// gives "NE", not "TNE". Initial values do not count as the program's choice: a level of 1 taken
// literally would let the trace through, yet the second row expects "E".
const SourceCase kSourceCases[] = {
    {"no settings, nothing configured: errors to stderr", false, "", "", nullptr, "E", ""},
    {"library's initial values count as not set", true, "", "", nullptr, "E", ""},
    {"GWLOG_LEVEL by name", false, "", "GWLOG_LEVEL=trace", nullptr, "TNE", ""},
    {"GWLOG_LEVEL in capitals", true, "", "GWLOG_LEVEL=NOTICE", nullptr, "NE", ""},
    {"GWLOG_LEVEL as a number", false, "", "GWLOG_LEVEL=2", nullptr, "NE", ""},
    {"GWLOG_LEVEL none", true, "", "GWLOG_LEVEL=none", nullptr, "", ""},
    {"GWLOG_FILE adds the file", true, "", "GWLOG_FILE=@FILE@ GWLOG_LEVEL=notice", nullptr, "NE", "NE"},
    {"GWLOG_CONSOLE=off with a file", false, "", "GWLOG_CONSOLE=off GWLOG_FILE=@FILE@", nullptr, "", "E"},
    {"empty GWLOG_FILE: no file", true, "", "GWLOG_FILE=", "file = @FILE@\n", "E", ""},
    {"config file", true, "", "", "# gateway logging\n level = trace \nfile=@FILE@\nconsole = 0\n", "", "TNE"},
    {"environment beats config file", false, "", "GWLOG_LEVEL=error", "level = trace\n", "E", ""},
    {"program's level beats environment", true, "level=2", "GWLOG_LEVEL=trace", nullptr, "NE", ""},
    {"program's 0 means everything", true, "level=0", "", "level = error\n", "TNE", ""},
    {"program's console off beats environment", true, "console=0", "GWLOG_CONSOLE=1 GWLOG_LEVEL=trace", nullptr,
     "", ""},
    {"program's file name beats GWLOG_FILE", true, "to_file=1 file_name=@OTHER@", "GWLOG_FILE=@FILE@", nullptr,
     "E", "", "E"},
    {"program's file switch takes GWLOG_FILE's name", true, "to_file=1 console=0", "GWLOG_FILE=@FILE@",
     nullptr, "", "E"},
};

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text cannot loop: "a" to "aa" in "ba" gives "baa" and goes on from index 3. The searched
    // text must not be empty, since that matches at every position.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The letters of the helper's three lines found in a log text, in order: "TNE", "E", "".
std::string levels_in(const std::string &text) {
    std::string found;
    // Each pattern runs from the level name to the newline, which leaves out the varying time but
    // requires an unaltered ending. The letters come in this fixed order wherever the lines stand,
    // and a repeated line still gives one letter.
    if (text.find("TRACE helper.c:7 KIV:trace 1\n") != std::string::npos) found += 'T';
    if (text.find("NOTICE helper.c:8 KIV:notice\n") != std::string::npos) found += 'N';
    if (text.find("ERROR helper.c:9 KIV:error\n") != std::string::npos) found += 'E';
    return found;
}

TEST(LogSources, SettingsComeFromProgramEnvironmentConfigOrDefault) {
    for (const auto &c : kSourceCases) {
        SCOPED_TRACE(c.name);
        q7t::TempDir tmp;
        const std::string file = tmp / "log", other = tmp / "other", config = tmp / "gwlog.conf";
        const auto fill = [&](const char *text) {
            return replace_all(replace_all(text, "@FILE@", file), "@OTHER@", other);
        };
        if (c.config) std::ofstream(config) << fill(c.config);
        // env first removes the inherited settings and then applies the case's own, so the
        // caller's environment cannot decide a result. GWLOG_CONFIG is set even when the case has
        // no config file; it then names a missing path. Nothing is quoted, so the temporary paths
        // must be free of spaces and shell characters.
        const std::string command = "env -u GWLOG_LEVEL -u GWLOG_CONSOLE -u GWLOG_FILE GWLOG_CONFIG=" + config + " " +
                                    fill(c.environment) + " " +
                                    (c.defines_settings ? LOG_SETTINGS_HELPER : LOG_DEFAULTS_HELPER) + " " +
                                    fill(c.arguments) + " 2>" + (tmp / "err");
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const std::string err = slurp(tmp / "err");
        EXPECT_EQ(levels_in(err), c.on_stderr) << err;
        // Settings that are understood must cause no complaint from the logger itself, which would
        // start with this prefix.
        EXPECT_EQ(err.find("gwlog:"), std::string::npos) << err;
        EXPECT_EQ(levels_in(slurp(file)), c.in_file);
        EXPECT_EQ(levels_in(slurp(other)), c.in_other);
    }
}

TEST(LogSources, ValueNotUnderstoodIsReportedAndIgnored) {
    const struct {
        // The reports for config file rows begin at a colon because what precedes it is not
        // compared.
        const char *environment, *config, *report;
    } cases[] = {
        {"GWLOG_LEVEL=loud", "", "gwlog: GWLOG_LEVEL: level \"loud\" not understood, ignored\n"},
        {"GWLOG_CONSOLE=maybe", "", "gwlog: GWLOG_CONSOLE: console \"maybe\" not understood, ignored\n"},
        {"", "colour = red\n", ": setting \"colour\" not understood, ignored\n"},
        {"", "level\n", ": line \"level\" not understood, ignored\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.report);
        q7t::TempDir tmp;
        const std::string config = tmp / "gwlog.conf";
        std::ofstream(config) << c.config;
        const std::string command = "env -u GWLOG_LEVEL -u GWLOG_CONSOLE -u GWLOG_FILE GWLOG_CONFIG=" + config + " " +
                                    c.environment + " " + LOG_DEFAULTS_HELPER + " 2>" + (tmp / "err");
        ASSERT_EQ(std::system(command.c_str()), 0);
        const std::string err = slurp(tmp / "err");
        EXPECT_NE(err.find(c.report), std::string::npos) << err;
        // The helper logs three messages but only the error passes the default level, which leaves
        // one line for it and one for the report. A report repeated for each message would raise
        // the count.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << "the report once, then the error line:\n" << err;
        EXPECT_EQ(levels_in(err), "E") << "the default stays";
    }
}

}  // namespace

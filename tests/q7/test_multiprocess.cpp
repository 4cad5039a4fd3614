// Separate processes on one store: a set in one is seen by the next get in another, and
// a process killed while it holds the write lock leaves the store usable.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "q7_fixture.h"

extern char **environ;

namespace {

using q7t::StoreTest;

// A helper process with its stdin and stdout on pipes.
class Child {
public:
    explicit Child(std::vector<std::string> args) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&fa, fd);
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        if (rc != 0) throw std::runtime_error("posix_spawn");
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait();
        }
        if (to_) fclose(to_);
        if (from_) fclose(from_);
    }
    std::string read_line() {
        char buf[256];
        if (!fgets(buf, sizeof buf, from_)) return "<eof>";
        std::string s(buf);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    void write_line(const char *text) {
        fputs(text, to_);
        fputc('\n', to_);
        fflush(to_);
    }
    // True when a line (or end of file) arrives within `ms`.
    bool has_output_within(int ms) {
        pollfd p{fileno(from_), POLLIN, 0};
        return poll(&p, 1, ms) > 0;
    }
    void kill_now() { kill(pid_, SIGKILL); }
    // Exit status, or 128 + signal.
    int wait() {
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    FILE *to_ = nullptr;
    FILE *from_ = nullptr;
};

// The writer helper sets v1, v2, ... announcing each; every value must be visible here at
// once, before the writer is told to go on.
template <typename Read>
void follow_writer(Child &writer, int count, Read current_value) {
    for (int i = 1; i <= count; ++i) {
        ASSERT_EQ(writer.read_line(), std::to_string(i));
        EXPECT_EQ(current_value(), "v" + std::to_string(i));
        writer.write_line("next");
    }
    EXPECT_EQ(writer.wait(), 0);
}

TEST_F(StoreTest, SetInOneProcessIsSeenByTheNextGetInAnother) {
    // This process has read (and so holds a reset read transaction) before each write.
    Child writer({Q7_HELPER, "writer", "Kivsignature", "5", "DeviceHua", "25"});
    follow_writer(writer, 25, [&] { return read_as("ascii", "Kivsignature", 5, "DeviceHua"); });

    ASSERT_EQ(q7_set_ascii(h_, "Kivsignature", 6, "DeviceHua", "from the test"), Q7_OK);
    Child reader({Q7_HELPER, "get", "Kivsignature", "6", "DeviceHua"});
    EXPECT_EQ(reader.read_line(), "from the test");
    EXPECT_EQ(reader.wait(), 0);
}

TEST_F(StoreTest, ProcessKilledHoldingTheWriteLockLeavesTheStoreUsable) {
    Child holder({Q7_HELPER, "hold", store_dir_});
    ASSERT_EQ(holder.read_line(), "holding");

    // A writer in a third process waits on the lock; reads go on meanwhile.
    Child writer({Q7_HELPER, "writer", "DeviceIdList", "9", "DeviceOS", "3"});
    EXPECT_EQ(read_as("ascii", "DeviceIdList", 9, "DeviceOS"), "");
    EXPECT_FALSE(writer.has_output_within(300)) << "the writer did not wait for the lock";

    holder.kill_now();
    EXPECT_EQ(holder.wait(), 128 + SIGKILL);

    follow_writer(writer, 3, [&] { return read_as("ascii", "DeviceIdList", 9, "DeviceOS"); });

    // This process writes too, and a fresh process still opens and reads the store.
    ASSERT_EQ(q7_set_ascii(h_, "DeviceIdList", 9, "DeviceOS", "after"), Q7_OK);
    Child reader({Q7_HELPER, "get", "DeviceIdList", "9", "DeviceOS"});
    EXPECT_EQ(reader.read_line(), "after");
    EXPECT_EQ(reader.wait(), 0);
}

TEST_F(StoreTest, HelperReportsAStoreRefusalAsItsExitStatus) {
    Child setter({Q7_HELPER, "set", "Kivsignature", "1", "NoSuchField", "x"});
    EXPECT_EQ(setter.wait(), Q7_E_NO_FIELD);
}

}  // namespace

// Separate processes on one store: a set in one is seen by the next get in another, and
// a process killed while it holds the write lock leaves the store usable.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "q7_child.h"
#include "q7_fixture.h"

namespace {

using q7t::Child;
using q7t::StoreTest;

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

// The store's lock survives its holder's death through robust futexes. qemu-user does not
// emulate them (get_robust_list fails with ENOSYS), so there a dead holder's lock is never
// released and the waiting writer would wait for ever.
bool robust_futexes_work() {
    void *head = nullptr;
    size_t length = 0;
    return syscall(SYS_get_robust_list, 0, &head, &length) == 0;
}

TEST_F(StoreTest, ProcessKilledHoldingTheWriteLockLeavesTheStoreUsable) {
    if (!robust_futexes_work())
        GTEST_SKIP() << "no robust futexes here (get_robust_list: ENOSYS, as under qemu-user): "
                        "a killed lock holder cannot be detected";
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

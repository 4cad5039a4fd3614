// The table upgrade status and the weekly refresh request.
#include "flags_fixture.h"

namespace {

using flagstest::FlagsTest;
using flagstest::store_calls_of;

// ------------------------------------------------------------ not initialised

TEST_F(FlagsTest, MaintenanceCallsRefuseBeforeInitAndAfterUninit) {
    // The NULL pointer entry expects -2, not the -11 that GetRefusesANullPointer gets once the
    // library has started. The initialisation check therefore has to come before the pointer
    // check.
    const flagstest::StoppedCall cases[] = {
        {"get_kiv_upgrade_status", [] { uint8_t s = 0; return get_kiv_upgrade_status(&s); }, -2, 1},
        {"get_kiv_upgrade_status(NULL)", [] { return get_kiv_upgrade_status(nullptr); }, -2, 1},
        {"set_kiv_upgrade_status", [] { return set_kiv_upgrade_status(1); }, -2, 1},
        {"kiv_weekly_refresh_request", [] { return kiv_weekly_refresh_request(); }, -2, 1},
    };
    expect_refused_while_stopped(cases);
}

// ------------------------------------------------------------ upgrade status

class UpgradeStatusTest : public FlagsTest {
protected:
    void SetUp() override {
        FlagsTest::SetUp();
        // The tests of this class need an initialised library; without this call each of their
        // requests would be refused with -2.
        start();
    }
    uint8_t stored_status() { return get_bool("General", 0, "KIVTableupgradestatus"); }
    std::string fw_switch() { return get_enum("KivFWupgrade", 0, "FWStatusswitch"); }
};

TEST_F(UpgradeStatusTest, GetReadsTheStoredStatus) {
    for (uint8_t stored : {1, 0}) {
        set_bool("General", 0, "KIVTableupgradestatus", stored);
        // 0xAA is neither 0 nor 1, so a match with the stored value shows that the call wrote the
        // byte.
        uint8_t out = 0xAA;
        EXPECT_EQ(get_kiv_upgrade_status(&out), 0);
        EXPECT_EQ(out, stored);
    }
}

TEST_F(UpgradeStatusTest, GetReportsAFailedReadAsOne) {
    inject_fault("get_bool", "General", 0, "KIVTableupgradestatus");
    uint8_t out = 0xAA;
    EXPECT_EQ(get_kiv_upgrade_status(&out), 1);
    // The filler is still there: a failed read leaves the caller's byte alone, so the byte means
    // something only when the status is 0.
    EXPECT_EQ(out, 0xAA);
}

TEST_F(UpgradeStatusTest, GetRefusesANullPointer) {
    const auto calls = store_calls_of([] { EXPECT_EQ(get_kiv_upgrade_status(nullptr), -11); });
    // The pointer is refused before the status is read from the store.
    EXPECT_EQ(calls.gets, 0u);
    // The text is matched in two halves because the source line number logged between them changes
    // with edits to the library.
    EXPECT_EQ(flagstest::count_log_with_line(4, "KIV:Function:get_kiv_upgrade_status Line:",
                                             " status pointer is NULL\n"),
              1);
}

// Only a turn from false to true moves a pending firmware switch on to "switched".
TEST_F(UpgradeStatusTest, SetMovesThePendingFirmwareSwitchOnlyOnATurnToTrue) {
    struct Case {
        uint8_t stored;
        const char *fw_before;
        uint8_t value;
        uint8_t stored_after;
        const char *fw_after;
    };
    // Both "INIT" and "init" count as pending. 0x80 is stored as 1, so any non-zero value means
    // true. The row that starts at "switched" is a turn to true that has nothing left to move.
    const Case cases[] = {
        {0, "INIT", 1, 1, "switched"},     {0, "init", 1, 1, "switched"},
        {0, "INIT", 0x80, 1, "switched"},  {0, "switched", 1, 1, "switched"},
        {1, "INIT", 1, 1, "INIT"},         {1, "init", 1, 1, "init"},
        {0, "INIT", 0, 0, "INIT"},         {1, "INIT", 0, 0, "INIT"},
    };
    for (const Case c : cases) {
        SCOPED_TRACE(std::to_string(c.stored) + " " + c.fw_before + " <- " + std::to_string(c.value));
        set_bool("General", 0, "KIVTableupgradestatus", c.stored);
        set_enum("KivFWupgrade", 0, "FWStatusswitch", c.fw_before);
        // A second write is expected only where the switch text changes: {0, "INIT", 1} gives two
        // sets, {0, "switched", 1} gives one.
        const bool switches = std::string(c.fw_before) != c.fw_after;

        const auto calls = store_calls_of([&] { EXPECT_EQ(set_kiv_upgrade_status(c.value), 0); });
        EXPECT_EQ(stored_status(), c.stored_after);
        EXPECT_EQ(fw_switch(), c.fw_after);
        EXPECT_EQ(calls.gets, 2u);  // the status, then the switch, whether needed or not
        // The status is written even when it does not change, so {1, "INIT", 1} still counts one
        // set.
        EXPECT_EQ(calls.sets, switches ? 2u : 1u);
    }
}

// Every store failure is 1 and stops the call; what was written before it stays.
TEST_F(UpgradeStatusTest, SetStopsAtTheFirstStoreFailure) {
    struct Case {
        const char *op;
        const char *table;
        const char *field;
        uint8_t stored_after;
        uint64_t sets;
    };
    // A refused write still counts as a set, which is why the set_bool row has one set while the
    // status stays 0. In the get_enum row the status is already stored as 1 when the call gives
    // up.
    const Case cases[] = {
        {"get_bool", "General", "KIVTableupgradestatus", 0, 0},
        {"set_bool", "General", "KIVTableupgradestatus", 0, 1},
        {"get_enum", "KivFWupgrade", "FWStatusswitch", 1, 1},
    };
    for (const Case c : cases) {
        SCOPED_TRACE(c.op);
        // Every row starts again from 0 and "INIT", because the get_enum row leaves the status at
        // 1 and the next turn to true would then not be a turn.
        set_bool("General", 0, "KIVTableupgradestatus", 0);
        set_enum("KivFWupgrade", 0, "FWStatusswitch", "INIT");
        inject_fault(c.op, c.table, 0, c.field);

        const auto calls = store_calls_of([] { EXPECT_EQ(set_kiv_upgrade_status(1), 1); });
        // The faults go before the checks, so that the checks see what is really stored.
        q7test_clear_faults();
        EXPECT_EQ(calls.sets, c.sets);
        EXPECT_EQ(stored_status(), c.stored_after);
        EXPECT_EQ(fw_switch(), "INIT");
    }
}

TEST_F(UpgradeStatusTest, SetIgnoresAFailedSwitchWrite) {
    set_enum("KivFWupgrade", 0, "FWStatusswitch", "INIT");
    inject_fault("set_enum", "KivFWupgrade", 0, "FWStatusswitch");
    // The caller is told 0 although the switch did not move. Calling again with 1 would not move
    // it either: the status is now 1, so there is no turn to true, as the row {1, "INIT", 1} above
    // shows.
    EXPECT_EQ(set_kiv_upgrade_status(1), 0);
    EXPECT_EQ(stored_status(), 1);
    EXPECT_EQ(fw_switch(), "INIT");
}

// ------------------------------------------------------------ weekly refresh

class WeeklyRefreshTest : public FlagsTest {
protected:
    void SetUp() override {
        FlagsTest::SetUp();
        start();
    }
};

TEST_F(WeeklyRefreshTest, InternetAndRunningRefreshDecideTheRequest) {
    struct Case {
        const char *internet;  // nullptr: the read fails
        const char *refresh;   // nullptr: the read fails
        int32_t status;
    };
    // The internet check comes first: "down" with "going" gives -18, not 19. Any readable value
    // other than "up" refuses, "unknown" included, while a value that cannot be read never blocks
    // the request.
    const Case cases[] = {
        {"up", "done", 0},      {"down", "done", -18},   {"unknown", "done", -18},
        {"down", "going", -18}, {"up", "going", 19},     {"up", "GOING", 19},
        {nullptr, "done", 0},   {nullptr, "going", 19},  {"up", nullptr, 0},
        {nullptr, nullptr, 0},
    };
    for (const Case c : cases) {
        SCOPED_TRACE(std::string(c.internet ? c.internet : "(unreadable)") + " / " +
                     (c.refresh ? c.refresh : "(unreadable)"));
        // An unreadable field holds the value that would refuse the request, "down" here and
        // "going" below. A status of 0 then shows that the failed read was not treated as that
        // value.
        set_enum("general", 0, "Internetstatus", c.internet ? c.internet : "down");
        set_enum("kivgeneral", 0, "RefreshComplete", c.refresh ? c.refresh : "going");
        set_enum("kivgeneral", 0, "WeeklyRefreshType", "none");
        if (!c.internet) inject_fault("get_enum", "general", 0, "Internetstatus");
        if (!c.refresh) inject_fault("get_enum", "kivgeneral", 0, "RefreshComplete");

        const auto calls = store_calls_of([&] { EXPECT_EQ(kiv_weekly_refresh_request(), c.status); });
        q7test_clear_faults();
        EXPECT_EQ(get_enum("kivgeneral", 0, "WeeklyRefreshType"), c.status == 0 ? "forced" : "none");
        // A refused request writes nothing; an accepted one makes its single write.
        EXPECT_EQ(calls.sets, c.status == 0 ? 1u : 0u);
    }
}

TEST_F(WeeklyRefreshTest, FailedWriteStillReportsTheRequest) {
    inject_fault("set_enum", "kivgeneral", 0, "WeeklyRefreshType");
    // The write result is not reported, so 0 does not prove that "forced" was stored.
    EXPECT_EQ(kiv_weekly_refresh_request(), 0);
    EXPECT_EQ(get_enum("kivgeneral", 0, "WeeklyRefreshType"), "none");
}

}  // namespace

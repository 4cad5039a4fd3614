// The rules' rows in the store: what is written reads back, what is refused changes
// nothing, a newer format is not misread, and a hold belongs to one device only.
#include <gtest/gtest.h>

#include "kivtools/schedule_store.h"
#include "support.h"

namespace {

namespace schedule = kivtools::schedule;

class RuleRows : public producertest::StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        store_ = q7_init_ex(Q7_OPEN_EXISTING);
        ASSERT_NE(store_, nullptr);
    }
    void TearDown() override {
        if (store_) q7_destroy(store_);
        StoreFixture::TearDown();
    }
    static schedule::Rule night(const std::string &name, std::vector<std::string> devices = {"AA:BB:CC:DD:EE:01"}) {
        schedule::Rule r;
        r.name = name;
        r.devices = std::move(devices);
        r.days = 0x1f;
        EXPECT_EQ(schedule::parse_windows("22:00-07:00,12:00-13:00", r.windows), "");
        r.bonus_until = 1800000000;
        return r;
    }
    std::vector<schedule::Rule> rules() const {
        std::vector<schedule::Rule> found;
        EXPECT_EQ(schedule::read_rules(store_, found), "");
        return found;
    }
    q7_handle *store_ = nullptr;
};

TEST_F(RuleRows, WhatIsStoredReadsBackInTheLowestFreeRow) {
    schedule::Rule group = night("children", {"AA:BB:CC:DD:EE:01", "AA:BB:CC:DD:EE:02"});
    ASSERT_EQ(schedule::store_rule(store_, group), "");
    schedule::Rule pause;
    pause.kind = schedule::Kind::pause;
    pause.name = "pause AA:BB:CC:DD:EE:03";
    pause.devices = {"AA:BB:CC:DD:EE:03"};
    pause.until = 1800000123;
    ASSERT_EQ(schedule::store_rule(store_, pause), "");
    EXPECT_EQ(group.row, 0);
    EXPECT_EQ(pause.row, 1);

    const auto found = rules();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].name, "children");
    EXPECT_EQ(found[0].devices, group.devices);
    EXPECT_EQ(found[0].days, 0x1f);
    EXPECT_EQ(found[0].windows, group.windows);
    EXPECT_EQ(found[0].bonus_until, 1800000000);
    EXPECT_EQ(found[1].kind, schedule::Kind::pause);
    EXPECT_EQ(found[1].until, 1800000123);

    // Removing the first frees its row for the next rule.
    ASSERT_EQ(schedule::remove_rule(store_, 0), "");
    schedule::Rule next = night("homework");
    ASSERT_EQ(schedule::store_rule(store_, next), "");
    EXPECT_EQ(next.row, 0);
}

TEST_F(RuleRows, RefusedRulesChangeNothing) {
    schedule::Rule first = night("bedtime");
    ASSERT_EQ(schedule::store_rule(store_, first), "");
    std::vector<std::string> fifteen;
    for (int i = 0; i < 15; ++i) fifteen.push_back("AA:BB:CC:DD:EE:" + std::string(i < 10 ? "0" : "") + std::to_string(i));
    struct {
        schedule::Rule rule;
        std::string problem;
    } cases[] = {
        {night("bedtime"), "a rule named \"bedtime\" exists already"},
        {night("nobody", {}), "a rule needs at least one device"},
        {night("crowd", fifteen), "15 devices given; a rule has at most 14"},
        {night(""), "a rule needs a name"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.problem);
        EXPECT_EQ(schedule::store_rule(store_, c.rule), c.problem);
        EXPECT_EQ(c.rule.row, -1);
    }
    EXPECT_EQ(rules().size(), 1u);
    // The same rule stored again under its own row is an update, not a second rule.
    first.days = 0x60;
    EXPECT_EQ(schedule::store_rule(store_, first), "");
    ASSERT_EQ(rules().size(), 1u);
    EXPECT_EQ(rules()[0].days, 0x60);
}

TEST_F(RuleRows, TheStoreHoldsSixtyFourRules) {
    for (int i = 0; i < schedule::kRuleRows; ++i) {
        schedule::Rule r = night("rule " + std::to_string(i));
        ASSERT_EQ(schedule::store_rule(store_, r), "") << i;
    }
    schedule::Rule one_more = night("one more");
    EXPECT_EQ(schedule::store_rule(store_, one_more), "no room for another rule (the store keeps 64)");
}

TEST_F(RuleRows, RulesOfANewerFormatAreNotRead) {
    schedule::Rule r = night("bedtime");
    ASSERT_EQ(schedule::store_rule(store_, r), "");
    ASSERT_EQ(q7_set_uint(store_, "KivScheduleInfo", 0, "Version", 2), Q7_OK);
    std::vector<schedule::Rule> found = {r};
    EXPECT_EQ(schedule::read_rules(store_, found), "the store's rules are of format 2, newer than this program's 1");
    EXPECT_EQ(found.size(), 1u) << "a refused read leaves the caller's list";
    schedule::Rule other = night("other");
    EXPECT_NE(schedule::store_rule(store_, other), "") << "a newer format is not written over";
}

TEST_F(RuleRows, AHoldBelongsToTheDeviceThatWasInTheSlot) {
    EXPECT_FALSE(schedule::is_held(store_, 4, "AA:BB:CC:DD:EE:01"));
    ASSERT_EQ(schedule::set_hold(store_, 4, "aa:bb:cc:dd:ee:01"), Q7_OK);
    EXPECT_TRUE(schedule::is_held(store_, 4, "AA:BB:CC:DD:EE:01"));
    EXPECT_FALSE(schedule::is_held(store_, 4, "AA:BB:CC:DD:EE:02")) << "the slot's new device inherits no hold";
    EXPECT_FALSE(schedule::is_held(store_, 5, "AA:BB:CC:DD:EE:01"));
    ASSERT_EQ(schedule::clear_hold(store_, 4), Q7_OK);
    EXPECT_FALSE(schedule::is_held(store_, 4, "AA:BB:CC:DD:EE:01"));
}

}  // namespace

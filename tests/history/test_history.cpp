// The household history in the store: devices made, linked, aged and capped, forgotten,
// merged and split by hand, with the events each writes; the linking rule on a table of
// cases; a change of two devices that a writer left half done.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "kivtools/history.h"
#include "history_fixture.h"

namespace {

using kivtools::DeviceView;
using kivtools::History;
using kivtools::HistoryDevice;
using kivtools::HouseholdEvent;
using kivtools::LinkEvidence;
using kivtools::LinkSide;

// The tests hand their own times to the history, in whole seconds counted from kT0, so ages and
// session ends come out the same on each run and no test has to wait for a day to pass.
constexpr int64_t kDay = 86400;
constexpr int64_t kT0 = 1800000000;

// ------------------------------------------------------------ the linking rule

struct LinkCase {
    const char *name;
    LinkEvidence known, newcomer;
    // Kept apart from the evidence because two sides that are both online are never one device,
    // even with equal client ids.
    bool known_online, newcomer_online;
    // The expected verdict: true when the newcomer's MAC belongs to the known device.
    bool same;
};

// The base that the cases vary. It has a client id, a personal name and a full fingerprint (option
// list and vendor class), so replacing one field shows what that field alone decides.
const LinkEvidence kPhone{"ff:12:34:56:78:9a", "Annas-Pixel", "", "1,3,6,15,26,28,51,58,59,43", "android-dhcp-14"};

// Takes the evidence by value, so kPhone and no_id stay as they are, and calls can be nested to
// change two fields. The pointer to member picks the field to replace.
LinkEvidence with(LinkEvidence e, std::string LinkEvidence::*field, std::string value) {
    e.*field = std::move(value);
    return e;
}

TEST(LinkRule, DecidesOnATableOfCases) {
    // Without a client id the rule has to fall back on the name and the fingerprint.
    const LinkEvidence no_id = with(kPhone, &LinkEvidence::client_id, "");
    // The client id goes first: equal ids link even when the host name became "Bob", and different
    // ids keep devices apart even when name and fingerprint agree. If one side has no id, the name
    // must be specific, and both the option list and the vendor class must match.
    const std::vector<LinkCase> cases = {
        {"same client id", kPhone, kPhone, false, true, true},
        {"same client id, other names", kPhone, with(kPhone, &LinkEvidence::hostname, "Bob"), false, true, true},
        {"same client id but both online", kPhone, kPhone, true, true, false},
        {"different client ids, same name and fingerprint", kPhone,
         with(kPhone, &LinkEvidence::client_id, "ff:99:99:99:99:99"), false, true, false},
        {"no client id: name and fingerprint", no_id, no_id, false, true, true},
        {"one client id: name and fingerprint", kPhone, no_id, false, true, true},
        {"name alone: other option 55", no_id, with(no_id, &LinkEvidence::options, "1,3,6"), false, true, false},
        {"name alone: other vendor class", no_id, with(no_id, &LinkEvidence::vendor_class, "MSFT 5.0"), false, true,
         false},
        {"name alone: no fingerprint", with(no_id, &LinkEvidence::options, ""), with(no_id, &LinkEvidence::options, ""),
         false, true, false},
        {"generic name and fingerprint", with(no_id, &LinkEvidence::hostname, "android"),
         with(no_id, &LinkEvidence::hostname, "android"), false, true, false},
        {"generic name with a hex tail", with(no_id, &LinkEvidence::hostname, "android-5f3a9c0d1e2b4a6f"),
         with(no_id, &LinkEvidence::hostname, "android-5f3a9c0d1e2b4a6f"), false, true, false},
        {"empty names", with(no_id, &LinkEvidence::hostname, ""), with(no_id, &LinkEvidence::hostname, ""), false, true,
         false},
        {"mDNS name and fingerprint",
         with(with(no_id, &LinkEvidence::hostname, ""), &LinkEvidence::mdns_hostname, "annas-laptop"),
         with(with(no_id, &LinkEvidence::hostname, "iPhone"), &LinkEvidence::mdns_hostname, "Annas-Laptop"), false,
         true, true},
        {"names differ in case only", no_id, with(no_id, &LinkEvidence::hostname, "ANNAS-PIXEL"), false, true, true},
        {"nothing at all", {}, {}, false, true, false},
    };
    for (const LinkCase &c : cases) {
        // Both MACs are private ones: 0xAA has the 0x02 bit set, which marks a locally
        // administered address. The known side is the first argument, the newcomer the second.
        const LinkSide known{"AA:00:00:00:00:01", c.known, c.known_online};
        const LinkSide newcomer{"AA:00:00:00:00:02", c.newcomer, c.newcomer_online};
        EXPECT_EQ(kivtools::link_decision(known, newcomer).same, c.same)
            << c.name << ": " << kivtools::link_decision(known, newcomer).why;
    }
}

TEST(LinkRule, AClientIdThatIsOnlyTheMacCountsForNothing) {
    // Hardware type 1 and the MAC: it changes with the MAC, so the two differ without
    // saying the devices do; the name and fingerprint decide.
    LinkEvidence a = with(kPhone, &LinkEvidence::client_id, "01:aa:00:00:00:00:01");
    // Differs from a's id in the last byte only, just as the two MACs do.
    LinkEvidence b = with(kPhone, &LinkEvidence::client_id, "01:aa:00:00:00:00:02");
    EXPECT_TRUE(kivtools::link_decision({"AA:00:00:00:00:01", a, false}, {"AA:00:00:00:00:02", b, true}).same);
    // With the client ids discounted, a changed option list is enough to keep the two apart,
    // though the names are still equal.
    b.options = "1,3";
    EXPECT_FALSE(kivtools::link_decision({"AA:00:00:00:00:01", a, false}, {"AA:00:00:00:00:02", b, true}).same);
}

TEST(LinkRule, GenericHostNames) {
    // Bare brands and models, with or without a number or hex tail, and names that are very short
    // or all digits. Many households own several such devices, so linking by one of these names
    // would join strangers.
    for (const char *name :
         {"", "ab", "android", "Android", "iPhone", "iPhone12", "iPad-2", "ESP_3A1F2C", "esp-1a2b", "localhost",
          "android-5f3a9c0d1e2b4a6f", "Galaxy-S23", "iPhone-15-Pro", "raspberrypi", "Pixel-8", "123"})
        EXPECT_TRUE(kivtools::is_generic_host_name(name)) << name;
    // A word for a person or a room makes the name specific, even next to a brand.
    // "Galaxy-Tab-of-Tom" starts like "Galaxy-S23", so looking at the start of the name is not
    // enough to call it generic.
    for (const char *name : {"Annas-Pixel", "annas-iphone", "living-room-tv", "Bobs-Galaxy", "kitchen-esp",
                             "macbook-of-carla", "Galaxy-Tab-of-Tom"})
        EXPECT_FALSE(kivtools::is_generic_host_name(name)) << name;
}

// ------------------------------------------------------------ the history in the store

class HistoryStore : public historytest::HistoryFixture {
protected:
    // Each test in this fixture ends with a check of the whole stored history. It must run before
    // the base TearDown, while store_ is still there to read. A test that plants a bad row on
    // purpose has to empty it again before it ends.
    void TearDown() override {
        if (store_) {
            EXPECT_EQ(kivtools::history_problems(store_), std::vector<std::string>{});
        }
        HistoryFixture::TearDown();
    }
    // A view as the device list would give it, but made by hand: nothing is put in the list
    // itself. The DHCP evidence stays empty, so two private MACs made here do not link on their
    // own, which the merge tests rely on.
    static DeviceView view(int32_t slot, const std::string &mac, bool online, const std::string &ip = "10.0.0.5",
                           const std::string &label = "Pixel 8") {
        DeviceView v;
        v.slot = slot;
        v.mac = mac;
        v.ip = ip;
        v.online = online;
        // The state follows the online flag, so that the two cannot contradict each other.
        v.state = online ? "UP" : "DOWN";
        v.access = "allow";
        v.type = "Phone";
        v.vendor = "";
        // Worked out from the MAC: "DA" is 11011010 in binary and has the 0x02 bit, so it is
        // private; "00" is not.
        v.is_private_mac = kivtools::is_private_mac(mac);
        v.label.text = label;
        return v;
    }
    // A view with evidence to link by. Name and fingerprint are the same for each phone, so the
    // client id decides; an empty client id leaves the decision to name and fingerprint.
    static DeviceView phone(int32_t slot, const std::string &mac, bool online, const std::string &client_id) {
        DeviceView v = view(slot, mac, online);
        v.evidence.dhcp.client_id = client_id;
        v.evidence.dhcp.hostname = "Annas-Pixel";
        v.evidence.dhcp.options = "1,3,6,15,26,28,51,58,59,43";
        v.evidence.dhcp.vendor_class = "android-dhcp-14";
        return v;
    }
    // Reduces events to their kinds, in order, so that a test can compare a whole sequence at
    // once.
    static std::vector<std::string> kinds(const std::vector<HouseholdEvent> &events) {
        std::vector<std::string> out;
        for (const HouseholdEvent &e : events) out.push_back(e.kind);
        return out;
    }
    // The history of one stored row (device #1), as a writer left it.
    void put_only_row(const std::string &text) {
        // The row is written past the History class, so its counters in the info table have to be
        // set by hand too: one row, and device number 1.
        ASSERT_EQ(q7_set_uint(store_, kivtools::kHistoryInfoTable, 0, "Rows", 1), Q7_OK);
        ASSERT_EQ(q7_set_uint(store_, kivtools::kHistoryInfoTable, 0, "NextDevice", 1), Q7_OK);
        ASSERT_EQ(q7_set_string(store_, kivtools::kHistoryTable, 0, "Device", text.c_str()), Q7_OK);
    }
    // Events are added to the end of the caller's vector, so one vector can collect several calls;
    // a null pointer drops them. A call that must not be announced has to go to another History
    // method.
    int observe(History &h, const DeviceView &v, int64_t now, std::vector<HouseholdEvent> *events = nullptr) {
        return h.observe(v, now, History::Mode::announce, events);
    }
    // `first` recorded at kT0 and `second` 10 s later, then merged into the first's device:
    // that device's id, 0 when a step failed.
    uint32_t merged_pair(History &h, const DeviceView &first, const DeviceView &second) {
        // The 10 s make the second MAC the newer one, so after the merge it comes first in the
        // device's list although the first device's id is kept.
        if (observe(h, first, kT0) != Q7_OK || observe(h, second, kT0 + 10) != Q7_OK) return 0;
        // If the two had linked by themselves, both lookups would give the same id and the merge
        // would be refused, which ends in 0 as well.
        const auto keep = h.find(first.mac), other = h.find(second.mac);
        if (!keep || !other || h.merge(keep->id, other->id) != Q7_OK) return 0;
        return keep->id;
    }
};

TEST_F(HistoryStore, ADeviceComesGoesAndKeepsItsSessions) {
    History h(store_);
    std::vector<HouseholdEvent> events;
    ASSERT_EQ(observe(h, view(5, "00:1A:2B:3C:4D:5E", true), kT0, &events), Q7_OK);
    // Only the address differs here. That is no event, but the open session notes the second
    // address.
    ASSERT_EQ(observe(h, view(5, "00:1A:2B:3C:4D:5E", true, "10.0.0.6"), kT0 + 10, &events), Q7_OK);
    ASSERT_EQ(observe(h, view(5, "00:1A:2B:3C:4D:5E", false, "10.0.0.6"), kT0 + 60, &events), Q7_OK);
    ASSERT_EQ(observe(h, view(5, "00:1A:2B:3C:4D:5E", true, "10.0.0.6"), kT0 + 100, &events), Q7_OK);
    // Four observations and four events: the first gives "new" and "online", the address change
    // gives none, and the last two give one each.
    EXPECT_EQ(kinds(events), (std::vector<std::string>{"new", "online", "offline", "online"}));
    // The lookup takes the MAC in lower case too, although it was recorded in upper case.
    const auto d = h.find("00:1a:2b:3c:4d:5e");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->first_seen, kT0);
    EXPECT_EQ(d->last_seen, kT0 + 100);
    EXPECT_EQ(d->last_change, kT0 + 100);
    EXPECT_TRUE(d->online);
    EXPECT_FALSE(d->is_private);
    ASSERT_EQ(d->sessions.size(), 2u);
    // Sessions are kept newest first, and an end of 0 means the session is still open. The device
    // came back at kT0 + 100, so that session heads the list.
    EXPECT_EQ(d->sessions[0], (kivtools::OnlineSession{kT0 + 100, 0, {"10.0.0.6"}, ""}));
    EXPECT_EQ(d->sessions[1], (kivtools::OnlineSession{kT0, kT0 + 60, {"10.0.0.5", "10.0.0.6"}, ""}));
    // Each event carries the device's view; the stored ring gives them back in order.
    EXPECT_EQ(events[0].device, d->id);
    EXPECT_EQ(events[0].label, "Pixel 8");
    EXPECT_EQ(events[0].slot, 5);
    EXPECT_EQ(events[0].mac, "00:1A:2B:3C:4D:5E");
    // The ring is read oldest first; a smaller limit keeps the newest events, so asking for 2
    // gives the last "offline" and "online".
    EXPECT_EQ(h.recent_events(10), events);
    EXPECT_EQ(h.recent_events(2), std::vector<HouseholdEvent>(events.end() - 2, events.end()));
    EXPECT_EQ(kivtools::event_text(events[0]), "new device: Pixel 8, 10.0.0.5 (00:1A:2B:3C:4D:5E, slot 5, device #1)");
    // A device can be looked up by "#" and its id as well as by MAC. An unknown id or a text that
    // is neither gives an empty result.
    EXPECT_EQ(h.find("#" + std::to_string(d->id))->macs, d->macs);
    EXPECT_EQ(h.find_slot(5)->id, d->id);
    EXPECT_FALSE(h.find("#99"));
    EXPECT_FALSE(h.find("nonsense"));
}

TEST_F(HistoryStore, RenameAndAccessAreEventsAndTheSameViewWritesNothing) {
    History h(store_);
    std::vector<HouseholdEvent> events;
    DeviceView v = view(3, "00:1A:2B:3C:4D:01", true);
    ASSERT_EQ(observe(h, v, kT0, &events), Q7_OK);
    uint64_t before = 0;
    // The store's last change number is read before and after; if it has not moved, nothing at all
    // was written.
    q7_change_last(store_, &before);
    // The time is the same as well, since a later one would move last_seen.
    ASSERT_EQ(observe(h, v, kT0, &events), Q7_OK);
    uint64_t after = 0;
    q7_change_last(store_, &after);
    EXPECT_EQ(after, before) << "an unchanged view wrote to the store";
    // From here on each view changes one field, and so each gives exactly one event.
    v.label.text = "Kitchen tablet";
    ASSERT_EQ(observe(h, v, kT0 + 1, &events), Q7_OK);
    v.access = "block";
    ASSERT_EQ(observe(h, v, kT0 + 2, &events), Q7_OK);
    v.access = "allow";
    ASSERT_EQ(observe(h, v, kT0 + 3, &events), Q7_OK);
    EXPECT_EQ(kinds(events), (std::vector<std::string>{"new", "online", "renamed", "blocked", "allowed"}));
    EXPECT_EQ(events[2].label, "Kitchen tablet");
}

TEST_F(HistoryStore, ARemovedSlotKeepsTheHistory) {
    History h(store_);
    std::vector<HouseholdEvent> events;
    ASSERT_EQ(observe(h, view(7, "00:1A:2B:3C:4D:02", true), kT0, &events), Q7_OK);
    // Freeing the slot of an online device ends its session and gives a single "removed", with no
    // "offline" before it.
    ASSERT_EQ(h.slot_freed(7, "00:1A:2B:3C:4D:02", kT0 + 50, History::Mode::announce, &events), Q7_OK);
    EXPECT_EQ(kinds(events), (std::vector<std::string>{"new", "online", "removed"}));
    // The event is made after the slot is gone, so it carries -1 and not 7.
    EXPECT_EQ(events.back().slot, -1);
    const auto d = h.find("00:1A:2B:3C:4D:02");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->slot, -1);
    EXPECT_FALSE(d->online);
    // The open session is closed at the time the slot was freed.
    EXPECT_EQ(d->sessions.at(0).end, kT0 + 50);
    EXPECT_FALSE(h.find_slot(7));
    // Back in another slot: the same device, not a new one.
    events.clear();
    ASSERT_EQ(observe(h, view(9, "00:1A:2B:3C:4D:02", true), kT0 + 90, &events), Q7_OK);
    EXPECT_EQ(kinds(events), (std::vector<std::string>{"online"}));
    // d was read before the device came back, so equal ids show that the old record was taken up
    // again.
    EXPECT_EQ(h.find_slot(9)->id, d->id);
    EXPECT_EQ(h.devices().size(), 1u);
    // A slot freed that the device no longer holds changes nothing.
    EXPECT_EQ(h.slot_freed(7, "00:1A:2B:3C:4D:02", kT0 + 95, History::Mode::announce, &events), Q7_OK);
    EXPECT_EQ(h.find_slot(9)->id, d->id);
    // A MAC that the history does not know is an error, unlike a known MAC that merely sits in
    // another slot.
    EXPECT_EQ(h.slot_freed(7, "00:1A:2B:3C:4D:77", kT0 + 95, History::Mode::announce, &events),
              kivtools::kHistoryNoDevice);
}

TEST_F(HistoryStore, ARotatedPrivateMacJoinsItsDevice) {
    History h(store_);
    std::vector<HouseholdEvent> events;
    ASSERT_EQ(observe(h, phone(1, "DA:00:00:00:00:01", true, "ff:aa:bb"), kT0, &events), Q7_OK);
    // The first MAC has to go offline before the second comes, or the two would count as two
    // devices.
    ASSERT_EQ(observe(h, phone(1, "DA:00:00:00:00:01", false, "ff:aa:bb"), kT0 + 100, &events), Q7_OK);
    ASSERT_EQ(observe(h, phone(2, "DA:00:00:00:00:02", true, "ff:aa:bb"), kT0 + 200, &events), Q7_OK);
    // The second MAC gives "linked" where a stranger would give "new", and the device then comes
    // online under it.
    EXPECT_EQ(kinds(events), (std::vector<std::string>{"new", "online", "offline", "linked", "online"}));
    const std::vector<HistoryDevice> all = h.devices();
    ASSERT_EQ(all.size(), 1u);
    ASSERT_EQ(all[0].macs.size(), 2u);
    // The MACs are listed newest first, and the device takes its slot from the current one.
    EXPECT_EQ(all[0].macs[0].mac, "DA:00:00:00:00:02");
    EXPECT_EQ(all[0].macs[1].mac, "DA:00:00:00:00:01");
    EXPECT_EQ(all[0].slot, 2);
    EXPECT_TRUE(all[0].is_private);
    EXPECT_EQ(h.find("DA:00:00:00:00:01")->id, all[0].id);
    // The old MAC's slot is still in the list, offline: news of it change nothing.
    events.clear();
    DeviceView old_mac = phone(1, "DA:00:00:00:00:01", false, "ff:aa:bb");
    // A label that must not reach the device: an offline sighting of an older MAC may not rename
    // it or take it offline.
    old_mac.label.text = "stale";
    ASSERT_EQ(observe(h, old_mac, kT0 + 300, &events), Q7_OK);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(h.find_id(all[0].id)->slot, 2);
    EXPECT_TRUE(h.find_id(all[0].id)->online);
    EXPECT_EQ(h.find_id(all[0].id)->label, "Pixel 8");
    // Back under the old MAC, online: that is the device's MAC again.
    ASSERT_EQ(observe(h, phone(2, "DA:00:00:00:00:02", false, "ff:aa:bb"), kT0 + 400, &events), Q7_OK);
    // The second MAC went offline just before. The first is already known to the device, so its
    // return gives "online" and no second "linked".
    ASSERT_EQ(observe(h, phone(1, "DA:00:00:00:00:01", true, "ff:aa:bb"), kT0 + 500, &events), Q7_OK);
    EXPECT_EQ(kinds(events), (std::vector<std::string>{"offline", "online"}));
    // Coming online moved this MAC back to the front, and the device's slot follows it from 2 to
    // 1.
    EXPECT_EQ(h.find_id(all[0].id)->macs.front().mac, "DA:00:00:00:00:01");
    EXPECT_EQ(h.find_id(all[0].id)->slot, 1);
}

TEST_F(HistoryStore, MacsOnlineTogetherOrAGenericNameStayTwoDevices) {
    History h(store_);
    // Two phones online at once, one client id (a cloned configuration).
    ASSERT_EQ(observe(h, phone(1, "DA:00:00:00:00:01", true, "ff:aa:bb"), kT0), Q7_OK);
    // The client ids match, yet the first phone is still online, so this one becomes a device of
    // its own.
    ASSERT_EQ(observe(h, phone(2, "DA:00:00:00:00:02", true, "ff:aa:bb"), kT0 + 1), Q7_OK);
    // Two phones named "android", one after the other, without a client id.
    DeviceView a = phone(3, "DA:00:00:00:00:03", true, ""), b = phone(4, "DA:00:00:00:00:04", true, "");
    // Both have the same option list and vendor class too; it is the generic name that stops the
    // link.
    a.evidence.dhcp.hostname = b.evidence.dhcp.hostname = "android";
    ASSERT_EQ(observe(h, a, kT0 + 2), Q7_OK);
    // Takes the first one offline, so that being online together is not what keeps the two apart.
    a.online = false;
    ASSERT_EQ(observe(h, a, kT0 + 3), Q7_OK);
    ASSERT_EQ(observe(h, b, kT0 + 4), Q7_OK);
    // A global MAC is never linked, whatever its evidence.
    DeviceView global = phone(5, "00:1A:2B:00:00:05", true, "ff:aa:bb");
    // Both phones with this client id go offline first, which leaves the global MAC as the only
    // reason not to link.
    ASSERT_EQ(observe(h, phone(1, "DA:00:00:00:00:01", false, "ff:aa:bb"), kT0 + 5), Q7_OK);
    ASSERT_EQ(observe(h, phone(2, "DA:00:00:00:00:02", false, "ff:aa:bb"), kT0 + 5), Q7_OK);
    ASSERT_EQ(observe(h, global, kT0 + 6), Q7_OK);
    // Two cloned phones, two named "android" and the global one.
    EXPECT_EQ(h.devices().size(), 5u);
}

TEST_F(HistoryStore, AForgottenDeviceComesBackNew) {
    History h(store_);
    std::vector<HouseholdEvent> events;
    ASSERT_EQ(observe(h, view(1, "00:1A:2B:3C:4D:03", true), kT0, &events), Q7_OK);
    const uint32_t id = h.find("00:1A:2B:3C:4D:03")->id;
    ASSERT_EQ(h.forget(id), Q7_OK);
    EXPECT_FALSE(h.find("00:1A:2B:3C:4D:03"));
    // A second try finds no device and reports that; it does not count as done.
    EXPECT_EQ(h.forget(id), kivtools::kHistoryNoDevice);
    ASSERT_EQ(observe(h, view(1, "00:1A:2B:3C:4D:03", true), kT0 + 5, &events), Q7_OK);
    // Read from the ring and not from events, because forget hands no events back to its caller.
    const std::vector<HouseholdEvent> ring = h.recent_events(10);
    EXPECT_EQ(kinds(ring), (std::vector<std::string>{"new", "online", "forgotten", "new", "online"}));
    EXPECT_EQ(ring[2].device, id);
    // Ids only grow: older events still name the forgotten id, so giving it to another device
    // would make them point at the wrong one.
    EXPECT_GT(h.find("00:1A:2B:3C:4D:03")->id, id) << "an id was given out again";
}

TEST_F(HistoryStore, MergeAndSplitByHand) {
    History h(store_);
    ASSERT_EQ(observe(h, view(1, "DA:00:00:00:00:11", true, "10.0.0.11", "Laptop"), kT0), Q7_OK);
    ASSERT_EQ(observe(h, view(1, "DA:00:00:00:00:11", false, "10.0.0.11", "Laptop"), kT0 + 10), Q7_OK);
    // The views carry no evidence, so the second MAC starts as a separate device that only a merge
    // by hand can join.
    ASSERT_EQ(observe(h, view(2, "DA:00:00:00:00:12", true, "10.0.0.12", "Unknown"), kT0 + 20), Q7_OK);
    const uint32_t keep = h.find("DA:00:00:00:00:11")->id, other = h.find("DA:00:00:00:00:12")->id;
    ASSERT_NE(keep, other);
    // Both refusals come before the real merge and must leave the two devices untouched, or the
    // checks after it would fail.
    EXPECT_EQ(h.merge(keep, keep), kivtools::kHistoryRefused);
    EXPECT_EQ(h.merge(keep, 999), kivtools::kHistoryNoDevice);
    ASSERT_EQ(h.merge(keep, other), Q7_OK);
    std::vector<HistoryDevice> all = h.devices();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].id, keep);
    // The kept device's label wins, although the other device is the newer one and is online.
    EXPECT_EQ(all[0].label, "Laptop");
    EXPECT_EQ(all[0].macs.size(), 2u);
    // The sessions of both are put together: the closed one from kT0 to kT0 + 10 and the open one
    // from kT0 + 20.
    EXPECT_EQ(all[0].sessions.size(), 2u);
    EXPECT_EQ(all[0].slot, 2) << "the newer MAC's slot";
    EXPECT_EQ(all[0].first_seen, kT0);
    EXPECT_EQ(h.recent_events(1).at(0).kind, "merged");

    // A MAC that the device does not have is reported as not found, and nothing is split.
    EXPECT_EQ(h.split(keep, "DA:00:00:00:00:99"), kivtools::kHistoryNoDevice);
    ASSERT_EQ(h.split(keep, "da:00:00:00:00:12"), Q7_OK);
    all = h.devices();
    ASSERT_EQ(all.size(), 2u);
    const auto alone = h.find("DA:00:00:00:00:12");
    ASSERT_TRUE(alone);
    EXPECT_NE(alone->id, keep);
    EXPECT_EQ(alone->slot, 2);
    // Slot 2 left together with its MAC, so the kept device holds none.
    EXPECT_EQ(h.find_id(keep)->slot, -1);
    // A split must leave at least one MAC behind, as a device without any could not be found by
    // MAC again.
    EXPECT_EQ(h.split(alone->id, "DA:00:00:00:00:12"), kivtools::kHistoryRefused) << "its only MAC";
    const HouseholdEvent split = h.recent_events(1).at(0);
    EXPECT_EQ(split.kind, "split");
    // The event is filed under the new device, not under the one it came from.
    EXPECT_EQ(split.device, alone->id);
    // Seen again, the split MAC stays its own device.
    ASSERT_EQ(observe(h, view(2, "DA:00:00:00:00:12", false, "10.0.0.12", "Unknown"), kT0 + 30), Q7_OK);
    // Going offline and online again gives the history a fresh chance to join the MAC to its
    // former device, and it must not take it.
    ASSERT_EQ(observe(h, view(2, "DA:00:00:00:00:12", true, "10.0.0.12", "Unknown"), kT0 + 40), Q7_OK);
    EXPECT_EQ(h.find("DA:00:00:00:00:12")->id, alone->id);
    EXPECT_EQ(h.devices().size(), 2u);
}

// The slot each MAC of a device holds now, newest MAC first.
std::vector<int32_t> mac_slots(const HistoryDevice &d) {
    // A MAC that holds no slot shows as -1.
    std::vector<int32_t> slots;
    for (const auto &m : d.macs) slots.push_back(m.slot);
    return slots;
}

TEST_F(HistoryStore, AMergeOfTwoOnlineDevicesKeepsEachMacsSlot) {
    History h(store_);
    const std::string a = "DA:00:00:00:00:21", b = "DA:00:00:00:00:22";
    // The MAC in slot 4 is seen 10 s after the one in slot 3, so it is the newest and comes first
    // below.
    const uint32_t keep = merged_pair(h, view(3, a, true, "10.0.0.21", "Laptop"), view(4, b, true, "10.0.0.22"));
    ASSERT_NE(keep, 0u);
    // A copy of the stored device: it does not follow later changes, so it is read again after
    // each step.
    HistoryDevice d = *h.find_id(keep);
    EXPECT_EQ(d.slot, 4) << "the newest online MAC's";
    EXPECT_EQ(mac_slots(d), (std::vector<int32_t>{4, 3}));
    EXPECT_TRUE(d.macs[0].online && d.macs[1].online);
    const kivtools::json macs = kivtools::to_json(d)["macs"];
    // The JSON must show the older MAC's own slot and state, not those of the device.
    EXPECT_EQ(macs[1]["slot"], 3);
    EXPECT_EQ(macs[1]["online"], true);

    // The older MAC goes offline in its slot, then the slot is freed: the device stays
    // online in slot 4 and writes no event for either.
    std::vector<HouseholdEvent> events;
    ASSERT_EQ(observe(h, view(3, a, false, "10.0.0.21", "Laptop"), kT0 + 20, &events), Q7_OK);
    d = *h.find_id(keep);
    EXPECT_EQ(mac_slots(d), (std::vector<int32_t>{4, 3}));
    // Going offline does not give up the slot; the older MAC keeps slot 3 until it is freed.
    EXPECT_FALSE(d.macs[1].online);
    EXPECT_TRUE(d.online);
    ASSERT_EQ(h.slot_freed(3, a, kT0 + 30, History::Mode::announce, &events), Q7_OK);
    d = *h.find_id(keep);
    // Only the older MAC's slot is dropped, since slot_freed names both the slot and the MAC.
    EXPECT_EQ(mac_slots(d), (std::vector<int32_t>{4, -1}));
    EXPECT_EQ(d.slot, 4);
    EXPECT_TRUE(d.online);
    EXPECT_TRUE(events.empty()) << testing::PrintToString(kinds(events));
}

TEST_F(HistoryStore, AnOlderMacInTheDevicesSlotLeavesItWithoutOne) {
    History h(store_);
    const std::string a = "DA:00:00:00:00:71", b = "DA:00:00:00:00:72";
    // Recorded first and offline, so b stays the older MAC even after its device is merged into
    // a's.
    ASSERT_EQ(observe(h, view(2, b, false), kT0), Q7_OK);
    ASSERT_EQ(observe(h, view(5, a, true), kT0 + 10), Q7_OK);
    const uint32_t keep = h.find(a)->id;
    ASSERT_EQ(h.merge(keep, h.find(b)->id), Q7_OK);
    ASSERT_EQ(h.find_id(keep)->slot, 5);
    // Slot 5 was freed unseen and given to the older MAC, offline there.
    ASSERT_EQ(observe(h, view(5, b, false), kT0 + 20), Q7_OK);
    const HistoryDevice d = *h.find_id(keep);
    // A slot belongs to one MAC at a time, so a loses slot 5 when b is seen there. The order
    // stays, because b is offline and does not become the current MAC.
    EXPECT_EQ(mac_slots(d), (std::vector<int32_t>{-1, 5}));
    EXPECT_EQ(d.slot, 5) << "under the older MAC";
    EXPECT_FALSE(d.online);
    // An end of 0 would mean that the device is still online, which it cannot be once its current
    // MAC has no slot.
    EXPECT_NE(d.sessions.front().end, 0) << "its session closed";
}

// A writer reads again what another writer (another process, another handle) changed
// since its last write, and only that.
TEST_F(HistoryStore, AWriterSeesAnotherWritersChanges) {
    // A second handle on the same store stands in for another process.
    q7_handle *other_store = q7_init_ex(Q7_OPEN_EXISTING);
    ASSERT_NE(other_store, nullptr);
    {
        // Both History objects live in this inner block so that theirs is gone before its handle
        // is destroyed.
        History mine(store_), theirs(other_store);
        ASSERT_EQ(observe(mine, view(1, "00:1A:2B:00:08:01", true), kT0), Q7_OK);
        // This writer has to take in the first device before it adds its own, or the two could end
        // up with the same id.
        ASSERT_EQ(observe(theirs, view(2, "00:1A:2B:00:08:02", true), kT0 + 1), Q7_OK);
        // Finds the second device through the writer that did not make it.
        const uint32_t first = mine.find("00:1A:2B:00:08:01")->id, second = mine.find("00:1A:2B:00:08:02")->id;
        ASSERT_EQ(
            theirs.observe(view(1, "00:1A:2B:00:08:01", true, "10.0.0.9", "Renamed"), kT0 + 2, History::Mode::announce),
            Q7_OK);
        // Works on a device that only the other writer has changed since, so the merge must start
        // from the stored rows and not from what this object remembers.
        ASSERT_EQ(mine.merge(first, second), Q7_OK) << "the device the other writer made";
        const auto both = mine.devices();
        ASSERT_EQ(both.size(), 1u);
        EXPECT_EQ(both[0].label, "Renamed") << "the other writer's rename";
        ASSERT_EQ(theirs.forget(first), Q7_OK);
        // The device is already gone from the store, so a stale copy in this object must not make
        // the call succeed.
        EXPECT_EQ(mine.forget(first), kivtools::kHistoryNoDevice) << "forgotten by the other writer";
    }
    q7_destroy(other_store);
}

TEST_F(HistoryStore, ReconcileDropsAMacsSlotThatTheListGaveAnother) {
    History h(store_);
    const std::string a = "DA:00:00:00:00:31", b = "DA:00:00:00:00:32";
    // Two online MACs of one device, a in slot 5 and b in slot 6.
    const uint32_t keep = merged_pair(h, view(5, a, true), view(6, b, true));
    ASSERT_NE(keep, 0u);
    // The list now has a stranger in slot 5 and b still in 6.
    ASSERT_EQ(h.reconcile({view(5, "00:1A:2B:00:00:33", true), view(6, b, true)}, kT0 + 20), Q7_OK);
    const HistoryDevice d = *h.find_id(keep);
    // The stranger takes slot 5 from a, while b, still where it was, keeps the device in slot 6.
    EXPECT_EQ(mac_slots(d), (std::vector<int32_t>{6, -1}));
    EXPECT_EQ(d.slot, 6);
}

TEST_F(HistoryStore, ARowWithoutEachMacsSlotGivesTheDevicesToItsNewestMac) {
    // As a row was written before each MAC kept its own slot.
    const std::string old_row =
        "{\"id\":1,\"f\":1,\"l\":2,\"c\":1,\"on\":1,\"n\":\"\",\"t\":\"\",\"v\":\"\",\"ip\":\"\",\"if\":\"\","
        "\"s\":7,\"m\":[[\"DA:00:00:00:00:41\",2,2],[\"DA:00:00:00:00:42\",1,1]],\"ss\":[[1,0,[],\"\"]]}";
    put_only_row(old_row);
    History h(store_);
    const HistoryDevice d = *h.find_id(1);
    // Slot 7 and the online state go to the first MAC in the row, the newest; the other is read as
    // offline and without a slot.
    EXPECT_EQ(mac_slots(d), (std::vector<int32_t>{7, -1}));
    EXPECT_TRUE(d.macs[0].online);
    EXPECT_FALSE(d.macs[1].online);
}

TEST_F(HistoryStore, TheCheckFindsASlotHeldUnderNoMac) {
    // The device claims slot 7, but its only MAC says 8 and offline, so the two do not agree.
    const std::string row =
        "{\"id\":1,\"f\":1,\"l\":2,\"c\":1,\"on\":0,\"n\":\"\",\"t\":\"\",\"v\":\"\",\"ip\":\"\",\"if\":\"\","
        "\"s\":7,\"m\":[[\"DA:00:00:00:00:51\",2,2,8,0]],\"ss\":[]}";
    put_only_row(row);
    EXPECT_EQ(kivtools::history_problems(store_),
              std::vector<std::string>{"history row 0: device #1 holds slot 7 under none of its MACs"});
    // Emptied again, because TearDown expects a history without problems.
    ASSERT_EQ(q7_set_string(store_, kivtools::kHistoryTable, 0, "Device", ""), Q7_OK);
}

// A split takes the new device's place from the device list as it is now.
class HistorySplit : public HistoryStore {
protected:
    // Puts a real record in the device list and reads it back, so that slot, label and type are
    // the list's own. A hand-made view would not do here, as split looks in the list itself. The
    // checks are EXPECT because ASSERT cannot be used in a function that returns a value.
    DeviceView listed(const std::string &mac, const std::string &ip) {
        device_signature_record r{};
        std::strncpy(r.device_mac, mac.c_str(), sizeof r.device_mac - 1);
        std::strncpy(r.device_ip, ip.c_str(), sizeof r.device_ip - 1);
        std::strncpy(r.device_state, "UP", sizeof r.device_state - 1);
        EXPECT_EQ(update_device_signature(r, 0), 0);
        DeviceView v;
        EXPECT_TRUE(kivtools::read_device_view(mac, v).ok());
        return v;
    }
};

TEST_F(HistorySplit, TheNewDeviceTakesItsPlaceFromTheList) {
    History h(store_);
    const std::string a = "DA:00:00:00:00:61", b = "DA:00:00:00:00:62";
    const DeviceView va = listed(a, "10.0.0.61"), vb = listed(b, "10.0.0.62");
    // The checks below compare with this slot, so it has to be a real one and not -1.
    ASSERT_GE(va.slot, 0);
    const uint32_t keep = merged_pair(h, va, vb);
    ASSERT_NE(keep, 0u);
    ASSERT_EQ(h.find_id(keep)->macs.front().mac, b);

    // The older MAC (not the device's current one) split off: still online in its slot.
    ASSERT_EQ(h.split(keep, a), Q7_OK);
    const HistoryDevice alone = *h.find(a);
    EXPECT_NE(alone.id, keep);
    // The slot, address, label and type all come from a's own record in the list, not from the
    // device it leaves, whose address was b's.
    EXPECT_EQ(alone.slot, va.slot);
    EXPECT_TRUE(alone.online);
    EXPECT_EQ(alone.ip, "10.0.0.61");
    EXPECT_EQ(alone.label, va.label.text);
    EXPECT_EQ(alone.type, va.type);
    EXPECT_EQ(mac_slots(alone), std::vector<int32_t>{va.slot});
    EXPECT_TRUE(alone.sessions.empty()) << "its sessions cannot be told apart per MAC";
    const HouseholdEvent split = h.recent_events(1).at(0);
    EXPECT_EQ(split.kind, "split");
    EXPECT_EQ(split.device, alone.id);
    EXPECT_EQ(split.slot, va.slot);
    EXPECT_EQ(split.ip, "10.0.0.61");
    EXPECT_EQ(split.label, va.label.text);
    const HistoryDevice rest = *h.find_id(keep);
    // The device that stays keeps its current MAC, so losing the older one does not touch its slot
    // or state.
    EXPECT_EQ(rest.slot, vb.slot);
    EXPECT_TRUE(rest.online);

    // The current MAC of a device split off: the new device is online in its slot, the
    // one it leaves (an older MAC, offline) has none.
    ASSERT_EQ(observe(h, view(9, "DA:00:00:00:00:63", false), kT0 + 5), Q7_OK);
    // This MAC was seen at kT0 + 5 and b at kT0 + 10, so b stays the current MAC after the merge.
    ASSERT_EQ(h.merge(keep, h.find("DA:00:00:00:00:63")->id), Q7_OK);
    ASSERT_EQ(h.find_id(keep)->macs.front().mac, b);
    ASSERT_EQ(h.split(keep, b), Q7_OK);
    EXPECT_EQ(h.find(b)->slot, vb.slot);
    EXPECT_TRUE(h.find(b)->online);
    EXPECT_EQ(h.find(b)->ip, "10.0.0.62");
    EXPECT_EQ(h.find_id(keep)->slot, -1);
    EXPECT_FALSE(h.find_id(keep)->online);
}

TEST_F(HistoryStore, AMergeLeftHalfDoneIsFinishedByTheNextWriter) {
    History h(store_);
    // Global MACs never link, so only the note planted below can join these two.
    ASSERT_EQ(observe(h, view(1, "00:1A:2B:3C:4D:21", false), kT0), Q7_OK);
    ASSERT_EQ(observe(h, view(2, "00:1A:2B:3C:4D:22", false), kT0 + 1), Q7_OK);
    const uint32_t keep = h.find("00:1A:2B:3C:4D:21")->id, other = h.find("00:1A:2B:3C:4D:22")->id;
    // The writer died after naming the change: the next writer does it.
    const std::string pending =
        "{\"op\":\"merge\",\"keep\":" + std::to_string(keep) + ",\"other\":" + std::to_string(other) + "}";
    // Written straight to the info table, as a writer leaves it when it stops between naming the
    // change and doing it.
    ASSERT_EQ(q7_set_ascii(store_, kivtools::kHistoryInfoTable, 0, "Pending", pending.c_str()), Q7_OK);
    // The third device has nothing to do with the merge; any write has to finish the pending
    // change first.
    ASSERT_EQ(observe(h, view(3, "00:1A:2B:3C:4D:23", false), kT0 + 2), Q7_OK);
    EXPECT_EQ(h.find("00:1A:2B:3C:4D:22")->id, keep);
    // Three MACs in two devices: the merged pair and the one just seen.
    EXPECT_EQ(h.devices().size(), 2u);
    // A damaged note is dropped, not thrown.
    for (const char *damaged : {"{\"op\":\"merge\",\"keep\":\"x\"}", "{\"op\":7}", "not json", "[1,2]"}) {
        // The notes cover a missing or wrongly typed field, an operation that is not text, text
        // that is not JSON and JSON that is not an object.
        ASSERT_EQ(q7_set_ascii(store_, kivtools::kHistoryInfoTable, 0, "Pending", damaged), Q7_OK);
        EXPECT_EQ(kivtools::history_problems(store_), std::vector<std::string>{}) << damaged;
        EXPECT_EQ(observe(h, view(4, "00:1A:2B:3C:4D:24", false), kT0 + 3), Q7_OK) << damaged;
    }
    // Slot 4's device is added in the first round and is the same in the later ones: 2 + 1 = 3.
    EXPECT_EQ(h.devices().size(), 3u);
}

TEST_F(HistoryStore, AgeingForgetsByHowLongADeviceWasKnown) {
    struct Case {
        const char *name;
        const char *mac;
        // Lengths in seconds, counted back from now: the device is first seen at now - unseen_for
        // - seen_for and last seen at about now - unseen_for.
        int64_t seen_for, unseen_for;
        bool kept;
    };
    // The rows lie on both sides of each limit: 364 and 366 days for a known device, 23 and 25
    // hours for a private MAC seen only for an hour. A private MAC seen for two days outlives the
    // short limit.
    const std::vector<Case> cases = {
        {"known, unseen for 364 days", "00:1A:2B:00:00:01", 10 * kDay, 364 * kDay, true},
        {"known, unseen for 366 days", "00:1A:2B:00:00:02", 10 * kDay, 366 * kDay, false},
        {"private, seen an hour, unseen 23 hours", "DA:00:00:00:00:03", 3600, 23 * 3600, true},
        {"private, seen an hour, unseen 25 hours", "DA:00:00:00:00:04", 3600, 25 * 3600, false},
        {"private, seen two days, unseen 30 days", "DA:00:00:00:00:05", 2 * kDay, 30 * kDay, true},
    };
    // The longest case reaches back 366 + 10 = 376 days, so its first sighting is still 24 days
    // after kT0.
    const int64_t now = kT0 + 400 * kDay;
    History h(store_);
    int32_t slot = 0;
    for (const Case &c : cases) {
        DeviceView v = view(slot, c.mac, true);
        v.evidence.dhcp.client_id = c.mac;  // none links to another
        // Two sightings, one at each end, give the device the length of time it was known.
        ASSERT_EQ(observe(h, v, now - c.unseen_for - c.seen_for), Q7_OK);
        ASSERT_EQ(observe(h, v, now - c.unseen_for), Q7_OK);
        v.online = false;
        ASSERT_EQ(observe(h, v, now - c.unseen_for + 1), Q7_OK);
        // The slot has to be freed, as a device that holds one is kept whatever its age. The
        // increment gives the next case its own slot.
        ASSERT_EQ(h.slot_freed(slot++, c.mac, now - c.unseen_for + 1, History::Mode::announce), Q7_OK);
    }
    std::vector<HouseholdEvent> events;
    ASSERT_EQ(h.age(now, &events), Q7_OK);
    for (const Case &c : cases) EXPECT_EQ(h.find(c.mac).has_value(), c.kept) << c.name;
    // One for the known device unseen for 366 days and one for the private MAC unseen for 25
    // hours.
    EXPECT_EQ(kinds(events), (std::vector<std::string>{"forgotten", "forgotten"}));
    // A device that holds a slot is never aged out.
    ASSERT_EQ(observe(h, view(40, "00:1A:2B:00:00:09", false), kT0), Q7_OK);
    // Device 09 was last seen 400 days before now, well past the limit, and stays only because it
    // holds slot 40.
    ASSERT_EQ(h.age(now, nullptr), Q7_OK);
    EXPECT_TRUE(h.find("00:1A:2B:00:00:09"));
}

TEST_F(HistoryStore, TheCapForgetsTheOldestAndSessionsAreBounded) {
    kivtools::HistoryLimits limits;
    limits.max_devices = 3;
    limits.max_sessions = 3;
    History h(store_, limits);
    for (int i = 0; i < 3; ++i) {
        // The MACs end in 00, 01 and 02 and are seen one second apart, so 00 is the oldest.
        const std::string mac = "00:1A:2B:00:01:0" + std::to_string(i);
        ASSERT_EQ(observe(h, view(i, mac, true), kT0 + i), Q7_OK);
        // Freed at once, so none of the three is held back by a slot when room is needed.
        ASSERT_EQ(h.slot_freed(i, mac, kT0 + i, History::Mode::announce), Q7_OK);
    }
    std::vector<HouseholdEvent> events;
    ASSERT_EQ(observe(h, view(9, "00:1A:2B:00:01:09", true), kT0 + 10, &events), Q7_OK);
    // Room is made first, so "forgotten" comes before the newcomer's own events.
    EXPECT_EQ(kinds(events), (std::vector<std::string>{"forgotten", "new", "online"}));
    EXPECT_EQ(events[0].mac, "00:1A:2B:00:01:00");
    EXPECT_EQ(h.devices().size(), 3u);
    // Each round closes the open session and starts another. With the first one that makes seven,
    // of which the limit keeps three.
    for (int cycle = 0; cycle < 6; ++cycle) {
        ASSERT_EQ(observe(h, view(9, "00:1A:2B:00:01:09", false), kT0 + 20 + cycle * 10), Q7_OK);
        ASSERT_EQ(observe(h, view(9, "00:1A:2B:00:01:09", true), kT0 + 25 + cycle * 10), Q7_OK);
    }
    const auto d = h.find("00:1A:2B:00:01:09");
    ASSERT_EQ(d->sessions.size(), 3u);
    // The last round has cycle = 5 and starts its session at 25 + 5 * 10 = 75.
    EXPECT_EQ(d->sessions[0].start, kT0 + 75);
}

TEST_F(HistoryStore, AFullStoredDeviceDropsItsOldestSessions) {
    kivtools::HistoryLimits limits;
    // More than the 120 sessions made below, so this limit is not the one that drops any; the room
    // in the stored row is.
    limits.max_sessions = 200;
    History h(store_, limits);
    // The long label takes up room in the row, and each session adds its address.
    DeviceView v = view(1, "00:1A:2B:00:02:01", true, "10.0.0.1", std::string(64, 'x'));
    for (int i = 0; i < 120; ++i) {
        v.online = true;
        v.ip = "10.0.0." + std::to_string(i % 250);
        ASSERT_EQ(observe(h, v, kT0 + i * 10), Q7_OK);
        v.online = false;
        ASSERT_EQ(observe(h, v, kT0 + i * 10 + 5), Q7_OK);
    }
    const auto d = h.find("00:1A:2B:00:02:01");
    ASSERT_TRUE(d);
    // How many fit depends on the row's size, so the test asks only that some were dropped.
    EXPECT_LT(d->sessions.size(), 120u);
    // The last round has i = 119 and starts at 119 * 10 = 1190.
    EXPECT_EQ(d->sessions.front().start, kT0 + 1190) << "the newest session stays";
}

TEST_F(HistoryStore, ReconcileTakesTheListWithoutEvents) {
    History h(store_);
    ASSERT_EQ(observe(h, view(1, "00:1A:2B:00:03:01", true), kT0), Q7_OK);
    ASSERT_EQ(observe(h, view(2, "00:1A:2B:00:03:02", true), kT0), Q7_OK);
    const size_t events_before = h.recent_events(100).size();
    // Now slot 1 is another device and slot 2's device went down; nobody saw when.
    ASSERT_EQ(h.reconcile({view(1, "00:1A:2B:00:03:03", true), view(2, "00:1A:2B:00:03:02", false)}, kT0 + 500), Q7_OK);
    // The changes happened while no one was watching, so the history takes them over but announces
    // nothing.
    EXPECT_EQ(h.recent_events(100).size(), events_before);
    EXPECT_EQ(h.find("00:1A:2B:00:03:01")->slot, -1);
    // The true end is unknown. The last sighting at kT0 is the latest time the device was surely
    // there; kT0 + 500 would add time that nobody saw.
    EXPECT_EQ(h.find("00:1A:2B:00:03:01")->sessions.at(0).end, kT0) << "ended when last seen";
    EXPECT_EQ(h.find("00:1A:2B:00:03:02")->sessions.at(0).end, kT0);
    // A device that the history did not know is recorded from the list, just as silently.
    EXPECT_EQ(h.find("00:1A:2B:00:03:03")->slot, 1);
}

TEST_F(HistoryStore, ANewerFormatIsNotWritten) {
    // Set before the History is made, as if a later program had already written this store.
    ASSERT_EQ(q7_set_uint(store_, kivtools::kHistoryInfoTable, 0, "Version", kivtools::kHistoryFormat + 1), Q7_OK);
    History h(store_);
    // The write is refused with its own code, so that a format this code does not know is not
    // damaged.
    EXPECT_EQ(observe(h, view(1, "00:1A:2B:00:04:01", true), kT0), kivtools::kHistoryNewerFormat);
    EXPECT_TRUE(h.devices().empty());
}

TEST_F(HistoryStore, TheCheckFindsWhatIsWrong) {
    History h(store_);
    ASSERT_EQ(observe(h, view(1, "00:1A:2B:00:05:01", true), kT0), Q7_OK);
    // Has the id and the MAC of the device just recorded, and a session that ends (3) before it
    // starts (5), so this one row gives three problems.
    const std::string twin =
        "{\"id\":1,\"f\":1,\"l\":1,\"c\":1,\"on\":0,\"n\":\"\",\"t\":\"\",\"v\":\"\",\"ip\":\"\",\"if\":\"\","
        "\"s\":-1,\"m\":[[\"00:1A:2B:00:05:01\",1,1]],\"ss\":[[5,3,[],\"\"]]}";
    ASSERT_EQ(q7_set_string(store_, kivtools::kHistoryTable, 100, "Device", twin.c_str()), Q7_OK);
    // JSON that breaks off after the first key, so the row cannot be read as a device.
    ASSERT_EQ(q7_set_string(store_, kivtools::kHistoryTable, 101, "Device", "{\"id\":"), Q7_OK);
    const std::vector<std::string> problems = kivtools::history_problems(store_);
    // Looks for a part of the text only, since the full message also names rows that the test does
    // not fix.
    auto mentions = [&](const std::string &part) {
        return std::any_of(problems.begin(), problems.end(),
                           [&](const std::string &p) { return p.find(part) != std::string::npos; });
    };
    EXPECT_TRUE(mentions("row 100: device #1 is also in row")) << testing::PrintToString(problems);
    EXPECT_TRUE(mentions("belongs to devices #1 and #1"));
    EXPECT_TRUE(mentions("a session from 5 to 3"));
    EXPECT_TRUE(mentions("row 101: not a device"));
    // Both planted rows are emptied again, or the check in TearDown would report them.
    ASSERT_EQ(q7_set_string(store_, kivtools::kHistoryTable, 100, "Device", ""), Q7_OK);
    ASSERT_EQ(q7_set_string(store_, kivtools::kHistoryTable, 101, "Device", ""), Q7_OK);
}

TEST_F(HistoryStore, TheEventFeedFollowsFromAnyProcess) {
    History h(store_);
    ASSERT_EQ(observe(h, view(1, "00:1A:2B:00:06:01", true), kT0), Q7_OK);
    // Without a position the feed starts after the events already stored; with 0 it starts before
    // the first one.
    kivtools::EventFeed from_now(store_), from_start(store_, 0);
    std::vector<HouseholdEvent> got;
    // A wait of 0 only looks: this feed has nothing newer, while the other still has both events
    // to give.
    EXPECT_EQ(from_now.next(got, 0), Q7_E_TIMEOUT);
    EXPECT_EQ(from_start.next(got, 0), Q7_OK);
    EXPECT_EQ(kinds(got), (std::vector<std::string>{"new", "online"}));
    got.clear();
    ASSERT_EQ(observe(h, view(1, "00:1A:2B:00:06:01", false), kT0 + 1), Q7_OK);
    ASSERT_EQ(from_now.next(got, 1000), Q7_OK);
    EXPECT_EQ(kinds(got), (std::vector<std::string>{"offline"}));
    // "new" and "online" took 1 and 2. The position is the number of the last event handed out,
    // from which another feed could go on.
    EXPECT_EQ(got[0].seq, 3u);
    EXPECT_EQ(from_now.position(), 3u);
    got.clear();
    // Each feed keeps its own position, so the event read by from_now is still there for this one.
    ASSERT_EQ(from_start.next(got, 1000), Q7_OK);
    EXPECT_EQ(kinds(got), (std::vector<std::string>{"offline"}));
    // A change that is no event wakes the feed but hands out nothing.
    ASSERT_EQ(q7_set_ascii(store_, "Kivsignature", 0, "DeviceHua", "x"), Q7_OK);
    got.clear();
    // The store did change, but the feed must go on waiting until its time is up and not return
    // early with an empty list.
    EXPECT_EQ(from_now.next(got, 50), Q7_E_TIMEOUT);
    EXPECT_TRUE(got.empty());
}

TEST_F(HistoryStore, JsonKeysAreStable) {
    History h(store_);
    ASSERT_EQ(observe(h, view(1, "00:1A:2B:00:07:01", true), kT0), Q7_OK);
    std::vector<std::string> keys;
    const kivtools::json device = kivtools::to_json(*h.find_slot(1));
    for (const auto &item : device.items()) keys.push_back(item.key());
    // Compared as a list, so a key that is renamed, added or moved fails the test; readers of the
    // JSON may depend on them.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id", "first_seen", "last_seen", "last_change", "online", "private", "label",
                                        "type", "vendor", "ip", "iface", "slot", "macs", "sessions", "blocked"}));
    keys.clear();
    for (const auto &item : device["macs"][0].items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"mac", "first_seen", "last_seen", "slot", "online"}));
    keys.clear();
    const HouseholdEvent e = h.recent_events(1).at(0);
    const kivtools::json event = kivtools::to_json(e);
    for (const auto &item : event.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"seq", "time", "kind", "device", "label", "type", "vendor", "ip", "mac",
                                              "slot"}));
    // An event written as JSON text and read back must be equal in each field, or one would be
    // lost between writer and reader.
    EXPECT_EQ(kivtools::event_from_json(kivtools::dump_json(kivtools::to_json(e))), e);
    // An open session is stored with an end of 0 but shown as null, so that a reader does not take
    // 0 for a time.
    EXPECT_TRUE(device["sessions"][0]["end"].is_null());
}

}  // namespace

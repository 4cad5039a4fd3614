// The lab end to end, with assertions: dnsmasq running the lease hook and the presence
// daemon in network namespaces, real udhcpc clients and a static one (scripts/lab.sh
// builds it); then one client leaves without a release and one with a release. What is
// checked is the store's contents. Needs root, network namespaces, dnsmasq and busybox.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "kivtools/device_view.h"
#include "kivtools/oui.h"
#include "support.h"

namespace {

using producertest::shell;
using producertest::StoreFixture;
using producertest::wait_until;

const std::string kLab = LAB_SCRIPT;
const std::string kBuild = BUILD_DIR;

struct Client {
    std::string kind, name, mac, host_or_ip, vendor_class;
};

class Lab : public StoreFixture {
protected:
    void SetUp() override {
        std::string why = producertest::why_no_netns();
        if (why.empty()) why = producertest::why_no_neighbour_dump();  // the presence daemon's
        if (why.empty() && !shell("command -v dnsmasq >/dev/null && command -v busybox >/dev/null"))
            why = "needs dnsmasq and busybox (scripts/install-deps.sh)";
        if (!why.empty()) GTEST_SKIP() << why;
        StoreFixture::SetUp();
        // The lab keeps its store in DIR/store: the fixture's own.
        run_dir_ = std::filesystem::path(store_dir()).parent_path().string();
        started_ = true;
        ASSERT_TRUE(lab("start")) << logs();
        std::ifstream list(run_dir_ + "/clients");
        for (std::string line; std::getline(list, line);) {
            std::istringstream words(line);
            Client c;
            words >> c.kind >> c.name >> c.mac >> c.host_or_ip >> c.vendor_class;
            clients_.push_back(c);
        }
        registry_.load(oui::kRegistryDir);
    }

    void TearDown() override {
        if (HasFailure()) std::cerr << "lab logs:\n" << logs();
        if (started_) {
            EXPECT_TRUE(lab("stop"));
        }
        StoreFixture::TearDown();
    }

    // LAB_EVIDENCE=1 adds the recognition service and its clients (LabEvidence below).
    virtual const char *evidence() const { return "0"; }
    bool lab(const std::string &phase) {
        return shell("BUILD=" + kBuild + " LAB_AWAY_AFTER=3 LAB_PREFIX=k22lab LAB_EVIDENCE=" + evidence() + " bash " +
                     kLab + " " + phase + " " + run_dir_ + " >>" + run_dir_ + "/lab.log 2>&1");
    }
    std::string logs() const {
        return producertest::read_file(run_dir_ + "/lab.log") + producertest::read_file(run_dir_ + "/dnsmasq.log") +
               producertest::read_file(run_dir_ + "/presence.log") +
               producertest::read_file(run_dir_ + "/kivident.log");
    }
    const Client &client(const std::string &name) const {
        for (const Client &c : clients_)
            if (c.name == name) return c;
        static const Client none;
        return none;
    }
    std::string sig(const Client &c, const char *name) const { return field("Kivsignature", slot_of(c.mac), name); }
    std::string ids(const Client &c, const char *name) const { return field("DeviceIdList", slot_of(c.mac), name); }
    std::string lab_env(const std::string &name) const {
        const std::string text = producertest::read_file(run_dir_ + "/lab.env");
        const auto at = text.find(name + "=");
        return at == std::string::npos ? "" : text.substr(at + name.size() + 1, text.find('\n', at) - at - name.size() - 1);
    }

    std::string run_dir_;
    bool started_ = false;
    std::vector<Client> clients_;
    oui::Registry registry_;
};

TEST_F(Lab, LeasesAStaticDeviceAndBothDeparturesShowInTheList) {
    ASSERT_EQ(clients_.size(), 6u);
    ASSERT_TRUE(wait_until([&] { return get_total_kiv_entries_used() == 6; }, std::chrono::seconds(20)))
        << get_total_kiv_entries_used() << " devices\n" << logs();
    // The presence daemon may list a DHCP client before dnsmasq has run the hook for it
    // (dnsmasq runs its script one event at a time), and the vendor arrives in a second
    // call after the signature: wait for both producers' last writes.
    ASSERT_TRUE(wait_until(
        [&] {
            for (const Client &c : clients_) {
                if (ids(c, "DeviceMacVendor") != registry_.vendor_of(std::string_view(c.mac))) return false;
                if (c.kind == "dhcp" && (sig(c, "DeviceDHCPVendor") != c.vendor_class || sig(c, "DeviceDHCPHostname") != c.host_or_ip))
                    return false;
            }
            return true;
        },
        std::chrono::seconds(30)))
        << logs();

    for (const Client &c : clients_) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sig(c, "Devicestate"), "UP");
        EXPECT_EQ(sig(c, "DeviceConnectionInterface"), "br0");
        if (c.kind == "dhcp") {
            EXPECT_EQ(sig(c, "DeviceDHCPHostname"), c.host_or_ip);
            EXPECT_EQ(sig(c, "DeviceDHCPVendor"), c.vendor_class);
            EXPECT_NE(sig(c, "DeviceDHCPOptions"), "");
            EXPECT_EQ(sig(c, "DeviceIP").rfind("10.77.0.1", 0), 0u) << sig(c, "DeviceIP");
        } else {
            EXPECT_EQ(sig(c, "DeviceIP"), c.host_or_ip);
            EXPECT_EQ(sig(c, "DeviceDHCPHostname"), "");
        }
    }
    EXPECT_EQ(ids(client("phone"), "DeviceMacVendor"), "") << "a private address is not looked up";

    const Client &silent = client(lab_env("leaves_silently"));
    const Client &released = client(lab_env("releases"));
    ASSERT_FALSE(silent.mac.empty());
    ASSERT_FALSE(released.mac.empty());
    ASSERT_TRUE(lab("depart")) << logs();
    EXPECT_TRUE(wait_until([&] { return sig(released, "Devicestate") == "DOWN"; })) << logs();
    EXPECT_TRUE(wait_until([&] { return sig(silent, "Devicestate") == "DOWN"; })) << logs();
    EXPECT_EQ(get_total_kiv_entries_used(), 6) << "departed devices stay in the list";
    for (const Client &c : clients_) {
        if (c.name != silent.name && c.name != released.name) {
            EXPECT_EQ(sig(c, "Devicestate"), "UP") << c.name;
        }
    }
}

// dnsmasq reads its lease file back when it starts and runs the hook on every lease: the
// device that left without a release still has its lease there, but the neighbour table
// has no answer from it, so it stays DOWN; the devices that are here stay UP.
TEST_F(Lab, ADhcpServerRestartBringsNoDepartedDeviceBack) {
    ASSERT_TRUE(wait_until(
        [&] {
            if (get_total_kiv_entries_used() != 6) return false;
            for (const Client &c : clients_)
                if (sig(c, "Devicestate") != "UP") return false;
            return true;
        },
        std::chrono::seconds(30)))
        << logs();
    const Client &silent = client(lab_env("leaves_silently"));
    const Client &released = client(lab_env("releases"));
    ASSERT_TRUE(lab("depart")) << logs();
    ASSERT_TRUE(wait_until([&] {
        return sig(silent, "Devicestate") == "DOWN" && sig(released, "Devicestate") == "DOWN";
    })) << logs();

    ASSERT_TRUE(lab("restart-dhcp")) << logs();
    const std::string notice =
        silent.mac + ": lease of " + sig(silent, "DeviceIP") + " not confirmed by the neighbour table; left DOWN";
    EXPECT_TRUE(wait_until([&] {
        return producertest::read_file(run_dir_ + "/dnsmasq.log").find(notice) != std::string::npos;
    })) << logs();
    for (const Client &c : clients_) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sig(c, "Devicestate"), c.name == silent.name || c.name == released.name ? "DOWN" : "UP");
    }
}

// The lab with the recognition service: avahi-daemon and kivident in the gateway, clients
// that lease with the vendor classes, host names and options of real systems and announce
// themselves over mDNS and SSDP. Each ends with the label and the type a person
// recognises (the lab's table says which).
class LabEvidence : public Lab {
protected:
    void SetUp() override {
#if !KIVIDENT_SSDP
        GTEST_SKIP() << "kivident is built without SSDP here (gssdp and libsoup were not found): the lab's SSDP "
                        "clients cannot run";
#endif
        if (!shell("command -v avahi-daemon >/dev/null && command -v dbus-daemon >/dev/null && "
                   "/usr/bin/python3 -c 'import zeroconf' 2>/dev/null"))
            GTEST_SKIP() << "needs avahi-daemon, dbus-daemon and python3-zeroconf (scripts/install-deps.sh)";
        Lab::SetUp();
    }
    const char *evidence() const override { return "1"; }
};

struct Expected {
    std::string name, mac, label, type;
};

TEST_F(LabEvidence, EveryClientEndsWithTheLabelAndTypeOfItsEvidence) {
    std::vector<Expected> expected;
    std::ifstream list(run_dir_ + "/evidence-clients");
    for (std::string line; std::getline(list, line);) {
        std::vector<std::string> fields;
        std::stringstream words(line);
        for (std::string field; std::getline(words, field, '|');) fields.push_back(field);
        ASSERT_EQ(fields.size(), 9u) << line;
        expected.push_back({fields[0], fields[1], fields[7], fields[8]});
    }
    ASSERT_GE(expected.size() + clients_.size(), 30u);
    const auto labels = [&] {
        std::map<std::string, kivtools::DeviceView> by_mac;
        std::vector<kivtools::DeviceView> views;
        if (kivtools::read_device_views(views).ok())
            for (const auto &v : views) by_mac[v.mac] = v;
        return by_mac;
    };
    const auto all_right = [&] {
        const auto views = labels();
        for (const Expected &e : expected) {
            const auto v = views.find(e.mac);
            if (v == views.end() || v->second.label.text != e.label || v->second.type != e.type) return false;
        }
        return true;
    };
    const bool right = wait_until(all_right, std::chrono::seconds(40));
    const auto views = labels();
    for (const Expected &e : expected) {
        SCOPED_TRACE(e.name);
        ASSERT_TRUE(views.count(e.mac)) << "not listed";
        const kivtools::DeviceView &v = views.at(e.mac);
        EXPECT_EQ(v.label.text, e.label) << v.label.source;
        EXPECT_EQ(v.type, e.type) << v.evidence.recognition.type.from;
    }
    EXPECT_TRUE(right) << logs();
}

}  // namespace

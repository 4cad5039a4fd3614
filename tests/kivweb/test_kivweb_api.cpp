// kivweb's JSON API against a real kivweb process on a store filled by kivctl: every
// endpoint's answer and its refusals (no session, wrong CSRF token, bad bodies, unknown
// devices), the changes as kivctl sees them afterwards, the event stream, the page files'
// caching and headers, and what kivweb refuses at start.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "kivweb_process.h"

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using kivwebtest::Output;
using kivwebtest::Process;
using kivwebtest::Server;
using kivwebtest::Workspace;

// The online state matters as much as the address: removal of this device is refused with 409, and
// several tests compare its name and access with fixed texts, so a test that changes those puts
// them back.
constexpr const char *kTv = "64:95:6C:2A:40:05";        // demo: online
constexpr const char *kMacBook = "A4:83:E7:05:D1:04";   // demo: offline
constexpr const char *kGardenCam = "EC:71:DB:55:0C:08"; // demo: offline
// No test may report this address to the store, since the 404 checks rest on its being absent. The
// tests that add devices use other addresses and remove them again.
constexpr const char *kUnknown = "02:00:00:00:00:99";

// The value of one attribute-less cookie from a Set-Cookie header.
std::string cookie_value(const std::string &set_cookie) {
    // Keeps the name=value pair ready to go back in a Cookie header: "kivweb_session=ab; HttpOnly"
    // gives "kivweb_session=ab". Without a ';' find returns npos and the whole text is kept.
    return set_cookie.substr(0, set_cookie.find(';'));
}

// A client that logs in and sends the session cookie and CSRF token with every change.
class Api {
public:
    // The timeout is in seconds and bounds a wait for an answer, so a server that hangs gives an
    // empty result instead of blocking the test run.
    explicit Api(int port) : client_("127.0.0.1", port) { client_.set_read_timeout(10); }

    // Stores the cookie and token on a 200 alone, so a refused login leaves an earlier session's
    // values in place. The result is handed back in either case, empty when no answer came, for
    // the caller to check.
    httplib::Result login(const std::string &password = kivwebtest::kPassword) {
        auto r = client_.Post("/api/v1/login", json{{"password", password}}.dump(), "application/json");
        if (r && r->status == 200) {
            cookie_ = cookie_value(r->get_header_value("Set-Cookie"));
            csrf_ = json::parse(r->body)["csrf"];
        }
        return r;
    }
    // Leaves out whatever is still empty, so before a login this yields no headers. With with_csrf
    // false it gives a valid session without its token, which is the starting point of the CSRF
    // test.
    httplib::Headers headers(bool with_csrf = true) const {
        httplib::Headers h;
        if (!cookie_.empty()) h.emplace("Cookie", cookie_);
        if (with_csrf && !csrf_.empty()) h.emplace("X-CSRF-Token", csrf_);
        return h;
    }
    httplib::Result get(const std::string &path) { return client_.Get(path, headers()); }
    // A request with a method and a body (empty body: none), with the session's headers.
    httplib::Result send(const std::string &method, const std::string &path, const std::string &body = "",
                         httplib::Headers h = {}, const std::string &type = "application/json") {
        // An empty map means "the session's own headers", not "no headers". A caller that wants to
        // leave the cookie or the token out has to pass a map with at least one entry;
        // headers(false) after a login still holds the cookie.
        if (h.empty()) h = headers();
        if (method == "POST") return client_.Post(path, h, body, type);
        if (method == "PUT") return client_.Put(path, h, body, type);
        if (method == "PATCH") return client_.Patch(path, h, body, type);
        if (method == "DELETE") return client_.Delete(path, h, body, type);
        // Any method not named above goes out as a GET, and its body is dropped.
        return client_.Get(path, h);
    }
    httplib::Client &client() { return client_; }
    // Public with cookie_, so that tests can compare the token with what the server says and build
    // a wrong one of the same length.
    std::string csrf_;
    std::string cookie_;

private:
    httplib::Client client_;
};

// The result must hold a response, as it is dereferenced unchecked. A body that is not JSON
// throws, which googletest reports as a failure of the running test.
json body_of(const httplib::Result &r) { return json::parse(r->body); }

// One kivweb for the suite, on the demo network; tests that change a device restore it or
// use a device of their own.
class KivwebApi : public ::testing::Test {
protected:
    // The order is fixed: the demo fills the store, then the password is set, then the server
    // starts, because kivweb exits when no password is set. A failed ASSERT returns from this
    // function with server_ possibly still null, and SetUp checks for that.
    static void SetUpTestSuite() {
        work_ = new Workspace();
        ASSERT_FALSE(work_->dir().empty());
        // Not a failure: SetUp finds the same reason and skips each test with it.
        if (!work_->cannot_run().empty()) return;
        const Output demo = work_->kivctl("demo");
        ASSERT_EQ(demo.exit, 0) << demo.text;
        ASSERT_TRUE(work_->set_password());
        server_ = new Server(*work_);
        ASSERT_NE(server_->port(), 0) << server_->process().output();
    }
    static void TearDownTestSuite() {
        // The server goes before the workspace, whose destructor removes the directory holding the
        // store and page files the server was given.
        delete server_;
        delete work_;
    }
    // Each test gets a client and a session of its own, so what one test does to its session does
    // not reach the next. The store and the server process are shared.
    void SetUp() override {
        if (!work_->cannot_run().empty()) GTEST_SKIP() << work_->cannot_run();
        ASSERT_NE(server_, nullptr);
        ASSERT_NE(server_->port(), 0);
        api_ = std::make_unique<Api>(server_->port());
        auto r = api_->login();
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
    }

    // Reads the record through kivctl instead of the API, so a change made through kivweb is
    // confirmed by a second program. EXPECT is used because ASSERT cannot stand in a function that
    // returns a value; output that does not parse gives a discarded value instead of an exception.
    static json show(const std::string &mac) {
        const Output out = work_->kivctl("show --json " + mac);
        EXPECT_EQ(out.exit, 0) << out.text;
        return json::parse(out.text, nullptr, false);
    }

    // Static because googletest builds a new fixture object for each test, while the store and the
    // server are set up once for the suite.
    static Workspace *work_;
    static Server *server_;
    std::unique_ptr<Api> api_;
};
Workspace *KivwebApi::work_ = nullptr;
Server *KivwebApi::server_ = nullptr;

// ------------------------------------------------------------------ refusals

struct Endpoint {
    // One request of the two refusal tests. An empty body means that none is needed.
    std::string method, path, body;
};

// The changes carry bodies of the right shape, so a refusal comes from the session or token check
// and not from the body. The DELETE names an offline device on purpose: an online one would be
// refused anyway, while this one would really disappear if the check let the request through.
const std::vector<Endpoint> kEndpoints = {
    {"GET", "/api/v1/devices", ""},
    {"GET", std::string("/api/v1/devices/") + kTv, ""},
    {"GET", "/api/v1/summary", ""},
    {"GET", "/api/v1/types", ""},
    {"GET", "/api/v1/acl", ""},
    {"GET", "/api/v1/events", ""},
    {"PATCH", std::string("/api/v1/devices/") + kTv, R"({"name":"x"})"},
    {"PUT", std::string("/api/v1/devices/") + kTv + "/access", R"({"access":"block"})"},
    {"DELETE", std::string("/api/v1/devices/") + kMacBook, ""},
    {"PUT", "/api/v1/acl", R"({"acl":true})"},
    {"GET", "/api/v1/schedules", ""},
    {"POST", "/api/v1/schedules", R"({"name":"x","devices":[],"windows":"21:00-07:00"})"},
    {"DELETE", "/api/v1/schedules/x", ""},
    {"POST", std::string("/api/v1/devices/") + kTv + "/pause", R"({"minutes":5})"},
    {"GET", "/api/v1/history", ""},
    {"GET", std::string("/api/v1/history/") + kTv, ""},
    {"GET", "/api/v1/household-events", ""},
    {"DELETE", std::string("/api/v1/history/") + kMacBook, ""},
    {"POST", std::string("/api/v1/history/") + kTv + "/merge", R"({"other":"#1"})"},
    {"POST", std::string("/api/v1/history/") + kTv + "/split", R"({"mac":"64:95:6C:2A:40:05"})"},
    {"POST", "/api/v1/logout", ""},
};

TEST_F(KivwebApi, EveryEndpointRefusesARequestWithoutASession) {
    Api stranger(server_->port());
    for (const auto &e : kEndpoints) {
        // A non-empty map keeps send() from filling in headers of its own, and the header itself
        // has no meaning to the test.
        const auto r = stranger.send(e.method, e.path, e.body, {{"X-Nothing", "1"}});
        ASSERT_TRUE(r) << e.method << " " << e.path;
        EXPECT_EQ(r->status, 401) << e.method << " " << e.path;
        EXPECT_EQ(body_of(r)["error"], "log in first");
    }
    // A made-up session token is no session either.
    const auto r = stranger.send("GET", "/api/v1/devices", "", {{"Cookie", "kivweb_session=00ff"}});
    EXPECT_EQ(r->status, 401);
}

// Sends every change of the table twice with a valid session cookie, once without a token and once
// with a wrong one. The 403 sets this apart from the 401 of a request without a session.
TEST_F(KivwebApi, EveryChangeRefusesAMissingOrWrongCsrfToken) {
    for (const auto &e : kEndpoints) {
        if (e.method == "GET") continue;
        httplib::Headers no_token = api_->headers(false);
        httplib::Headers wrong = api_->headers(false);
        // As long as the real token but all zeros, so the refusal must come from comparing the
        // contents and not from the length.
        wrong.emplace("X-CSRF-Token", std::string(api_->csrf_.size(), '0'));
        for (const auto &h : {no_token, wrong}) {
            const auto r = api_->send(e.method, e.path, e.body, h);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 403) << e.method << " " << e.path;
            EXPECT_NE(body_of(r)["error"].get<std::string>().find("CSRF"), std::string::npos);
        }
    }
    // Nothing changed.
    EXPECT_EQ(show(kTv)["allow_or_block"], "allow");
    // show() also expects kivctl to succeed, so a removal that slipped through would fail here.
    EXPECT_EQ(show(kMacBook)["device_mac"], kMacBook);
    // The table ends with logout. Had that request been carried out without a valid token, this
    // session would be gone and the answer 401.
    EXPECT_EQ(api_->get("/api/v1/devices")->status, 200);  // and the session still works
}

struct BadBody {
    const char *what;
    std::string body;
    std::string type;
    int status;
    // A part of the text expected in the answer's "error", not the whole of it.
    const char *message;
};

TEST_F(KivwebApi, BadBodiesAreRefusedWithAMessage) {
    // The length cases sit one byte past the limit: 64 where 63 fit for a name, 32 where 31 fit
    // for a type. The long body has over 20000 bytes against 16384, and is refused by its size
    // with 413 before the length of the name matters.
    const std::vector<BadBody> cases = {
        {"malformed JSON", R"({"name": )", "application/json", 400, "malformed JSON"},
        {"not an object", R"(["name"])", "application/json", 400, "must be a JSON object"},
        {"not JSON at all", "name=x", "application/x-www-form-urlencoded", 415, "must be JSON"},
        {"value not a string", R"({"name": 5})", "application/json", 400, "name must be a string"},
        {"unknown key", R"({"colour": "red"})", "application/json", 400, "unknown key \"colour\""},
        {"nothing to change", R"({})", "application/json", 400, "nothing to change"},
        // What is stored is what was asked: a value that does not fit whole is refused.
        {"name of 64 bytes", json{{"name", std::string(64, 'n')}}.dump(), "application/json", 400,
         "64 bytes long; at most 63 fit"},
        {"type of 32 bytes", json{{"type", std::string(32, 't')}}.dump(), "application/json", 400, "at most 31"},
        {"16 emoji, 64 bytes",
         json{{"name",
               [] {
                   // Each of these characters takes 4 bytes in UTF-8, so 16 of them make 64 bytes.
                   // The limit counts bytes, which is why a name of 16 characters can be too long.
                   std::string s;
                   for (int i = 0; i < 16; ++i) s += "\xF0\x9F\x98\x80";
                   return s;
               }()}}
             .dump(),
         "application/json", 400, "at most 63 fit"},
        {"a NUL inside", R"({"name": "ab\u0000cd"})", "application/json", 400, "control character (U+0000)"},
        {"a line break", R"({"brand": "a\nb"})", "application/json", 400, "control character (U+000A)"},
        {"a C1 control", R"({"model": "a\u0085b"})", "application/json", 400, "control character (U+0085)"},
        {"body over 16 KiB", json{{"name", std::string(20000, 'n')}}.dump(), "application/json", 413, "too long"},
    };
    const std::string path = std::string("/api/v1/devices/") + kTv;
    for (const auto &c : cases) {
        // The empty header map gives each request the valid session and token, so what is refused
        // is the body or its type.
        const auto r = api_->send("PATCH", path, c.body, {}, c.type);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what << ": " << r->body;
        // A body that is not JSON parses to a discarded value, for which contains() is false. The
        // ASSERT then prints the raw answer instead of the test ending in an exception.
        const json body = json::parse(r->body, nullptr, false);
        ASSERT_TRUE(body.contains("error")) << c.what << ": " << r->body;
        EXPECT_NE(body["error"].get<std::string>().find(c.message), std::string::npos) << c.what << ": " << r->body;
    }
    EXPECT_EQ(show(kTv)["display_name_custom"], "Living room TV");  // demo's name kept

    // These are valid JSON objects with the right key and a wrong value: an unknown word, a number
    // where a word belongs, and a string where a boolean belongs.
    const std::vector<std::pair<std::string, std::string>> other_bodies = {
        {"/api/v1/devices/" + std::string(kTv) + "/access", R"({"access": "maybe"})"},
        {"/api/v1/devices/" + std::string(kTv) + "/access", R"({"access": 0})"},
        {"/api/v1/acl", R"({"acl": "on"})"},
    };
    for (const auto &[p, b] : other_bodies) EXPECT_EQ(api_->send("PUT", p, b)->status, 400) << p << " " << b;
}

// Keeps two refusals apart for each method: text that names no possible device is 400, and a
// well-formed address that is not in the table is 404. The all-zero address counts with the first
// kind, although it has the form of a MAC.
TEST_F(KivwebApi, MalformedMacsGet400AndUnknownMacs404) {
    for (const std::string method : {"GET", "PATCH", "DELETE"}) {
        // PATCH needs a body that would be accepted, or the 400 could come from the body instead
        // of the address.
        const std::string body = method == "PATCH" ? R"({"name":"x"})" : "";
        const auto bad = api_->send(method, "/api/v1/devices/not-a-mac", body);
        EXPECT_EQ(bad->status, 400) << method;
        EXPECT_NE(body_of(bad)["error"].get<std::string>().find("invalid MAC"), std::string::npos);
        const auto free_slot = api_->send(method, "/api/v1/devices/00:00:00:00:00:00", body);
        EXPECT_EQ(free_slot->status, 400) << method;
        const auto unknown = api_->send(method, std::string("/api/v1/devices/") + kUnknown, body);
        EXPECT_EQ(unknown->status, 404) << method << " " << unknown->body;
        // The words come under "message" here, whereas the malformed address above is answered
        // under "error".
        EXPECT_EQ(body_of(unknown)["message"], "no such device") << unknown->body;
    }
    const auto access = api_->send("PUT", std::string("/api/v1/devices/") + kUnknown + "/access", R"({"access":"block"})");
    EXPECT_EQ(access->status, 404);
    EXPECT_EQ(api_->get("/api/v1/nothing")->status, 404);
}

// The history's routes check their text before they look: a device named by nothing a
// device can be named by is 400, one the history does not keep 404, and a route or method
// the history has not 404.
TEST_F(KivwebApi, HistoryRoutesRefuseBadTextUnknownDevicesAndUnknownRoutes) {
    // The ids mark the borders of the check: 0 is no id and 99999999999 is beyond 32 bits (at most
    // 4294967295), so both are 400, while 4000000000 fits and is looked up, giving 404. The max
    // values 0 and 1025 lie just outside 1 to 1024. The bad bodies sent to device 1 get 400, not
    // 404, because the text is checked first.
    const struct {
        const char *method, *path, *body;
        int status;
        const char *message;  // in "message" or "error"
    } cases[] = {
        {"GET", "/api/v1/history/not-a-mac", "", 400, "invalid MAC"},
        {"GET", "/api/v1/history/0", "", 400, "invalid device id"},
        {"GET", "/api/v1/history/99999999999", "", 400, "invalid device id"},
        {"GET", "/api/v1/history/4000000000", "", 404, "no such device in the history"},
        {"GET", "/api/v1/history/02:00:00:00:00:99", "", 404, "no such device in the history"},
        {"DELETE", "/api/v1/history/4000000000", "", 404, "no such device in the history"},
        {"POST", "/api/v1/history/4000000000/merge", R"({"other":"#1"})", 404, "no such device"},
        {"POST", "/api/v1/history/1/merge", R"({"other":5})", 400, "{\"other\""},
        {"POST", "/api/v1/history/1/merge", R"({})", 400, "{\"other\""},
        {"POST", "/api/v1/history/1/split", R"({"mac":"nope"})", 400, "invalid MAC"},
        {"POST", "/api/v1/history/1/split", R"({})", 400, "{\"mac\""},
        {"POST", "/api/v1/history/1/split", R"([1])", 400, "must be a JSON object"},
        {"GET", "/api/v1/history/1/split", "", 404, "no such page"},
        {"PUT", "/api/v1/history/1", "{}", 404, "no such page"},
        {"POST", "/api/v1/history/1/rename", "{}", 404, "no such page"},
        {"GET", "/api/v1/household-events?max=0", "", 400, "1 to 1024"},
        {"GET", "/api/v1/household-events?max=1025", "", 400, "1 to 1024"},
        {"GET", "/api/v1/household-events?max=ten", "", 400, "1 to 1024"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
        const auto r = api_->send(c.method, c.path, c.body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body;
        const json body = json::parse(r->body, nullptr, false);
        // Takes "message" when there is one and otherwise "error", as the refusals use either key
        // depending on where they arise.
        const std::string text = body.value("message", body.value("error", std::string()));
        EXPECT_NE(text.find(c.message), std::string::npos) << r->body;
    }
    // This suite starts no history service, and the list must be answered all the same. The check
    // is for an array, not for any event in it.
    const auto recent = api_->get("/api/v1/household-events");
    ASSERT_EQ(recent->status, 200) << recent->body;
    EXPECT_TRUE(body_of(recent)["events"].is_array());
}

// ------------------------------------------------------------------ reads

TEST_F(KivwebApi, DeviceListHoldsTheDemoNetworkWithDerivedFields) {
    const auto r = api_->get("/api/v1/devices");
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
    const json list = body_of(r);
    // The count holds in any test order because tests that add a device remove it and the one that
    // removes a demo device reports it again. A new test has to do the same.
    ASSERT_EQ(list.size(), 12u);
    // Exactly kivctl's device view.
    EXPECT_EQ(list, json::parse(work_->kivctl("list --json").text));
    const json tv = *std::find_if(list.begin(), list.end(), [](const json &d) { return d["mac"] == kTv; });
    EXPECT_EQ(tv["display_name"], "Living room TV");
    EXPECT_EQ(tv["online"], true);
    EXPECT_EQ(tv["access"], "allow");
    EXPECT_EQ(tv["is_private_mac"], false);
    const json guest =
        *std::find_if(list.begin(), list.end(), [](const json &d) { return d["mac"] == "DA:A1:19:6E:52:0C"; });
    // The bit 0x02 of the first byte marks such an address: 0xDA is 11011010 and has it set, while
    // the TV's 0x64 is 01100100 and has not.
    EXPECT_EQ(guest["is_private_mac"], true);  // locally administered
    const json mac_book = *std::find_if(list.begin(), list.end(), [](const json &d) { return d["mac"] == kMacBook; });
    EXPECT_EQ(mac_book["online"], false);
}

TEST_F(KivwebApi, OneDeviceHasEveryFieldOfItsRecord) {
    const auto r = api_->get(std::string("/api/v1/devices/") + kTv);
    ASSERT_EQ(r->status, 200);
    const json device = body_of(r);
    EXPECT_EQ(device, show(kTv));
    // Lower-case MAC text names the same device.
    std::string lower = kTv;
    for (auto &c : lower) c = static_cast<char>(std::tolower(c));
    EXPECT_EQ(body_of(api_->get("/api/v1/devices/" + lower))["mac"], kTv);
}

// The same numbers are checked three ways: against fixed counts (12 + 244 = 256 slots), against a
// count of the slot map itself, and against kivctl's summary. The up and down counts are taken
// from the answer, so they need not be fixed here.
TEST_F(KivwebApi, SummaryCountsAndSlotMapMatchTheList) {
    const json s = body_of(api_->get("/api/v1/summary"));
    EXPECT_EQ(s["in_use"], 12);
    EXPECT_EQ(s["free"], 244);
    const std::vector<std::string> slots = s["slots"];
    ASSERT_EQ(slots.size(), 256u);
    EXPECT_EQ(std::count(slots.begin(), slots.end(), "free"), 244);
    EXPECT_EQ(std::count(slots.begin(), slots.end(), "UP"), s["up"].get<int>());
    EXPECT_EQ(std::count(slots.begin(), slots.end(), "DOWN"), s["down"].get<int>());
    EXPECT_EQ(s, json::parse(work_->kivctl("summary --json").text));
}

TEST_F(KivwebApi, TypesListTheCatalogue) {
    const json t = body_of(api_->get("/api/v1/types"));
    // Fixed counts: adding or removing a catalogue entry or a type means changing these numbers
    // too.
    EXPECT_EQ(t["catalogue"].size(), 151u);
    EXPECT_EQ(t["types"].size(), 28u);
    EXPECT_EQ(t["types"][0]["type_id"], 1);
}

// ------------------------------------------------------------------ changes

TEST_F(KivwebApi, CustomValuesGoThroughTheDisplayCallsAndShowInKivctl) {
    const std::string path = std::string("/api/v1/devices/") + kTv;
    const auto r = api_->send("PATCH", path, R"({"name":"Den TV <b>","type":"Television","model":"C3","brand":"LG"})");
    ASSERT_EQ(r->status, 200) << r->body;
    const json body = body_of(r);
    EXPECT_EQ(body["ok"], true);
    // The top-level "call" names the last of the four calls made, while "calls" lists them all.
    EXPECT_EQ(body["call"], "update_device_displaybrand");
    EXPECT_EQ(body["message"], "done");
    // Each value is a call of its own, each answered in words.
    const json done = {"done", "done", "done", "done"};
    json calls = json::array(), messages = json::array();
    for (const json &c : body["calls"]) calls.push_back(c["call"]), messages.push_back(c["message"]);
    EXPECT_EQ(calls, json({"update_device_displayname", "update_device_displaytype", "update_device_displaymodel",
                           "update_device_displaybrand"}));
    EXPECT_EQ(messages, done);
    // The markup comes back unchanged: the API treats a name as plain text and leaves escaping to
    // whoever displays it.
    EXPECT_EQ(body["device"]["display_name"], "Den TV <b>");
    const json record = show(kTv);
    EXPECT_EQ(record["display_name_custom"], "Den TV <b>");
    EXPECT_EQ(record["device_type_custom"], "Television");
    EXPECT_EQ(record["display_model_custom"], "C3");
    EXPECT_EQ(record["display_brand_custom"], "LG");
    // The name goes back because other tests compare it with the fixed text "Living room TV".
    ASSERT_EQ(api_->send("PATCH", path, R"({"name":"Living room TV"})")->status, 200);
    EXPECT_EQ(show(kTv)["display_name_custom"], "Living room TV");
}

TEST_F(KivwebApi, BlockAndAllowRoundTrip) {
    const std::string path = std::string("/api/v1/devices/") + kTv + "/access";
    auto r = api_->send("PUT", path, R"({"access":"block"})");
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(body_of(r)["call"], "kiv_update_pause_list");
    EXPECT_EQ(body_of(r)["device"]["access"], "block");
    EXPECT_EQ(show(kTv)["allow_or_block"], "block");

    // Asking for the state the device already has is a conflict and not a silent success. The
    // answer carries the call's own status number next to its words.
    r = api_->send("PUT", path, R"({"access":"block"})");  // already blocked
    EXPECT_EQ(r->status, 409);
    EXPECT_EQ(body_of(r)["status"], -22);
    EXPECT_NE(body_of(r)["message"].get<std::string>().find("no listed device changed"), std::string::npos);

    // Put back because the CSRF test expects this device to be allowed.
    ASSERT_EQ(api_->send("PUT", path, R"({"access":"allow"})")->status, 200);
    EXPECT_EQ(show(kTv)["allow_or_block"], "allow");
}

TEST_F(KivwebApi, RemovalTakesOfflineDevicesOnly) {
    auto r = api_->send("DELETE", std::string("/api/v1/devices/") + kTv);
    // 409 and not 404: the device is known, but its state forbids the removal. The check through
    // kivctl below shows that the record stayed.
    EXPECT_EQ(r->status, 409);
    EXPECT_EQ(body_of(r)["message"], "the device is online (UP) and is not removed");
    EXPECT_EQ(show(kTv)["device_mac"], kTv);

    r = api_->send("DELETE", std::string("/api/v1/devices/") + kGardenCam);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(body_of(r)["call"], "kiv_remove_macaddress_entry");
    EXPECT_EQ(api_->get(std::string("/api/v1/devices/") + kGardenCam)->status, 404);
    EXPECT_NE(work_->kivctl(std::string("show ") + kGardenCam).exit, 0);
    // Back as the demo had it, for the other tests.
    ASSERT_EQ(work_->kivctl(std::string("report signature --mac ") + kGardenCam +
                            " --ip 192.168.1.41 --state DOWN --dhcp-hostname garden-cam")
                  .exit,
              0);
}

TEST_F(KivwebApi, TimeRulesAreTheRowsKivctlReads) {
    // A window over the whole day makes the rule block whatever time the test runs at, so
    // "blocking" can be checked as true.
    const std::string add = std::string(R"({"name":"homework","devices":[")") + kTv + R"("],"windows":"00:00-24:00"})";
    auto r = api_->send("POST", "/api/v1/schedules", add);
    ASSERT_EQ(r->status, 201) << r->body;
    EXPECT_EQ(body_of(r)["rule"]["windows"], "00:00-24:00");
    EXPECT_EQ(body_of(r)["rule"]["blocking"], true);
    const json listed = json::parse(work_->kivctl("schedule list --json").text);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["name"], "homework");
    EXPECT_EQ(listed[0]["devices"], json::array({kTv}));

    // The messages are compared whole. The first case sends the accepted rule once more. The
    // others use a name that is still free, so that the device, the window or the days is what
    // gets refused, and none of them may leave a rule behind, as the empty list at the end
    // confirms.
    struct {
        std::string body;
        int http;
        std::string message;
    } refused[] = {
        {add, 409, "a rule named \"homework\" exists already"},
        {R"({"name":"late","devices":["02:00:00:00:00:77"],"windows":"21:00-07:00"})", 400,
         "02:00:00:00:00:77: no such device (not in the table)"},
        {std::string(R"({"name":"late","devices":[")") + kTv + R"("],"windows":"21:00-7"})", 400,
         "window \"21:00-7\": \"7\" is not a time of day (HH:MM)"},
        {std::string(R"({"name":"late","devices":[")") + kTv + R"("],"windows":"21:00-07:00","days":"someday"})", 400,
         "days \"someday\": use mon tue wed thu fri sat sun, ranges (mon-fri), daily, weekdays or weekend"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.body);
        r = api_->send("POST", "/api/v1/schedules", c.body);
        EXPECT_EQ(r->status, c.http);
        EXPECT_EQ(body_of(r)["message"], c.message);
    }

    // The bonus lifts the block although the window covers the whole day, which is why "blocking"
    // turns false while the rule itself stays.
    r = api_->send("POST", "/api/v1/schedules/homework/bonus", R"({"minutes":10})");
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(body_of(r)["rule"]["blocking"], false);

    // Taken before the request, so the end of the pause, 30 x 60 = 1800 seconds after the server's
    // own reading of the clock, cannot fall below before + 1800.
    const auto before = static_cast<int64_t>(std::time(nullptr));
    r = api_->send("POST", std::string("/api/v1/devices/") + kTv + "/pause", R"({"minutes":30})");
    ASSERT_EQ(r->status, 200) << r->body;
    // A pause is stored as a time rule named "pause " and the MAC, so it is listed and deleted
    // like other rules.
    EXPECT_EQ(body_of(r)["rule"]["name"], std::string("pause ") + kTv);
    EXPECT_GE(body_of(r)["rule"]["until"].get<int64_t>(), before + 1800);
    EXPECT_EQ(api_->send("POST", std::string("/api/v1/devices/") + kTv + "/pause", R"({"minutes":0})")->status, 400);

    EXPECT_EQ(api_->send("DELETE", "/api/v1/schedules/homework")->status, 200);
    // The second delete finds nothing, which shows that the first one really took the rule away.
    EXPECT_EQ(api_->send("DELETE", "/api/v1/schedules/homework")->status, 404);
    // The space in the rule's name has to be sent as %20 in the path.
    EXPECT_EQ(api_->send("DELETE", std::string("/api/v1/schedules/pause%20") + kTv)->status, 200);
    EXPECT_EQ(body_of(api_->get("/api/v1/schedules"))["rules"], json::array());
}

TEST_F(KivwebApi, AclSwitchIsWhatKivctlReads) {
    auto r = api_->send("PUT", "/api/v1/acl", R"({"acl":true})");
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(body_of(r)["acl"], true);
    EXPECT_EQ(body_of(r)["call"], "kiv_set_ACL");
    EXPECT_EQ(work_->kivctl("acl").text, "acl on\n");
    EXPECT_EQ(body_of(api_->get("/api/v1/acl"))["acl"], true);
    // Switched off again, as the store is shared with the other tests.
    ASSERT_EQ(api_->send("PUT", "/api/v1/acl", R"({"acl":false})")->status, 200);
    EXPECT_EQ(work_->kivctl("acl").text, "acl off\n");
}

// kivweb keeps the list it read and reads again only what changed: after every kind of
// change, by another process or through the API, the list and the summary are what a
// fresh reading by kivctl gives.
TEST_F(KivwebApi, DeviceListAndSummaryFollowEveryKindOfChange) {
    const std::string mac_book = kMacBook, passer_by = "02:00:00:00:0C:01";
    // One step, made in one of two ways: a non-empty kivctl is run as a command, otherwise method,
    // path and body go to the API.
    struct Change {
        const char *what;
        std::string kivctl;                   // a change by another process, or
        std::string method = "", path = "", body = "";  // one through the API
    };
    // The order matters, since later steps undo earlier ones: the laptop ends offline, allowed,
    // and without a custom name or type, and the added device is reported DOWN so that it can be
    // removed. After the last step the table again holds the demo's twelve devices.
    const std::vector<Change> changes = {
        {"online", "report signature --mac " + mac_book + " --ip 192.168.1.23 --state UP"},
        {"offline again", "report signature --mac " + mac_book + " --ip 192.168.1.23 --state DOWN"},
        {"custom name", "name " + mac_book + " Laptop-4"},
        {"custom name cleared", "name " + mac_book + " ''"},
        {"blocked", "block " + mac_book},
        {"allowed through the API", "", "PUT", "/api/v1/devices/" + mac_book + "/access", R"({"access":"allow"})"},
        {"retyped through the API", "", "PATCH", "/api/v1/devices/" + mac_book, R"({"type":"Laptop"})"},
        {"a new device", "report signature --mac " + passer_by + " --ip 192.168.1.120 --state DOWN --dhcp-hostname p"},
        {"its new IP", "report signature --mac " + passer_by + " --ip 192.168.1.121 --state DOWN"},
        {"it is removed", "remove " + passer_by},
        {"ACL on", "acl on"},
        {"ACL off", "acl off"},
        {"a setting that is no device's", "upgrade-status 1"},  // every record read again, none changed
        {"the type back", "type " + mac_book + " ''"},
    };
    for (const auto &change : changes) {
        ASSERT_EQ(api_->get("/api/v1/devices")->status, 200);  // kivweb holds the list before the change
        ASSERT_EQ(api_->get("/api/v1/summary")->status, 200);
        if (!change.kivctl.empty()) {
            const Output out = work_->kivctl(change.kivctl);
            ASSERT_EQ(out.exit, 0) << change.what << ": " << out.text;
        } else {
            const auto r = api_->send(change.method, change.path, change.body);
            ASSERT_EQ(r->status, 200) << change.what << ": " << r->body;
        }
        // Asked at once after the change, without a wait or a retry, so an answer from the list
        // held before the change would differ from kivctl's and fail. The step's name in the
        // output tells which kind of change was missed.
        EXPECT_EQ(body_of(api_->get("/api/v1/devices")), json::parse(work_->kivctl("list --json").text))
            << change.what;
        EXPECT_EQ(body_of(api_->get("/api/v1/summary")), json::parse(work_->kivctl("summary --json").text))
            << change.what;
    }
}

// ------------------------------------------------------------------ sessions

TEST_F(KivwebApi, LoginSetsAStrictHttpOnlyCookieAndLogoutEndsTheSession) {
    // A client of its own, because the test logs out and api_ serves as the other session that
    // must survive.
    Api fresh(server_->port());
    EXPECT_EQ(body_of(fresh.get("/api/v1/session"))["logged_in"], false);
    // This counts as a failed login at the suite's shared server. After five of them even the
    // right password gets 429, so keep wrong logins here few and test the limit on a server of its
    // own.
    const auto wrong = fresh.login("wrong password");
    EXPECT_EQ(wrong->status, 401);
    EXPECT_EQ(body_of(wrong)["error"], "wrong password");
    EXPECT_FALSE(wrong->has_header("Set-Cookie"));

    const auto r = fresh.login();
    ASSERT_EQ(r->status, 200);
    const std::string cookie = r->get_header_value("Set-Cookie");
    for (const char *part : {"kivweb_session=", "; HttpOnly", "; SameSite=Strict", "; Path=/"})
        EXPECT_NE(cookie.find(part), std::string::npos) << part << " in " << cookie;
    EXPECT_EQ(cookie.find("Secure"), std::string::npos);  // no TLS here
    // A browser session cookie: the server's idle time ends the session, not a lifetime
    // fixed at login.
    EXPECT_EQ(cookie.find("Max-Age"), std::string::npos) << cookie;
    EXPECT_EQ(cookie.find("Expires"), std::string::npos) << cookie;
    const json session = body_of(fresh.get("/api/v1/session"));
    EXPECT_EQ(session["logged_in"], true);
    // The session answer gives the same token as the login did, so a page that is loaded again can
    // obtain it without a new login.
    EXPECT_EQ(session["csrf"], fresh.csrf_);
    EXPECT_EQ(body_of(r)["csrf"].get<std::string>().size(), 64u);

    const auto out = fresh.send("POST", "/api/v1/logout");
    EXPECT_EQ(out->status, 200);
    // Max-Age=0 makes the browser drop its cookie at once.
    EXPECT_NE(out->get_header_value("Set-Cookie").find("Max-Age=0"), std::string::npos);
    // The client still sends its old cookie, so the 401 shows that the server itself ended the
    // session and did not just tell the browser to forget it.
    EXPECT_EQ(fresh.get("/api/v1/devices")->status, 401);
    EXPECT_EQ(api_->get("/api/v1/devices")->status, 200);  // other sessions stay

    // A body without the expected key is a bad request (400), not a wrong password (401).
    const auto no_password = fresh.send("POST", "/api/v1/login", R"({"pass":"x"})");
    EXPECT_EQ(no_password->status, 400);
}

// ------------------------------------------------------------------ events

// Reads the event stream on a thread of its own and collects the events' names.
class EventReader {
public:
    // The request blocks for as long as the stream is open, hence the thread. It starts in the
    // constructor's body, when all members exist, and captures the headers by value because the
    // caller's may be gone by the time the thread uses them.
    EventReader(int port, const httplib::Headers &headers) : client_("127.0.0.1", port) {
        client_.set_read_timeout(10);
        thread_ = std::thread([this, headers] {
            client_.Get("/api/v1/events", headers, [this](const char *data, size_t length) {
                std::lock_guard lock(mutex_);
                text_.append(data, length);
                // Returning false makes httplib end the request. This is reached when data
                // arrives, so a quiet stream needs the destructor's client_.stop() as well.
                return !stop_;
            });
        });
    }
    ~EventReader() {
        {
            // The lock ends with this block, before the join: the callback takes the same mutex,
            // and joining while holding it could wait forever.
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        // Closes the connection so that a read waiting for data returns. The join then makes sure
        // that the thread no longer uses the members when they are destroyed.
        client_.stop();
        thread_.join();
    }
    // Waits until the stream holds `what`; true when it came within the timeout.
    bool saw(const std::string &what, int timeout_ms) {
        // Searches everything received so far, so a text that came before the call counts as seen.
        // To wait for one certain event, look for something that event alone contains.
        return saw_when([&] { return text().find(what) != std::string::npos; }, timeout_ms);
    }
    template <typename Condition>
    bool saw_when(Condition condition, int timeout_ms) {
        // Polls every 10 ms on the steady clock, which changes of the system time do not move. The
        // condition runs without the mutex held, as it takes the lock itself through text().
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::string text() {
        // Hands out a copy made under the lock, so callers can search and parse it while the
        // stream goes on growing.
        std::lock_guard lock(mutex_);
        return text_;
    }
    // Every device change of the "change" events so far, in order, keys as sent.
    std::vector<ordered_json> changes() {
        // Finds each "event: change" whose data line follows directly and takes the text up to the
        // line's end as one JSON object, whose "changes" may hold several entries. ordered_json
        // keeps the keys in the order sent, which a test compares.
        std::vector<ordered_json> out;
        const std::string all = text();
        const std::string start = "event: change\ndata: ";
        for (size_t at = all.find(start); at != std::string::npos; at = all.find(start, at)) {
            at += start.size();
            const size_t end = all.find('\n', at);
            if (end == std::string::npos) break;  // not all of it came yet
            // Data that does not parse gives a discarded value, contains() is false for it, and
            // the event is passed over.
            const ordered_json data = ordered_json::parse(all.substr(at, end - at), nullptr, false);
            if (data.contains("changes"))
                for (const ordered_json &change : data["changes"]) out.push_back(change);
        }
        return out;
    }
    // Waits for a change of `kind` about `mac`; an empty object when none came in time.
    ordered_json change(const std::string &kind, const std::string &mac, int timeout_ms) {
        // Each poll goes through all changes so far and overwrites found on a match, so with
        // several matches the latest one received is returned.
        ordered_json found = ordered_json::object();
        saw_when([&] {
            for (const ordered_json &c : changes())
                if (c.value("kind", "") == kind && c["mac"] == mac) found = c;
            return !found.empty();
        }, timeout_ms);
        return found;
    }

private:
    httplib::Client client_;
    // Guards text_ and stop_, which the reading thread and the test's thread both use.
    std::mutex mutex_;
    std::string text_;
    bool stop_ = false;
    std::thread thread_;
};

TEST_F(KivwebApi, AChangeByAnotherProcessReachesTheEventStreamWithinASecond) {
    EventReader events(server_->port(), api_->headers());
    // The greeting shows that the stream is open. Making the change before it came could put the
    // change ahead of the stream's start, and the wait below would fail.
    ASSERT_TRUE(events.saw("event: hello", 5000));
    ASSERT_EQ(work_->kivctl(std::string("name ") + kMacBook + " Laptop-2").exit, 0);
    EXPECT_TRUE(events.saw("event: change", 1000));
    EXPECT_TRUE(events.saw(R"("new":"Laptop-2")", 1000));
    // An empty name clears the custom one, leaving the device as the demo had it.
    ASSERT_EQ(work_->kivctl(std::string("name ") + kMacBook + " ''").exit, 0);
}

// The events carry the change feed of `kivctl watch`: device-level changes with the MAC and
// slot they are about, every key always present.
TEST_F(KivwebApi, EventsAreDeviceChangesWithTheirMacAndSlot) {
    // Listed in the order they are sent. The comparison below works because the events are parsed
    // as ordered_json; the plain json type would sort the keys.
    const std::vector<std::string> keys = {"seq", "time_us", "kind", "slot", "mac", "table",
                                           "field", "old", "new", "lost"};
    constexpr const char *kNewcomer = "02:00:00:00:0A:77";
    EventReader events(server_->port(), api_->headers());
    ASSERT_TRUE(events.saw("event: hello", 5000));

    ASSERT_EQ(work_->kivctl(std::string("name ") + kMacBook + " Laptop-3").exit, 0);
    const ordered_json renamed = events.change("name", kMacBook, 2000);
    ASSERT_FALSE(renamed.empty()) << events.text();
    EXPECT_EQ(renamed["new"], "Laptop-3");
    EXPECT_EQ(renamed["slot"].get<int>(), show(kMacBook)["slot"].get<int>());
    std::vector<std::string> seen;
    for (const auto &item : renamed.items()) seen.push_back(item.key());
    EXPECT_EQ(seen, keys);

    // Reported as DOWN because an online device is not removed, and this test deletes it further
    // down.
    ASSERT_EQ(work_->kivctl(std::string("report signature --mac ") + kNewcomer +
                            " --ip 192.168.1.77 --state DOWN --dhcp-hostname newcomer")
                  .exit,
              0);
    const ordered_json added = events.change("added", kNewcomer, 2000);
    ASSERT_FALSE(added.empty()) << events.text();
    // Read while the device still exists, as the removal event is compared with the same slot
    // after the record is gone.
    const int slot = show(kNewcomer)["slot"].get<int>();
    EXPECT_EQ(added["slot"].get<int>(), slot);

    ASSERT_EQ(api_->send("DELETE", std::string("/api/v1/devices/") + kNewcomer)->status, 200);
    const ordered_json removed = events.change("removed", kNewcomer, 2000);
    ASSERT_FALSE(removed.empty()) << events.text();
    EXPECT_EQ(removed["slot"].get<int>(), slot);
    ASSERT_EQ(work_->kivctl(std::string("name ") + kMacBook + " ''").exit, 0);
}

TEST_F(KivwebApi, EventStreamMissesNoChangeOfABurstAndResumesAfterTheLastIdSeen) {
    EventReader events(server_->port(), api_->headers());
    ASSERT_TRUE(events.saw("event: hello", 5000));
    // One process makes many changes quickly; every value reaches the stream, in order.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(work_->kivctl(std::string("name ") + kMacBook + " burst-" + std::to_string(i)).exit, 0);
    // Each name above was set by a kivctl run of its own. Once the last one has come, the earlier
    // ones must be in the text already, so the loop below does not need to wait.
    ASSERT_TRUE(events.saw(R"("new":"burst-19")", 2000));
    size_t at = 0;
    for (int i = 0; i < 20; ++i) {
        // Starting at the previous hit makes a value that came too early count as missing. The
        // closing quote belongs to the pattern, or burst-1 would also match burst-10.
        const size_t next = events.text().find("\"new\":\"burst-" + std::to_string(i) + "\"", at);
        ASSERT_NE(next, std::string::npos) << "burst-" << i << " missing or out of order";
        at = next;
    }

    // A page that comes back with the last id it saw gets what it missed meanwhile.
    const std::string text = events.text();
    // The last id in the text is the one a page would remember. With "id: 42" at position 100 the
    // line ends at 106, and 106 - 100 - 4 leaves the two characters "42".
    const size_t id_at = text.rfind("id: ");
    const std::string last_id = text.substr(id_at + 4, text.find('\n', id_at) - id_at - 4);
    // Changed before the second reader connects, so it can learn of the name only from what the
    // server kept.
    ASSERT_EQ(work_->kivctl(std::string("name ") + kMacBook + " while-away").exit, 0);
    httplib::Headers resume = api_->headers();
    // The header a browser's EventSource sends by itself when it reconnects.
    resume.emplace("Last-Event-ID", last_id);
    EventReader again(server_->port(), resume);
    EXPECT_TRUE(again.saw("event: resumed", 5000));
    EXPECT_TRUE(again.saw(R"("new":"while-away")", 2000));
    EXPECT_EQ(again.text().find(R"("new":"burst-19")"), std::string::npos);  // nothing twice
    ASSERT_EQ(work_->kivctl(std::string("name ") + kMacBook + " ''").exit, 0);
}

// ------------------------------------------------------------------ page files

TEST_F(KivwebApi, PageFilesAreCachedByVersionAndEveryResponseHasTheSecurityHeaders) {
    // No login: the page files are served without a session, as the login page must be.
    httplib::Client web("127.0.0.1", server_->port());
    const auto page = web.Get("/");
    ASSERT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Cache-Control"), "no-cache");
    const std::string etag = page->get_header_value("ETag");
    ASSERT_FALSE(etag.empty());
    // The page may be stored but has to be checked each time. When the tag still matches, the
    // server answers 304 and the body is not sent again.
    EXPECT_EQ(web.Get("/", {{"If-None-Match", etag}})->status, 304);

    // index.html names the script with its version; that URL may be kept for a year.
    const size_t at = page->body.find("kivweb.js?v=");
    ASSERT_NE(at, std::string::npos) << page->body;
    // Takes the text from the script's name up to the closing quote of the attribute, so
    // "kivweb.js?v=abc" in the page becomes "/kivweb.js?v=abc".
    const std::string script = "/" + page->body.substr(at, page->body.find('"', at) - at);
    const auto js = web.Get(script);
    ASSERT_EQ(js->status, 200);
    EXPECT_EQ(js->get_header_value("Cache-Control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
    // A version that is not the current one must not get the year-long caching, or the current
    // script would be kept for a year under another version's URL.
    EXPECT_EQ(web.Get("/kivweb.js?v=old")->get_header_value("Cache-Control"), "no-cache");
    EXPECT_EQ(page->body.find("<script>"), std::string::npos);  // no inline script

    // The list mixes successes with refusals: without a session the API path is answered with 401,
    // and the unknown file with 404. The headers are required on those answers as much as on the
    // page itself.
    for (const std::string path : {"/", "/kivweb.css", "/api/v1/devices", "/no-such-file", "/../kivweb.h"}) {
        const auto r = web.Get(path);
        ASSERT_TRUE(r) << path;
        const std::string csp = r->get_header_value("Content-Security-Policy");
        EXPECT_NE(csp.find("default-src 'self'"), std::string::npos) << path;
        EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << path;
        EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << path;
        EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff") << path;
    }
    EXPECT_EQ(web.Get("/no-such-file")->status, 404);
    EXPECT_EQ(web.Get("/index.html/../../etc/passwd")->status, 404);
}

// ------------------------------------------------------------------ process

TEST(KivwebStart, RefusesWithoutAPasswordAndSaysHowToSetOne) {
    // The password is left out on purpose, while the demo store is filled, so the missing password
    // is what stops the start.
    Workspace work;
    if (!work.cannot_run().empty()) GTEST_SKIP() << work.cannot_run();
    ASSERT_EQ(work.kivctl("demo").exit, 0);
    // A bare Process instead of a Server, because kivweb is expected to exit and its exit code and
    // output are what count.
    Process kivweb({"--listen", "127.0.0.1:0", "--store", work.store(), "--data-dir", work.data_dir(),
                    "--password-file", work.password_file()});
    EXPECT_EQ(kivweb.wait(), 1);
    const std::string out = kivweb.output();
    EXPECT_NE(out.find("no administrator password is set"), std::string::npos) << out;
    EXPECT_NE(out.find("kivweb --set-password --password-file " + work.password_file()), std::string::npos) << out;
}

// An empty store directory, given either way, is refused instead of meaning the default.
TEST(KivwebStart, EmptyStoreDirectoryIsRefusedNotTakenForTheDefault) {
    // The store is not filled, since both cases must be refused before any store is opened.
    Workspace work;
    ASSERT_TRUE(work.set_password());
    const char *had = std::getenv("Q7_STORE_DIR");
    // Copied, because setenv below may invalidate the text getenv pointed to. The pointer is used
    // afterwards just to tell "set" from "not set".
    const std::string before = had ? had : "";
    // The two ways end with different exit codes: 2 for the bad argument, 1 for the bad
    // environment.
    const struct {
        const char *name;
        std::vector<std::string> store_args;
        int exit;
        const char *says;
    } cases[] = {
        {"--store \"\"", {"--store", ""}, 2, "--store: names no directory"},
        {"Q7_STORE_DIR=\"\"", {}, 1, "Q7_STORE_DIR is set but empty"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        setenv("Q7_STORE_DIR", "", 1);  // the process inherits it; --store, when given, wins
        std::vector<std::string> args{"--listen",      "127.0.0.1:0",     "--data-dir",
                                      work.data_dir(), "--password-file", work.password_file()};
        args.insert(args.end(), c.store_args.begin(), c.store_args.end());
        Process kivweb(args);
        EXPECT_EQ(kivweb.wait(), c.exit);
        EXPECT_NE(kivweb.output().find(c.says), std::string::npos) << kivweb.output();
    }
    // A variable that was not set is removed again instead of being set to "", since kivweb treats
    // an empty value differently from none.
    if (had) setenv("Q7_STORE_DIR", before.c_str(), 1);
    else unsetenv("Q7_STORE_DIR");
}

TEST(KivwebStart, PasswordIsStoredAsAnArgon2idHashOnlyItsOwnerReads) {
    Workspace work;
    if (!work.cannot_run().empty()) GTEST_SKIP() << work.cannot_run();
    ASSERT_FALSE(work.set_password("short"));  // under 8 characters
    ASSERT_TRUE(work.set_password());
    struct stat st {};
    ASSERT_EQ(stat(work.password_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(work.password_file());
    std::string hash;
    std::getline(in, hash);
    // With 0 as the last position rfind tests the start of the text alone, so this means "begins
    // with".
    EXPECT_EQ(hash.rfind("$argon2id$", 0), 0u) << hash;
    EXPECT_EQ(hash.find(kivwebtest::kPassword), std::string::npos);

    // Makes an otherwise valid password file readable by group and others. The demo store and the
    // hash are in order, so the file's mode is the one reason left for the refusal.
    chmod(work.password_file().c_str(), 0644);
    ASSERT_EQ(work.kivctl("demo").exit, 0);
    Process kivweb({"--listen", "127.0.0.1:0", "--store", work.store(), "--data-dir", work.data_dir(),
                    "--password-file", work.password_file()});
    EXPECT_EQ(kivweb.wait(), 1);
    EXPECT_NE(kivweb.output().find("may be read by others; chmod 600"), std::string::npos);
}

TEST(KivwebStart, StopsCleanlyOnSigterm) {
    Workspace work;
    if (!work.cannot_run().empty()) GTEST_SKIP() << work.cannot_run();
    ASSERT_EQ(work.kivctl("demo").exit, 0);
    ASSERT_TRUE(work.set_password());
    Server server(work);
    ASSERT_NE(server.port(), 0);
    Api api(server.port());
    ASSERT_EQ(api.login()->status, 200);
    EventReader events(server.port(), api.headers());  // an open event stream must not hold it up
    // The signal goes out once the stream is known to be open, or the server might stop without
    // having had a stream to end.
    ASSERT_TRUE(events.saw("event: hello", 5000));
    server.process().signal(SIGTERM);
    EXPECT_EQ(server.process().wait(10000), 0);
    // The exit code 0 and this last line show that kivweb ran its own shutdown instead of being
    // ended by the signal.
    EXPECT_NE(server.process().output().find("kivweb: stopped"), std::string::npos);
}

TEST(KivwebStart, LoginAttemptsAreLimitedPerClientAddress) {
    Workspace work;
    if (!work.cannot_run().empty()) GTEST_SKIP() << work.cannot_run();
    ASSERT_EQ(work.kivctl("demo").exit, 0);
    ASSERT_TRUE(work.set_password());
    // A server of its own, because the failed logins below would otherwise lock out the logins of
    // the other tests, which come from the same address.
    Server server(work);
    ASSERT_NE(server.port(), 0);
    Api api(server.port());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(api.login("wrong")->status, 401) << i;
    const auto limited = api.login();  // even the right password waits now
    EXPECT_EQ(limited->status, 429);
    EXPECT_FALSE(limited->get_header_value("Retry-After").empty());
    EXPECT_NE(body_of(limited)["error"].get<std::string>().find("too many failed logins"), std::string::npos);
}

TEST(KivwebStart, AsRootItServesAsTheStoreOwnerAndRefusesARootStore) {
    if (!kivwebtest::running_as_root()) GTEST_SKIP() << "needs root: checks how kivweb leaves root";
    Workspace work;
    if (!work.cannot_run().empty()) GTEST_SKIP() << work.cannot_run();
    ASSERT_EQ(work.kivctl("demo").exit, 0);
    ASSERT_TRUE(work.set_password());
    {
        // The block ends this server before the second kivweb is started on the other store.
        Server server(work);
        ASSERT_NE(server.port(), 0);
        // "uid=" makes ps print the number without a heading, and stoi skips the spaces in front
        // of it.
        const Output owner = kivwebtest::shell("ps -o uid= -p " + std::to_string(server.process().pid()));
        EXPECT_EQ(std::stoi(owner.text), static_cast<int>(kivwebtest::kServiceUser));
    }
    const std::string root_store = work.dir() + "/root-store";
    // Made by the test itself, which runs as root, so root owns it. The password file is the one
    // that worked above, which leaves the store's owner as the cause of the refusal.
    ASSERT_EQ(mkdir(root_store.c_str(), 0700), 0);
    Process kivweb({"--listen", "127.0.0.1:0", "--store", root_store, "--data-dir", work.data_dir(), "--password-file",
                    work.password_file()});
    EXPECT_EQ(kivweb.wait(), 1);
    EXPECT_NE(kivweb.output().find("kivweb does not serve as root"), std::string::npos);
}

// Started as root by a process that is then killed outright (a test's abort), kivweb ends
// too: its change of user must not drop the parent-death signal its launcher asked for.
TEST(KivwebStart, AsRootItEndsWithTheProcessThatStartedIt) {
    if (!kivwebtest::running_as_root()) GTEST_SKIP() << "needs root: checks how kivweb leaves root";
    Workspace work;
    if (!work.cannot_run().empty()) GTEST_SKIP() << work.cannot_run();
    ASSERT_EQ(work.kivctl("demo").exit, 0);
    ASSERT_TRUE(work.set_password());
    // Carries kivweb's process id from the launcher to the test, which is not kivweb's parent and
    // cannot learn it otherwise.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The child starts the server itself and so becomes the process whose death kivweb must
    // follow. Killing the test process to try this would end the test.
    const pid_t launcher = fork();
    ASSERT_GE(launcher, 0);
    if (launcher == 0) {
        close(fds[0]);
        Server server(work);
        // Writes 0 when the server did not start, which the check on the parsed id then reports.
        const std::string pid = std::to_string(server.port() != 0 ? server.process().pid() : 0) + "\n";
        if (write(fds[1], pid.data(), pid.size()) < 0) _exit(1);
        // Stays alive until it is killed. The calls to _exit skip destructors, so the child does
        // not remove the workspace that the parent still uses.
        pause();
        _exit(0);
    }
    // With the parent's write end closed, read returns 0 if the launcher dies before writing. With
    // it open, read would wait forever.
    close(fds[1]);
    char text[32] = {};
    // One byte less than the array, so the zeros it was filled with still end the text for atoi.
    const ssize_t n = read(fds[0], text, sizeof text - 1);
    close(fds[0]);
    // SIGKILL gives the launcher no chance to run destructors or handlers, so it cannot stop
    // kivweb itself and just the parent-death signal is left to do so.
    kill(launcher, SIGKILL);
    waitpid(launcher, nullptr, 0);
    ASSERT_GT(n, 0);
    const pid_t kivweb = std::atoi(text);
    ASSERT_GT(kivweb, 0) << "kivweb did not start";
    // Gone, or a zombie waiting for whoever adopted it.
    auto running = [kivweb] {
        // The file begins with the id, the name in brackets and the state letter, as in "123
        // (kivweb) S". Reading by words works while the name has no space in it. When the process
        // is gone the file does not open, the reads fail, and the result is false.
        std::ifstream stat("/proc/" + std::to_string(kivweb) + "/stat");
        std::string pid, name, state;
        return stat >> pid >> name >> state && state != "Z";
    };
    // Waits up to about 2 seconds (200 x 10 ms), as the signal and the exit take a moment after
    // the launcher's death.
    for (int i = 0; i < 200 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool outlived = running();
    // A survivor is ended here so that it does not go on running after the test; the result was
    // saved before that.
    if (outlived) kill(kivweb, SIGKILL);
    EXPECT_FALSE(outlived) << "kivweb outlived the process that started it";
}

TEST(KivwebStart, ServesHttpsWithSecureCookies) {
    Workspace work;
    if (!work.cannot_run().empty()) GTEST_SKIP() << work.cannot_run();
    const std::string cert = work.dir() + "/cert.pem", key = work.dir() + "/key.pem";
    // A self-signed certificate valid for one day, with the key left unencrypted (-nodes) so that
    // kivweb can read it without a passphrase.
    const Output made = kivwebtest::shell("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " +
                                          key + " -out " + cert + " 2>&1");
    if (made.exit != 0) GTEST_SKIP() << "openssl cannot make a test certificate: " << made.text;
    ASSERT_EQ(work.kivctl("demo").exit, 0);
    ASSERT_TRUE(work.set_password());
    Server server(work, {"--tls-cert", cert, "--tls-key", key});
    ASSERT_NE(server.port(), 0) << server.process().output();
    httplib::SSLClient client("127.0.0.1", server.port());
    // No authority signed the test's certificate, so verification would fail. The test is about
    // the cookie and the headers, not about the certificate.
    client.enable_server_certificate_verification(false);
    const auto r = client.Post("/api/v1/login", json{{"password", kivwebtest::kPassword}}.dump(), "application/json");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
    // The counterpart of the plain HTTP login test, where the same attribute must be absent.
    EXPECT_NE(r->get_header_value("Set-Cookie").find("; Secure"), std::string::npos);
    EXPECT_FALSE(r->get_header_value("Strict-Transport-Security").empty());
}

// ------------------------------------------------------------------ the household's history

// kivweb and the history service (kivhistory, as the store's owner) over one demo store.
class KivwebHistory : public ::testing::Test {
protected:
    // Returns quietly at whatever step fails and leaves the pointers and flags as they stand;
    // SetUp works out from them whether to skip or to fail, and with which words.
    static void SetUpTestSuite() {
#ifdef KIVHISTORY_PATH
        work_ = new Workspace();
        if (work_->dir().empty() || !work_->cannot_run().empty()) return;
        if (work_->kivctl("demo").exit != 0 || !work_->set_password()) return;
        const Output copy = kivwebtest::shell(std::string("bash ") + KIV_COPY_FOR_USER + " program " + KIVHISTORY_PATH +
                                              " " + work_->dir() + "/history-bin");
        if (copy.exit != 0) return;
        // The copy script prints the command to run as its first line, as Workspace uses it for
        // kivctl.
        const std::string service = copy.text.substr(0, copy.text.find('\n'));
        // With exec the shell is replaced by the command, and setpriv and env replace themselves
        // in turn. The child's process id is then the service's own, and SIGTERM in the teardown
        // reaches it directly.
        history_ = new kivtest::ChildProcess(
            "/bin/sh", {"-c", "exec " + kivwebtest::as_owner() + "env Q7_STORE_DIR=" + work_->store() + " " + service});
        // It runs once it has read the list (the demo's TV is in the history).
        for (int i = 0; i < 200 && !history_running_; ++i) {
            // Polls up to 200 times with 50 ms between, about 10 seconds plus the time the kivctl
            // runs take. An exit code of 0 means that the history knows the device.
            history_running_ = work_->kivctl(std::string("history ") + kTv).exit == 0;
            if (!history_running_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // 126, 127: the shell could not run it (a cross build's emulator in a closed tree).
        if (!history_running_) {
            const int status = history_->wait(500);
            cannot_exec_ = status == 126 || status == 127;
        }
        server_ = new Server(*work_);
#endif
    }
    static void TearDownTestSuite() {
        delete server_;
        // The service is stopped and waited for before the workspace is deleted, so it is not
        // still writing to the store while the directory is removed. Either pointer may be null
        // when the setup ended early.
        if (history_) {
            history_->signal(SIGTERM);
            history_->wait();
        }
        delete history_;
        delete work_;
        server_ = nullptr, history_ = nullptr, work_ = nullptr;
    }
    void SetUp() override {
#ifndef KIVHISTORY_PATH
        GTEST_SKIP() << "kivhistory is not built: nothing writes the history";
#endif
        ASSERT_NE(work_, nullptr);
        if (!work_->cannot_run().empty()) GTEST_SKIP() << work_->cannot_run();
        // Tested before history_running_, which is false in this case too: a service that cannot
        // be executed here is a reason to skip, not a failure.
        if (cannot_exec_) GTEST_SKIP() << "kivhistory cannot run here as the store's owner: " << history_->output();
        ASSERT_TRUE(history_running_) << "kivhistory did not bring the history up to date: "
                                      << (history_ ? history_->output() : std::string("it could not be copied"));
        ASSERT_NE(server_, nullptr);
        ASSERT_NE(server_->port(), 0) << server_->process().output();
        api_ = std::make_unique<Api>(server_->port());
        ASSERT_EQ(api_->login()->status, 200);
    }

    // GET of `path` once `wanted` holds for its answer (null when it never does).
    json when(const std::string &path, const std::function<bool(const json &)> &wanted) {
        for (int i = 0; i < 200; ++i) {
            const auto r = api_->get(path);
            if (r && r->status == 200) {
                json body = json::parse(r->body);
                if (wanted(body)) return body;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return nullptr;
    }
    json device(const std::string &which) {
        // Accepts the first 200, so after report() this waits until the history has taken the
        // device in. `which` may be an id or a MAC.
        return when("/api/v1/history/" + which, [](const json &) { return true; });
    }
    // All devices are reported online and with the same IP, which the split test compares. The
    // ASSERT returns from this helper alone, so the calling test goes on after a failure.
    static void report(const std::string &mac, const std::string &host) {
        const Output out =
            work_->kivctl("report signature --mac " + mac + " --ip 192.168.1.60 --state UP --dhcp-hostname " + host);
        ASSERT_EQ(out.exit, 0) << out.text;
    }

    static Workspace *work_;
    static kivtest::ChildProcess *history_;
    static bool history_running_, cannot_exec_;
    static Server *server_;
    std::unique_ptr<Api> api_;
};
bool KivwebHistory::history_running_ = false;
bool KivwebHistory::cannot_exec_ = false;
Workspace *KivwebHistory::work_ = nullptr;
kivtest::ChildProcess *KivwebHistory::history_ = nullptr;
Server *KivwebHistory::server_ = nullptr;

// The history's devices are what `kivctl history --json` prints, by id or by any MAC, and
// the devices with no slot now alone with ?slot=none.
TEST_F(KivwebHistory, DevicesAreKivctlsHistoryByIdOrMac) {
    const json tv = device(kTv);
    ASSERT_FALSE(tv.is_null());
    EXPECT_EQ(tv, json::parse(work_->kivctl(std::string("history --json ") + kTv).text));
    const std::string id = std::to_string(tv["id"].get<uint32_t>());
    EXPECT_EQ(body_of(api_->get("/api/v1/history/" + id)), tv);
    // %23 is an escaped '#', for the "#ID" form. A bare '#' would begin the URL's fragment and not
    // be sent.
    EXPECT_EQ(body_of(api_->get("/api/v1/history/%23" + id)), tv);
    // The list form leaves the sessions out (one device's come with history/DEVICE).
    const json all = body_of(api_->get("/api/v1/history"));
    // The single device without its sessions must equal its entry in the list, which checks every
    // other field at once.
    json listed_tv = tv;
    listed_tv.erase("sessions");
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const json &d) { return d == listed_tv; })) << all;
    for (const json &d : all) EXPECT_FALSE(d.contains("sessions")) << d;
    // The whole answer is the range here, so the loop keeps the temporary alive. A subscript taken
    // from it would not do that, which is why the merge test uses a variable.
    for (const json &d : body_of(api_->get("/api/v1/history?slot=none"))) EXPECT_TRUE(d["slot"].is_null()) << d;
}

// Merge, split and forget through the page's API answer with the device after the change,
// and refuse what cannot be done (409) as kivctl does.
TEST_F(KivwebHistory, MergeSplitAndForgetAnswerWithTheDeviceAfter) {
    constexpr const char *kOne = "00:16:3E:00:0E:01", *kTwo = "00:16:3E:00:0E:02";
    report(kOne, "watch-one");
    report(kTwo, "watch-two");
    const json one = device(kOne), two = device(kTwo);
    ASSERT_FALSE(one.is_null());
    ASSERT_FALSE(two.is_null());
    const std::string one_id = std::to_string(one["id"].get<uint32_t>());

    // The three refusals: merging a device with itself and splitting off its one MAC conflict with
    // its state (409), while splitting off a MAC it does not have finds nothing (404). They come
    // first, while both devices are still separate.
    auto r = api_->send("POST", "/api/v1/history/" + one_id + "/merge", json{{"other", kOne}}.dump());
    EXPECT_EQ(r->status, 409) << r->body;
    r = api_->send("POST", "/api/v1/history/" + one_id + "/split", json{{"mac", kOne}}.dump());
    EXPECT_EQ(r->status, 409) << r->body;
    r = api_->send("POST", "/api/v1/history/" + one_id + "/split", json{{"mac", kTwo}}.dump());
    EXPECT_EQ(r->status, 404) << r->body;

    r = api_->send("POST", "/api/v1/history/" + one_id + "/merge", json{{"other", kTwo}}.dump());
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(body_of(r)["call"], "merge");
    // The device named in the path keeps its id and takes over the other's MAC, so a lookup by
    // kTwo below leads to the same id.
    EXPECT_EQ(body_of(r)["device"]["id"], one["id"]);
    EXPECT_EQ(body_of(r)["device"]["macs"].size(), 2u);
    // Both are online in their slots: each MAC keeps its own.
    const json merged = body_of(r);  // a range-for keeps no temporary alive
    for (const json &m : merged["device"]["macs"]) EXPECT_FALSE(m["slot"].is_null()) << m;
    EXPECT_EQ(device(kTwo)["id"], one["id"]);

    r = api_->send("POST", "/api/v1/history/" + one_id + "/split", json{{"mac", kTwo}}.dump());
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(body_of(r)["device"]["macs"].size(), 1u);
    const json apart = device(kTwo);
    // The split MAC becomes a device with an id of its own, not that of the device it left.
    EXPECT_NE(apart["id"], one["id"]);
    // The split device is where the list has it now.
    EXPECT_FALSE(apart["slot"].is_null()) << apart;
    EXPECT_EQ(apart["online"], true) << apart;
    EXPECT_EQ(apart["ip"], "192.168.1.60") << apart;

    // The history lets go of a device that is online, as the checks just above show this one to
    // be, whereas removal from the device table is refused in that state.
    r = api_->send("DELETE", "/api/v1/history/" + std::to_string(apart["id"].get<uint32_t>()));
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(api_->get(std::string("/api/v1/history/") + kTwo)->status, 404);
    EXPECT_EQ(work_->kivctl(std::string("history ") + kTwo).exit, 1);
}

// A household event reaches the page's event stream as "household", and the list of recent
// events, newest last.
TEST_F(KivwebHistory, HouseholdEventsReachTheStreamAndTheRecentList) {
    constexpr const char *kNewcomer = "00:16:3E:00:0E:09";
    EventReader events(server_->port(), api_->headers());
    // The stream has to be open before the report, or the newcomer's event could pass before the
    // test listens.
    ASSERT_TRUE(events.saw("event: hello", 5000));
    report(kNewcomer, "newcomer-9");
    // The stream's "household" events so far; the newcomer's "new" one once it came.
    const auto new_event = [&] {
        // The same scan as EventReader::changes(), for events whose data is one object and not a
        // list. It returns a null value while the newcomer's event has not come or its data line
        // is incomplete.
        const std::string all = events.text(), start = "event: household\ndata: ";
        for (size_t at = all.find(start); at != std::string::npos; at = all.find(start, at)) {
            at += start.size();
            const size_t end = all.find('\n', at);
            if (end == std::string::npos) break;
            const json e = json::parse(all.substr(at, end - at), nullptr, false);
            if (e.is_object() && e["kind"] == "new" && e["mac"] == kNewcomer) return e;
        }
        return json();
    };
    ASSERT_TRUE(events.saw_when([&] { return !new_event().is_null(); }, 5000)) << events.text();
    // Its view may be that of the report's first commits (kivhistory may read it before
    // the report's last one): the kind, the MAC and the device are what it always has.
    const json event = new_event();
    EXPECT_EQ(event["device"], device(kNewcomer)["id"]);
    // Polls the list until an entry equals the streamed event in every field, which shows that the
    // stream and the list give the same object.
    const json recent = when("/api/v1/household-events?max=5", [&](const json &b) {
        return std::any_of(b["events"].begin(), b["events"].end(), [&](const json &e) { return e == event; });
    });
    ASSERT_FALSE(recent.is_null()) << "the event among the newest five";
    EXPECT_LE(recent["events"].size(), 5u);
    // Compares neighbours, and the strict "less than" also rules out the same event listed twice.
    for (size_t i = 1; i < recent["events"].size(); ++i)
        EXPECT_LT(recent["events"][i - 1]["seq"], recent["events"][i]["seq"]) << "newest last";
}

}  // namespace

// Recognition: the rules file read into conditions and answers, and evidence run through it.
#include "kivtools/recognition.h"

#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>

#include "kivapi.h"
#include "kivtools/device_view.h"

namespace kivtools {
namespace {

using Condition = Rules::Condition;
using Rule = Rules::Rule;

struct KindName {
    const char *word;
    Condition::Kind kind;
};
constexpr KindName kKinds[] = {
    {"oui", Condition::oui},
    {"vendor", Condition::vendor},
    {"dhcp-vendor", Condition::dhcp_vendor},
    {"dhcp-options", Condition::dhcp_options},
    {"dhcp-user-class", Condition::dhcp_user_class},
    {"hostname", Condition::hostname},
    {"mdns-service", Condition::mdns_service},
    {"mdns-txt", Condition::mdns_txt},
    {"ssdp-type", Condition::ssdp_type},
    {"ssdp-manufacturer", Condition::ssdp_manufacturer},
    {"ssdp-model", Condition::ssdp_model},
};

// Words of a line up to a word that starts with #; a word in double quotes may hold spaces
// (and #). nullopt: an open quote.
std::optional<std::vector<std::string>> words_of(std::string_view line) {
    std::vector<std::string> words;
    size_t at = 0;
    while (true) {
        while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
        if (at >= line.size() || line[at] == '#') return words;  // a comment runs to the line's end
        std::string word;
        while (at < line.size() && !std::isspace(static_cast<unsigned char>(line[at]))) {
            if (line[at] == '"') {
                const size_t close = line.find('"', at + 1);
                if (close == std::string_view::npos) return std::nullopt;
                word.append(line.substr(at + 1, close - at - 1));
                at = close + 1;
            } else {
                word += line[at++];
            }
        }
        words.push_back(word);
    }
}

std::string hex_digits(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c != ':' && c != '-' && c != '.') out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

bool glob(const std::string &pattern, const std::string &text) {
    return fnmatch(pattern.c_str(), text.c_str(), FNM_CASEFOLD) == 0;
}

std::string quoted(const std::string &text) { return "\"" + text + "\""; }

// What one condition matched: the text, and the evidence said in words.
struct Match {
    std::string text, from;
};

std::optional<Match> match(const Condition &c, const Evidence &e) {
    const auto by_glob = [&](const std::string &value, const std::string &from) -> std::optional<Match> {
        if (value.empty() || !glob(c.pattern, value)) return std::nullopt;
        return Match{value, from};
    };
    switch (c.kind) {
    case Condition::oui: {
        // A private MAC belongs to no block.
        const std::string mac = hex_digits(e.mac);
        if (mac.size() != 12 || is_private_mac(e.mac) || mac.compare(0, c.pattern.size(), c.pattern) != 0)
            return std::nullopt;
        return Match{e.mac, "OUI " + e.mac.substr(0, 8)};
    }
    case Condition::vendor: return by_glob(e.oui_vendor, "OUI vendor " + quoted(e.oui_vendor));
    case Condition::dhcp_vendor:
        return by_glob(e.dhcp.vendor_class, "DHCP vendor class " + quoted(e.dhcp.vendor_class));
    case Condition::dhcp_options: return by_glob(e.dhcp.options, "DHCP options " + e.dhcp.options);
    case Condition::dhcp_user_class: return by_glob(e.dhcp.user_class, "DHCP user class " + quoted(e.dhcp.user_class));
    case Condition::hostname:
        if (auto m = by_glob(e.dhcp.hostname, "DHCP host name " + quoted(e.dhcp.hostname))) return m;
        return by_glob(e.mdns.hostname, "mDNS host name " + quoted(e.mdns.hostname));
    case Condition::mdns_service: {
        const auto &s = e.mdns.services;
        for (const auto &service : s)
            if (glob(c.pattern, service)) return Match{service, "mDNS " + service};
        return std::nullopt;
    }
    case Condition::mdns_txt:
        for (const auto &[service, keys] : e.mdns.txt) {
            if (!glob(c.service, service)) continue;
            const auto key = keys.find(c.key);
            if (key != keys.end() && glob(c.pattern, key->second))
                return Match{key->second, "mDNS " + service + " " + c.key + "=" + key->second};
        }
        return std::nullopt;
    case Condition::ssdp_type: return by_glob(e.ssdp.device_type, "SSDP deviceType " + e.ssdp.device_type);
    case Condition::ssdp_manufacturer:
        return by_glob(e.ssdp.manufacturer, "SSDP manufacturer " + quoted(e.ssdp.manufacturer));
    case Condition::ssdp_model: return by_glob(e.ssdp.model_name, "SSDP modelName " + quoted(e.ssdp.model_name));
    }
    return std::nullopt;
}

std::string with_capture(const std::string &value, const std::string &capture) {
    std::string out = value;
    for (size_t at = out.find("$1"); at != std::string::npos; at = out.find("$1", at + capture.size()))
        out.replace(at, 2, capture);
    return out;
}

// Takes `value` for `field` when the rule outranks what the field holds.
void offer(Recognised &field, bool &field_local, const std::string &value, const Rule &rule, const std::string &capture,
           const std::string &from) {
    if (value.empty()) return;
    const bool better = field.value.empty() || (rule.local && !field_local) ||
                        (rule.local == field_local && rule.weight > field.weight);
    if (!better) return;
    field.value = with_capture(value, capture);
    field.from = from;
    field.weight = rule.weight;
    field_local = rule.local;
}

}  // namespace

bool is_catalogue_type(std::string_view type) {
    for (const auto &row : Newtypestorage)
        if (type == row.fing_type || type == row.type_name) return true;
    return false;
}

bool Rules::load_file(const std::string &path, bool local) {
    std::ifstream in(path);
    if (!in) return false;
    std::stringstream text;
    text << in.rdbuf();
    load_text(text.str(), path, local);
    return true;
}

void Rules::load_text(std::string_view text, const std::string &origin, bool local) {
    int number = 0;
    size_t at = 0;
    while (at <= text.size()) {
        const size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        ++number;
        const auto fail = [&](const std::string &why) {
            errors_.push_back(origin + ":" + std::to_string(number) + ": " + why);
        };
        const auto words = words_of(line);
        if (!words) {
            fail("a quote is not closed");
            continue;
        }
        if (words->empty()) continue;
        Rule rule;
        rule.local = local;
        rule.line = number;
        const auto arrow = std::find(words->begin(), words->end(), "=>");
        if (arrow == words->end()) {
            fail("no \"=>\" between the conditions and the answers");
            continue;
        }
        // Conditions: KIND ARG..., separated by "&".
        bool ok = true;
        for (auto w = words->begin(); w != arrow && ok;) {
            const auto kind =
                std::find_if(std::begin(kKinds), std::end(kKinds), [&](const KindName &k) { return *w == k.word; });
            if (kind == std::end(kKinds)) {
                fail("unknown condition \"" + *w + "\"");
                ok = false;
                break;
            }
            Condition c{kind->kind, "", "", ""};
            const size_t wanted = c.kind == Condition::mdns_txt ? 3 : 1;
            if (static_cast<size_t>(arrow - w - 1) < wanted) {
                fail(std::string(kind->word) + " needs " + std::to_string(wanted) + " argument(s)");
                ok = false;
                break;
            }
            if (c.kind == Condition::mdns_txt) {
                c.service = w[1];
                c.key = w[2];
                c.pattern = w[3];
            } else {
                c.pattern = c.kind == Condition::oui ? hex_digits(w[1]) : w[1];
            }
            if (c.kind == Condition::oui && (c.pattern.empty() || c.pattern.size() > 12 ||
                                             c.pattern.find_first_not_of("0123456789ABCDEF") != std::string::npos)) {
                fail("oui wants hex digits, not \"" + w[1] + "\"");
                ok = false;
                break;
            }
            rule.conditions.push_back(c);
            w += static_cast<long>(wanted) + 1;
            if (w != arrow) {
                if (*w != "&") {
                    fail("conditions are joined by \"&\", not \"" + *w + "\"");
                    ok = false;
                    break;
                }
                ++w;
            }
        }
        if (!ok) continue;
        if (rule.conditions.empty()) {
            fail("a rule needs a condition");
            continue;
        }
        // Answers: FIELD=VALUE.
        for (auto w = arrow + 1; w != words->end() && ok; ++w) {
            const size_t equals = w->find('=');
            const std::string field = w->substr(0, equals),
                              value = equals == std::string::npos ? "" : w->substr(equals + 1);
            if (equals == std::string::npos || value.empty()) {
                fail("an answer is FIELD=VALUE, not \"" + *w + "\"");
                ok = false;
            } else if (field == "type") {
                if (!is_catalogue_type(value)) {
                    fail("type \"" + value + "\" is not in the device type catalogue");
                    ok = false;
                }
                rule.type = value;
            } else if (field == "brand") {
                rule.brand = value;
            } else if (field == "model") {
                rule.model = value;
            } else if (field == "os") {
                rule.os = value;
            } else if (field == "weight") {
                const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), rule.weight);
                if (error != std::errc() || end != value.data() + value.size() || rule.weight < 0 ||
                    rule.weight > 100) {
                    fail("weight is a number 0 to 100, not \"" + value + "\"");
                    ok = false;
                }
            } else {
                fail("unknown answer \"" + field + "\" (type, brand, model, os, weight)");
                ok = false;
            }
        }
        if (!ok) continue;
        if (rule.type.empty() && rule.brand.empty() && rule.model.empty() && rule.os.empty()) {
            fail("a rule needs an answer");
            continue;
        }
        rules_.push_back(std::move(rule));
    }
}

Recognition Rules::recognise(const Evidence &e) const {
    Recognition r;
    bool local[4] = {};
    for (const Rule &rule : rules_) {
        std::string capture, from;
        bool all = true;
        for (const Condition &c : rule.conditions) {
            const auto m = match(c, e);
            if (!m) {
                all = false;
                break;
            }
            if (from.empty()) capture = m->text;
            from += (from.empty() ? "" : " + ") + m->from;
        }
        if (!all) continue;
        offer(r.type, local[0], rule.type, rule, capture, from);
        offer(r.brand, local[1], rule.brand, rule, capture, from);
        offer(r.model, local[2], rule.model, rule, capture, from);
        offer(r.os, local[3], rule.os, rule, capture, from);
    }
    return r;
}

}  // namespace kivtools

// oui: the registry files are CSV ("Registry,Assignment,Organization Name,Organization
// Address"), quoted where a field holds a comma, with "" for a quote inside quotes.
#include "kivtools/oui.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <algorithm>

namespace oui {
namespace {

// The registry's files, most specific blocks first, with the bits of their blocks
// (iab.csv holds the older 36-bit blocks).
struct RegistryFile {
    const char *name;
    unsigned bits;
};
constexpr RegistryFile kFiles[] = {{"/oui36.csv", 36}, {"/iab.csv", 36}, {"/mam.csv", 28}, {"/oui.csv", 24}};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One CSV field starting at `at` (quoted or not), its text in `out`; returns where the
// next field starts, or npos at the end of the line.
size_t csv_field(std::string_view line, size_t at, std::string &out) {
    out.clear();
    if (at < line.size() && line[at] == '"') {
        for (size_t i = at + 1; i < line.size(); ++i) {
            if (line[i] != '"') {
                out += line[i];
            } else if (i + 1 < line.size() && line[i + 1] == '"') {
                out += '"';
                ++i;
            } else {
                const size_t comma = line.find(',', i + 1);
                return comma == std::string_view::npos ? comma : comma + 1;
            }
        }
        return std::string_view::npos;
    }
    const size_t comma = line.find(',', at);
    out.assign(line.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
    return comma == std::string_view::npos ? comma : comma + 1;
}

// The registry writes a few names with an HTML entity for "&"; some end in spaces.
std::string plain_name(std::string_view name) {
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        out += name[i];
        if (name.substr(i, 5) == "&amp;") i += 4;
    }
    const auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!out.empty() && is_space(out.back())) out.pop_back();
    size_t start = 0;
    while (start < out.size() && is_space(out[start])) ++start;
    return out.substr(start);
}

// An assignment of `digits` hex digits as a number; false when it is not one.
bool assignment_bits(const std::string &text, size_t digits, uint64_t &bits) {
    if (text.size() != digits) return false;
    bits = 0;
    for (char c : text) {
        const int v = hex_value(c);
        if (v < 0) return false;
        bits = bits << 4 | static_cast<uint64_t>(v);
    }
    return true;
}

uint64_t leading_bits(const uint8_t mac[6], unsigned bits) {
    uint64_t all = 0;
    for (int i = 0; i < 6; ++i) all = all << 8 | mac[i];
    return all >> (48 - bits);
}

std::string file_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return "";
    std::string text(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
    in.seekg(0);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

// Registry, Assignment, Organization Name: the address after them is not read.
void read_file(const std::string &path, size_t digits, std::unordered_map<uint64_t, std::string> &into) {
    const std::string text = file_text(path);
    const std::string_view all(text);
    std::string registry, assignment, name;
    for (size_t start = 0; start < all.size();) {
        const size_t end = std::min(all.find('\n', start), all.size());
        std::string_view line = all.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        size_t at = csv_field(line, 0, registry);
        if (at == std::string_view::npos) continue;
        at = csv_field(line, at, assignment);
        uint64_t bits;
        if (at == std::string_view::npos || !assignment_bits(assignment, digits, bits)) continue;  // header, damage
        csv_field(line, at, name);
        into.emplace(bits, plain_name(name));
    }
}

// The maker a block's name says. "Private": the holder asked not to be named; the wider
// block would name the registration authority instead, which is no maker either.
std::string maker(const std::string &name) { return name == "Private" ? "" : name; }

// The block's hex digits as the files write them, e.g. "DCA632" for 24 bits.
std::string block_digits(const uint8_t mac[6], unsigned bits) {
    char text[13];
    std::snprintf(text, sizeof text, "%0*llX", static_cast<int>(bits / 4),
                  static_cast<unsigned long long>(leading_bits(mac, bits)));
    return text;
}

// The name of the block `digits` in the file; false when the file does not hold it.
bool find_block(const std::string &path, const std::string &digits, std::string &name) {
    const std::string text = file_text(path);
    const std::string_view all(text);
    const std::string wanted = "," + digits + ",";
    for (size_t at = all.find(wanted); at != std::string_view::npos; at = all.find(wanted, at + 1)) {
        const size_t newline = all.rfind('\n', at);
        const size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
        if (all.find(',', line_start) != at) continue;  // not the assignment field of its line
        const size_t end = std::min(all.find('\n', at), all.size());
        std::string_view line = all.substr(at + wanted.size(), end - at - wanted.size());
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string field;
        csv_field(line, 0, field);
        name = plain_name(field);
        return true;
    }
    return false;
}

}  // namespace

std::string vendor_in_files(const std::string &dir, const uint8_t mac[6]) {
    if (is_locally_administered(mac)) return "";
    std::string name;
    for (const auto &[file, bits] : kFiles)
        if (find_block(dir + file, block_digits(mac, bits), name)) return maker(name);
    return "";
}

bool parse_mac(std::string_view text, uint8_t mac[6]) {
    if (text.size() != 17) return false;
    for (int i = 0; i < 6; ++i) {
        const int high = hex_value(text[i * 3]), low = hex_value(text[i * 3 + 1]);
        if (high < 0 || low < 0 || (i < 5 && text[i * 3 + 2] != ':')) return false;
        mac[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

std::string mac_text(const uint8_t mac[6]) {
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

size_t Registry::load(const std::string &dir) {
    for (const auto &[file, bits] : kFiles)
        read_file(dir + file, bits / 4, bits == 36 ? ma_s_ : bits == 28 ? ma_m_ : ma_l_);
    return size();
}

std::string Registry::vendor_of(const uint8_t mac[6]) const {
    if (is_locally_administered(mac)) return "";
    const std::pair<const std::unordered_map<uint64_t, std::string> *, unsigned> blocks[] = {
        {&ma_s_, 36}, {&ma_m_, 28}, {&ma_l_, 24}};
    for (const auto &[table, bits] : blocks) {
        const auto found = table->find(leading_bits(mac, bits));
        if (found != table->end()) return maker(found->second);
    }
    return "";
}

std::string Registry::vendor_of(std::string_view mac_text) const {
    uint8_t mac[6];
    return parse_mac(mac_text, mac) ? vendor_of(mac) : "";
}

const Registry &registry(const std::string &dir) {
    static Registry loaded;
    static std::once_flag once;
    std::call_once(once, [&] { loaded.load(dir); });
    return loaded;
}

}  // namespace oui

// The page's files: read once at start, served from memory, so no request path ever
// reaches the file system. index.html refers to the style sheet and the script with their
// content hash (?v=...), so a browser may keep those for a year and still sees a new version
// at once; index.html itself is revalidated by its ETag.
#include <sodium.h>

#include <fstream>
#include <sstream>
#include <string>

#include "kivweb.h"

namespace kivweb {
namespace {

struct PageFile {
    const char *name;
    const char *content_type;
};

// Every file the page has; anything else in the directory is not served.
constexpr PageFile kPageFiles[] = {
    {"kivweb.css", "text/css; charset=utf-8"},
    {"kivweb.js", "text/javascript; charset=utf-8"},
    {"favicon.svg", "image/svg+xml"},
    {"index.html", "text/html; charset=utf-8"},  // last: it names the others' versions
};

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw StartError{"cannot read the page file " + path + " (is --data-dir right?)"};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string content_hash(const std::string &body) {
    unsigned char digest[16];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char *>(body.data()), body.size(),
                       nullptr, 0);
    char hex[sizeof digest * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

void replace_all(std::string &text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

void StaticFiles::load(const std::string &dir) {
    if (sodium_init() < 0) throw StartError{"libsodium cannot start"};
    for (const auto &file : kPageFiles) {
        StaticFile f;
        f.body = read_file(dir + "/" + file.name);
        f.content_type = file.content_type;
        if (std::string(file.name) == "index.html")
            for (const auto &[name, other] : files_)
                replace_all(f.body, "\"" + name + "\"", "\"" + name + "?v=" + other.version + "\"");
        const std::string hash = content_hash(f.body);
        f.etag = "\"" + hash + "\"";
        f.version = hash.substr(0, 12);
        files_[file.name] = std::move(f);
    }
}

const StaticFile *StaticFiles::find(const std::string &path) const {
    const auto it = files_.find(path);
    return it == files_.end() ? nullptr : &it->second;
}

}  // namespace kivweb

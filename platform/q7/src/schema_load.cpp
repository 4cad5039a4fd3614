// Which schema a store uses: the file named by Q7_SCHEMA, else the installed file, else
// the one built into the library. The built-in one comes from a table compiled at build
// time (builtin_schema_table.cpp, written by q7schema_compile), and so does a file whose
// text is the built-in text, as the installed copy of the same build is: the usual open
// parses no JSON. Any other text is parsed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "schema.h"

namespace q7 {

extern const char kBuiltinSchema[];           // builtin_schema.cpp: schema/q7schema.json's text
extern const CompiledSchema kCompiledSchema;  // builtin_schema_table.cpp: what it parses to

namespace {

// A process that opens several handles (the library and a tool beside it) reads the same
// schema text for each: parsing it is most of an open's work, so the schema parsed last
// is shared with every later open of the same text from the same source. Never
// destroyed: handles may still be closed by threads running after exit().
struct ParsedSchema {
    std::mutex mu;
    std::string source;
    std::string text;
    std::shared_ptr<const Schema> schema;
};

ParsedSchema &last_parsed() {
    static auto *last = new ParsedSchema;
    return *last;
}

std::shared_ptr<const Schema> parse_once(std::string_view text, const std::string &source, std::string &error) {
    ParsedSchema &last = last_parsed();
    std::lock_guard<std::mutex> lock(last.mu);
    if (last.schema && last.source == source && last.text == text) return last.schema;
    auto schema = parse_schema(text, source, error);
    if (schema) {
        last.source = source;
        last.text = text;
        last.schema = schema;
    }
    return schema;
}

// The whole of the file open as `fd`. False with errno set when a read fails.
bool read_all(int fd, std::string &text) {
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size > 0) text.reserve(static_cast<size_t>(st.st_size));
    char buffer[16384];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(buffer, static_cast<size_t>(n));
    }
}

std::shared_ptr<const Schema> load_file(int fd, const std::string &path, std::string &error) {
    std::string text;
    const bool read = read_all(fd, text);
    const int err = errno;
    close(fd);
    if (!read) {
        error = path + ": cannot be read: " + std::strerror(err);
        return nullptr;
    }
    if (text == kBuiltinSchema) return builtin_schema();
    return parse_once(text, path, error);
}

}  // namespace

std::shared_ptr<const Schema> builtin_schema() {
    static const auto *schema =
        new std::shared_ptr<const Schema>(schema_from_table(kCompiledSchema, "built-in schema"));
    return *schema;
}

std::shared_ptr<const Schema> load_schema(std::string &error) {
    if (const char *named = std::getenv("Q7_SCHEMA"); named && *named) {
        const int fd = open(named, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error = std::string(named) + ": cannot be read: " + std::strerror(errno);
            return nullptr;
        }
        return load_file(fd, named, error);
    }
    const int fd = open(Q7_INSTALLED_SCHEMA, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return builtin_schema();  // not installed: the build's own copy
    return load_file(fd, Q7_INSTALLED_SCHEMA, error);
}

}  // namespace q7

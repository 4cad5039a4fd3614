// q7schema_compile SCHEMA.json OUT.cpp - writes the schema the library builds in as a
// compiled table (kCompiledSchema, see schema.h), so that opening a store parses no JSON.
// The table is what parse_schema makes of the file, the same checks and encodings as at
// run time; a schema that does not load fails the build with parse_schema's reason. Run
// by the build (through the emulator on a cross build, so the encodings are the target's).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "schema.h"

namespace {

using q7::Type;

const char *enumerator(Type type) {
    switch (type) {
    case Type::Ascii: return "Type::Ascii";
    case Type::String: return "Type::String";
    case Type::Enum: return "Type::Enum";
    case Type::Bool: return "Type::Bool";
    case Type::Int: return "Type::Int";
    case Type::Uint: return "Type::Uint";
    case Type::Mac: return "Type::Mac";
    case Type::Ipv4: return "Type::Ipv4";
    }
    return "?";
}

// `bytes` as a string_view of exactly its bytes: printable ASCII as it is, every other
// byte (NUL included) as a three-digit octal escape, which no following digit can extend.
std::string literal(std::string_view bytes) {
    std::string out = "std::string_view(\"";
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
            out += static_cast<char>(c);
        } else {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\%03o", c);
            out += escape;
        }
    }
    return out + "\", " + std::to_string(bytes.size()) + ")";
}

void write_table(const q7::Schema &schema, const std::string &source, std::ostream &out) {
    out << "// Generated at build time by q7schema_compile from " << source << ": what parse_schema\n"
        << "// makes of it, as constant data. Do not edit; edit the schema file.\n"
        << "#include \"schema.h\"\n\nnamespace q7 {\nnamespace {\n\n";
    for (size_t t = 0; t < schema.tables.size(); ++t) {
        const q7::Table &table = schema.tables[t];
        for (size_t f = 0; f < table.fields.size(); ++f) {
            const q7::Field &field = table.fields[f];
            if (field.values.empty()) continue;
            out << "constexpr std::string_view kValues" << t << "_" << f << "[] = {";
            for (const std::string &value : field.values) out << literal(value) << ", ";
            out << "};\n";
        }
        out << "constexpr CompiledField kFields" << t << "[] = {\n";
        for (size_t f = 0; f < table.fields.size(); ++f) {
            const q7::Field &field = table.fields[f];
            const std::string values =
                field.values.empty() ? "nullptr" : "kValues" + std::to_string(t) + "_" + std::to_string(f);
            out << "    {" << literal(field.name) << ", " << enumerator(field.type) << ", " << field.max_len << ", "
                << values << ", " << field.values.size() << ", " << literal(field.fresh) << ", "
                << (field.event ? "true" : "false") << "},\n";
        }
        out << "};\n\n";
    }
    out << "constexpr CompiledTable kTables[] = {\n";
    for (size_t t = 0; t < schema.tables.size(); ++t) {
        const q7::Table &table = schema.tables[t];
        out << "    {" << literal(table.name) << ", " << table.rows << ", kFields" << t << ", " << table.fields.size()
            << "},\n";
    }
    out << "};\n\n}  // namespace\n\n"
        << "extern const CompiledSchema kCompiledSchema;\n"
        << "const CompiledSchema kCompiledSchema = {kTables, " << schema.tables.size() << "};\n\n"
        << "}  // namespace q7\n";
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::cerr << "usage: q7schema_compile SCHEMA.json OUT.cpp\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << argv[1] << ": cannot be read\n";
        return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string error;
    const auto schema = q7::parse_schema(text.str(), argv[1], error);
    if (!schema) {
        std::cerr << error << "\n";
        return 1;
    }
    // Written beside the target and renamed over it: a failed run leaves no half file.
    const std::string temporary = std::string(argv[2]) + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        write_table(*schema, std::filesystem::path(argv[1]).filename().string(), out);
        if (!out.flush()) {
            std::cerr << temporary << ": cannot be written\n";
            return 1;
        }
    }
    if (std::rename(temporary.c_str(), argv[2]) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}

// The built-in schema's compiled table against the schema file it is made from, and the
// choice between that table and a parse of a named file.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "q7_fixture.h"
#include "schema.h"

namespace {

std::string file_text(const std::string &path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every fact a store takes from a schema, field by field, and every name found through
// the indexes.
void expect_same_schema(const q7::Schema &want, const q7::Schema &got) {
    ASSERT_EQ(got.tables.size(), want.tables.size());
    EXPECT_EQ(got.field_count, want.field_count);
    for (size_t t = 0; t < want.tables.size(); ++t) {
        const q7::Table &w = want.tables[t], &g = got.tables[t];
        SCOPED_TRACE(w.name);
        EXPECT_EQ(g.name, w.name);
        EXPECT_EQ(g.rows, w.rows);
        EXPECT_EQ(got.find(w.name), &g);
        ASSERT_EQ(g.fields.size(), w.fields.size());
        for (size_t f = 0; f < w.fields.size(); ++f) {
            const q7::Field &wf = w.fields[f], &gf = g.fields[f];
            SCOPED_TRACE(wf.name);
            EXPECT_EQ(gf.name, wf.name);
            EXPECT_EQ(gf.type, wf.type);
            EXPECT_EQ(gf.max_len, wf.max_len);
            EXPECT_EQ(gf.values, wf.values);
            EXPECT_EQ(gf.fresh, wf.fresh);  // encoded bytes, NULs included
            EXPECT_EQ(gf.event, wf.event);
            EXPECT_EQ(gf.index, wf.index);
            EXPECT_EQ(g.find(wf.name), &gf);
        }
    }
}

TEST(BuiltinSchema, IsWhatTheSchemaFileParsesTo) {
    std::string error;
    const auto parsed = q7::parse_schema(file_text(Q7_SCHEMA_FILE), Q7_SCHEMA_FILE, error);
    ASSERT_NE(parsed, nullptr) << error;
    const auto builtin = q7::builtin_schema();
    ASSERT_NE(builtin, nullptr);
    expect_same_schema(*parsed, *builtin);
    EXPECT_NE(builtin->id, parsed->id);
    EXPECT_EQ(q7::builtin_schema(), builtin) << "made once per process";
}

// A named file is the schema used, whether its text is the built-in one (then the
// compiled table serves it) or differs from it in a single byte.
TEST(BuiltinSchema, NamedFileIsUsedEvenWhenItDiffersByOneByte) {
    const std::string shipped = file_text(Q7_SCHEMA_FILE);
    const std::string producer = R"("Producerid", "type": "int", "default": 100)";
    ASSERT_NE(shipped.find(producer), std::string::npos);
    std::string changed = shipped;
    changed.replace(changed.find(producer), producer.size(), R"("Producerid", "type": "int", "default": 101)");
    const struct {
        const char *name;
        std::string text;
        bool builtin;
        uint32_t producer_fresh;
    } cases[] = {
        {"the built-in text", shipped, true, 100},
        {"one more byte at the end", shipped + "\n", false, 100},
        {"one default changed", changed, false, 101},
    };
    q7t::TempDir tmp;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tmp / "schema.json";
        std::ofstream(path, std::ios::trunc) << c.text;
        setenv("Q7_SCHEMA", path.c_str(), 1);
        std::string error;
        const auto loaded = q7::load_schema(error);
        unsetenv("Q7_SCHEMA");
        ASSERT_NE(loaded, nullptr) << error;
        EXPECT_EQ(loaded == q7::builtin_schema(), c.builtin);
        const q7::Field *field = loaded->find("Kivsignature")->find("Producerid");
        ASSERT_NE(field, nullptr);
        uint32_t fresh = 0;
        ASSERT_EQ(field->fresh.size(), sizeof fresh);
        std::memcpy(&fresh, field->fresh.data(), sizeof fresh);
        EXPECT_EQ(fresh, c.producer_fresh);
    }
}

}  // namespace

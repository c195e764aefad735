// extract: the fields document, the column order of rows, and the command as the real binary
// against a scripted daemon.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json/codec.hpp"
#include "run_tolva.hpp"
#include "scripted_daemon.hpp"
#include "tolva/cli/commands/extract.hpp"

namespace {

namespace fs = std::filesystem;
namespace ex = tolva::cli::extract;
namespace pt = tolva::protocol::tools;
using nlohmann::json;
using tolva_test::response;
using tolva_test::ScriptedDaemon;

// Exercises extraction at three levels: parsing the fields document, reordering row cells, and the
// tolva binary run in a temporary home. The parsing tests mostly go through load_error, which
// flattens a result to "ok" or its error chain, so accepted and refused inputs compare as plain
// strings. The command tests that need a reply build one, usually with result_with, hand it to a
// scripted daemon, run the binary with that daemon's home, and check the exit code, the output
// streams and the recorded requests. Requests accumulate over a test, so their count shows whether
// a later run reached the daemon.
std::string load_error(const std::string& text) {
    auto r = ex::load_extract_fields(text);
    return r ? std::string("ok") : r.error().chain();
}

// Wraps the given rows in a complete table reply. The columns are always a, b, c in that order,
// which is the order that row cells and CSV fields are checked against. The default coverage has a
// fixed rows_returned of 2, so a test that cares about coverage passes its own.
json result_with(json rows, json coverage = {{"scope", "loaded_dom"}, {"rows_returned", 2}, {"truncated", false},
                                              {"dataset_complete", "unknown"}}) {
    json row_sources = json::array();
    // Each row gets exactly one source entry, numbered one higher than its index: row 0 has
    // source_row 1, the value that ends the CSV line in a later test.
    for (std::size_t i = 0; i < rows.size(); ++i)
        row_sources.push_back({{"row", i}, {"source_row", i + 1}, {"row_kind", "data"}, {"locator", "tr"}});
    return {{"schema_version", 1},
            {"kind", "table"},
            {"tab_id", 3},
            {"source",
             {{"page_url", "https://example.org/p"}, {"frame_url", "https://example.org/p"}, {"frame_id", "0"}, {"title", "T"},
              {"captured_at", "2026-01-01T00:00:00Z"}}},
            {"columns",
             {{{"key", "a"}, {"name", "A"}, {"header_path", json::array()}, {"name_source", "header"}},
              {{"key", "b"}, {"name", "B"}, {"header_path", json::array()}, {"name_source", "header"}},
              {{"key", "c"}, {"name", "C"}, {"header_path", json::array()}, {"name_source", "header"}}}},
            {"rows", rows},
            {"row_sources", row_sources},
            {"spans", json::array()},
            {"coverage", coverage},
            {"warnings", {"footer row skipped"}}};
}

using tolva_test::answering;

}  // namespace

// A field may be an object or an array of its five members in the order key, name, selector, read,
// attribute. Loading accepts a repeated key across fields, an empty selector, and read "attribute"
// without an attribute name.
TEST(ExtractFields, LoadsTheDocumentAndItsArrayForms) {
    // The explicit std::string selects the overload that parses text; an fs::path argument selects
    // the one that reads a file.
    auto fields = ex::load_extract_fields(std::string(R"({"fields": [
        {"key": "t", "selector": "a", "read": "text"},
        {"key": "u", "name": null, "selector": "a", "read": "href", "attribute": null},
        {"key": "t", "name": "", "selector": "", "read": "attribute"},
        ["k", null, "img", "attribute", "src"]]})"));
    ASSERT_TRUE(fields) << fields.error().chain();
    ASSERT_EQ(fields->size(), 4u);
    // An absent name and a null attribute both load as no value, while an empty name stays an
    // empty string. The wire form below depends on that difference.
    EXPECT_FALSE((*fields)[0].name);
    EXPECT_FALSE((*fields)[1].attribute);
    EXPECT_EQ((*fields)[2].name, "");
    EXPECT_EQ((*fields)[3].attribute, "src");
    // On the wire: ascending keys, absent members left out.
    EXPECT_EQ(common::json::to_value((*fields)[0]).dump(), R"({"key":"t","read":"text","selector":"a"})");
    EXPECT_EQ(common::json::to_value((*fields)[2]).dump(), R"({"key":"t","name":"","read":"attribute","selector":""})");
    EXPECT_EQ(load_error(R"({"fields": []})"), "ok");
    // The outer array is the document itself in positional form and its single element is the
    // empty field list. A bare [] has no such element and is refused in the next test.
    EXPECT_EQ(load_error(R"([[]])"), "ok");
}

// Only name and attribute may be left out of an object, but the array form needs all five places,
// so a three-element array fails on its length. The last two cases expect just the common prefix,
// which leaves the wording for trailing text and a wrongly typed key open.
TEST(ExtractFields, Refusals) {
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {R"({"fields": [], "x": 1})", "unknown field `x`, expected `fields`"},
        {R"({"fields": [{"key": "k", "selector": "s", "read": "text", "css": 1}]})",
         "unknown field `css`, expected one of `key`, `name`, `selector`, `read`, `attribute`"},
        {R"({"fields": [{"key": "k", "key": "s"}]})", "duplicate field `key`"},
        {R"({"fields": [{"name": "n"}]})", "missing field `key`"},
        {R"({"fields": [{"key": "k", "selector": "s"}]})", "missing field `read`"},
        {R"({"fields": [{"key": "k", "selector": "s", "read": "Text"}]})",
         "unknown variant `Text`, expected one of `text`, `href`, `attribute`"},
        {R"({"fields": [["k", null, "s"]]})", "invalid length 3, expected struct ExtractField with 5 elements"},
        {R"([])", "invalid length 0, expected struct FieldsFile with 1 element"},
        {R"({"fields": []} x)", "parse extraction fields: "},
        {R"({"fields": [{"key": 1, "selector": "s", "read": "text"}]})", "parse extraction fields: "},
    };
    for (const auto& c : cases) {
        std::string e = load_error(c.text);
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(e.rfind("parse extraction fields: ", 0), 0u) << e;
        EXPECT_NE(e.find(c.message), std::string::npos) << c.text << " -> " << e;
        EXPECT_NE(e.find(" at line "), std::string::npos) << e;
    }
}

TEST(ExtractFields, SizeLimitHoldsForFilesAndTexts) {
    std::string doc = R"({"fields": []})";
    // Trailing spaces are valid JSON, so the 14-byte document can be padded to exactly the limit
    // and still load. One more space then changes nothing but the size.
    std::string exact = doc + std::string(ex::max_fields_bytes - doc.size(), ' ');
    EXPECT_EQ(load_error(exact), "ok");
    EXPECT_EQ(load_error(exact + " "), "fields JSON exceeds 256 KiB");
    fs::path dir = tolva_test::make_temp_dir("fields");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is loaded below.
    std::ofstream(dir / "exact.json") << exact;
    std::ofstream(dir / "over.json") << exact << ' ';
    EXPECT_TRUE(ex::load_extract_fields(dir / "exact.json"));
    auto over = ex::load_extract_fields(dir / "over.json");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().chain(), "fields JSON exceeds 256 KiB");
    auto missing = ex::load_extract_fields(dir / "none.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain().rfind("read fields from " + (dir / "none.json").string() + ": No such file", 0), 0u)
        << missing.error().chain();
    fs::remove_all(dir);
}

// Cells whose key has a column come first in column order, then the others. In row 0, a is column
// 0, c is column 2 and x has no column, giving "acx"; the missing b adds no cell. In row 1, b
// keeps its place although its value is null.
TEST(ExtractRows, FollowColumnOrderWithStrangersLast) {
    auto r = common::json::from_value<pt::ExtractResult>(
        result_with({{{"c", "3"}, {"x", "9"}, {"a", "1"}}, {{"z", "z"}, {"y", "y"}, {"b", nullptr}}, {{"a", "2"}}}));
    ASSERT_TRUE(r) << r.error().to_string();
    ex::order_rows_by_columns(*r);
    auto keys = [&](std::size_t i) {
        std::string out;
        for (const auto& c : r->rows[i].cells) out += c.key;
        return out;
    };
    EXPECT_EQ(keys(0), "acx");
    EXPECT_EQ(keys(1), "byz");
    // A repeated key keeps its last value.
    auto repeated = common::json::from_text<pt::ExtractRow>(R"({"b": "1", "a": null, "b": "2"})");
    ASSERT_TRUE(repeated);
    // The text names b first, yet the cells come out in key order, and the null for a stays as a
    // cell without a value.
    EXPECT_EQ(*repeated, (pt::ExtractRow{{"a", std::nullopt}, {"b", "2"}}));

    // Of two columns with one key, the later position counts.
    pt::ExtractResult twice;
    twice.columns = {{"a", "A", {}, pt::ExtractNameSource::Header}, {"b", "B", {}, pt::ExtractNameSource::Header},
                     {"a", "A2", {}, pt::ExtractNameSource::Header}};
    twice.rows = {pt::ExtractRow{{"a", "1"}, {"b", "2"}}};
    ex::order_rows_by_columns(twice);
    // Key a stands at positions 0 and 2 and counts as 2, so b at position 1 moves ahead of it.
    EXPECT_EQ(twice.rows[0].cells[0].key, "b");
}

// No daemon is scripted and f.json is never created, which exposes the order of the checks. A bad
// option combination must be reported before the file is opened; the last case has valid options
// and therefore gets as far as the failed read.
TEST(ExtractCommand, LocalChecksComeBeforeAnyFileOrDaemon) {
    fs::path home = tolva_test::make_temp_dir("extract-cmd");
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"extract", "table", "--session", "s", "--format", "csv", "--json", "--fields", "f.json"},
         "--json with --format csv requires --out; otherwise stdout is CSV"},
        {{"extract", "table", "--session", "s", "--fields", "f.json"},
         "--fields, --fields-json and --item-selector require list extraction"},
        {{"extract", "discover", "--session", "s", "--ref", "@e3"}, "discover accepts a selector scope and JSON output only"},
        {{"extract", "discover", "--session", "s", "--format", "csv", "--out", "x.csv"},
         "discover accepts a selector scope and JSON output only"},
        {{"extract", "table", "--session", "s", "--csv-safe"}, "--csv-safe requires --format csv"},
        {{"extract", "list", "--session", "s", "--fields", "f.json"}, "read fields from f.json"},
    };
    for (const auto& c : cases) {
        auto o = tolva_test::run_tolva(c.args, home);
        EXPECT_EQ(o.code, 2) << o.err;
        // With --json the error is the one document on standard output.
        std::string shown = o.out + o.err;
        EXPECT_NE(shown.find(c.message), std::string::npos) << shown;
        // This text in the output would mean that the run had gone on to the daemon step.
        EXPECT_EQ(shown.find("ensure daemon is running"), std::string::npos) << shown;
    }
    // These values are refused with exit code 1, unlike the option conflicts above, which give 2.
    // The next test sends 5000 rows and 15000 ms successfully, so 5001 and 15001 lie just past
    // what is accepted.
    for (const char* refused : {"--max-rows=0", "--max-rows=5001", "--max-columns=201", "--max-bytes=1023", "--timeout-ms=99",
                                "--timeout-ms=15001"}) {
        auto o = tolva_test::run_tolva({"extract", "table", "--session", "s", refused}, home);
        EXPECT_EQ(o.code, 1) << refused;
    }
    fs::remove_all(home);
}

TEST(ExtractCommand, JsonOnStandardOutputInColumnOrder) {
    auto d = answering(result_with({{{"c", "3"}, {"x", "9"}, {"a", "1"}}},
                                   {{"scope", "loaded_dom"}, {"rows_returned", 1}, {"truncated", true}, {"dataset_complete", "unknown"}}));
    auto o = tolva_test::run_tolva({"extract", "table", "--session", "s", "--selector", "#t", "--max-rows", "5000",
                                    "--timeout-ms", "15000", "--overwrite"},
                                   d.home());
    EXPECT_EQ(o.code, 0) << o.err;
    // The reply's cells c, x, a must be printed as a, c, x, so the ordering step has to run before
    // the JSON is written.
    EXPECT_NE(o.out.find("\"rows\": [\n    {\n      \"a\": \"1\",\n      \"c\": \"3\",\n      \"x\": \"9\"\n    }\n  ]"),
              std::string::npos)
        << o.out;
    EXPECT_TRUE(o.out.ends_with("]\n}\n")) << o.out;
    // The exact comparison also shows that the reply's own "footer row skipped" warning is not
    // repeated on standard error for JSON output.
    EXPECT_EQ(o.err, "warning: extraction is truncated (budget)\n");
    auto req = json::parse(d.requests().at(0));
    EXPECT_EQ(req["method"], "tool.extract");
    // Comparing the whole object proves that options not given are left out of the request and
    // that --overwrite stays local to the command.
    EXPECT_EQ(req["params"], json({{"session_id", "s"}, {"action", "table"}, {"selector", "#t"}, {"max_rows", 5000},
                                   {"timeout_ms", 15000}}));
}

TEST(ExtractCommand, CsvOnStandardOutputIsFollowedByItsNotes) {
    auto d = answering(result_with({{{"a", "=1"}, {"b", "x"}, {"c", nullptr}}}));
    auto o = tolva_test::run_tolva({"extract", "list", "--session", "s", "--format", "csv", "--csv-safe", "--fields-json",
                                    R"({"fields":[{"key":"a","selector":"td","read":"text"}]})"},
                                   d.home());
    EXPECT_EQ(o.code, 0) << o.err;
    // With --csv-safe the cell =1 gains a leading apostrophe, a null becomes an empty field, and
    // three source columns follow the table's own. The header uses column names, not keys, and
    // lines end in CRLF.
    EXPECT_EQ(o.out,
              "A,B,C,_source_url,_source_frame_url,_source_row\r\n'=1,x,,https://example.org/p,https://example.org/p,1\r\n");
    // The notes go to standard error so that redirected standard output holds nothing but CSV.
    EXPECT_EQ(o.err, "warning: footer row skipped\ncoverage: loaded_dom; dataset_complete=Unknown; use --out to retain detailed "
                     "metadata\n");
    auto req = json::parse(d.requests().at(0));
    // The wrapper object is dropped: the daemon receives the bare list, without the members the
    // user left out.
    EXPECT_EQ(req["params"]["fields"], json::parse(R"([{"key":"a","read":"text","selector":"td"}])"));
}

// The runs share one home and one daemon, so each depends on the files left by those before it.
TEST(ExtractCommand, SavesCsvAndMetadataPrivatelyAndNeverOverwrites) {
    auto d = answering(result_with({{{"a", "1"}, {"b", "2"}, {"c", "3"}}}));
    fs::path out = d.home() / "rows.csv";
    auto o = tolva_test::run_tolva({"extract", "table", "--session", "s", "--format", "csv", "--out", out.string(), "--json"},
                                   d.home());
    EXPECT_EQ(o.code, 0) << o.err;
    json summary = json::parse(o.out);
    EXPECT_EQ(summary["path"], out.string());
    EXPECT_EQ(summary["metadata_path"], out.string() + ".meta.json");
    EXPECT_EQ(summary["byte_size"], fs::file_size(out));
    EXPECT_EQ(summary["warnings"], json({"footer row skipped"}));
    EXPECT_EQ(o.err, "");
    for (const fs::path& p : {out, fs::path(out.string() + ".meta.json")}) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
        // The mask drops the file type bits, leaving only the permissions: both files must be
        // readable and writable by their owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
    }
    // Kept for the end of the test, where an overwriting run with the same reply must reproduce
    // the same bytes.
    std::string before = tolva_test::slurp(out);

    o = tolva_test::run_tolva({"extract", "table", "--session", "s", "--format", "csv", "--out", out.string()}, d.home());
    EXPECT_EQ(o.code, 2);
    EXPECT_NE(o.err.find("output exists: " + out.string() + " (use --overwrite)"), std::string::npos) << o.err;
    // The count is still the one request from the first run, so the existing output was noticed
    // before the daemon was asked.
    EXPECT_EQ(d.requests().size(), 1u);

    // Only the metadata path taken: it is named, still before the daemon.
    fs::path fresh = d.home() / "fresh.csv";
    std::ofstream(fresh.string() + ".meta.json") << "keep";
    o = tolva_test::run_tolva({"extract", "table", "--session", "s", "--format", "csv", "--out", fresh.string()}, d.home());
    EXPECT_EQ(o.code, 2);
    EXPECT_NE(o.err.find("output exists: " + fresh.string() + ".meta.json"), std::string::npos) << o.err;
    EXPECT_EQ(tolva_test::slurp(fresh.string() + ".meta.json"), "keep");
    // A directory at the output path counts as existing output too, here with the default format
    // instead of CSV.
    fs::create_directory(d.home() / "dir.json");
    o = tolva_test::run_tolva({"extract", "table", "--session", "s", "--out", (d.home() / "dir.json").string()}, d.home());
    EXPECT_EQ(o.code, 2);
    EXPECT_NE(o.err.find("output exists"), std::string::npos) << o.err;
    EXPECT_EQ(d.requests().size(), 1u);

    o = tolva_test::run_tolva({"extract", "table", "--session", "s", "--format", "csv", "--out", out.string(), "--overwrite"},
                              d.home());
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "Saved 1 rows to " + out.string() + "\n");
    EXPECT_EQ(tolva_test::slurp(out), before);
}

TEST(ExtractCommand, UnknownMethodBecomesUnsupported) {
    // The handler copies the request's id into its error reply. The code unknown_method is
    // replaced by advice to update, whereas any other code, such as not_found below, must keep its
    // own message.
    ScriptedDaemon d([](const json& req) { return tolva_test::error_response(req["id"], "unknown_method", "no such method"); });
    auto o = tolva_test::run_tolva({"extract", "discover", "--session", "s"}, d.home());
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.err.find("Structured extraction needs a matching CLI, daemon and extension; update them and restart the daemon"),
              std::string::npos)
        << o.err;
    ScriptedDaemon other([](const json& req) { return tolva_test::error_response(req["id"], "not_found", "gone"); });
    o = tolva_test::run_tolva({"extract", "discover", "--session", "s"}, other.home());
    EXPECT_NE(o.err.find("gone"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("Structured extraction"), std::string::npos) << o.err;
}

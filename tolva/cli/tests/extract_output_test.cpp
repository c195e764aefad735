// The extraction documents and how they reach the disk.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "common/json/codec.hpp"
#include "tolva/cli/commands/extract_output.hpp"
#include "tolva/cli/commands/staged_file.hpp"

namespace eo = tolva::cli::extract_output;
namespace pt = tolva::protocol::tools;
namespace fs = std::filesystem;

namespace {

// Parsing throws on malformed text, so tests that go through this helper also check that the
// metadata is valid JSON.
nlohmann::json meta_of(const eo::CsvOutput& out) { return nlohmann::json::parse(out.metadata); }

pt::ExtractColumn column(std::string key, std::string name) {
    pt::ExtractColumn c;
    c.key = std::move(key);
    c.name = std::move(name);
    return c;
}

// Builds a complete table result with one provenance entry per row, as the CSV writer requires.
// Tests then change single fields to reach the case they want.
pt::ExtractResult table(std::vector<pt::ExtractColumn> columns, std::vector<pt::ExtractRow> rows) {
    pt::ExtractResult r;
    r.schema_version = 1;
    r.kind = pt::ExtractAction::Table;
    r.tab_id = 7;
    r.source.page_url = "https://example.org/list";
    r.source.frame_url = "https://example.org/list";
    r.source.frame_id = "main";
    r.source.title = "Prices";
    r.source.captured_at = "2026-01-02T03:04:05Z";
    r.columns = std::move(columns);
    // Must run before the rows are moved away, since it counts them. The row index starts at 0 and
    // the source row at 1, which is why the first CSV line ends in 1 while the metadata calls it
    // row 0.
    for (std::uint32_t i = 0; i < rows.size(); ++i) r.row_sources.push_back({i, i + 1, pt::ExtractRowKind::Data, "tr"});
    r.rows = std::move(rows);
    // Counts the member, because the parameter has been moved from by now.
    r.coverage.rows_returned = static_cast<std::uint32_t>(r.rows.size());
    return r;
}

std::string slurp(const fs::path& p) {
    // Binary mode keeps the bytes as they are, which matters for the CRLF line ends and the
    // digest.
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Owns a fresh folder for one test and deletes it with its contents at the end of the scope, also
// when an ASSERT leaves the test early.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string t = (fs::temp_directory_path() / "extract-out-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs the writable buffer of the
        // string.
        path = ::mkdtemp(t.data());
    }
    ~TempDir() { fs::remove_all(path); }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename().string());
        // Directory iteration has no defined order, so the names are sorted to make lists
        // comparable.
        std::sort(out.begin(), out.end());
        return out;
    }
};

}  // namespace

TEST(LooksLikeFormula, Cases) {
    // Leading blanks, some of them multi-byte, are skipped before the first sign is judged, so "
    // =x" counts. A leading tab, carriage return or line feed counts by itself, even before plain
    // text. An apostrophe is not skipped, so "'=x" does not count, and neither does text made of
    // blanks alone.
    struct Case {
        std::string text;
        bool formula;
    } cases[] = {
        {"", false},          {"=SUM(A1)", true},      {"+1", true},       {"-1", true},
        {"@x", true},         {"\tplain", true},       {"\rplain", true},  {"\nplain", true},
        {"  =x", true},       {"\xC2\xA0=x", true},    {"\xE3\x80\x80@", true}, {"\xE2\x80\x85-", true},
        {"a=b", false},       {"'=x", false},          {"   ", false},    {"\xE2\x80\x8B=x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(eo::looks_like_formula(c.text), c.formula) << c.text;
}

TEST(ExtractCsv, HeaderOnlyWhenNoRows) {
    auto r = table({column("a", "A")}, {});
    auto out = eo::write_extract_csv(r, false);
    ASSERT_TRUE(out);
    // The three provenance columns follow the table's own columns even when there is no row to
    // describe.
    EXPECT_EQ(out->csv, "A,_source_url,_source_frame_url,_source_row\r\n");
    EXPECT_EQ(meta_of(*out)["null_cells"], nlohmann::json::array());
}

TEST(ExtractCsv, LabelsAreMadeUnique) {
    // The first "Price" keeps its label and later ones get a running number. The column called
    // "_source_url" is renamed although it comes first, because the provenance names are reserved.
    // An empty name falls back to the key, here "k".
    auto r = table({column("a", "Price"), column("b", "Price"), column("c", "Price"), column("d", "_source_url"),
                    column("k", "")},
                   {});
    auto out = eo::write_extract_csv(r, false);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->csv,
              "Price,Price (2),Price (3),_source_url (2),k,_source_url,_source_frame_url,_source_row\r\n");
}

TEST(ExtractCsv, GuardPrefixesFormulasAndRecordsThem) {
    // Labels are guarded before they are made unique: "=Total" becomes "'=Total", which then
    // clashes with the second column's literal label, so that one gets " (2)".
    auto r = table({column("a", "=Total"), column("b", "'=Total"), column("c", "Note")},
                   {{{"a", "=1+1"}, {"b", "x-y"}, {"c", "'@ok"}},
                    {{"a", std::nullopt}, {"c", "\tcmd"}},
                    {{"a", "has, \"quote\"\nline"}, {"b", ""}, {"c", "-5"}, {"extra", "dropped"}}});
    r.source.page_url = "=evil";
    auto out = eo::write_extract_csv(r, true);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->csv,
              "'=Total,'=Total (2),Note,_source_url,_source_frame_url,_source_row\r\n"
              "'=1+1,x-y,'@ok,=evil,https://example.org/list,1\r\n"
              ",,'\tcmd,=evil,https://example.org/list,2\r\n"
              "\"has, \"\"quote\"\"\nline\",,'-5,=evil,https://example.org/list,3\r\n");
    // Each entry keeps the text from before the apostrophe was added, so the original can be
    // restored. Headers are listed by column position, cells by zero-based row and column key.
    // "'@ok" is missing here because it was not changed.
    auto expected_escaped = nlohmann::json::parse(R"([
        {"header":0,"original":"=Total"},
        {"row":0,"column":"a","original":"=1+1"},
        {"row":1,"column":"c","original":"\tcmd"},
        {"row":2,"column":"c","original":"-5"}])");
    EXPECT_EQ(meta_of(*out)["escaped_cells"], expected_escaped);
    // A null and an absent key are both noted as null, while the empty string in row 2 is not. All
    // three look alike in the CSV, so this list is the only way to tell them apart.
    EXPECT_EQ(meta_of(*out)["null_cells"], nlohmann::json::parse(R"([{"row":1,"column":"a"},{"row":1,"column":"b"}])"));
    EXPECT_EQ(meta_of(*out)["csv_headers"][1], "'=Total (2)");
    // The cell lists are written straight into the text: it is still what the value prints as.
    EXPECT_EQ(out->metadata, eo::pretty(meta_of(*out)));
    EXPECT_TRUE(meta_of(*out)["csv_safe"].get<bool>());
    // The metadata accompanies the CSV and does not repeat its cells.
    EXPECT_FALSE(meta_of(*out).contains("rows"));
    EXPECT_FALSE(meta_of(*out).contains("tab_id"));

    auto off = eo::write_extract_csv(r, false);
    ASSERT_TRUE(off);
    // With the guard off the list is still written, but empty, and the formula goes into the CSV
    // unchanged.
    EXPECT_EQ(meta_of(*off)["escaped_cells"], nlohmann::json::array());
    EXPECT_NE(off->csv.find("\n=1+1,"), std::string::npos);
}

// Every kind of first byte a cell can have, guarded or not, in one column whose key needs
// escaping in the metadata: the CSV and the metadata text are checked whole.
TEST(ExtractCsv, GuardDecidesFromEachKindOfFirstByte) {
    // The apostrophe is part of the field, so quoting is applied after it: "\r1" becomes a quoted
    // field that starts with the apostrophe. A line break, comma or quote forces quoting; a tab
    // does not.
    struct Case {
        std::string text;
        std::string guarded;  // the CSV field with the guard on
    } cases[] = {
        {"=1", "'=1"},
        {"+1", "'+1"},
        {"-1", "'-1"},
        {"@a", "'@a"},
        {"\t=", "'\t="},
        {"\r1", "\"'\r1\""},
        {"\n1", "\"'\n1\""},
        {" =1", "' =1"},
        {"\v\f-", "'\v\f-"},
        {"\xC2\xA0=", "'\xC2\xA0="},
        {"\xE2\x80\x83+", "'\xE2\x80\x83+"},
        {"\xE3\x80\x80@", "'\xE3\x80\x80@"},
        {"=a,\"b\"", "\"'=a,\"\"b\"\"\""},
        {"", ""},
        {"   ", "   "},
        {"a=b", "a=b"},
        {"'=1", "'=1"},
        {"\xC3\xA9=", "\xC3\xA9="},
        {"\xE2\x80\x8B=", "\xE2\x80\x8B="},
        {"\xC2\xA0x", "\xC2\xA0x"},
        {"\x01=", "\x01="},
        {"\x7F=", "\x7F="},
    };
    std::vector<pt::ExtractRow> rows;
    // The quote in the key has to be escaped wherever the metadata names the column, which tests
    // the lists that are written as text.
    for (const auto& c : cases) rows.push_back({{{"k\"", c.text}}});
    auto r = table({column("k\"", "K")}, std::move(rows));
    auto out = eo::write_extract_csv(r, true);
    ASSERT_TRUE(out);
    std::string expected = "K,_source_url,_source_frame_url,_source_row\r\n";
    auto escaped = nlohmann::json::array();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        expected += cases[i].guarded + ",https://example.org/list,https://example.org/list," + std::to_string(i + 1) + "\r\n";
        // The guarded field can be compared with the raw text because none of the unguarded cases
        // needs CSV quoting; a difference therefore means that an apostrophe was added.
        if (cases[i].guarded != cases[i].text)
            escaped.push_back({{"column", "k\""}, {"original", cases[i].text}, {"row", i}});
    }
    EXPECT_EQ(out->csv, expected);
    EXPECT_EQ(meta_of(*out)["escaped_cells"], escaped);
    EXPECT_EQ(out->metadata, eo::pretty(meta_of(*out)));
}

// Thousands of noted cells, one with a text longer than the room an entry is usually given:
// the lists still read back entry for entry and print as the value does.
TEST(ExtractCsv, LongCellListsKeepEveryEntryInOrder) {
    std::vector<pt::ExtractRow> rows;
    // With the sign this is 100001 bytes, far more than the other entries, which hold at most five
    // characters.
    const std::string long_formula = "=" + std::string(100000, 'x');
    // Each row adds one entry to both lists: "-0" to "-2999" are escaped for their minus sign, and
    // "b" is null. The long text sits in the middle, so entries before and after it are checked as
    // well.
    for (std::size_t i = 0; i < 3000; ++i)
        rows.push_back({{{"a", i == 1500 ? long_formula : "-" + std::to_string(i)}, {"b", std::nullopt}}});
    auto r = table({column("a", "A"), column("b", "B")}, std::move(rows));
    auto out = eo::write_extract_csv(r, true);
    ASSERT_TRUE(out);
    auto meta = meta_of(*out);
    ASSERT_EQ(meta["escaped_cells"].size(), 3000u);
    ASSERT_EQ(meta["null_cells"].size(), 3000u);
    // The size checks above must be ASSERTs, since this loop indexes up to 2999.
    for (std::size_t i = 0; i < 3000; ++i) {
        EXPECT_EQ(meta["escaped_cells"][i]["row"], i);
        EXPECT_EQ(meta["null_cells"][i]["row"], i);
    }
    EXPECT_EQ(meta["escaped_cells"][1500]["original"], long_formula);
    EXPECT_EQ(out->metadata, eo::pretty(meta));
}

TEST(ExtractCsv, MissingProvenanceFailsAndWritesNothing) {
    auto r = table({column("a", "A")}, {{{"a", "1"}}, {{"a", "2"}}});
    // Leaves two rows with a single provenance entry. The first row could still be written, but
    // the call fails as a whole, so a caller does not get a shortened CSV.
    r.row_sources.pop_back();
    auto out = eo::write_extract_csv(r, false);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, "missing row provenance");
}

TEST(ExtractJson, DeclarationOrderAndSortedMetadata) {
    // The columns are declared as b, then a, so the order in the output shows whether something
    // was sorted.
    auto r = table({column("b", "B"), column("a", "A")}, {{{"b", "1"}, {"a", std::nullopt}}});
    r.source.selector = "table";
    r.coverage.stop_reason = "max_rows";
    std::string doc = eo::write_extract_json(r);
    EXPECT_TRUE(doc.starts_with("{\n  \"schema_version\": 1,\n  \"kind\": \"table\",\n  \"tab_id\": 7,\n  \"source\": {\n"
                                "    \"page_url\""))
        << doc;
    EXPECT_NE(doc.find("\"selector\": \"table\""), std::string::npos);
    EXPECT_NE(doc.find("\"a\": null"), std::string::npos);
    // An unset optional field is left out, while an empty list such as the warnings is written as
    // [].
    EXPECT_EQ(doc.find("\"targets\""), std::string::npos);
    EXPECT_NE(doc.find("\"warnings\": []"), std::string::npos);
    EXPECT_NE(doc.back(), '\n');
    // Setting the field to an empty list is different from leaving it unset: the key now appears.
    r.targets.emplace();
    EXPECT_NE(eo::write_extract_json(r).find("\"targets\": []"), std::string::npos);

    auto csv = eo::write_extract_csv(r, false);
    ASSERT_TRUE(csv);
    std::string meta = csv->metadata;
    // The metadata sorts its keys, unlike the document above: "header_path" precedes "key", and
    // "dataset_complete" is the first key in "coverage". The columns themselves are a list and
    // keep their declared order, so "b" is still first.
    EXPECT_TRUE(meta.starts_with("{\n  \"columns\": [\n    {\n      \"header_path\": [],\n      \"key\": \"b\""))
        << meta;
    auto ck = meta.find("\"coverage\": {\n    \"dataset_complete\"");
    EXPECT_NE(ck, std::string::npos) << meta;
}

TEST(ExtractSave, CsvAndMetadataAre0600AndTheDigestMatches) {
    TempDir dir;
    auto r = table({column("a", "A")}, {{{"a", "x"}}});
    auto out = eo::write_extract_csv(r, false);
    ASSERT_TRUE(out);
    fs::path target = dir.path / "rows.csv";
    ASSERT_TRUE(eo::save_extract_output(target, out->csv, out->metadata, false));
    EXPECT_EQ(slurp(target), out->csv);
    // The metadata path is the whole target name plus ".meta.json", not a replaced extension.
    auto meta = nlohmann::json::parse(slurp(dir.path / "rows.csv.meta.json"));
    unsigned char d[32];
    unsigned len = 0;
    // The digest is computed here independently over the CSV bytes. The file was compared with the
    // same bytes above, so a match ties the metadata to what is on disk.
    EVP_Digest(out->csv.data(), out->csv.size(), d, &len, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", d[i]);
    EXPECT_EQ(meta["csv_sha256"], hex);
    for (auto name : {"rows.csv", "rows.csv.meta.json"}) {
        struct stat st {};
        ASSERT_EQ(::stat((dir.path / name).c_str(), &st), 0);
        // The mask drops the file type bits. Both files must be readable and writable by the owner
        // alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    // An exact listing also proves that no staged file is left behind after a successful save.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"rows.csv", "rows.csv.meta.json"}));
}

TEST(ExtractSave, WithoutOverwriteAnExistingTargetStaysAndNoStagedFileRemains) {
    TempDir dir;
    fs::path target = dir.path / "rows.json";
    { std::ofstream(target) << "precious"; }
    // Without metadata only one file is committed. The failed commit has to leave the old content
    // alone and clean up its staged file, as the listing below shows.
    auto saved = eo::save_extract_output(target, "{}", std::nullopt, false);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, fmt::format("commit output {}; metadata may already be present", target.string()));
    EXPECT_EQ(slurp(target), "precious");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"rows.json"}));
    // The same call with overwrite on replaces the content.
    ASSERT_TRUE(eo::save_extract_output(target, "{}", std::nullopt, true));
    EXPECT_EQ(slurp(target), "{}");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"rows.json"}));
}

TEST(ExtractSave, ExistingMetadataStopsBeforeTheOutput) {
    TempDir dir;
    fs::path target = dir.path / "rows.csv";
    { std::ofstream(dir.path / "rows.csv.meta.json") << "old"; }
    // Metadata is committed before the output, so a clash there stops the save while the CSV does
    // not yet exist. This order is also why a failure on the output itself warns that metadata may
    // already be present.
    auto saved = eo::save_extract_output(target, "a\r\n", std::string("{}"), false);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, "commit extraction metadata");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"rows.csv.meta.json"}));
}

TEST(StagedFile, CreationFailureNamesThePathTried) {
    // The staged file is created in the folder of the target, so the error names a ".tmp" path
    // there and not out.png.
    auto staged = tolva::cli::staged::write_staged_file("/nonexistent-dir-for-test/out.png", "x");
    ASSERT_FALSE(staged);
    EXPECT_TRUE(staged.error().message.starts_with("No such file or directory (os error 2) at path \"/nonexistent-dir-for-test/.tmp"))
        << staged.error().message;
}

TEST(ExtractSave, PathWithoutFolderIsStagedInTheCurrentFolder) {
    TempDir dir;
    auto old = fs::current_path();
    fs::current_path(dir.path);
    auto saved = eo::save_extract_output("plain.json", "{}", std::nullopt, false);
    // The working folder belongs to the whole process. It is restored before the ASSERT, which
    // would leave the function on failure, and before the temporary folder is removed.
    fs::current_path(old);
    ASSERT_TRUE(saved);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"plain.json"}));
}

// Cells are found by key whatever the order or shape of each row, so the bytes do not depend
// on whether the rows were put in column order first.
TEST(ExtractCsv, CellsAreFoundByKeyInRowsOfAnyShape) {
    // The second row is in reverse order, the third has one cell, and the fourth mixes an unknown
    // key, a missing "b" and a null "c". Full rows surround them, to show that an odd row does not
    // disturb the next one.
    auto r = table({column("a", "A"), column("b", "B"), column("c", "C")},
                   {{{"a", "1"}, {"b", "2"}, {"c", "3"}},
                    {{"c", "6"}, {"b", "5"}, {"a", "4"}},
                    {{"b", "8"}},
                    {{"x", "?"}, {"a", "10"}, {"c", std::nullopt}},
                    {{"a", "13"}, {"b", "14"}, {"c", "15"}}});
    auto out = eo::write_extract_csv(r, false);
    ASSERT_TRUE(out);
    const std::string tail = ",https://example.org/list,https://example.org/list,";
    EXPECT_EQ(out->csv, "A,B,C,_source_url,_source_frame_url,_source_row\r\n"
                        "1,2,3" + tail + "1\r\n"
                        "4,5,6" + tail + "2\r\n"
                        ",8," + tail + "3\r\n"
                        "10,," + tail + "4\r\n"
                        "13,14,15" + tail + "5\r\n");
    // Entries follow row and then column order, not the order of keys within a row. Row 3 lists
    // "b", which is absent, next to "c", which is null.
    EXPECT_EQ(meta_of(*out)["null_cells"],
              nlohmann::json::parse(R"([{"row":2,"column":"a"},{"row":2,"column":"c"},{"row":3,"column":"b"},{"row":3,"column":"c"}])"));
}

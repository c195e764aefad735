#include "tolva/cli/commands/extract_output.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "common/json/codec.hpp"
#include "common/json/writer.hpp"
#include "tolva/cli/commands/staged_file.hpp"

namespace tolva::cli::extract_output {

namespace cj = common::json;
using nlohmann::json;

std::size_t white_space_length(std::string_view s) {
    if (s.empty()) return 0;
    auto c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    // Every other white space character starts with one of these bytes.
    if (c != 0xC2 && c != 0xE1 && c != 0xE2 && c != 0xE3) return 0;
    static constexpr std::string_view multi[] = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                                 "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (auto m : multi)
        if (s.starts_with(m)) return m.size();
    // U+2000..U+200A: E2 80 80..8A
    if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
        static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A)
        return 3;
    return 0;
}

namespace {

constexpr auto quote_triggers = [] {
    std::array<bool, 256> t{};
    t[static_cast<unsigned char>(',')] = t[static_cast<unsigned char>('"')] = true;
    t[static_cast<unsigned char>('\r')] = t[static_cast<unsigned char>('\n')] = true;
    return t;
}();

bool needs_quotes(std::string_view field) {
    for (char c : field)
        if (quote_triggers[static_cast<unsigned char>(c)]) return true;
    return false;
}

// What a cell's first byte says about it being taken for a formula: nearly every byte settles
// it; only white space (which a spreadsheet skips) needs a look at what follows.
enum class Lead : std::uint8_t { Text, Formula, Space };
constexpr auto lead_of = [] {
    std::array<Lead, 256> t{};
    for (unsigned char c : {'=', '+', '-', '@', '\t', '\n', '\r'}) t[c] = Lead::Formula;
    // The first bytes of every other white space character.
    for (unsigned char c : {' ', '\v', '\f', '\xC2', '\xE1', '\xE2', '\xE3'}) t[c] = Lead::Space;
    return t;
}();

bool formula_after_space(std::string_view text) {
    while (std::size_t n = white_space_length(text)) text.remove_prefix(n);
    if (text.empty()) return false;
    char c = text[0];
    return c == '=' || c == '+' || c == '-' || c == '@';
}

// One of the metadata's cell lists ("null_cells", "escaped_cells"), as the text of its entries:
// a large table names tens of thousands of cells, so each entry is written when its cell is
// visited, while the cell's text is still in the cache, and laid out as the pretty writer lays
// out an object in an array that is a member of the top-level object.
class NotedCells {
public:
    // A header, by index; `original` is its text before the guard.
    void header(std::size_t column, std::string_view original) {
        open();
        text_.append("\"header\": ");
        number(column);
        text_.append(",\n      \"original\": ");
        cj::append_escaped(text_, original);
        close();
    }
    // A row's cell: `key_literal` is its column key as a JSON string; `original`, when given,
    // its text before the guard.
    void cell(std::size_t row, std::string_view key_literal, const std::string* original) {
        open();
        text_.append("\"column\": ");
        text_.append(key_literal);
        if (original) {
            text_.append(",\n      \"original\": ");
            cj::append_escaped(text_, *original);
        }
        text_.append(",\n      \"row\": ");
        number(row);
        close();
    }
    std::size_t size() const {
        std::size_t n = text_.size();
        for (const auto& b : full_) n += b.size();
        return n;
    }
    // The list as the value of the key `w` has just written.
    void write_to(cj::Writer& w) const {
        w.begin_array();
        std::string& out = w.buffer();
        for (const auto& b : full_) out.append(b);
        out.append(text_);
        // The writer saw no element, so it closes the array without a line break of its own.
        if (any_) out.append("\n  ");
        w.end_array();
    }

private:
    // The text is kept in blocks rather than one string that doubles, so a long list is neither
    // copied while it grows nor spread over twice the memory it needs.
    void open() {
        if (text_.capacity() - text_.size() < 256) {
            std::size_t block = std::min<std::size_t>(std::max<std::size_t>(2 * text_.capacity(), 4096), 256 * 1024);
            if (!text_.empty()) full_.push_back(std::move(text_));
            text_ = std::string();
            text_.reserve(block);
        }
        text_.append(any_ ? ",\n    {\n      " : "\n    {\n      ");
        any_ = true;
    }
    void close() { text_.append("\n    }"); }
    void number(std::size_t v) {
        char digits[24];
        text_.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
    }

    std::vector<std::string> full_;
    std::string text_;
    bool any_ = false;
};

// Column keys are short; comparing them in line beats a library call per cell.
bool same_key(const std::string& a, const std::string& b) {
    std::size_t n = a.size();
    if (n != b.size()) return false;
    const char* x = a.data();
    const char* y = b.data();
    for (std::size_t i = 0; i < n; ++i)
        if (x[i] != y[i]) return false;
    return true;
}

// Writes the records of a large text straight into its buffer: room for a whole field is
// made once (grown geometrically), then its bytes are copied without further checks.
class CsvSink {
public:
    explicit CsvSink(std::string& text) : text_(text), pos_(text.size()), digest_(EVP_MD_CTX_new()) {
        EVP_DigestInit_ex(digest_, EVP_sha256(), nullptr);
    }
    ~CsvSink() { EVP_MD_CTX_free(digest_); }
    CsvSink(const CsvSink&) = delete;
    CsvSink& operator=(const CsvSink&) = delete;
    // Adds what was written since the last call to the digest while it is still in the cache,
    // instead of reading the whole text again at the end.
    void digest_written() {
        EVP_DigestUpdate(digest_, text_.data() + hashed_, pos_ - hashed_);
        hashed_ = pos_;
    }
    // SHA-256 of everything written, as 64 lower-case hexadecimal digits.
    std::string hex_digest() {
        digest_written();
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(digest_, digest, &len);
        static constexpr char hex[] = "0123456789abcdef";
        std::string out;
        for (unsigned i = 0; i < len; ++i) {
            out.push_back(hex[digest[i] >> 4]);
            out.push_back(hex[digest[i] & 0xF]);
        }
        return out;
    }
    // `prefix` (text that never needs quoting) and then the field, quoted as a whole when the
    // field needs it.
    void field(std::string_view field, std::string_view prefix = {}) {
        room(2 * field.size() + prefix.size() + 3);
        // Most cells are short and need no quotes: they are copied while they are checked, and
        // only a cell that turns out to need quotes is written again.
        if (field.size() <= 32) {
            char* p = text_.data() + pos_;
            for (char c : prefix) *p++ = c;
            for (char c : field) {
                if (quote_triggers[static_cast<unsigned char>(c)]) goto quoted;
                *p++ = c;
            }
            pos_ = static_cast<std::size_t>(p - text_.data());
            return;
        }
        if (!needs_quotes(field)) {
            put(prefix);
            put(field);
            return;
        }
    quoted:
        text_[pos_++] = '"';
        put(prefix);
        for (char c : field) {
            if (c == '"') text_[pos_++] = '"';
            text_[pos_++] = c;
        }
        text_[pos_++] = '"';
    }
    void raw(std::string_view bytes) {
        room(bytes.size());
        put(bytes);
    }
    void comma() {
        room(1);
        text_[pos_++] = ',';
    }
    void finish() { text_.resize(pos_); }
    void reserve(std::size_t n) { room(n); }

private:
    // Grown without filling the new room: every byte before `pos_` is written before it is read,
    // and finish() cuts the rest, so only the pages the text reaches are ever touched.
    void room(std::size_t n) {
        if (pos_ + n > text_.size())
            text_.resize_and_overwrite(std::max(pos_ + n, text_.size() * 2), [](char*, std::size_t k) { return k; });
    }
    void put(std::string_view v) {
        if (!v.empty()) std::memcpy(text_.data() + pos_, v.data(), v.size());
        pos_ += v.size();
    }

    std::string& text_;
    std::size_t pos_;
    std::size_t hashed_ = 0;
    EVP_MD_CTX* digest_;
};

// `base`, or "base (2)", "base (3)", ... whichever is not yet taken; the result is taken.
std::string unique_label(const std::string& base, std::set<std::string>& taken) {
    std::string label = base;
    for (std::uint64_t n = 2; taken.contains(label); ++n) label = fmt::format("{} ({})", base, n);
    taken.insert(label);
    return label;
}

}  // namespace

bool looks_like_formula(std::string_view text) {
    if (text.empty()) return false;
    switch (lead_of[static_cast<unsigned char>(text[0])]) {
        case Lead::Text: return false;
        case Lead::Formula: return true;
        case Lead::Space: break;
    }
    return formula_after_space(text);
}

json action_kind_value(pt::ExtractAction kind) { return std::string(cj::wire_name(kind)); }

json source_value(const pt::ExtractSource& s) {
    json v = json::object();
    v["page_url"] = s.page_url;
    v["frame_url"] = s.frame_url;
    v["frame_id"] = s.frame_id;
    v["title"] = s.title;
    v["captured_at"] = s.captured_at;
    if (s.selector) v["selector"] = *s.selector;
    if (s.target_id) v["target_id"] = *s.target_id;
    return v;
}

json coverage_value(const pt::ExtractCoverage& c) {
    json v = json::object();
    v["scope"] = std::string(cj::wire_name(c.scope));
    v["rows_returned"] = c.rows_returned;
    v["truncated"] = c.truncated;
    v["dataset_complete"] = std::string(cj::wire_name(c.dataset_complete));
    if (c.stop_reason) v["stop_reason"] = *c.stop_reason;
    if (c.declared_rows) v["declared_rows"] = *c.declared_rows;
    if (c.declared_columns) v["declared_columns"] = *c.declared_columns;
    return v;
}

json columns_value(const std::vector<pt::ExtractColumn>& columns) {
    json a = json::array();
    for (const auto& c : columns) {
        json v = json::object();
        v["key"] = c.key;
        v["name"] = c.name;
        v["header_path"] = c.header_path;
        v["name_source"] = std::string(cj::wire_name(c.name_source));
        a.push_back(std::move(v));
    }
    return a;
}

std::string pretty(const json& value) {
    std::string out;
    cj::Writer w(out, cj::Style::Pretty);
    w.value(value);
    return out;
}

std::string write_extract_json(const pt::ExtractResult& r) {
    std::string out;
    cj::Writer w(out, cj::Style::Pretty);
    w.begin_object();
    w.key("schema_version");
    w.unsigned_integer(r.schema_version);
    w.key("kind");
    w.string(cj::wire_name(r.kind));
    w.key("tab_id");
    w.signed_integer(r.tab_id);
    w.key("source");
    cj::write_any(w, r.source);
    w.key("columns");
    cj::write_any(w, r.columns);
    w.key("rows");
    w.begin_array();
    for (const auto& row : r.rows) {
        w.begin_object();
        for (const auto& c : row.cells) {
            w.key(c.key);
            if (c.value) w.string(*c.value);
            else w.null();
        }
        w.end_object();
    }
    w.end_array();
    w.key("row_sources");
    cj::write_any(w, r.row_sources);
    w.key("spans");
    cj::write_any(w, r.spans);
    w.key("coverage");
    cj::write_any(w, r.coverage);
    w.key("warnings");
    cj::write_any(w, r.warnings);
    if (r.targets) {
        w.key("targets");
        cj::write_any(w, *r.targets);
    }
    w.end_object();
    return out;
}

std::expected<CsvOutput, LocalError> write_extract_csv(const pt::ExtractResult& r, bool csv_safe) {
    static const std::string provenance[] = {"_source_url", "_source_frame_url", "_source_row"};
    if (r.row_sources.size() < r.rows.size())
        return std::unexpected(ipc_client::local_error(std::string(missing_row_provenance)));

    NotedCells escaped, null_cells;
    std::vector<std::string> labels;
    labels.reserve(r.columns.size() + 3);
    {
        std::set<std::string> taken(std::begin(provenance), std::end(provenance));
        for (const auto& c : r.columns) labels.push_back(unique_label(c.name.empty() ? c.key : c.name, taken));
        labels.insert(labels.end(), std::begin(provenance), std::end(provenance));
    }
    {
        std::set<std::string> taken;
        for (std::size_t i = 0; i < labels.size(); ++i) {
            std::string label = labels[i];
            if (csv_safe && looks_like_formula(label)) {
                escaped.header(i, label);
                label.insert(0, 1, '\'');
            }
            labels[i] = unique_label(label, taken);
        }
    }

    std::string csv;
    CsvSink out(csv);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i) out.comma();
        out.field(labels[i]);
    }
    out.raw("\r\n");

    // Room for the whole text up front, estimated from the first row's cells, so the text is
    // not copied again while it grows.
    if (!r.rows.empty()) {
        std::size_t first = 0;
        for (const auto& c : r.rows.front().cells) first += c.value ? c.value->size() + 1 : 1;
        std::size_t per_row = std::max(first, r.columns.size()) + r.source.page_url.size() + r.source.frame_url.size() + 16;
        out.reserve(r.rows.size() * (per_row + per_row / 4));
    }
    std::vector<std::string> key_literals(r.columns.size());
    for (std::size_t c = 0; c < r.columns.size(); ++c) cj::append_escaped(key_literals[c], r.columns[c].key);
    // Where each column's cell sat in the previous row: rows of one page share their layout,
    // so one comparison finds nearly every cell, whatever order the cells are in.
    std::vector<std::size_t> last_at(r.columns.size(), 0);
    for (std::size_t i = 0; i < r.rows.size(); ++i) {
        const auto& cells = r.rows[i].cells;
        // The columns visit a row's cells out of their stored order, which the processor's own
        // prefetching does not follow: the cells two rows ahead and the texts of the next row
        // are asked for ahead of time instead.
        if (i + 2 < r.rows.size()) {
            const auto& ahead = r.rows[i + 2].cells;
            const char* from = reinterpret_cast<const char*>(ahead.data());
            const char* to = from + ahead.size() * sizeof(pt::ExtractCell);
            for (const char* p = from; p < to; p += 64) __builtin_prefetch(p);
        }
        if (i + 1 < r.rows.size())
            for (const auto& cell : r.rows[i + 1].cells)
                if (cell.value) __builtin_prefetch(cell.value->data());
        for (std::size_t c = 0; c < r.columns.size(); ++c) {
            const std::string& key = r.columns[c].key;
            const pt::ExtractCell* found = nullptr;
            if (std::size_t at = last_at[c]; at < cells.size() && same_key(cells[at].key, key)) {
                found = &cells[at];
            } else if (c < cells.size() && same_key(cells[c].key, key)) {
                found = &cells[c];
                last_at[c] = c;
            } else if ((found = r.rows[i].find(key))) {
                last_at[c] = static_cast<std::size_t>(found - cells.data());
            }
            if (!found || !found->value) {
                null_cells.cell(i, key_literals[c], nullptr);
                out.comma();
                continue;
            }
            const std::string& cell = *found->value;
            if (csv_safe && looks_like_formula(cell)) {
                escaped.cell(i, key_literals[c], &cell);
                out.field(cell, "'");
            } else {
                out.field(cell);
            }
            out.comma();
        }
        out.field(r.source.page_url);
        out.comma();
        out.field(r.source.frame_url);
        out.comma();
        char digits[16];
        auto end_digits = std::to_chars(digits, digits + sizeof digits, r.row_sources[i].source_row).ptr;
        out.raw(std::string_view(digits, static_cast<std::size_t>(end_digits - digits)));
        out.raw("\r\n");
        out.digest_written();
    }
    std::string csv_sha256 = out.hex_digest();
    out.finish();

    json meta = json::object();
    meta["schema_version"] = r.schema_version;
    meta["kind"] = action_kind_value(r.kind);
    meta["source"] = source_value(r.source);
    meta["columns"] = columns_value(r.columns);
    meta["csv_headers"] = labels;
    meta["row_sources"] = cj::to_value(r.row_sources);
    meta["spans"] = cj::to_value(r.spans);
    meta["coverage"] = coverage_value(r.coverage);
    meta["warnings"] = r.warnings;
    meta["null_cells"] = nullptr;
    meta["escaped_cells"] = nullptr;
    meta["csv_safe"] = csv_safe;
    meta["csv_sha256"] = std::move(csv_sha256);

    // The same text pretty() gives for the whole value: keys in ascending order.
    std::string text;
    // Room for the cell lists up front, so a large text is not copied again while it grows.
    text.reserve(4096 + null_cells.size() + escaped.size() + 64 * r.row_sources.size());
    cj::Writer w(text, cj::Style::Pretty);
    w.begin_object();
    for (const auto& [key, value] : meta.get_ref<const json::object_t&>()) {
        w.key(key);
        if (key == "null_cells") null_cells.write_to(w);
        else if (key == "escaped_cells") escaped.write_to(w);
        else w.value(value);
    }
    w.end_object();
    return CsvOutput{std::move(csv), std::move(text)};
}

std::filesystem::path extract_metadata_path(const std::filesystem::path& out) {
    return std::filesystem::path(out.native() + ".meta.json");
}

std::expected<void, LocalError> save_extract_output(const std::filesystem::path& out, std::string_view bytes,
                                                    const std::optional<std::string>& metadata, bool overwrite) {
    auto staged_out = staged::write_staged_file(out, bytes);
    if (!staged_out) return std::unexpected(std::move(staged_out.error()));
    if (metadata) {
        auto meta_path = extract_metadata_path(out);
        auto staged_meta = staged::write_staged_file(meta_path, *metadata);
        if (!staged_meta) return std::unexpected(std::move(staged_meta.error()));
        auto committed = staged::commit_staged_file(*staged_meta, meta_path, overwrite);
        if (!committed) return std::unexpected(ipc_client::local_error("commit extraction metadata", {committed.error().chain()}));
    }
    auto committed = staged::commit_staged_file(*staged_out, out, overwrite);
    if (!committed)
        return std::unexpected(ipc_client::local_error(
            fmt::format("commit output {}; metadata may already be present", out.string()), {committed.error().chain()}));
    return {};
}

}  // namespace tolva::cli::extract_output

#include "tolva/cli/commands/extract_output.hpp"

#include <openssl/evp.h>

#include <algorithm>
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

bool needs_quotes(std::string_view field) {
    for (char c : field)
        if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
    return false;
}

void append_csv_field(std::string& out, std::string_view field) {
    if (!needs_quotes(field)) {
        out += field;
        return;
    }
    out += '"';
    for (char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

// `base`, or "base (2)", "base (3)", ... whichever is not yet taken; the result is taken.
std::string unique_label(const std::string& base, std::set<std::string>& taken) {
    std::string label = base;
    for (std::uint64_t n = 2; taken.contains(label); ++n) label = fmt::format("{} ({})", base, n);
    taken.insert(label);
    return label;
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    std::string out;
    out.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

}  // namespace

bool looks_like_formula(std::string_view text) {
    if (text.empty()) return false;
    if (text[0] == '\t' || text[0] == '\n' || text[0] == '\r') return true;
    while (std::size_t n = white_space_length(text)) text.remove_prefix(n);
    if (text.empty()) return false;
    char c = text[0];
    return c == '=' || c == '+' || c == '-' || c == '@';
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

    json escaped = json::array();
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
                escaped.push_back({{"header", i}, {"original", label}});
                label.insert(0, 1, '\'');
            }
            labels[i] = unique_label(label, taken);
        }
    }

    std::string csv;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i) csv += ',';
        append_csv_field(csv, labels[i]);
    }
    csv += "\r\n";

    json null_cells = json::array();
    if (!r.rows.empty()) csv.reserve(csv.size() + r.rows.size() * (r.columns.size() * 8 + r.source.page_url.size() * 2 + 12));
    std::string guarded;
    for (std::size_t i = 0; i < r.rows.size(); ++i) {
        const auto& cells = r.rows[i].cells;
        // The command puts each row's cells in column order, so the cell at the column's own
        // position is nearly always the one; a search is the fallback.
        for (std::size_t c = 0; c < r.columns.size(); ++c) {
            const std::string& key = r.columns[c].key;
            const pt::ExtractCell* found = c < cells.size() && cells[c].key == key ? &cells[c] : r.rows[i].find(key);
            if (!found || !found->value) {
                null_cells.push_back({{"row", i}, {"column", key}});
                csv += ',';
                continue;
            }
            const std::optional<std::string>* cell_value = &found->value;
            const std::string& cell = **cell_value;
            if (csv_safe && looks_like_formula(cell)) {
                escaped.push_back({{"row", i}, {"column", r.columns[c].key}, {"original", cell}});
                guarded.assign(1, '\'');
                guarded += cell;
                append_csv_field(csv, guarded);
            } else {
                append_csv_field(csv, cell);
            }
            csv += ',';
        }
        append_csv_field(csv, r.source.page_url);
        csv += ',';
        append_csv_field(csv, r.source.frame_url);
        csv += ',';
        csv += std::to_string(r.row_sources[i].source_row);
        csv += "\r\n";
    }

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
    meta["null_cells"] = std::move(null_cells);
    meta["escaped_cells"] = std::move(escaped);
    meta["csv_safe"] = csv_safe;
    meta["csv_sha256"] = sha256_hex(csv);
    return CsvOutput{std::move(csv), std::move(meta)};
}

std::filesystem::path extract_metadata_path(const std::filesystem::path& out) {
    return std::filesystem::path(out.native() + ".meta.json");
}

std::expected<void, LocalError> save_extract_output(const std::filesystem::path& out, std::string_view bytes,
                                                    const std::optional<json>& metadata, bool overwrite) {
    auto staged_out = staged::write_staged_file(out, bytes);
    if (!staged_out) return std::unexpected(std::move(staged_out.error()));
    if (metadata) {
        auto meta_path = extract_metadata_path(out);
        auto staged_meta = staged::write_staged_file(meta_path, pretty(*metadata));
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

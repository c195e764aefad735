#pragma once
// Structured extraction of the tables and repeated lists of a loaded page: rows of string cells
// keyed by column, where each row came from, merged cells, and how complete the rows are.

#include <algorithm>
#include <array>
#include <initializer_list>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/codec.hpp"

namespace tolva::protocol::tools {

enum class ExtractAction : std::uint8_t { Discover, Table, List };

enum class ExtractTargetKind : std::uint8_t { Table, List };

enum class ExtractNameSource : std::uint8_t { Header, Generated, Field };

enum class ExtractRowKind : std::uint8_t { Data, Footer };

// Extraction neither scrolls nor pages: it reads the loaded DOM only.
enum class ExtractScope : std::uint8_t { LoadedDom };

// A result never claims that its rows are the whole data set.
enum class ExtractCompleteness : std::uint8_t { Unknown, Incomplete };

enum class ExtractSourceKind : std::uint8_t { Text, Href, Attribute };

// One requested field of a list extraction.
struct ExtractField {
    std::string key;
    std::optional<std::string> name;
    std::string selector;  // relative to each item; ":scope" reads the item itself
    ExtractSourceKind read = ExtractSourceKind::Text;
    std::optional<std::string> attribute;  // with `read` "attribute"
    bool operator==(const ExtractField&) const = default;
};

// Params of tool.extract. At most one of selector, ref and target_id names the container.
struct ExtractParams {
    std::string session_id;
    ExtractAction action = ExtractAction::Discover;
    std::optional<std::int64_t> tab_id;
    std::optional<std::string> selector;
    std::optional<std::string> ref;
    std::optional<std::string> target_id;
    std::optional<std::string> item_selector;
    std::optional<std::vector<ExtractField>> fields;
    std::optional<std::uint32_t> max_rows;
    std::optional<std::uint32_t> max_columns;
    std::optional<std::uint32_t> max_bytes;
    std::optional<std::uint32_t> timeout_ms;
    bool operator==(const ExtractParams&) const = default;
};

struct ExtractSource {
    std::string page_url;
    std::string frame_url;
    std::string frame_id;
    std::string title;
    std::string captured_at;
    std::optional<std::string> selector;
    std::optional<std::string> target_id;
    bool operator==(const ExtractSource&) const = default;
};

struct ExtractColumn {
    std::string key;
    std::string name;
    std::vector<std::string> header_path;  // outermost first
    ExtractNameSource name_source = ExtractNameSource::Header;
    bool operator==(const ExtractColumn&) const = default;
};

struct ExtractCell {
    std::string key;
    std::optional<std::string> value;
    bool operator==(const ExtractCell&) const = default;
};

// Column key to cell text; a missing or spanned-over cell is null, an empty cell "". The cells
// are read in ascending key order (a repeated key keeps its last value) and kept flat, so a
// command can put them in column order and the writers walk them without a tree per row.
struct ExtractRow {
    std::vector<ExtractCell> cells;

    ExtractRow() = default;
    ExtractRow(std::initializer_list<ExtractCell> list) : cells(list) {}
    const ExtractCell* find(std::string_view key) const {
        for (const auto& c : cells)
            if (c.key == key) return &c;
        return nullptr;
    }
    bool operator==(const ExtractRow&) const = default;
};

struct ExtractRowSource {
    std::uint32_t row = 0;
    std::uint32_t source_row = 0;
    ExtractRowKind row_kind = ExtractRowKind::Data;
    std::string locator;
    bool operator==(const ExtractRowSource&) const = default;
};

// A merged cell starting at `row` and `column`; the cells it covers are null in the rows.
struct ExtractSpan {
    std::uint32_t row = 0;
    std::string column;
    std::uint32_t row_span = 0;
    std::uint32_t column_span = 0;
    bool operator==(const ExtractSpan&) const = default;
};

struct ExtractCoverage {
    ExtractScope scope = ExtractScope::LoadedDom;
    std::uint32_t rows_returned = 0;
    bool truncated = false;
    ExtractCompleteness dataset_complete = ExtractCompleteness::Unknown;
    std::optional<std::string> stop_reason;
    std::optional<std::int64_t> declared_rows;
    std::optional<std::int64_t> declared_columns;
    bool operator==(const ExtractCoverage&) const = default;
};

// A container found by "discover"; its id is short-lived and bound to the session and document.
struct ExtractTarget {
    std::string target_id;
    ExtractTargetKind kind = ExtractTargetKind::Table;
    std::string name;
    std::string frame_url;
    std::string frame_id;
    std::vector<std::string> columns;
    bool operator==(const ExtractTarget&) const = default;
};

// Result of tool.extract.
struct ExtractResult {
    std::uint32_t schema_version = 0;
    ExtractAction kind = ExtractAction::Discover;
    std::int64_t tab_id = 0;
    ExtractSource source;
    std::vector<ExtractColumn> columns;
    std::vector<ExtractRow> rows;
    std::vector<ExtractRowSource> row_sources;
    std::vector<ExtractSpan> spans;
    ExtractCoverage coverage;
    std::vector<std::string> warnings;
    std::optional<std::vector<ExtractTarget>> targets;
    bool operator==(const ExtractResult&) const = default;
};

}  // namespace tolva::protocol::tools

template <>
struct common::json::Enum<tolva::protocol::tools::ExtractAction> {
    using E = tolva::protocol::tools::ExtractAction;
    static constexpr std::string_view name = "ExtractAction";
    static constexpr std::array values{std::pair{E::Discover, std::string_view{"discover"}},
                                       std::pair{E::Table, std::string_view{"table"}},
                                       std::pair{E::List, std::string_view{"list"}}};
};

template <>
struct common::json::Enum<tolva::protocol::tools::ExtractTargetKind> {
    using E = tolva::protocol::tools::ExtractTargetKind;
    static constexpr std::string_view name = "ExtractTargetKind";
    static constexpr std::array values{std::pair{E::Table, std::string_view{"table"}},
                                       std::pair{E::List, std::string_view{"list"}}};
};

template <>
struct common::json::Enum<tolva::protocol::tools::ExtractNameSource> {
    using E = tolva::protocol::tools::ExtractNameSource;
    static constexpr std::string_view name = "ExtractNameSource";
    static constexpr std::array values{std::pair{E::Header, std::string_view{"header"}},
                                       std::pair{E::Generated, std::string_view{"generated"}},
                                       std::pair{E::Field, std::string_view{"field"}}};
};

template <>
struct common::json::Enum<tolva::protocol::tools::ExtractRowKind> {
    using E = tolva::protocol::tools::ExtractRowKind;
    static constexpr std::string_view name = "ExtractRowKind";
    static constexpr std::array values{std::pair{E::Data, std::string_view{"data"}},
                                       std::pair{E::Footer, std::string_view{"footer"}}};
};

template <>
struct common::json::Enum<tolva::protocol::tools::ExtractScope> {
    using E = tolva::protocol::tools::ExtractScope;
    static constexpr std::string_view name = "ExtractScope";
    static constexpr std::array values{std::pair{E::LoadedDom, std::string_view{"loaded_dom"}}};
};

template <>
struct common::json::Enum<tolva::protocol::tools::ExtractCompleteness> {
    using E = tolva::protocol::tools::ExtractCompleteness;
    static constexpr std::string_view name = "ExtractCompleteness";
    static constexpr std::array values{std::pair{E::Unknown, std::string_view{"unknown"}},
                                       std::pair{E::Incomplete, std::string_view{"incomplete"}}};
};

template <>
struct common::json::Enum<tolva::protocol::tools::ExtractSourceKind> {
    using E = tolva::protocol::tools::ExtractSourceKind;
    static constexpr std::string_view name = "ExtractSourceKind";
    static constexpr std::array values{std::pair{E::Text, std::string_view{"text"}},
                                       std::pair{E::Href, std::string_view{"href"}},
                                       std::pair{E::Attribute, std::string_view{"attribute"}}};
};

template <>
struct common::json::Record<tolva::protocol::tools::ExtractField> {
    using R = tolva::protocol::tools::ExtractField;
    static constexpr std::string_view name = "ExtractField";
    static constexpr auto fields = std::tuple{required("key", &R::key), optional("name", &R::name),
                                              required("selector", &R::selector), required("read", &R::read),
                                              optional("attribute", &R::attribute)};
};

template <>
struct common::json::Record<tolva::protocol::tools::ExtractParams> {
    using R = tolva::protocol::tools::ExtractParams;
    static constexpr std::string_view name = "ExtractParams";
    static constexpr auto fields = std::tuple{required("session_id", &R::session_id),
                                              required("action", &R::action),
                                              optional("tab_id", &R::tab_id),
                                              optional("selector", &R::selector),
                                              optional("ref", &R::ref),
                                              optional("target_id", &R::target_id),
                                              optional("item_selector", &R::item_selector),
                                              optional("fields", &R::fields),
                                              optional("max_rows", &R::max_rows),
                                              optional("max_columns", &R::max_columns),
                                              optional("max_bytes", &R::max_bytes),
                                              optional("timeout_ms", &R::timeout_ms)};
};

template <>
struct common::json::Record<tolva::protocol::tools::ExtractSource> {
    using R = tolva::protocol::tools::ExtractSource;
    static constexpr std::string_view name = "ExtractSource";
    static constexpr auto fields = std::tuple{required("page_url", &R::page_url),
                                              required("frame_url", &R::frame_url),
                                              required("frame_id", &R::frame_id),
                                              required("title", &R::title),
                                              required("captured_at", &R::captured_at),
                                              optional("selector", &R::selector),
                                              optional("target_id", &R::target_id)};
};

template <>
struct common::json::Record<tolva::protocol::tools::ExtractColumn> {
    using R = tolva::protocol::tools::ExtractColumn;
    static constexpr std::string_view name = "ExtractColumn";
    static constexpr auto fields = std::tuple{required("key", &R::key), required("name", &R::name),
                                              required("header_path", &R::header_path),
                                              required("name_source", &R::name_source)};
};

template <>
struct common::json::Record<tolva::protocol::tools::ExtractRowSource> {
    using R = tolva::protocol::tools::ExtractRowSource;
    static constexpr std::string_view name = "ExtractRowSource";
    static constexpr auto fields = std::tuple{required("row", &R::row), required("source_row", &R::source_row),
                                              required("row_kind", &R::row_kind), required("locator", &R::locator)};
};

template <>
struct common::json::Record<tolva::protocol::tools::ExtractSpan> {
    using R = tolva::protocol::tools::ExtractSpan;
    static constexpr std::string_view name = "ExtractSpan";
    static constexpr auto fields = std::tuple{required("row", &R::row), required("column", &R::column),
                                              required("row_span", &R::row_span),
                                              required("column_span", &R::column_span)};
};

template <>
struct common::json::Record<tolva::protocol::tools::ExtractCoverage> {
    using R = tolva::protocol::tools::ExtractCoverage;
    static constexpr std::string_view name = "ExtractCoverage";
    static constexpr auto fields = std::tuple{required("scope", &R::scope),
                                              required("rows_returned", &R::rows_returned),
                                              required("truncated", &R::truncated),
                                              required("dataset_complete", &R::dataset_complete),
                                              optional("stop_reason", &R::stop_reason),
                                              optional("declared_rows", &R::declared_rows),
                                              optional("declared_columns", &R::declared_columns)};
};

template <>
struct common::json::Record<tolva::protocol::tools::ExtractTarget> {
    using R = tolva::protocol::tools::ExtractTarget;
    static constexpr std::string_view name = "ExtractTarget";
    static constexpr auto fields = std::tuple{required("target_id", &R::target_id), required("kind", &R::kind),
                                              required("name", &R::name),           required("frame_url", &R::frame_url),
                                              required("frame_id", &R::frame_id),   required("columns", &R::columns)};
};

template <>
struct common::json::Record<tolva::protocol::tools::ExtractResult> {
    using R = tolva::protocol::tools::ExtractResult;
    static constexpr std::string_view name = "ExtractResult";
    static constexpr auto fields = std::tuple{required("schema_version", &R::schema_version),
                                              required("kind", &R::kind),
                                              required("tab_id", &R::tab_id),
                                              required("source", &R::source),
                                              required("columns", &R::columns),
                                              required("rows", &R::rows),
                                              required("row_sources", &R::row_sources),
                                              required("spans", &R::spans),
                                              required("coverage", &R::coverage),
                                              required("warnings", &R::warnings),
                                              optional("targets", &R::targets)};
};

template <>
struct common::json::Codec<tolva::protocol::tools::ExtractRow> {
    using Row = tolva::protocol::tools::ExtractRow;
    template <class Src>
    static std::expected<void, Error> read(Src& src, Row& out) {
        auto k = src.peek();
        if (!k) return std::unexpected(std::move(k.error()));
        if (*k != Kind::Object) return std::unexpected(src.invalid_type("a map"));
        if (auto r = src.begin_object(); !r) return r;
        out.cells.clear();
        std::string_view key;
        for (;;) {
            auto more = src.next_key(key);
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) break;
            auto& cell = out.cells.emplace_back();
            cell.key.assign(key);
            if (auto r = read_into(src, cell.value); !r) return r;
        }
        auto& cells = out.cells;
        std::stable_sort(cells.begin(), cells.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
        // Of a repeated key the value read last stands.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (i + 1 < cells.size() && cells[i + 1].key == cells[i].key) continue;
            if (kept != i) cells[kept] = std::move(cells[i]);
            ++kept;
        }
        cells.resize(kept);
        return {};
    }
    template <class Sink>
    static void write(Sink& sink, const Row& row) {
        sink.begin_object();
        for (const auto& c : row.cells) {
            sink.key(c.key);
            if (c.value)
                sink.string(*c.value);
            else
                sink.null();
        }
        sink.end_object();
    }
};

// The codecs of these records are compiled once, in extract.cpp.
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::ExtractField)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::ExtractParams)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::ExtractSource)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::ExtractColumn)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::ExtractRowSource)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::ExtractSpan)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::ExtractCoverage)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::ExtractTarget)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::ExtractResult)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::ExtractRow)

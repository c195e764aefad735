#pragma once
// `extract`: discover the tables and lists of a loaded page, or extract one of them, and
// deliver the rows as JSON or CSV on standard output or in files beside their metadata.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tolva/cli/args/parser.hpp"
#include "tolva/cli/error.hpp"
#include "tolva/protocol/tools/extract.hpp"

namespace tolva::cli::extract {

namespace pt = protocol::tools;

// Larger fields documents are refused after reading one byte past this.
inline constexpr std::size_t max_fields_bytes = 256 * 1024;

// A fields document from a file (`--fields`) or inline text (`--fields-json`).
using FieldsSource = std::variant<std::filesystem::path, std::string>;
std::expected<std::vector<pt::ExtractField>, LocalError> load_extract_fields(const FieldsSource& source);

// Puts every row's cells in column order; cells of no column follow in the order received.
void order_rows_by_columns(pt::ExtractResult& result);

enum class OutputFormat : std::uint8_t { Json, Csv };

struct ExtractArgs {
    pt::ExtractAction action = pt::ExtractAction::Discover;
    std::string session;
    std::optional<std::int64_t> tab_id;
    std::optional<std::string> selector;
    std::optional<std::string> target;
    std::optional<std::string> ref_;
    std::optional<std::string> item_selector;
    std::optional<std::filesystem::path> fields;
    std::optional<std::string> fields_json;
    std::optional<std::uint32_t> max_rows;
    std::optional<std::uint32_t> max_columns;
    std::optional<std::uint32_t> max_bytes;
    std::optional<std::uint32_t> timeout_ms;
    OutputFormat output_format = OutputFormat::Json;
    std::optional<std::filesystem::path> out;
    bool overwrite = false;
    bool csv_safe = false;
};

ExtractArgs read_args(const args::Matches& m);
std::expected<void, CliError> dispatch(const ExtractArgs& a, bool json);

}  // namespace tolva::cli::extract

#pragma once
// The documents `extract` produces from an extraction result: the JSON document, the CSV text
// with its metadata document, the guard against cells a spreadsheet would run as formulas, and
// saving them beside each other.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tolva/cli/error.hpp"
#include "tolva/protocol/tools/extract.hpp"

namespace tolva::cli::extract_output {

namespace pt = protocol::tools;

// Length of the Unicode White_Space character at the front of `s`, or 0.
std::size_t white_space_length(std::string_view s);
bool looks_like_formula(std::string_view text);
nlohmann::json action_kind_value(pt::ExtractAction kind);

// Generic-value forms (keys in ascending order), also used by the command's summary.
nlohmann::json source_value(const pt::ExtractSource& s);
nlohmann::json coverage_value(const pt::ExtractCoverage& c);
nlohmann::json columns_value(const std::vector<pt::ExtractColumn>& columns);

// The pretty JSON document in declaration order, rows in their entries' own order (the command
// puts them in column order first), without a final line feed.
std::string write_extract_json(const pt::ExtractResult& result);

struct CsvOutput {
    std::string csv;
    std::string metadata;  // the metadata document, as pretty() writes it
};
inline constexpr std::string_view missing_row_provenance = "missing row provenance";
std::expected<CsvOutput, LocalError> write_extract_csv(const pt::ExtractResult& result, bool csv_safe);

// Pretty text of a generic value: two-space indent, ": ", UTF-8 unchanged, no final line feed.
std::string pretty(const nlohmann::json& value);

std::filesystem::path extract_metadata_path(const std::filesystem::path& out);

// Stages the output (and the metadata, when given), commits the metadata first, then the output.
std::expected<void, LocalError> save_extract_output(const std::filesystem::path& out, std::string_view bytes,
                                                    const std::optional<std::string>& metadata, bool overwrite);

}  // namespace tolva::cli::extract_output

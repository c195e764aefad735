/*
 * Bridges the import records to the shared JSON codec, giving callers plain error strings in place
 * of the codec's error type, and finds an outcome's error text.
 */
#include "desktop/library/import/records.hpp"

namespace desktop::library::import {

const std::string* error_of(const StepOutcome& o) {
    return std::visit(
        [](const auto& v) -> const std::string* {
            // Tests for a member named error, so new variants need no list here. The pointer aims
            // into the outcome passed in and dies with it.
            if constexpr (requires { v.error; })
                return &v.error;
            else
                return nullptr;
        },
        o);
}

std::string canonical_text(const StepOutcome& o) { return common::json::to_text(o); }

std::expected<StepOutcome, std::string> read_outcome(const nlohmann::json& value) {
    auto r = common::json::from_value<StepOutcome>(value);
    if (!r) return std::unexpected(r.error().to_string());
    return std::move(*r);
}

std::expected<StepOutcome, std::string> read_outcome_text(std::string_view text) {
    auto r = common::json::from_text<StepOutcome>(text);
    if (!r) return std::unexpected(r.error().to_string());
    return std::move(*r);
}

std::expected<ImportSummary, std::string> read_summary_text(std::string_view text) {
    auto r = common::json::from_text<ImportSummary>(text);
    if (!r) return std::unexpected(r.error().to_string());
    return std::move(*r);
}

}  // namespace desktop::library::import

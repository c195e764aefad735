#pragma once
// The snapshot of one Zotero document taken by the preview and carried through the import job
// under the payload key "_source": the document record the import writes, the Zotero item it
// came from, and the facts about its PDF when the user confirmed the selection.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json/codec.hpp"
#include "desktop/library/models.hpp"
#include "desktop/library/records.hpp"

namespace desktop::zotero {

struct FrozenDocument {
    desktop::library::LocalItemRecord item;
    std::int64_t source_item_id = 0;
    std::string source_item_key;
    std::optional<std::string> source_modified;
    std::optional<std::string> attachment_key;
    std::optional<std::string> source_path;
    std::optional<std::uint64_t> file_size;
    std::optional<std::uint64_t> modified;  // nanoseconds since the Unix epoch
    std::string pdf_availability;
    bool operator==(const FrozenDocument&) const = default;
};

// All nine keys in ascending order, absent values as null.
nlohmann::json to_json(const FrozenDocument& document);
// The object form (extra keys ignored) or the positional form of nine values.
std::expected<FrozenDocument, std::string> frozen_from_json(const nlohmann::json& value);

}  // namespace desktop::zotero

template <>
struct common::json::Record<desktop::zotero::FrozenDocument> {
    using R = desktop::zotero::FrozenDocument;
    static constexpr std::string_view name = "FrozenDocument";
    static constexpr bool array_needs_all = true;
    static constexpr auto fields = std::tuple{
        required("item", &R::item),
        required("source_item_id", &R::source_item_id),
        required("source_item_key", &R::source_item_key),
        optional("source_modified", &R::source_modified),
        optional("attachment_key", &R::attachment_key),
        optional("source_path", &R::source_path),
        optional("file_size", &R::file_size),
        optional("modified", &R::modified),
        required("pdf_availability", &R::pdf_availability)};
};

/*
 * Writes a FrozenDocument to JSON by hand and reads it back through the shared codec, which
 * follows the Record table in the header, so a new or renamed field has to be changed in both
 * places.
 */
#include "desktop/zotero/frozen.hpp"

namespace desktop::zotero {

namespace {
template <class T>
nlohmann::json or_null(const std::optional<T>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}
}  // namespace

nlohmann::json to_json(const FrozenDocument& d) {
    return nlohmann::json{{"attachment_key", or_null(d.attachment_key)},
                          {"file_size", or_null(d.file_size)},
                          {"item", common::json::to_value(d.item)},
                          {"modified", or_null(d.modified)},
                          {"pdf_availability", d.pdf_availability},
                          {"source_item_id", d.source_item_id},
                          {"source_item_key", d.source_item_key},
                          {"source_modified", or_null(d.source_modified)},
                          {"source_path", or_null(d.source_path)}};
}

std::expected<FrozenDocument, std::string> frozen_from_json(const nlohmann::json& value) {
    auto r = common::json::from_value<FrozenDocument>(value);
    // Only the codec's message is passed on as the error text.
    if (!r) return std::unexpected(std::move(r.error().message));
    // Moved out of the local result, which spares a copy of the whole record.
    return std::move(*r);
}

}  // namespace desktop::zotero

#pragma once
// JSON forms of the store's records at the front-end boundary (lower camel case, every
// field written, absent optionals as null).
#include <nlohmann/json.hpp>

#include "desktop/library/models.hpp"
#include "desktop/library/result.hpp"

namespace desktop::library {

nlohmann::ordered_json to_json(const LocalItemRecord& r);
nlohmann::ordered_json to_json(const LocalItemFileRecord& r);
nlohmann::ordered_json to_json(const LocalLibraryRecord& r);
nlohmann::ordered_json to_json(const InitAccountDbOutput& r);
nlohmann::ordered_json to_json(const CopyFileOutput& r);
nlohmann::ordered_json to_json(const LocalItemsPageOutput& r);

Result<LocalItemRecord> item_from_json(const nlohmann::json& v);
Result<LocalLibraryRecord> library_from_json(const nlohmann::json& v);

}  // namespace desktop::library

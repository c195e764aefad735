#pragma once
// The import preview: the Zotero library read once into folders and document occurrences, kept
// in memory under a fresh preview id for 30 minutes, and paged from there without touching the
// Zotero database again. Job creation takes its documents from the same cached preview, so a job
// holds exactly what the user saw.
//
// The cache is bounded in entries and per account; entries are shared, never copied, by the
// pages and the job creation that read them. An evicted preview answers as an expired one.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "desktop/library/import/records.hpp"
#include "desktop/zotero/frozen.hpp"
#include "desktop/zotero/reader.hpp"

namespace desktop::zotero {

using desktop::library::import::Occurrence;
using desktop::library::import::PreviewFolder;
using desktop::library::import::PreviewItem;
using desktop::library::import::PreviewPage;

struct Preview {
    std::string previewId;
    std::string accountId;
    std::int64_t sourceLibraryId = 1;
    std::string sourcePath;
    std::vector<PreviewFolder> folders;
    std::vector<Occurrence> occurrences;
};

// One previewed document: what Zotero holds about it, the facts about its PDF, and what a page
// shows. Its document record is made when a job needs it, not for every document of a preview.
struct PreviewDocument {
    ZoteroItemBuilder source;
    FrozenDocument frozen;  // without `item`
    std::optional<std::string> title;
    std::optional<std::string> year;
};

struct CachedPreview {
    Preview preview;
    std::chrono::steady_clock::time_point created;
    std::string read_at;  // RFC 3339, the "now" of documents without Zotero dates
    std::unordered_map<std::string, PreviewDocument> documents;  // by Zotero item key
    // The frozen document of one item as the preview saw it; absent for an item not previewed.
    std::optional<FrozenDocument> frozen(const std::string& item_key) const;
    // Positions in `preview.occurrences` per collection key ("" with `in_no_folder` for none).
    std::unordered_map<std::string, std::vector<std::size_t>> by_collection;
    std::vector<std::size_t> in_no_folder;
};

inline constexpr std::int64_t kPreviewLifetimeSeconds = 1800;
inline constexpr std::size_t kPageLimit = 100;

// Without a path the database is found by discovery from HOME.
std::expected<Preview, std::string> preview(std::string_view account_id,
                                            const std::optional<std::filesystem::path>& database);
std::expected<PreviewPage, std::string> page(std::string_view account_id, std::string_view preview_id,
                                             const std::optional<std::string>& collection_key, std::uint64_t offset,
                                             std::uint64_t limit);
std::expected<std::shared_ptr<const CachedPreview>, std::string> cached(std::string_view account_id,
                                                                        std::string_view preview_id);

// The Zotero code of a read failure on the Zotero side, as the import steps report it.
std::string source_err(std::string_view detail);

namespace testing {
// Moves a cached preview's creation instant back, as if it had been made that long ago.
void age_preview(std::string_view preview_id, std::chrono::seconds by);
void clear_previews();
void poison_previews();
}  // namespace testing

}  // namespace desktop::zotero

template <>
struct common::json::Record<desktop::zotero::Preview> {
    using R = desktop::zotero::Preview;
    static constexpr std::string_view name = "Preview";
    static constexpr auto fields = std::tuple{
        required("previewId", &R::previewId),   required("accountId", &R::accountId),
        required("sourceLibraryId", &R::sourceLibraryId), required("sourcePath", &R::sourcePath),
        required("folders", &R::folders),       required("occurrences", &R::occurrences)};
};

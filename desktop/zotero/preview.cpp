/*
 * Reads a Zotero database into an in-memory snapshot of folders, occurrences and documents, stores
 * it under a fresh preview id and serves pages from it. A request passes from discovery and
 * opening through read_preview to a check that the source held still, and only then enters the
 * store. Later calls go through cached, which matches id, account and age before handing out a
 * shared read-only entry. The store is the shared state here, behind a lock that can itself report
 * failure. Full document records are built on demand by CachedPreview::frozen, which needs the
 * account id that preview sets after the read.
 */
#include "desktop/zotero/preview.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "common/random/random.hpp"
#include "desktop/library/meta.hpp"
#include "desktop/library/result.hpp"
#include "desktop/zotero/diagnostics.hpp"
#include "desktop/zotero/discovery.hpp"
#include "desktop/zotero/reader.hpp"

namespace desktop::zotero {

namespace fs = std::filesystem;
namespace db = desktop::library::db;
using Clock = std::chrono::steady_clock;

namespace {

// Entries point to const objects, so a reader that copied a pointer under the lock can go on using
// it after the lock is released and even after the entry is removed here.
struct PreviewStore {
    // Insertion order is age order: the front is the oldest.
    std::vector<std::shared_ptr<const CachedPreview>> entries;
};

// Callers must keep the result of lock() for as long as they touch the entries.
desktop::library::Guarded<PreviewStore>& previews() {
    static desktop::library::Guarded<PreviewStore> store;
    return store;
}

// Whole seconds, rounded down: 1800.9 s counts as 1800. The steady clock keeps changes of the wall
// clock from shortening or stretching a preview's life.
std::int64_t age_seconds(const CachedPreview& p, Clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - p.created).count();
}

// Naming an absent table would make the collection queries fail to prepare, so the presence of
// deletedCollections is asked first.
constexpr std::string_view kCollectionsExistSql =
    "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='deletedCollections')";
// Spliced in after a WHERE condition, hence the leading AND; the query that takes it must use the
// alias c for collections.
constexpr std::string_view kDeletedFilter = "AND c.collectionID NOT IN (SELECT collectionID FROM deletedCollections)";
// Row order carries the choice of PDF, because the reader keeps the first row per parent: link
// mode 0 or 1 with a storage: path comes first, and the lower attachment id wins between equals.
// The LEFT JOIN with the IS NULL test drops attachments listed in deletedItems.
constexpr std::string_view kAttachmentSql =
    "SELECT a.parentItemID,i.key,a.path,a.linkMode FROM itemAttachments a JOIN items i ON i.itemID=a.itemID LEFT JOIN "
    "deletedItems d ON d.itemID=i.itemID WHERE a.contentType='application/pdf' AND d.itemID IS NULL ORDER BY "
    "a.parentItemID,CASE WHEN a.linkMode IN (0,1) AND a.path LIKE 'storage:%' THEN 0 ELSE 1 END,a.itemID";

struct ReadFailure {
    std::string text;
};

// The file of a storage attachment: <database folder>/storage/<attachment key>/<relative part>,
// every part of the relative part a plain name.
std::expected<std::string, std::string> storage_file(std::string_view folder, std::string_view attachment_key,
                                                     std::string_view stored) {
    while (stored.starts_with("storage:")) stored.remove_prefix(8);
    // Checked after the prefixes are gone, so storage:/a.pdf is refused like /a.pdf, while
    // storage:storage:a.pdf comes down to a.pdf.
    if (stored.starts_with('/')) return std::unexpected(std::string("invalid attachment path"));
    // The attachment key names a folder too: a database that is not Zotero's own could make it
    // climb out of the storage folder, and the prepare step copies (and the import uploads)
    // what the path names.
    if (attachment_key.empty() || attachment_key == "." || attachment_key == ".." ||
        attachment_key.find('/') != std::string_view::npos || attachment_key.find('\0') != std::string_view::npos)
        return std::unexpected(std::string("invalid attachment path"));
    // Walks the parts between slashes. With a/../b the first part is a, at becomes 2, and the
    // second part is .., which is refused. The last part has no slash after it, so min turns npos
    // into the size and at ends one past it, which stops the loop.
    for (std::size_t at = 0; at <= stored.size();) {
        const std::size_t slash = std::min(stored.find('/', at), stored.size());
        const std::string_view part = stored.substr(at, slash - at);
        if (part == "." || part == "..") return std::unexpected(std::string("invalid attachment path"));
        at = slash + 1;
    }
    std::string out;
    // The 10 covers the fixed text: nine characters of /storage/ and the slash after the key.
    out.reserve(folder.size() + attachment_key.size() + stored.size() + 10);
    out.append(folder).append("/storage/").append(attachment_key).append("/").append(stored);
    return out;
}

// Builds the snapshot from one open connection or returns the first failure. The order matters:
// folders, then memberships and attachments as lookup tables, then the items that consume both,
// and last the sort and the position indexes. Preview id, account and source path are left for the
// caller to fill in.
std::expected<std::shared_ptr<CachedPreview>, std::string> read_preview(ZoteroDb& source, std::string_view account_id) {
    db::Connection& c = source.connection();
    const fs::path& path = source.path();
    auto builders = load_zotero_preview_items(c, path);
    if (!builders) return std::unexpected(builders.error());
    auto sql_failure = [&](const db::Error& e, std::string_view stage, std::string_view sql) {
        return std::unexpected(diagnostics::sqlite(e, stage, path, sql));
    };
    if (!path.has_parent_path()) return std::unexpected(std::string("invalid source path"));
    const std::string folder = path.parent_path().native();

    std::string filter;
    {
        auto s = c.prepare(kCollectionsExistSql);
        if (!s) return sql_failure(s.error(), "read_collection_schema", kCollectionsExistSql);
        auto row = s->step();
        if (!row) return sql_failure(row.error(), "read_collection_schema", kCollectionsExistSql);
        // Should no row come back, the table counts as absent and the filter stays empty.
        auto exists = *row ? s->integer(0) : db::Expected<std::int64_t>(0);
        if (!exists) return sql_failure(exists.error(), "read_collection_schema", kCollectionsExistSql);
        if (*exists) filter = kDeletedFilter;
    }

    auto out = std::make_shared<CachedPreview>();
    Preview& p = out->preview;
    {
        // The self-join gives the parent's key instead of its numeric id, and being a LEFT JOIN it
        // keeps top-level collections, whose parent key comes out null.
        const std::string sql =
            "SELECT c.key,p.key,c.collectionName FROM collections c LEFT JOIN collections p ON "
            "p.collectionID=c.parentCollectionID WHERE c.libraryID=1 " +
            filter + " ORDER BY c.collectionID";
        auto s = c.prepare(sql);
        if (!s) return sql_failure(s.error(), "read_collections", sql);
        for (;;) {
            auto row = s->step();
            if (!row) return sql_failure(row.error(), "read_collections", sql);
            if (!*row) break;
            auto key = source_text(*s, 0);
            auto parent = source_optional_text(*s, 1);
            auto name = source_text(*s, 2);
            // Errors are looked at before the values are dereferenced below; the first failing
            // column is the one reported.
            for (const db::Error* e : {key ? nullptr : &key.error(), parent ? nullptr : &parent.error(),
                                       name ? nullptr : &name.error()})
                if (e) return sql_failure(*e, "read_collections", sql);
            p.folders.push_back(PreviewFolder{std::move(*key), std::move(*parent), std::move(*name), 0});
        }
    }
    // Maps a collection key to its position in p.folders. Should a key occur twice, try_emplace
    // keeps the first position and the counts go to that folder. The positions hold because
    // p.folders no longer grows.
    std::unordered_map<std::string, std::size_t> first_folder;
    for (std::size_t i = 0; i < p.folders.size(); ++i) first_folder.try_emplace(p.folders[i].collectionKey, i);

    // Memberships and the chosen PDF of every item, each read in one pass in the order the
    // per-item lookups would give: folder keys ascending; the stored PDF first, then the lowest
    // attachment id.
    const std::string membership_sql =
        "SELECT ci.itemID,c.key FROM collectionItems ci JOIN collections c ON c.collectionID=ci.collectionID WHERE "
        "c.libraryID=1 " +
        filter + " ORDER BY ci.itemID,c.key";
    // Keyed by numeric item id. When the filter applies, an item whose collections are all deleted
    // has no entry here and is later listed as being in no folder.
    std::unordered_map<std::int64_t, std::vector<std::string>> memberships;
    {
        auto s = c.prepare(membership_sql);
        if (!s) return sql_failure(s.error(), "read_memberships", membership_sql);
        for (;;) {
            auto row = s->step();
            if (!row) return sql_failure(row.error(), "read_memberships", membership_sql);
            if (!*row) break;
            auto item = s->integer(0);
            if (!item) return sql_failure(item.error(), "read_memberships", membership_sql);
            auto key = source_text(*s, 1);
            if (!key) return sql_failure(key.error(), "read_memberships", membership_sql);
            memberships[*item].push_back(std::move(*key));
        }
    }
    struct Attachment {
        std::string key;
        std::optional<std::string> path;
        std::optional<std::int64_t> link_mode;
    };
    std::unordered_map<std::int64_t, Attachment> attachments;
    {
        auto s = c.prepare(kAttachmentSql);
        if (!s) return sql_failure(s.error(), "read_attachments", kAttachmentSql);
        for (;;) {
            auto row = s->step();
            if (!row) return sql_failure(row.error(), "read_attachments", kAttachmentSql);
            if (!*row) break;
            auto parent = s->optional_integer(0);
            if (!parent) return sql_failure(parent.error(), "read_attachments", kAttachmentSql);
            // An attachment without a parent item belongs to no document and is passed over. A
            // parent already present got its preferred PDF from an earlier row.
            if (!*parent || attachments.contains(**parent)) continue;
            auto key = source_text(*s, 1);
            auto stored = source_optional_text(*s, 2);
            auto link_mode = s->optional_integer(3);
            for (const db::Error* e : {key ? nullptr : &key.error(), stored ? nullptr : &stored.error(),
                                       link_mode ? nullptr : &link_mode.error()})
                if (e) return sql_failure(*e, "read_attachments", kAttachmentSql);
            attachments.emplace(**parent, Attachment{std::move(*key), std::move(*stored), *link_mode});
        }
    }

    // Item order does not change the outcome (occurrences are sorted below); ascending ids keep
    // the reads local.
    std::vector<const ZoteroItemBuilder*> ordered;
    ordered.reserve(builders->size());
    for (const auto& [id, b] : *builders) ordered.push_back(&b);
    std::sort(ordered.begin(), ordered.end(), [](auto* a, auto* b) { return a->item_id < b->item_id; });

    out->read_at = desktop::library::now_rfc3339();
    out->documents.reserve(ordered.size());
    for (const ZoteroItemBuilder* b : ordered) {
        // An item whose title is absent or only white space is left out altogether: it gets no
        // document and no occurrence, and it does not raise a folder's count.
        const std::string* title = title_of(*b);
        if (!title || trim_unicode(*title).empty()) continue;

        // An item in two folders yields two occurrences, raises both counts and still has one
        // document; an item in none yields a single occurrence without a collection key.
        bool in_folder = false;
        if (auto found = memberships.find(b->item_id); found != memberships.end()) {
            for (std::string& key : found->second) {
                // The lookup must come before the next statement, which moves the key away.
                if (auto it = first_folder.find(key); it != first_folder.end()) ++p.folders[it->second].directCount;
                p.occurrences.push_back(Occurrence{1, b->item_key, std::move(key)});
                in_folder = true;
            }
        }
        if (!in_folder) p.occurrences.push_back(Occurrence{1, b->item_key, std::nullopt});

        FrozenDocument frozen;
        frozen.pdf_availability = "none";
        if (auto found = attachments.find(b->item_id); found != attachments.end()) {
            auto* key = &found->second.key;
            auto* stored = &found->second.path;
            auto* link_mode = &found->second.link_mode;
            // Both columns may be null, so presence is tested before value. Whatever fails this
            // test is marked unsupported and its path is not looked up on disk.
            const bool storage = *stored && *link_mode && (**link_mode == 0 || **link_mode == 1) &&
                                 (*stored)->starts_with("storage:");
            if (!storage) {
                frozen.pdf_availability = "unsupported";
            } else {
                auto file = storage_file(folder, *key, **stored);
                // A refused path ends the whole preview, not just this document.
                if (!file) return std::unexpected(file.error());
                struct stat st {};
                const bool ok = ::stat(file->c_str(), &st) == 0;
                // A path that stat cannot reach, or that names something other than a regular
                // file, counts as missing, and the preview goes on.
                frozen.pdf_availability = ok && S_ISREG(st.st_mode) ? "available" : "missing";
                frozen.attachment_key = std::move(*key);
                frozen.source_path = diagnostics::display(fs::path(*file));
                if (ok) {
                    frozen.file_size = static_cast<std::uint64_t>(st.st_size);
                    // A time before 1970 would wrap to a huge number in the unsigned cast, so it
                    // is not recorded. Otherwise 2 s and 5 ns become 2000000005.
                    if (st.st_mtim.tv_sec >= 0)
                        frozen.modified = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ULL +
                                          static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
                }
            }
        }
        frozen.source_item_id = b->item_id;
        frozen.source_item_key = b->item_key;
        frozen.source_modified = b->date_modified;
        // The title is copied here and the year is read just below while the builder is intact;
        // both must happen before it is moved out.
        PreviewDocument document{.source = {}, .frozen = std::move(frozen), .title = *title, .year = std::nullopt};
        if (const std::string* date = date_of(*b)) document.year = year_of(*date);
        // b points into builders, so the next move takes the contents of the very object it refers
        // to. The key is copied first because emplace still needs it.
        const std::string key = b->item_key;
        document.source = std::move(builders->at(b->item_id));
        out->documents.emplace(key, std::move(document));
    }
    // Orders by item key, then puts an occurrence without a collection before those with one, then
    // orders by collection key. Two absent keys compare as equal, as a strict ordering requires.
    // Item A in folders X and B, and item C in none, give A/B, A/X, C.
    std::stable_sort(p.occurrences.begin(), p.occurrences.end(), [](const Occurrence& a, const Occurrence& b) {
        if (a.itemKey != b.itemKey) return a.itemKey < b.itemKey;
        if (!a.collectionKey || !b.collectionKey) return !a.collectionKey && b.collectionKey;
        return *a.collectionKey < *b.collectionKey;
    });
    // The indexes hold positions in the sorted list, so they must be built after the sort, and the
    // occurrences must not be reordered afterwards.
    for (std::size_t i = 0; i < p.occurrences.size(); ++i) {
        if (p.occurrences[i].collectionKey)
            out->by_collection[*p.occurrences[i].collectionKey].push_back(i);
        else
            out->in_no_folder.push_back(i);
    }
    return out;
}

}  // namespace

// Copies the stored facts and adds a record built from the kept Zotero data. Passing read_at as
// the time makes repeated calls for one item use the same moment.
std::optional<FrozenDocument> CachedPreview::frozen(const std::string& item_key) const {
    auto found = documents.find(item_key);
    if (found == documents.end()) return std::nullopt;
    FrozenDocument out = found->second.frozen;
    // Building a record from what was read cannot fail: every text is written as valid JSON.
    auto record = build_zotero_item_record(found->second.source, "zotero:1:" + item_key, preview.accountId,
                                           "__root__", read_at);
    if (record) out.item = std::move(*record);
    return out;
}

std::string source_err(std::string_view detail) { return map_user_facing_error("read_zotero_source", detail); }

// Does the slow read without holding the store lock and takes it only to insert, so paging of
// other previews is not held up. A failure at any step leaves nothing new in the cache.
std::expected<Preview, std::string> preview(std::string_view account_id, const std::optional<fs::path>& database) {
    auto found = discover_for_preview(context_from_environment(), database);
    if (!found) {
        nlohmann::json context{{"accountId", account_id},
                               {"path", database ? nlohmann::json(diagnostics::display(*database)) : nlohmann::json(nullptr)}};
        return std::unexpected(diagnostics::report(found.error(), "resolve_source", "source_unavailable", context));
    }
    auto source = open_zotero_db(*found, true);
    if (!source) return std::unexpected(source.error());
    const std::string display = diagnostics::display(source->path());
    const nlohmann::json context{{"accountId", account_id}, {"path", display}};

    auto read = read_preview(*source, account_id);
    // A read of an immutable open that raced a change is reported as the change, whatever
    // SQLite made of the half-written file.
    if (auto verified = source->verify(); !verified)
        return std::unexpected(diagnostics::report(verified.error(), "read_items", "preview_failed", context));
    if (!read) return std::unexpected(diagnostics::report(read.error(), "read_items", "preview_failed", context));

    // The entry is still private to this call, so its fields can be set without the lock; once
    // stored it is reachable only as const.
    std::shared_ptr<CachedPreview> entry = std::move(*read);
    entry->preview.previewId = common::random::uuid_v4();
    entry->preview.accountId = std::string(account_id);
    entry->preview.sourceLibraryId = 1;
    entry->preview.sourcePath = display;
    // Copied after the id is set, so the caller can ask for pages with it, and before the entry is
    // moved into the store.
    Preview answer = entry->preview;

    auto store = previews().lock();
    if (!store) return std::unexpected(diagnostics::report(store.error(), "cache_preview", "cache_failed", context));
    // Taken under the lock, so creation times follow insertion order. The lifetime runs from
    // caching, not from the start of the read.
    const auto now = Clock::now();
    auto& entries = (*store)->entries;
    // Expired entries are swept when a new preview is added; in between they stay, and cached
    // judges their age itself. Erasing drops only the store's reference, so a caller still holding
    // the entry keeps it alive.
    std::erase_if(entries, [&](const auto& e) { return age_seconds(*e, now) >= kPreviewLifetimeSeconds; });
    entry->created = now;
    entries.push_back(std::move(entry));
    return answer;
}

// Copies the pointer under the lock and checks account and age afterwards on that reference. An id
// that is not in the store gets a different message from one that is too old or belongs to another
// account.
std::expected<std::shared_ptr<const CachedPreview>, std::string> cached(std::string_view account_id,
                                                                        std::string_view preview_id) {
    std::shared_ptr<const CachedPreview> entry;
    {
        auto store = previews().lock();
        if (!store) return std::unexpected(store.error());
        for (const auto& e : (*store)->entries)
            if (e->preview.previewId == preview_id) entry = e;
    }
    if (!entry) return std::unexpected(std::string("preview expired; reopen Zotero selection"));
    if (entry->preview.accountId != account_id || age_seconds(*entry, Clock::now()) > kPreviewLifetimeSeconds)
        return std::unexpected(std::string("preview expired or belongs to another account"));
    return entry;
}

// Without a collection key the items in no folder are selected. A key with no occurrences gives an
// empty page with total 0, not an error.
std::expected<PreviewPage, std::string> page(std::string_view account_id, std::string_view preview_id,
                                             const std::optional<std::string>& collection_key, std::uint64_t offset,
                                             std::uint64_t limit) {
    auto entry = cached(account_id, preview_id);
    if (!entry) {
        nlohmann::json context{{"accountId", account_id},
                               {"previewId", preview_id},
                               {"collectionKey", collection_key ? nlohmann::json(*collection_key) : nlohmann::json(nullptr)},
                               {"offset", offset},
                               {"limit", limit}};
        return std::unexpected(diagnostics::creation(entry.error(), "page_preview", context));
    }
    const CachedPreview& p = **entry;
    static const std::vector<std::size_t> kNone;
    const std::vector<std::size_t>* selected = &p.in_no_folder;
    if (collection_key) {
        auto it = p.by_collection.find(*collection_key);
        selected = it == p.by_collection.end() ? &kNone : &it->second;
    }
    PreviewPage out;
    out.total = selected->size();
    // With 120 occurrences, offset 95 and limit 500, take is 100 and positions 95 to 119 give 25
    // items with total 120. An offset at or past the end gives no items but the same total.
    const std::uint64_t take = std::min<std::uint64_t>(limit, kPageLimit);
    for (std::uint64_t i = offset; i < selected->size() && out.items.size() < take; ++i) {
        // Two steps of indexing: the page position picks an entry of the selected list, and that
        // entry is a position in the sorted occurrences.
        const Occurrence& o = p.preview.occurrences[(*selected)[i]];
        PreviewItem item{o.sourceLibraryId, o.itemKey, o.collectionKey, "", {}, std::nullopt, ""};
        // If no document matches, the item keeps its empty texts and has no year.
        if (auto d = p.documents.find(o.itemKey); d != p.documents.end()) {
            item.title = d->second.title.value_or("");
            item.authors = d->second.source.creators;
            item.year = d->second.year;
            item.pdfAvailability = d->second.frozen.pdf_availability;
        }
        out.items.push_back(std::move(item));
    }
    return out;
}

namespace testing {

void age_preview(std::string_view preview_id, std::chrono::seconds by) {
    auto store = previews().lock();
    if (!store) return;
    for (auto& e : (*store)->entries) {
        if (e->preview.previewId != preview_id) continue;
        // Cached entries are const and a reader may be holding this one, so a changed copy takes
        // its slot instead of the entry being altered in place.
        auto aged = std::make_shared<CachedPreview>(*e);
        aged->created -= by;
        e = std::move(aged);
    }
}

void clear_previews() {
    if (auto store = previews().lock()) (*store)->entries.clear();
}

void poison_previews() { previews().poison(); }

}  // namespace testing
}  // namespace desktop::zotero

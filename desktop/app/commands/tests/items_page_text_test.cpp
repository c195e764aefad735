// The listing's answer written directly must be byte for byte what the record codec writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "desktop/app/commands/items_page_text.hpp"
#include "desktop/library/records.hpp"

namespace desktop::app::commands {
namespace {

namespace lib = desktop::library;

// Compares, byte for byte, the text items_page_text writes for a page with what
// common::json::to_text writes for the same page. The helpers build one bare item and records
// filled from a given text, so a single list of awkward strings reaches many keys. The codec is
// the reference, so no expected JSON is spelled out, and a change that only one of the two writers
// takes on shows as a mismatch.
lib::LocalItemRecord document(std::string id) {
    lib::LocalItemRecord r;
    r.id = std::move(id);
    r.account_id = "acc";
    r.library_id = "__root__";
    r.origin = "local";
    r.sync_status = "pending";
    return r;
}

// Every optional member given, from one text each, so the text under test reaches every key.
lib::LocalItemRecord every_member(const std::string& text) {
    lib::LocalItemRecord r = document("full-" + text);
    for (auto* m : {&r.server_id, &r.zotero_library_key, &r.zotero_item_key, &r.title, &r.authors_json, &r.year,
                    &r.doi, &r.abstract_text, &r.item_type, &r.created_at, &r.updated_at, &r.server_updated_at,
                    &r.raw_zotero_json, &r.raw_server_json}) {
        *m = text;
    }
    // Replaces the "local" and "pending" that document() set, so these two members meet the
    // awkward texts as well.
    r.origin = text;
    r.sync_status = text;
    return r;
}

lib::LocalItemFileRecord file(const std::string& text, bool given) {
    lib::LocalItemFileRecord f;
    f.id = "file-" + text;
    f.account_id = "acc";
    f.item_id = text;
    f.file_role = "primary";
    f.storage_type = "managed";
    f.managed_rel_path = text;
    f.sha256 = "ab" + text;
    f.availability_status = "available";
    f.copy_status = "copied";
    f.upload_status = "pending";
    // The lowest 64-bit value checks the sign and the full 19 digits; file_size below takes the
    // highest one.
    f.upload_retry_count = given ? std::numeric_limits<std::int64_t>::min() : 0;
    if (given) {
        for (auto* m : {&f.original_source_path, &f.original_file_name, &f.mime_type, &f.md5, &f.remote_url, &f.oss_key,
                        &f.created_at, &f.updated_at, &f.import_job_id, &f.remote_attachment_id, &f.upload_error,
                        &f.last_upload_attempt_at, &f.uploaded_at}) {
            *m = text;
        }
        f.file_size = std::numeric_limits<std::int64_t>::max();
    }
    return f;
}

TEST(ItemsPageText, WritesTheSameBytesAsTheRecordCodec) {
    // The NUL text needs its explicit length, 3 + 1 + 6 = 10 bytes, since a plain literal would
    // end at "nul". The last text opens with 70 quotes and 33 backslashes, 103 escapes in a row,
    // which fill six blocks of sixteen and reach seven bytes into the next.
    const std::vector<std::string> texts = {
        "",
        "Plain title",
        "Über die Quantenmechanik — 量子力学 🧪",
        std::string("nul\0inside", 10),
        "\x01\x02\x1f control \b\f\n\r\t characters",
        "quote \" and backslash \\ and slash /",
        "[\"Müller\",\"Chen\"]",
        "\x7f delete and \xc3\x28 broken UTF-8 \xff",
        std::string(70, '"') + std::string(33, '\\') + "long run of escapes past a block of sixteen",
    };
    std::vector<lib::LocalItemsPageOutput> pages;
    pages.emplace_back();  // nothing at all: empty lists, no folder id, zero counts
    {
        lib::LocalItemsPageOutput p;
        p.cache_revision = -7;
        p.has_pending_changes = true;
        p.server_library_id = "server-lib";
        p.local_only_scope = true;
        // Too large for 32 bits, and deliberately unrelated to the ten items added below: total is
        // a field of its own.
        p.total = 123456789012;
        p.items.push_back(document("bare"));  // every optional member absent: written as null
        for (const auto& t : texts) p.items.push_back(every_member(t));
        p.items.back().is_deleted = true;
        p.items.back().local_version = std::numeric_limits<std::int64_t>::max();
        p.files.push_back(file("plain", false));
        for (const auto& t : texts) p.files.push_back(file(t, true));
        pages.push_back(p);
    }
    {
        lib::LocalItemsPageOutput p;
        p.server_library_id = "Ünïcödé \"folder\"\n";
        p.files.push_back(file("only files", true));
        pages.push_back(p);
    }
    for (std::size_t i = 0; i < pages.size(); ++i) {
        EXPECT_EQ(items_page_text(pages[i]), common::json::to_text(pages[i])) << "page " << i;
    }
}

}  // namespace
}  // namespace desktop::app::commands

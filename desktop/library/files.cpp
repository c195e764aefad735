/*
 * Reads item_files rows into records: one file by its id, the best file of a document, or the
 * files of many documents. Every query selects kFileColumns and hands its rows to
 * map_item_file_row, which reads by position, so the list and the mapper have to change together.
 * Each query is bound to one account, and none of them writes.
 */
#include "desktop/library/files.hpp"

#include <fmt/format.h>

namespace desktop::library::files {

// The place in this list is the index used by the mapper: id is 0, file_size 9, uploaded_at 24. A
// column inserted in the middle shifts every index behind it.
const char* const kFileColumns =
    "id, account_id, item_id, file_role, storage_type, managed_rel_path, original_source_path, "
    "original_file_name, mime_type, file_size, sha256, md5, availability_status, copy_status, remote_url, "
    "oss_key, created_at, updated_at, import_job_id, upload_status, remote_attachment_id, upload_error, "
    "upload_retry_count, last_upload_attempt_at, uploaded_at";

// The first column that cannot be read ends the mapping with its error, so a caller gets a whole
// record or none.
Result<LocalItemFileRecord> map_item_file_row(const db::Statement& r) {
    LocalItemFileRecord f;
    f.id = LIB_TRY(r.text(0));
    f.account_id = LIB_TRY(r.text(1));
    f.item_id = LIB_TRY(r.text(2));
    f.file_role = LIB_TRY(r.text(3));
    f.storage_type = LIB_TRY(r.text(4));
    f.managed_rel_path = LIB_TRY(r.text(5));
    f.original_source_path = LIB_TRY(r.optional_text(6));
    f.original_file_name = LIB_TRY(r.optional_text(7));
    f.mime_type = LIB_TRY(r.optional_text(8));
    f.file_size = LIB_TRY(r.optional_integer(9));
    f.sha256 = LIB_TRY(r.text(10));
    f.md5 = LIB_TRY(r.optional_text(11));
    f.availability_status = LIB_TRY(r.text(12));
    f.copy_status = LIB_TRY(r.text(13));
    f.remote_url = LIB_TRY(r.optional_text(14));
    f.oss_key = LIB_TRY(r.optional_text(15));
    f.created_at = LIB_TRY(r.optional_text(16));
    f.updated_at = LIB_TRY(r.optional_text(17));
    f.import_job_id = LIB_TRY(r.optional_text(18));
    f.upload_status = LIB_TRY(r.text(19));
    f.remote_attachment_id = LIB_TRY(r.optional_text(20));
    f.upload_error = LIB_TRY(r.optional_text(21));
    f.upload_retry_count = LIB_TRY(r.integer(22));
    f.last_upload_attempt_at = LIB_TRY(r.optional_text(23));
    f.uploaded_at = LIB_TRY(r.optional_text(24));
    return f;
}

namespace {
// No row is a normal answer, given as an empty optional; errors are kept for a failed prepare,
// bind or read. The SQL must use ?1 for the account and ?2 for the id.
Result<std::optional<LocalItemFileRecord>> one(db::Connection& connection, const std::string& sql,
                                               std::string_view account_id, std::string_view id) {
    auto stmt = LIB_TRY(connection.prepare_cached(sql));
    LIB_TRY_V(stmt.bind_all(account_id, id));
    if (!LIB_TRY(stmt.step())) return std::optional<LocalItemFileRecord>{};
    return LIB_TRY(map_item_file_row(stmt));
}
}  // namespace

// The CASE ranks 'primary_pdf' 0 and other roles 1, so role beats age: an old primary wins over a
// newer supplement, and a document without a primary still yields its most recently updated file.
Result<std::optional<LocalItemFileRecord>> get_primary_file_by_item_id(db::Connection& connection,
                                                                       std::string_view account_id,
                                                                       std::string_view item_id) {
    return one(connection,
               fmt::format("SELECT {} FROM item_files WHERE account_id = ?1 AND item_id = ?2 ORDER BY CASE WHEN "
                           "file_role = 'primary_pdf' THEN 0 ELSE 1 END, updated_at DESC LIMIT 1",
                           kFileColumns),
               account_id, item_id);
}

Result<std::optional<LocalItemFileRecord>> get_file_by_id(db::Connection& connection, std::string_view account_id,
                                                          std::string_view file_id) {
    return one(connection,
               fmt::format("SELECT {} FROM item_files WHERE account_id = ?1 AND id = ?2 LIMIT 1", kFileColumns),
               account_id, file_id);
}

Result<std::vector<LocalItemFileRecord>> list_files_by_item_ids(db::Connection& connection,
                                                                std::string_view account_id,
                                                                const std::vector<std::string>& item_ids) {
    std::vector<LocalItemFileRecord> out;
    if (item_ids.empty()) return out;
    std::string marks;
    // Makes one mark per id, so three ids give '?,?,?'. The account takes parameter 1 and the ids
    // follow from 2, hence i + 2 below.
    for (std::size_t i = 0; i < item_ids.size(); ++i) marks += i ? ",?" : "?";
    auto stmt = LIB_TRY(connection.prepare(fmt::format(
        "SELECT {} FROM item_files WHERE account_id = ? AND item_id IN ({}) ORDER BY item_id, CASE WHEN "
        "file_role = 'primary_pdf' THEN 0 ELSE 1 END, updated_at DESC",
        kFileColumns, marks)));
    LIB_TRY_V(stmt.bind(1, account_id));
    for (std::size_t i = 0; i < item_ids.size(); ++i) LIB_TRY_V(stmt.bind(static_cast<int>(i + 2), item_ids[i]));
    while (LIB_TRY(stmt.step())) out.push_back(LIB_TRY(map_item_file_row(stmt)));
    return out;
}

}  // namespace desktop::library::files

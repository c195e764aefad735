#pragma once
// The account's companion database: figures this program keeps to answer the listing and run
// imports quickly, in a file of its own beside the account file ("quillary-support.db" in the
// account's db folder), attached to every account connection as `support`.
//
// The account file is a shared format and keeps exactly its schema: no triggers, indexes or
// tables of ours. Each connection of this program installs TEMP triggers on itself that keep
// the companion in step with the connection's own writes, in the same transaction. Another
// program writing the account file runs none of them, so the companion also records what the
// account file looked like after its own last write (a fingerprint: the file, its schema
// version, the library cache revision every writer of the format advances, and the last row id
// of each table it follows). An open that finds the account file otherwise marks the companion
// stale and builds it again; the listing checks the fingerprint inside its own read and, while
// it does not hold, computes its page from the account file alone.
//
// The two files commit one after the other (the account file first), each with its own
// write-ahead log synced only at checkpoints (synchronous=NORMAL). A process that ends between
// the two commits leaves the companion without that transaction; a power cut may take the last
// commits of either file and keep the other's. Whatever the companion then lacks or holds in
// excess: a transaction that moved the fingerprint (the revision, a last row, the schema) leaves
// the stored fingerprint different from the file's, lost on either side, and the companion is
// built again. A transaction of a connection with the companion that would move none of these
// but changes figures an open keeps (an edit in place: a server record rewritten, a document
// marked synced) moves, as it commits, the last row of a followed table to the next row id, so it
// too moves the fingerprint; so does each write transaction of a connection of ours that works
// without the companion. What another program edits in place is found, in the listed columns, by
// the comparison each process's first open makes (check_listing); the import's per-job figures
// are computed again at every first open anyway. A stale mark or a build the cut took away
// leaves the companion as it was before them, which the same two tests judge.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/library/db/sqlite.hpp"
#include "desktop/library/result.hpp"

namespace desktop::library::companion {

inline constexpr const char* kFileName = "quillary-support.db";
inline constexpr const char* kSchema = "support";

// Attaches the companion to a connection of the account file at `db_path`, creates what it
// lacks, and installs the triggers that keep it. Idempotent on the same connection.
Result<void> attach(db::Connection& connection, const std::filesystem::path& db_path);

// The account file's tables the companion follows: the last row id of each, and in "app_meta"
// the library cache revision. What changes none of them moves no fingerprint.
const std::vector<std::string_view>& followed_tables();

// Whether the companion is attached to this connection.
bool is_attached(db::Connection& connection);

// For a trigger of a part of the companion that changes, in place, figures every open keeps as
// they are, on an update of a row other updates of which change none: the statement that counts
// the change, so that the transaction moves the fingerprint as it commits.
std::string note_kept_change();
// Takes the companion and every trigger that writes it off this connection, which then works
// from the account file alone.
void detach(db::Connection& connection);
// For a connection of ours that works without the companion (it could not be attached): each of
// its write transactions that leaves the account file's fingerprint as it found it moves it as
// it commits, as a connection with the companion does, so that the companion, once it can be
// attached again, is found to have missed it.
void keep_fingerprint_moving_alone(db::Connection& connection);

// True when the companion holds figures for the account file as it is now.
Result<bool> current(db::Connection& connection, const std::filesystem::path& db_path);
// The same test, for a reader that already holds its read transaction: only the fingerprint
// of the account file, not its identity on disk.
Result<bool> current_in_transaction(db::Connection& connection);

// Compares every figure of the listing with the account file, and marks the companion stale
// when one differs. Another program's edit in place changes no fingerprint (every commit of ours
// does, see above): this finds what it changed in the listed columns. Answers whether the
// figures held. `connection` must have no transaction open.
Result<bool> check_listing(db::Connection& connection);

// Records that the companion no longer describes the account file; only a rebuild clears it.
Result<void> mark_stale(db::Connection& connection);
// Builds every figure again from a snapshot of the account file, unless another connection did
// so meanwhile. The figures are computed into a scratch database beside the companion and copied
// over it in one short write, so neither the account file's writers nor the companion's (this
// program's connections) are held up while they are computed. When either file was written
// during the build, the build starts again a few times and then leaves the companion stale.
// `connection` must have no transaction open.
Result<void> rebuild(db::Connection& connection, const std::filesystem::path& db_path);
// Removes the scratch databases beside the companion of the account file at `db_path` that
// no build holds any more (their builder ended). Every build does so first, and so does the
// first open of the account in each process.
void remove_abandoned_builds(const std::filesystem::path& db_path);
// Called inside each build, after the figures are computed and before they are recorded.
void set_during_rebuild_for_test(std::function<void()> hook);

// Takes out of the account file what earlier releases of this program kept there (triggers,
// tables and indexes of their support data), back to the schema of the format. Only a file at
// this release's schema version is touched; a newer one is left as it is.
Result<bool> clean_account_file(db::Connection& connection);

}  // namespace desktop::library::companion

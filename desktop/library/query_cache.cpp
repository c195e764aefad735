/*
 * Stores query results per account as one JSON list in app_meta and serves an entry only while its
 * revision equals the database's current one. Invalidation advances the revision and deletes the
 * account's list. Two process-wide guarded states control this: the gate, with open mutation
 * tokens and their owners, and a map giving each document label its generation. A token opened by
 * begin_owned hides the account's snapshots from get until it is ended or retired. get and
 * patch_statuses lock the gate themselves; put and the MutationGate methods do not.
 */
#include "desktop/library/query_cache.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

#include "desktop/library/meta.hpp"
#include "desktop/library/records.hpp"
#include "desktop/library/text.hpp"

namespace desktop::library::query_cache {

namespace {

constexpr const char* kOwnerMismatch = "Library mutation owner does not match";
constexpr const char* kDocumentChanged = "Library mutation document changed";
// 2^53 - 1, or 9007199254740991, the largest integer up to which a JavaScript number holds every
// integer exactly.
constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;
// 24 hours in milliseconds.
constexpr std::int64_t kMaxAgeMs = 86'400'000;
constexpr std::size_t kMaxSnapshots = 50;

// A function-local static is built on first use, and its initialisation is thread-safe, so callers
// in other files don't depend on start-up order.
Guarded<MutationGate>& gate() {
    static Guarded<MutationGate> g;
    return g;
}

// Maps a document label to its generation. A label without an entry counts as generation 0.
// std::less<> allows lookups by string_view without building a string.
Guarded<std::map<std::string, std::uint64_t, std::less<>>>& docs() {
    static Guarded<std::map<std::string, std::uint64_t, std::less<>>> d;
    return d;
}

// An integer without a fraction or a minus sign. Parsed text stores those as unsigned;
// values built in code may hold them signed.
std::optional<std::uint64_t> as_uint(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

bool is_uint_at_most(const nlohmann::json& v, std::uint64_t max) {
    auto u = as_uint(v);
    return u && *u <= max;
}

bool is_uint_in(const nlohmann::json& v, std::uint64_t min, std::uint64_t max) {
    auto u = as_uint(v);
    return u && *u >= min && *u <= max;
}

// Exceptions are switched off, so malformed text comes back as a discarded value and turns into
// nullopt instead of a throw.
std::optional<nlohmann::json> parse_json(std::string_view text) {
    auto v = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

// Replaces the whole list in one row. It opens no transaction of its own.
Result<void> write_pages(db::Connection& connection, std::string_view account_id,
                         const std::vector<LibraryQuerySnapshot>& list) {
    return meta::set_meta(connection, key(account_id), common::json::to_text(list));
}

}  // namespace

// ---- gate and documents ----

std::atomic<int>& gate_waiting() {
    static std::atomic<int> n{0};
    return n;
}

// The counter goes up before the call that may block and down once it returns, whether or not the
// lock was obtained. gate_waiters therefore counts the threads that are inside the lock attempt,
// not the one holding the gate.
Result<GateGuard> lock() {
    gate_waiting().fetch_add(1);
    auto guard = gate().lock();
    gate_waiting().fetch_sub(1);
    return guard;
}
Result<DocumentsGuard> documents() { return docs().lock(); }
int gate_waiters() { return gate_waiting().load(); }
void poison_gate_for_test() { gate().poison(); }
void poison_documents_for_test() { docs().poison(); }
void reset_for_test() {
    if (auto g = gate().lock()) **g = MutationGate{};
    if (auto d = docs().lock()) (*d)->clear();
}

// Reports a label's generation without adding it to the map, so asking about an unknown label
// gives 0 and changes nothing.
Result<MutationOwner> owner(std::string_view label) {
    auto d = LIB_TRY(documents());
    auto it = d->find(label);
    return MutationOwner{std::string(label), it == d->end() ? 0 : it->second};
}

// Fails with kDocumentChanged when the generation has moved on. A poisoned documents lock comes
// through as its own error text, which callers compare with kPoisonedLock to tell a stale owner
// from an unknown state.
Result<void> ensure_current(const MutationOwner& o) {
    if (text::is_blank(o.webview)) return std::unexpected(std::string(kDocumentChanged));
    auto current = LIB_TRY(owner(o.webview));
    if (current != o) return std::unexpected(std::string(kDocumentChanged));
    return {};
}

// Moves the label to its next generation and returns the one just left. For a label not seen
// before, the map now holds 1 and the result carries 0, which is the departed owner that
// retire_owner expects.
Result<MutationOwner> advance_owner(std::string_view label) {
    auto d = LIB_TRY(documents());
    auto it = d->find(label);
    std::uint64_t g = it == d->end() ? 0 : it->second;
    // Wrapping round to 0 would make owners from the first generation current again.
    if (g == std::numeric_limits<std::uint64_t>::max())
        return std::unexpected(std::string("Document generation overflow"));
    (*d)[std::string(label)] = g + 1;
    return MutationOwner{std::string(label), g};
}

bool MutationGate::has_open_tokens(std::string_view account_id) const {
    auto it = tokens_.find(account_id);
    return it != tokens_.end() && !it->second.empty();
}

// Opens a token and returns the revision. Repeating the call with the same token and owner is
// harmless: it returns the current revision without a second invalidation.
Result<std::int64_t> MutationGate::begin_owned(db::Connection& connection, std::string_view account_id,
                                               std::string_view token, const MutationOwner& o) {
    LIB_TRY_V(ensure_current(o));
    std::pair<std::string, std::string> k{std::string(account_id), std::string(token)};
    auto set_it = tokens_.find(account_id);
    bool open = set_it != tokens_.end() && set_it->second.count(k.second) > 0;
    if (open) {
        auto rec = owners_.find(k);
        // The comparison includes the generation, so a token left open by an earlier generation of
        // the same label can't be taken over.
        if (rec == owners_.end() || rec->second != o) return std::unexpected(std::string(kOwnerMismatch));
    }
    if (text::is_blank(account_id) || text::is_blank(token))
        return std::unexpected(std::string("Account and mutation token are required"));
    if (open) {
        std::int64_t revision = LIB_TRY(library_mutations::cache_revision(connection));
        owners_[k] = o;
        return revision;
    }
    // The token is recorded only after the invalidation has succeeded, so a database error leaves
    // the gate as it was.
    std::int64_t revision = LIB_TRY(invalidate(connection, account_id));
    tokens_[k.first].insert(k.second);
    owners_[k] = o;
    return revision;
}

// Closes a token and invalidates a second time, which drops snapshots stored while it was open,
// since put doesn't look at the tokens.
Result<std::int64_t> MutationGate::end_owned(db::Connection& connection, std::string_view account_id,
                                             std::string_view token, const MutationOwner& o) {
    std::pair<std::string, std::string> k{std::string(account_id), std::string(token)};
    auto set_it = tokens_.find(account_id);
    bool in_set = set_it != tokens_.end() && set_it->second.count(k.second) > 0;
    if (auto rec = owners_.find(k); rec != owners_.end()) {
        if (rec->second != o) return std::unexpected(std::string(kOwnerMismatch));
        if (!in_set) return std::unexpected(std::string("Unknown library cache mutation token"));
        // The result is kept rather than returned at once so that the token is retired even if the
        // database fails. A token left behind would keep get returning nothing for this account.
        auto result = invalidate(connection, account_id);
        retire(account_id, token);
        return result;
    }
    if (in_set) return std::unexpected(std::string(kOwnerMismatch));
    auto current = ensure_current(o);
    // The token is unknown here. If the owner's document has moved on, this is a late end whose
    // token may already be retired, so it succeeds with the current revision. A current owner with
    // an unknown token gets the mismatch error below.
    if (!current) {
        if (current.error() == kPoisonedLock) return std::unexpected(current.error());
        return library_mutations::cache_revision(connection);
    }
    return std::unexpected(std::string(kOwnerMismatch));
}

// Makes the same decisions as end_owned but has no connection: the token is dropped without an
// invalidation, and no revision is returned.
Result<void> MutationGate::fail_end_owned(std::string_view account_id, std::string_view token,
                                          const MutationOwner& o) {
    std::pair<std::string, std::string> k{std::string(account_id), std::string(token)};
    auto set_it = tokens_.find(account_id);
    bool in_set = set_it != tokens_.end() && set_it->second.count(k.second) > 0;
    if (auto rec = owners_.find(k); rec != owners_.end()) {
        if (rec->second != o) return std::unexpected(std::string(kOwnerMismatch));
        if (!in_set) return std::unexpected(std::string("Unknown library cache mutation token"));
        retire(account_id, token);
        return {};
    }
    if (in_set) return std::unexpected(std::string(kOwnerMismatch));
    auto current = ensure_current(o);
    if (!current) {
        if (current.error() == kPoisonedLock) return std::unexpected(current.error());
        return {};
    }
    return std::unexpected(std::string(kOwnerMismatch));
}

// Removes the token from both maps, which must stay in step: begin_owned and end_owned treat a
// token found in only one of them as an error. Does nothing if the token is absent.
void MutationGate::retire(std::string_view account_id, std::string_view token) {
    owners_.erase({std::string(account_id), std::string(token)});
    auto it = tokens_.find(account_id);
    if (it == tokens_.end()) return;
    it->second.erase(std::string(token));
    if (it->second.empty()) tokens_.erase(it);
}

// Retires the tokens a departed document left on one account, including those of older
// generations. For a departed generation 3, tokens from 1 to 3 go and those from 4 stay.
Result<void> MutationGate::retire_owner(db::Connection& connection, std::string_view account_id,
                                        const MutationOwner& departed) {
    // Names are gathered first because retire erases from owners_, which this loop is walking.
    std::vector<std::string> collected;
    for (const auto& [k, o] : owners_) {
        if (k.first == account_id && o.webview == departed.webview && o.generation <= departed.generation)
            collected.push_back(k.second);
    }
    if (collected.empty()) return {};
    // One invalidation covers all the tokens. If it fails, they stay open and the call can be
    // repeated, unlike in end_owned.
    LIB_TRY_V(invalidate(connection, account_id));
    for (const auto& token : collected) retire(account_id, token);
    return {};
}

// Uses the same match as retire_owner, so each account listed has at least one token to retire
// there. The set removes repeats and sorts the names.
std::vector<std::string> MutationGate::departed_accounts(const MutationOwner& departed) const {
    std::set<std::string> accounts;
    for (const auto& [k, o] : owners_) {
        if (o.webview == departed.webview && o.generation <= departed.generation) accounts.insert(k.first);
    }
    return {accounts.begin(), accounts.end()};
}

Result<std::vector<MutationOwner>> MutationGate::departed_owners(std::string_view account_id) const {
    std::set<MutationOwner> found;
    for (const auto& [k, o] : owners_) {
        if (k.first != account_id) continue;
        auto current = ensure_current(o);
        if (current) continue;
        // A poisoned lock doesn't show that the owner has left, so it ends the search instead of
        // counting as a departure.
        if (current.error() == kPoisonedLock) return std::unexpected(current.error());
        found.insert(o);
    }
    return std::vector<MutationOwner>(found.begin(), found.end());
}

// ---- invalidation ----

std::string key(std::string_view account_id) {
    return std::string(meta_keys::kQuerySnapshotsPrefix) + std::string(account_id);
}

// Needs a transaction opened by the caller, so that the new revision and the deletion take effect
// together. The revision isn't tied to an account: snapshots of other accounts in this database
// stop matching too, though their rows stay.
Result<std::int64_t> invalidate_in_transaction(db::Connection& connection, std::string_view account_id) {
    LIB_TRY_V(library_mutations::advance_cache_revision(connection));
    auto stmt = LIB_TRY(connection.prepare("DELETE FROM app_meta WHERE key=?1"));
    LIB_TRY_V(stmt.bind(1, key(account_id)));
    LIB_TRY_V(stmt.run());
    return library_mutations::cache_revision(connection);
}

// Opens its own transaction, so it can't be called inside another one; use
// invalidate_in_transaction there.
Result<std::int64_t> invalidate(db::Connection& connection, std::string_view account_id) {
    auto tx = LIB_TRY(db::Transaction::begin(connection, db::Begin::Immediate));
    std::int64_t revision = LIB_TRY(invalidate_in_transaction(connection, account_id));
    LIB_TRY_V(tx.commit());
    return revision;
}

// ---- snapshots ----

Result<std::vector<LibraryQuerySnapshot>> pages(db::Connection& connection, std::string_view account_id) {
    auto stored = LIB_TRY(meta::get_meta(connection, key(account_id)));
    if (!stored) return std::vector<LibraryQuerySnapshot>{};
    auto list = common::json::from_text<std::vector<LibraryQuerySnapshot>>(*stored);
    // A damaged list counts as empty: the next put overwrites it, the next write drops it.
    if (!list) return std::vector<LibraryQuerySnapshot>{};
    return std::move(*list);
}

// Descends through children, so one bad descendant rejects the whole tree. Absent or null children
// mark a leaf.
bool valid_item(const nlohmann::json& item) {
    if (!item.is_object()) return false;
    auto id = item.find("id");
    if (id == item.end() || !id->is_string() || text::is_blank(id->get_ref<const std::string&>())) return false;
    auto children = item.find("children");
    if (children != item.end() && !children->is_null()) {
        if (!children->is_array()) return false;
        for (const auto& child : *children)
            if (!valid_item(child)) return false;
    }
    return true;
}

// Decides whether a snapshot may be served or kept. The query key is itself JSON text, an array of
// account id, scope and query object, such as ["a1","s",{"page":2,"page_size":20}], and the
// payload must describe that same page.
bool valid(const LibraryQuerySnapshot& s, std::string_view account_id, std::string_view query_key,
           std::int64_t revision, std::int64_t now_ms) {
    if (s.version != 1) return false;
    if (s.query_key != query_key) return false;
    if (s.cache_revision != revision) return false;
    // The first two tests ensure that the subtraction can't overflow or go negative. An age of
    // exactly 24 hours still passes.
    if (s.fetched_at <= 0 || s.fetched_at > now_ms || now_ms - s.fetched_at > kMaxAgeMs) return false;
    auto key_value = parse_json(s.query_key);
    if (!key_value || !key_value->is_array() || key_value->size() != 3) return false;
    const auto& k = *key_value;
    if (!k[0].is_string() || k[0].get_ref<const std::string&>() != account_id) return false;
    if (!k[1].is_string() || !k[2].is_object()) return false;
    const auto& query = k[2];
    const auto& p = s.payload;
    if (!p.is_object()) return false;
    auto total = p.find("total");
    auto page_size = p.find("page_size");
    auto page = p.find("page");
    auto q_page = query.find("page");
    auto q_page_size = query.find("page_size");
    if (total == p.end() || !is_uint_at_most(*total, kMaxSafeInteger)) return false;
    if (page_size == p.end() || !is_uint_in(*page_size, 1, kMaxSafeInteger)) return false;
    if (q_page == query.end() || !is_uint_in(*q_page, 1, kMaxSafeInteger)) return false;
    if (q_page_size == query.end() || !is_uint_in(*q_page_size, 1, kMaxSafeInteger)) return false;
    // Equal as JSON values: 1.0 is not the integer 1.
    if (page == p.end() || as_uint(*page) != as_uint(*q_page)) return false;
    if (*page_size != *q_page_size) return false;
    auto items = p.find("items");
    if (items == p.end() || !items->is_array()) return false;
    for (const auto& item : *items)
        if (!valid_item(item)) return false;
    // total_pages may be absent, but if present it must agree with total and page_size, which the
    // checks above have shown to be integers.
    if (auto tp = p.find("total_pages"); tp != p.end()) {
        if (!is_uint_at_most(*tp, kMaxSafeInteger)) return false;
        std::uint64_t t = *as_uint(*total);
        std::uint64_t size = *as_uint(*page_size);
        std::uint64_t got = *as_uint(*tp);
        if (t == 0) {
            if (got != 0 && got != 1) return false;
        } else if (got != (t + size - 1) / size) {
            return false;
        }
    }
    return true;
}

// Returns the stored page, or an empty optional for a miss. The gate stays locked until the
// return, so no token can be opened between the check and the read.
Result<std::optional<LibraryQuerySnapshot>> get(db::Connection& connection, std::string_view account_id,
                                                std::string_view query_key) {
    auto g = LIB_TRY(lock());
    std::int64_t now = now_millis();
    if (g->has_open_tokens(account_id)) return std::optional<LibraryQuerySnapshot>{};
    // The pending flag, the revision and the list are read in one transaction, so they describe
    // the same state of the database.
    auto tx = LIB_TRY(db::Transaction::begin(connection, db::Begin::Deferred));
    std::optional<LibraryQuerySnapshot> found;
    if (!LIB_TRY(mutation_pending(connection))) {
        std::int64_t revision = LIB_TRY(library_mutations::cache_revision(connection));
        auto list = LIB_TRY(pages(connection, account_id));
        for (auto& s : list) {
            if (valid(s, account_id, query_key, revision, now)) {
                found = std::move(s);
                break;
            }
        }
    }
    LIB_TRY_V(tx.commit());
    return found;
}

// Returns false when the snapshot is not accepted; that is not an error. It opens no transaction,
// though it reads the list and then writes it back.
Result<bool> put(db::Connection& connection, std::string_view account_id, const LibraryQuerySnapshot& snapshot,
                 std::int64_t now_ms) {
    if (LIB_TRY(mutation_pending(connection))) return false;
    std::int64_t revision = LIB_TRY(library_mutations::cache_revision(connection));
    if (!valid(snapshot, account_id, snapshot.query_key, revision, now_ms)) return false;
    auto list = LIB_TRY(pages(connection, account_id));
    // A later result for the same query wins over one that arrives after it: with 2000 stored,
    // 1500 is refused. Equal times replace. The stored entry must itself be valid, or a stale one
    // could block fresh data.
    for (const auto& s : list) {
        if (s.query_key == snapshot.query_key && s.fetched_at > snapshot.fetched_at &&
            valid(s, account_id, s.query_key, revision, now_ms))
            return false;
    }
    // Leaves at most one entry per query and clears out expired ones, so no separate clean-up is
    // needed.
    std::erase_if(list, [&](const LibraryQuerySnapshot& s) {
        return s.query_key == snapshot.query_key || !valid(s, account_id, s.query_key, revision, now_ms);
    });
    list.push_back(snapshot);
    // Newest first, so the resize below cuts the oldest. The key breaks ties, which makes the cut
    // repeatable.
    std::stable_sort(list.begin(), list.end(), [](const LibraryQuerySnapshot& a, const LibraryQuerySnapshot& b) {
        if (a.fetched_at != b.fetched_at) return a.fetched_at > b.fetched_at;
        return a.query_key < b.query_key;
    });
    if (list.size() > kMaxSnapshots) list.resize(kMaxSnapshots);
    LIB_TRY_V(write_pages(connection, account_id, list));
    return true;
}

// Looks only at the stored keys: revision and age are not checked, so an outdated snapshot also
// counts. Entries whose key can't be read are skipped.
Result<bool> has_scope_snapshot(db::Connection& connection, std::string_view account_id,
                                const std::vector<std::string>& scopes) {
    if (scopes.empty()) return false;
    auto list = LIB_TRY(pages(connection, account_id));
    for (const auto& s : list) {
        auto k = parse_json(s.query_key);
        if (!k || !k->is_array() || k->size() != 3) continue;
        if (!(*k)[0].is_string() || (*k)[0].get_ref<const std::string&>() != account_id) continue;
        if (!(*k)[1].is_string()) continue;
        const auto& scope = (*k)[1].get_ref<const std::string&>();
        if (std::find(scopes.begin(), scopes.end(), scope) != scopes.end()) return true;
    }
    return false;
}

namespace {

using PatchFields = std::map<std::string, nlohmann::json>;

// Applies patches by item id at every depth and reports whether any value really changed. Children
// are visited even when their parent has no patch.
bool patch_items(nlohmann::json& value, const std::map<std::string, PatchFields, std::less<>>& patches) {
    if (!value.is_array()) return false;
    bool changed = false;
    for (auto& element : value) {
        if (!element.is_object()) continue;
        auto id = element.find("id");
        if (id != element.end() && id->is_string()) {
            auto p = patches.find(id->get_ref<const std::string&>());
            if (p != patches.end()) {
                for (const auto& [field, v] : p->second) {
                    auto cur = element.find(field);
                    // Setting indexed to true where it is already true is no change, which lets
                    // patch_statuses avoid a needless new revision. A field the item lacks is
                    // added.
                    if (cur == element.end() || *cur != v) {
                        element[field] = v;
                        changed = true;
                    }
                }
            }
        }
        if (auto children = element.find("children"); children != element.end()) {
            if (patch_items(*children, patches)) changed = true;
        }
    }
    return changed;
}

}  // namespace

// Changes status fields inside stored snapshots without discarding them. An empty optional means
// the patch wasn't applied, because a mutation is open or pending or the revision has moved.
// Otherwise the result is the revision now in force, which is the old one if nothing was written.
Result<std::optional<std::int64_t>> patch_statuses(db::Connection& connection, std::string_view account_id,
                                                   std::int64_t expected_revision,
                                                   const std::vector<nlohmann::json>& patch_list, bool force) {
    auto g = LIB_TRY(lock());
    std::int64_t now = now_millis();
    if (text::is_blank(account_id)) return std::unexpected(std::string("Account is required"));
    if (g->has_open_tokens(account_id)) return std::optional<std::int64_t>{};

    std::map<std::string, PatchFields, std::less<>> patches;
    std::set<std::string> seen;
    // All patches are checked before the transaction begins, so a bad one leaves the database
    // untouched and holds no write lock.
    for (const auto& patch : patch_list) {
        const nlohmann::json* id = nullptr;
        if (patch.is_object()) {
            auto it = patch.find("id");
            if (it != patch.end()) id = &*it;
        }
        if (!id || !id->is_string() || text::is_blank(id->get_ref<const std::string&>()))
            return std::unexpected(std::string("Invalid status item ID"));
        const std::string& item_id = id->get_ref<const std::string&>();
        if (!seen.insert(item_id).second) return std::unexpected(std::string("Duplicate status item ID"));
        PatchFields fields;
        struct FieldRule {
            const char* name;
            bool (*ok)(const nlohmann::json&);
        };
        // Only these four fields are copied; others in a patch are ignored. A null status_message
        // is stored as null and doesn't remove the field.
        static constexpr FieldRule rules[] = {
            {"status", [](const nlohmann::json& v) { return v.is_string(); }},
            {"indexed", [](const nlohmann::json& v) { return v.is_boolean(); }},
            {"status_message", [](const nlohmann::json& v) { return v.is_string() || v.is_null(); }},
            {"duplicate_by_title", [](const nlohmann::json& v) { return v.is_boolean(); }},
        };
        for (const auto& rule : rules) {
            auto it = patch.find(rule.name);
            if (it == patch.end()) continue;
            if (!rule.ok(*it)) return std::unexpected(std::string("Invalid status field: ") + rule.name);
            fields[rule.name] = *it;
        }
        if (!fields.empty()) patches[item_id] = std::move(fields);
    }

    // Immediate takes the write lock up front, so no other writer can move the revision between
    // the comparison below and the commit.
    auto tx = LIB_TRY(db::Transaction::begin(connection, db::Begin::Immediate));
    if (LIB_TRY(mutation_pending(connection))) return std::optional<std::int64_t>{};
    std::int64_t revision = LIB_TRY(library_mutations::cache_revision(connection));
    if (revision != expected_revision) return std::optional<std::int64_t>{};
    // An empty patch list returns here even with force set.
    if (patch_list.empty()) return std::optional<std::int64_t>{revision};

    auto list = LIB_TRY(pages(connection, account_id));
    // Must happen before the entries are given the new revision further down, or a stale snapshot
    // would be marked as current.
    std::erase_if(list, [&](const LibraryQuerySnapshot& s) {
        return !valid(s, account_id, s.query_key, expected_revision, now);
    });
    bool changed = false;
    for (auto& s : list) {
        if (!s.payload.is_object()) continue;
        auto items = s.payload.find("items");
        if (items != s.payload.end() && patch_items(*items, patches)) changed = true;
    }
    if (!changed && !force) return std::optional<std::int64_t>{revision};

    // The revision is advanced and read back first, because the kept snapshots must carry the new
    // number to stay valid. With force set this also happens when no value changed.
    LIB_TRY_V(library_mutations::advance_cache_revision(connection));
    std::int64_t next = LIB_TRY(library_mutations::cache_revision(connection));
    for (auto& s : list) s.cache_revision = next;
    LIB_TRY_V(write_pages(connection, account_id, list));
    LIB_TRY_V(tx.commit());
    return std::optional<std::int64_t>{next};
}

}  // namespace desktop::library::query_cache

#pragma once
// The statement, transaction and payload helpers the import engine's files share.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "common/json/codec.hpp"
#include "desktop/library/companion.hpp"
#include "desktop/library/db/sqlite.hpp"
#include "desktop/library/result.hpp"

namespace desktop::library::import::sql {

inline constexpr const char* kNoRows = "Query returned no rows";

// Compiled once per connection: a job runs the same few statements for every operation.
template <class... A>
inline Result<db::Statement> query(db::Connection& c, std::string_view sql, const A&... args) {
    auto s = LIB_TRY(c.prepare_cached(sql));
    LIB_TRY_V(s.bind_all(args...));
    return s;
}

template <class... A>
inline Result<void> run(db::Connection& c, std::string_view sql, const A&... args) {
    auto s = LIB_TRY(query(c, sql, args...));
    LIB_TRY_V(s.run());
    return {};
}

template <class... A>
inline Result<int> run_changes(db::Connection& c, std::string_view sql, const A&... args) {
    auto s = LIB_TRY(query(c, sql, args...));
    LIB_TRY_V(s.run());
    return c.changes();
}

// The first column of the one row a query must return, as a boolean.
template <class... A>
inline Result<bool> ask(db::Connection& c, std::string_view sql, const A&... args) {
    auto s = LIB_TRY(query(c, sql, args...));
    bool row = LIB_TRY(s.step());
    if (!row) return std::unexpected(std::string(kNoRows));
    return LIB_TRY(s.integer(0)) != 0;
}

inline Result<nlohmann::json> parse_json(std::string_view text) {
    auto v = common::json::parse(text);
    if (!v) return std::unexpected(v.error().to_string());
    return std::move(*v);
}

inline std::string write_json(const nlohmann::json& v) { return common::json::write(v); }

inline const std::string* text_at(const nlohmann::json& v, std::initializer_list<const char*> path) {
    const nlohmann::json* at = &v;
    for (const char* key : path) {
        if (!at->is_object()) return nullptr;
        auto it = at->find(key);
        if (it == at->end()) return nullptr;
        at = &*it;
    }
    return at->is_string() ? at->get_ptr<const std::string*>() : nullptr;
}

inline std::optional<std::string> opt_text(const nlohmann::json& v, std::initializer_list<const char*> path) {
    auto p = text_at(v, path);
    return p ? std::optional<std::string>(*p) : std::nullopt;
}

inline bool is_true(const nlohmann::json& v, const char* key) {
    if (!v.is_object()) return false;
    auto it = v.find(key);
    return it != v.end() && it->is_boolean() && it->get<bool>();
}

// Whether the companion's figures describe the account file as this transaction sees it. After a
// write of another program, or without a companion at all, they are not read: the account file's
// own tables answer until the figures are built again.
//
// Inside a transaction of the engine's own the answer cannot change: nobody else's write is seen,
// and the engine's own writes move the fingerprint with the file. It is taken once, when the
// transaction begins, rather than before every query the engine picks.
struct Freshness {
    sqlite3* connection = nullptr;  // the connection whose engine transaction is open
    bool current = false;
};
inline thread_local Freshness g_freshness;

inline bool companion_current(db::Connection& c) {
    if (g_freshness.connection && g_freshness.connection == c.handle()) return g_freshness.current;
    auto current = companion::current_in_transaction(c);
    return current && *current;
}

// A transaction the engine opened itself; rolls back unless committed.
struct Tx {
    db::Connection& c;
    bool open = false;
    static Result<Tx> immediate(db::Connection& c) {
        LIB_TRY_V(run(c, "BEGIN IMMEDIATE"));
        Tx tx{c, true};
        const bool current = companion_current(c);
        g_freshness = {c.handle(), current};
        return tx;
    }
    Result<void> commit() {
        open = false;
        forget_freshness();
        if (auto r = c.commit(); !r) return std::unexpected(r.error().message);
        return {};
    }
    void rollback() {
        if (!open) return;  // committed, or moved from
        if (c.in_transaction()) (void)c.exec("ROLLBACK");
        open = false;
        forget_freshness();
    }
    Tx(db::Connection& conn, bool o) : c(conn), open(o) {}
    Tx(Tx&& other) noexcept : c(other.c), open(other.open) { other.open = false; }
    ~Tx() { rollback(); }

private:
    void forget_freshness() {
        if (g_freshness.connection == c.handle()) g_freshness = {};
    }
};

inline std::string sha256_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}


}  // namespace desktop::library::import::sql

/*
 * Keeps string values under keys in app_meta, and builds on them a revision counter stored as
 * decimal text and a flag read from a key's value. Both go through get_meta, and the counter is
 * written back through set_meta, which stamps each write with the current UTC time. Nothing is
 * cached here: each call queries the connection it is given.
 */
#include "desktop/library/meta.hpp"

#include <charconv>
#include <chrono>
#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace desktop::library {

namespace meta {

// A key with no row is a successful empty result, not an error, which lets cache_revision start
// from 0 on a new database.
Result<std::optional<std::string>> get_meta(db::Connection& connection, std::string_view key) {
    auto stmt = LIB_TRY(connection.prepare("SELECT value FROM app_meta WHERE key = ?1"));
    LIB_TRY_V(stmt.bind(1, key));
    bool row = LIB_TRY(stmt.step());
    if (!row) return std::optional<std::string>{};
    return LIB_TRY(stmt.optional_text(0));
}

Result<void> set_meta(db::Connection& connection, std::string_view key, std::string_view value) {
    // Relies on key being the primary key of app_meta: a second write of the same key replaces the
    // value and its time instead of failing.
    auto stmt = LIB_TRY(connection.prepare(
        "INSERT INTO app_meta (key, value, updated_at) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at"));
    LIB_TRY_V(stmt.bind_all(key, value, now_rfc3339()));
    LIB_TRY_V(stmt.run());
    return {};
}

}  // namespace meta

std::string now_rfc3339() {
    auto now = std::chrono::system_clock::now();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
    long long frac = ns % 1'000'000'000;
    // Division truncates toward zero, so a clock before 1970 leaves a negative remainder: -1 ns
    // gives 0 seconds and -1, corrected here to -1 seconds and 999999999.
    if (frac < 0) {
        frac += 1'000'000'000;
        --secs;
    }
    std::tm tm{};
    gmtime_r(&secs, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // Picks the shortest of the three widths that loses nothing: 120000000 ns gives ".120",
    // 120500000 gives ".120500", and a whole second gives no fraction.
    if (frac != 0) {
        if (frac % 1'000'000 == 0) out += fmt::format(".{:03}", frac / 1'000'000);
        else if (frac % 1'000 == 0) out += fmt::format(".{:06}", frac / 1'000);
        else out += fmt::format(".{:09}", frac);
    }
    out += "+00:00";
    return out;
}

std::int64_t now_millis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

namespace library_mutations {

Result<std::int64_t> cache_revision(db::Connection& connection) {
    auto stored = LIB_TRY(meta::get_meta(connection, meta_keys::kLibraryCacheRevision));
    if (!stored) return std::int64_t{0};
    std::string_view s = *stored;
    std::string_view digits = s;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    if (s.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    // Checking the characters first leaves range as the only way the conversion below can fail; a
    // sign with no digits after it is refused here too.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::unexpected(std::string("invalid digit found in string"));
    std::int64_t value = 0;
    // std::from_chars accepts a leading minus but not a plus, so "+7" is parsed as "7".
    std::string_view parse = s[0] == '+' ? s.substr(1) : s;
    auto [ptr, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), value);
    if (ec == std::errc::result_out_of_range || ptr != parse.data() + parse.size()) {
        return std::unexpected(std::string(s[0] == '-' ? "number too small to fit in target type"
                                                       : "number too large to fit in target type"));
    }
    if (value < 0) return std::unexpected(std::string("Invalid library cache revision"));
    return value;
}

// The read and the write are separate statements, so without a write transaction around them two
// writers could both read 4 and both store 5. A stored value that does not parse is returned as an
// error and left as it is.
Result<void> advance_cache_revision(db::Connection& connection) {
    std::int64_t current = LIB_TRY(cache_revision(connection));
    if (current == std::numeric_limits<std::int64_t>::max())
        return std::unexpected(std::string("Library cache revision overflow"));
    LIB_TRY_V(meta::set_meta(connection, meta_keys::kLibraryCacheRevision, std::to_string(current + 1)));
    return {};
}

}  // namespace library_mutations

Result<bool> mutation_pending(db::Connection& connection) {
    auto v = LIB_TRY(meta::get_meta(connection, meta_keys::kLibraryMutationPending));
    return v.has_value();
}

}  // namespace desktop::library

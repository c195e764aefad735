/*
 * Decodes the JSON that drives agent control and the remote calls made to a run, and encodes the
 * answers. A request becomes an AgentRequest through one field table per action, which both the
 * object and the array form share. A remote call goes through decode_call for its shape and
 * Calls::accept for its limits and duplicates, while remaining turns its deadline into a time
 * budget. wire then writes an outgoing message as text under a size limit. Failures come back as
 * values: plain strings for requests, an empty optional for malformed calls or times, and
 * SkillError for the rest.
 */
#include "desktop/automation/agent_request.hpp"

#include <openssl/sha.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/json/error.hpp"
#include "common/json/writer.hpp"
#include "desktop/automation/sessions.hpp"
#include "desktop/automation/text_pool.hpp"
#include "desktop/library/text.hpp"

namespace desktop::automation::agent {

// Accepts 1 to 128 ASCII letters, digits, underscores or hyphens. The ranges are spelled out, so
// the result doesn't depend on the locale.
bool valid_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (char c : id) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// The limit is 256 characters, not bytes. Blank text and control characters are refused.
bool valid_file_reference(std::string_view text) {
    if (library::text::is_blank(text)) return false;
    std::size_t count = 0;
    // UTF-8 continuation bytes (10xxxxxx) are skipped, so each character counts once: the two
    // bytes C3 A9 add 1, not 2.
    for (unsigned char c : text) count += (c & 0xC0) != 0x80;
    return count <= 256 && !has_control_char(text);
}

namespace {

// One accepted field of an action: its JSON key, whether it must be given, and the request member
// it fills. A null slot marks the one numeric field, which assign stores in revision.
struct FieldDecl {
    std::string_view name;
    bool required;
    std::optional<std::string> AgentRequest::*slot;
};

// The order of each table is part of the format, because the array form matches values to fields
// by position. Reordering or inserting an entry changes what existing arrays mean. The tables are
// static, so callers may hold the returned reference.
const std::vector<FieldDecl>& fields_of(std::string_view action) {
    using R = AgentRequest;
    static const std::vector<FieldDecl> environment = {
        {"accountId", true, &R::account_id}, {"apiOrigin", true, &R::api_origin}, {"taskId", false, &R::task_id},
        {"runId", false, &R::run_id}};
    static const std::vector<FieldDecl> prepare = {
        {"accountId", true, &R::account_id}, {"apiOrigin", true, &R::api_origin}, {"profileId", false, &R::profile_id}};
    static const std::vector<FieldDecl> enable = {
        {"accountId", true, &R::account_id},       {"apiOrigin", true, &R::api_origin}, {"taskId", true, &R::task_id},
        {"accessToken", true, &R::access_token},   {"runId", false, &R::run_id},        {"activationId", false, &R::activation_id},
        {"canary", false, &R::canary},             {"profileId", false, &R::profile_id}};
    static const std::vector<FieldDecl> status = {
        {"taskId", false, &R::task_id}, {"accountId", false, &R::account_id}, {"apiOrigin", false, &R::api_origin},
        {"runId", false, &R::run_id}};
    static const std::vector<FieldDecl> preview = {
        {"taskId", true, &R::task_id},       {"accountId", true, &R::account_id},         {"apiOrigin", true, &R::api_origin},
        {"runId", true, &R::run_id},         {"activationId", true, &R::activation_id},   {"connectionId", true, &R::connection_id},
        {"revision", true, nullptr}};
    static const std::vector<FieldDecl> disable = {
        {"taskId", true, &R::task_id},      {"activationId", false, &R::activation_id}, {"reason", false, &R::reason},
        {"accountId", false, &R::account_id}, {"apiOrigin", false, &R::api_origin},     {"runId", false, &R::run_id}};
    static const std::vector<FieldDecl> none;
    if (action == "environment") return environment;
    if (action == "prepare") return prepare;
    if (action == "enable") return enable;
    if (action == "status") return status;
    if (action == "preview") return preview;
    if (action == "disable") return disable;
    return none;
}

}  // namespace

// Accepts both integer kinds nlohmann keeps, since a non-negative value may be stored as signed.
// Floats are refused even when whole, so 5.0 gives nothing.
std::optional<std::uint64_t> as_u64(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

std::string found_text(const nlohmann::json& v) {
    namespace msg = common::json::msg;
    if (v.is_null()) return "null";
    if (v.is_boolean()) return msg::unexpected_bool(v.get<bool>());
    if (v.is_number_float()) return msg::unexpected_float(v.get<double>());
    // Must come before the is_number_integer test, which is also true for unsigned values and
    // would read a large one as negative.
    if (v.is_number_unsigned()) return msg::unexpected_unsigned(v.get<std::uint64_t>());
    if (v.is_number_integer()) return msg::unexpected_signed(v.get<std::int64_t>());
    // Quotes, backslashes and control characters escaped: a hostile value cannot forge lines.
    if (v.is_string()) return msg::unexpected_string(v.get_ref<const std::string&>());
    if (v.is_array()) return "sequence";
    return "map";
}

namespace {

std::expected<std::string, std::string> action_word(const nlohmann::json& v) {
    if (!v.is_string()) return std::unexpected(fmt::format("invalid type: {}, expected variant identifier", found_text(v)));
    const auto& word = v.get_ref<const std::string&>();
    // The match is exact and case-sensitive. Later lookups by action therefore only see listed
    // words.
    if (std::find(kAgentActions.begin(), kAgentActions.end(), word) == kAgentActions.end())
        return std::unexpected(fmt::format("unknown variant `{}`, expected one of `environment`, `prepare`, `enable`, "
                                           "`status`, `preview`, `disable`, `disable_all`",
                                           word));
    return word;
}

// Sets one field; false for a null optional field, which stays not given.
std::expected<bool, std::string> assign(AgentRequest& r, const FieldDecl& d, const nlohmann::json& v) {
    if (!d.slot) {  // the preview revision
        if (auto n = as_u64(v)) {
            r.revision = *n;
            return true;
        }
        // An integer that gets here is negative, so its type is right and its value wrong: -1 is
        // reported as an invalid value, while null, "7" or 1.5 is an invalid type.
        if (v.is_number_integer()) return std::unexpected(fmt::format("invalid value: {}, expected u64", found_text(v)));
        return std::unexpected(fmt::format("invalid type: {}, expected u64", found_text(v)));
    }
    // A null required field falls through to the string check and fails there, as null is not a
    // string.
    if (v.is_null() && !d.required) return false;
    if (!v.is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", found_text(v)));
    r.*(d.slot) = v.get<std::string>();
    return true;
}

// Gives the capitalised name used in the error for an array that is too short. The final return
// covers disable_all.
std::string_view variant_name(std::string_view action) {
    if (action == "environment") return "Environment";
    if (action == "prepare") return "Prepare";
    if (action == "enable") return "Enable";
    if (action == "status") return "Status";
    if (action == "preview") return "Preview";
    if (action == "disable") return "Disable";
    return "DisableAll";
}

// The array form: the action word, then every field of the variant in declared order (null for
// an optional field not given), nothing more.
std::expected<AgentRequest, std::string> decode_array(const nlohmann::json& value) {
    if (value.empty()) return std::unexpected(std::string("missing field `action`"));
    auto word = action_word(value[0]);
    if (!word) return std::unexpected(word.error());
    AgentRequest r;
    r.action = *word;
    const auto& decls = fields_of(r.action);
    const std::size_t given = value.size() - 1;
    // A short array is refused before its values are looked at. For example, ["status", "t"] gives
    // length 1 against 4 declared fields, even though all four are optional.
    if (given < decls.size())
        return std::unexpected(fmt::format("invalid length {}, expected struct variant AgentRequest::{} with {} element{}", given,
                                           variant_name(r.action), decls.size(), decls.size() == 1 ? "" : "s"));
    // The test is for an error, not for a false result: a null optional field yields false and
    // decoding goes on.
    for (std::size_t i = 0; i < decls.size(); ++i)
        if (auto a = assign(r, decls[i], value[i + 1]); !a) return std::unexpected(a.error());
    // Surplus elements are reported only after the declared ones decode, so a wrong type among
    // those is the error the sender sees. ["disable_all", null] fails here with length 1 against
    // 0.
    if (given > decls.size())
        return std::unexpected(fmt::format("invalid length {}, expected {} element{} in sequence", given, decls.size(),
                                           decls.size() == 1 ? "" : "s"));
    return r;
}

}  // namespace

std::expected<AgentRequest, std::string> decode_agent_request(const nlohmann::json& value) {
    if (value.is_array()) return decode_array(value);
    if (!value.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected internally tagged enum AgentRequest", found_text(value)));
    AgentRequest r;
    // The object takes two passes because the action selects the field table, and keys such as
    // accountId sort before action and would otherwise be met first.
    bool tagged = false;
    // nlohmann objects iterate in byte order of keys, the order decoding walks them.
    for (const auto& [key, v] : value.items()) {
        if (key != "action") continue;
        auto word = action_word(v);
        if (!word) return std::unexpected(word.error());
        r.action = *word;
        tagged = true;
    }
    if (!tagged) return std::unexpected(std::string("missing field `action`"));
    const auto& decls = fields_of(r.action);
    std::vector<bool> seen(decls.size(), false);
    for (const auto& [key, v] : value.items()) {
        if (key == "action") continue;
        auto it = std::find_if(decls.begin(), decls.end(), [&](const FieldDecl& d) { return d.name == key; });
        if (it == decls.end()) {
            // An action without fields gets its own wording, as there are no names to list.
            if (decls.empty()) return std::unexpected(fmt::format("unknown field `{}`, there are no fields", key));
            std::string names;
            for (const auto& d : decls) names += fmt::format("{}`{}`", names.empty() ? "" : ", ", d.name);
            return std::unexpected(fmt::format("unknown field `{}`, expected one of {}", key, names));
        }
        auto a = assign(r, *it, v);
        if (!a) return std::unexpected(a.error());
        // Stays false for a null optional field. For a required field assign gives true or an
        // error, so false in the check below means the key was absent.
        seen[static_cast<std::size_t>(it - decls.begin())] = *a;
    }
    // Missing fields are reported in table order, one at a time, and only after every given key
    // has been accepted.
    for (std::size_t i = 0; i < decls.size(); ++i)
        if (decls[i].required && !seen[i]) return std::unexpected(fmt::format("missing field `{}`", decls[i].name));
    return r;
}

// ---- remote calls ----

std::string argv_json(const std::vector<std::string>& argv) {
    // Quoting each argument keeps boundaries distinct in the hashed text: the arguments a and b
    // give ["a","b"], while the single argument a,b gives ["a,b"].
    std::string out = "[";
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i) out += ',';
        common::json::append_escaped(out, argv[i]);
    }
    return out + "]";
}

// A fixed 32-byte fingerprint of the arguments, by which accept compares a repeated call with the
// first one.
std::array<unsigned char, 32> Call::argv_hash() const {
    std::string text = argv_json(argv);
    std::array<unsigned char, 32> out{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
    return out;
}

// Checks shape only: three strings and an array of strings, with other keys ignored. Limits and ID
// rules are left to accept, and the deadline text to remaining.
std::optional<Call> decode_call(const nlohmann::json& m) {
    if (!m.is_object()) return std::nullopt;
    auto text = [&](const char* k) -> const std::string* {
        auto it = m.find(k);
        return it != m.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    // These pointers refer into m and are copied into the Call before returning.
    const std::string *call_id = text("callId"), *run_id = text("runId"), *deadline = text("deadlineAt");
    auto argv = m.find("argv");
    if (!call_id || !run_id || !deadline || argv == m.end() || !argv->is_array()) return std::nullopt;
    Call c{*call_id, *run_id, {}, *deadline};
    for (const auto& w : *argv) {
        if (!w.is_string()) return std::nullopt;
        c.argv.push_back(w.get<std::string>());
    }
    return c;
}

// Returns true for a new call, now recorded, and false for an exact repeat of a recorded one, so
// the caller can tell whether to start it. A refusal changes neither the table nor the bound run.
std::expected<bool, SkillError> Calls::accept(const Call& call) {
    if (!valid_id(call.call_id) || !valid_file_reference(call.run_id))
        return std::unexpected(SkillError::make("INVALID_BROWSER_COMMAND", "Invalid call or run ID."));
    // The total counts bytes. Exactly 256 arguments or 262144 bytes still pass.
    std::size_t total = 0;
    for (const auto& w : call.argv) total += w.size();
    if (call.argv.size() > 256 || total > 262144)
        return std::unexpected(SkillError::make("INVALID_BROWSER_COMMAND", "Browser arguments are too large."));
    auto hash = call.argv_hash();
    // The first accepted call binds this object to its run, and calls for another run are refused
    // from then on.
    if (bound_run && *bound_run != call.run_id)
        return std::unexpected(SkillError::make("CALL_OWNER_MISMATCH", "A new run requires a new browser connection."));
    // Looked up before the table limit, so a repeat is still recognised when the table is full.
    // The deadline is not compared: a repeat with a new deadline still counts as the same call.
    if (auto it = table.find(call.call_id); it != table.end()) {
        if (it->second.run_id != call.run_id || it->second.argv_hash != hash)
            return std::unexpected(SkillError::make("RESULT_CONFLICT", "Duplicate call ID has different arguments."));
        return false;
    }
    if (table.size() >= kMaxCalls)
        return std::unexpected(SkillError::make("BROWSER_BUSY", "Reconnect after this task's call limit."));
    // Bound only after every check has passed, so a refused first call cannot tie the connection
    // to its run.
    bound_run = call.run_id;
    table.emplace(call.call_id, CallEntry{call.run_id, nullptr, hash, false});
    return true;
}

namespace {

// Days from 1970-01-01 in the Gregorian calendar, negative before it. Years are counted from
// March, which puts the leap day last. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and
// doe 135080, and 584388 + 135080 - 719468 is 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    // Rounds down for negative years: January of year 0 gives y = -1 and era -1. Plain division
    // would give era 0 and make the unsigned yoe wrap.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

// Returns whole UTC seconds since 1970 and the milliseconds within that second. The whole text
// must match, and a zone is required.
std::optional<std::pair<std::int64_t, std::int64_t>> parse_rfc3339(std::string_view s) {
    // Checks the length before reading. Once the field at 17 has parsed, the text has at least 19
    // characters, which keeps the separator lookups below in range.
    auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
        if (at + n > s.size()) return std::nullopt;
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (s[i] < '0' || s[i] > '9') return std::nullopt;
            v = v * 10 + (s[i] - '0');
        }
        return v;
    };
    auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2), minute = digits(14, 2),
         second = digits(17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
        return std::nullopt;
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is tested before it indexes kDays. February allows 29 here, with the leap year
    // test following, and second 60 is let through for leap seconds.
    if (*month < 1 || *month > 12 || *day < 1 || *day > kDays[*month - 1] || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    if (*month == 2 && *day == 29 && !leap) return std::nullopt;
    std::size_t i = 19;
    std::int64_t millis = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        std::size_t start = i;
        int taken = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // Digits after the third are read but dropped, not rounded: .98765 gives 987.
            if (taken < 3) {
                millis = millis * 10 + (s[i] - '0');
                ++taken;
            }
            ++i;
        }
        if (i == start) return std::nullopt;
        // Pads a short fraction to milliseconds, so .5 becomes 500.
        while (taken < 3) {
            millis *= 10;
            ++taken;
        }
    }
    if (i >= s.size()) return std::nullopt;
    std::int64_t offset = 0;
    if (s[i] == 'Z' || s[i] == 'z') {
        ++i;
    } else if (s[i] == '+' || s[i] == '-') {
        auto oh = digits(i + 1, 2), om = digits(i + 4, 2);
        if (!oh || !om || i + 3 >= s.size() || s[i + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
        // Seconds ahead of UTC, subtracted below: 12:00+02:00 has offset 7200 and means 10:00 UTC.
        offset = (*oh * 3600 + *om * 60) * (s[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    // Second 60 is folded into 59. As an example, 1970-01-02T00:30:00+01:00 gives 86400 + 1800 -
    // 3600 = 84600.
    std::int64_t secs = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400 +
                        *hour * 3600 + *minute * 60 + std::min(*second, 59) - offset;
    return std::pair{secs, millis};
}

// The time left for a call, from 1 ms up to a cap of 300000 ms (five minutes) however far off the
// deadline is.
std::expected<std::chrono::milliseconds, SkillError> remaining(const Call& call, std::chrono::system_clock::time_point now) {
    auto parsed = parse_rfc3339(call.deadline_at);
    if (!parsed) return std::unexpected(SkillError::make("INVALID_BROWSER_COMMAND", "Invalid call deadline."));
    auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // Rounds down for times before 1970 so that now_ms stays within 0 to 999: -1 ms becomes second
    // -1 and 999 ms.
    std::int64_t now_secs = since >= 0 ? since / 1000 : (since - 999) / 1000;
    std::int64_t now_ms = since - now_secs * 1000;
    // The millisecond part may be negative and borrows from the seconds: a deadline at 10 s 250 ms
    // seen at 8 s 900 ms leaves 2000 - 650 = 1350 ms. Exactly 0 counts as expired.
    std::int64_t left = (parsed->first - now_secs) * 1000 + (parsed->second - now_ms);
    if (left <= 0) return std::unexpected(SkillError::make("BROWSER_DEADLINE_EXCEEDED", "Command expired before execution."));
    return std::chrono::milliseconds(std::min<std::int64_t>(left, 300000));
}

namespace {

// True when the value holds only what the streaming writer lays out byte for byte as nlohmann's
// compact dump does (no floats, binary or discarded values) and only valid UTF-8, which nlohmann
// would refuse; `size` grows by about the text's length. A string counts as its unescaped bytes:
// the escaper sizes each literal itself, and a second pass over 8 MiB here would only pick the
// buffer's size, which pooled room makes moot.
bool plain_value(const nlohmann::json& v, std::size_t& size) {
    using value_t = nlohmann::json::value_t;
    // The sizes are upper bounds for scalars: false takes 5 characters, and the longest 64-bit
    // integers take 20. On a false result size is only partly summed and must not be used.
    switch (v.type()) {
        case value_t::null:
        case value_t::boolean: size += 5; return true;
        case value_t::number_integer:
        case value_t::number_unsigned: size += 20; return true;
        case value_t::string: {
            const auto& s = v.get_ref<const nlohmann::json::string_t&>();
            size += s.size() + 2;
            return valid_utf8(s);
        }
        case value_t::array:
            size += 2;
            for (const auto& e : v.get_ref<const nlohmann::json::array_t&>())
                if (++size, !plain_value(e, size)) return false;
            return true;
        case value_t::object:
            size += 2;
            for (const auto& [k, e] : v.get_ref<const nlohmann::json::object_t&>()) {
                size += common::json::escaped_size(k) + 2;
                if (!valid_utf8(k) || !plain_value(e, size)) return false;
            }
            return true;
        // Floats, binary and discarded values go to nlohmann's own dump in wire.
        default: return false;
    }
}

}  // namespace

std::expected<std::string, SkillError> wire(const nlohmann::json& message) {
    // A result carries up to 8 MiB of output: written once into a buffer of about its final
    // size, with the vectorised escaper, instead of nlohmann's byte-at-a-time dump.
    std::string text;
    // Only a capacity hint. Escapes can make the text longer than this, so the limit is checked on
    // the finished text. Capping the hint keeps an oversized message from reserving its full size
    // up front.
    std::size_t estimate = 0;
    if (plain_value(message, estimate)) {
        // The escaper asks for a little room past a long string's literal.
        text = text_pool().take(std::min(estimate, kMaxMessageBytes + 1) + 8192);
        common::json::Writer(text).value(message);
    } else {
        // dump throws on invalid UTF-8, which is turned into an error value here.
        try {
            text = message.dump();
        } catch (const nlohmann::json::exception&) {
            return std::unexpected(SkillError::make("INVALID_BROWSER_COMMAND", "Invalid browser result."));
        }
    }
    if (text.size() > kMaxMessageBytes) {
        // The buffer goes back to the pool on this path because the caller receives only the
        // error.
        text_pool().give(std::move(text));
        return std::unexpected(SkillError::make("MESSAGE_TOO_LARGE", "Browser result exceeds 8 MiB."));
    }
    return text;
}

// Builds the result message for a call that failed. The nested lists of pairs become JSON objects,
// and wire still has to turn the value into text.
nlohmann::json result_error(std::string_view call_id, std::string_view status, std::string_view code, std::string_view message) {
    return nlohmann::json{{"type", "result"},
                          {"callId", call_id},
                          {"status", status},
                          {"error", {{"code", code}, {"message", message}}}};
}

}  // namespace desktop::automation::agent

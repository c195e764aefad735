/*
 * Turns import failures into two JSON forms that share a diagnostic id: a public one, returned as
 * text to the caller, and a fuller one for the backend log with the raw error and its context.
 * Failure::make builds both and report() writes the log line. The io, sqlite and creation helpers
 * pick code, reason and context for their kind of error. Text that already is a diagnostic passes
 * through report unchanged, so a failure handed up through several layers keeps its first id and
 * isn't logged again by that function.
 */
#include "desktop/zotero/diagnostics.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/json/codec.hpp"
#include "common/random/random.hpp"
#include "desktop/log/desktop_log.hpp"
#include "desktop/library/text.hpp"
#include "desktop/zotero/config_readers.hpp"
#include "desktop/zotero/discovery.hpp"

namespace desktop::zotero {
namespace {

// A configuration error as it is read back from a failure text: only whether it reads matters.
struct ConfigDiagnosticText {
    std::string diagnosticId;
    std::string stage;
    std::string fileKind;
    std::optional<std::uint64_t> line;
    std::optional<std::uint64_t> column;
    std::optional<std::uint64_t> byteOffset;
    std::string reason;
    std::optional<std::int32_t> osErrorCode;
};
struct ConfigErrorText {
    std::string code;
    ConfigDiagnosticText diagnostic;
};

}  // namespace
}  // namespace desktop::zotero

// The specialisation needs an enclosing namespace of the template, so the surrounding namespaces
// are closed for it. It must also come before is_config_diagnostic, whose from_text call uses it.
template <>
struct common::json::Record<desktop::zotero::ConfigDiagnosticText> {
    using R = desktop::zotero::ConfigDiagnosticText;
    static constexpr std::string_view name = "ConfigDiagnostic";
    static constexpr bool array_needs_all = true;
    static constexpr auto fields = std::tuple{
        required("diagnosticId", &R::diagnosticId), required("stage", &R::stage),
        required("fileKind", &R::fileKind),         optional("line", &R::line),
        optional("column", &R::column),             optional("byteOffset", &R::byteOffset),
        required("reason", &R::reason),             optional("osErrorCode", &R::osErrorCode)};
};
template <>
struct common::json::Record<desktop::zotero::ConfigErrorText> {
    using R = desktop::zotero::ConfigErrorText;
    static constexpr std::string_view name = "ConfigError";
    static constexpr bool array_needs_all = true;
    static constexpr auto fields = std::tuple{required("code", &R::code), required("diagnostic", &R::diagnostic)};
};

namespace desktop::zotero {

namespace fs = std::filesystem;
namespace db = desktop::library::db;

namespace {

// The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would throw
// in the middle of reporting a failure. An indent of -1 keeps the result on one line, as the log
// needs.
std::string dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Exceptions are turned off, so malformed text comes back as a discarded value and becomes an
// empty optional.
std::optional<nlohmann::json> parse(std::string_view text) {
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// Checks the 8-4-4-4-12 shape with hex digits in either case; version and variant bits are not
// looked at.
bool is_uuid(const std::string& s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

// The closed list of codes that may appear in a public diagnostic; any other becomes kImportFailed
// in Failure::make. The plain sentences are codes in their own right and match by exact text, so
// rewording one where it is raised without changing it here loses the code.
constexpr std::array<std::string_view, 28> kKnownCodes{
    "ZOTERO_DATABASE_NOT_FOUND",
    "ZOTERO_DATABASE_AMBIGUOUS",
    "ZOTERO_PERMISSION_DENIED",
    "ZOTERO_NOT_INSTALLED",
    "ZOTERO_DATABASE_BUSY",
    "ZOTERO_IMPORT_FAILED",
    "ZOTERO_READ_FAILED",
    "ZOTERO_CONFIG_INVALID",
    "ZOTERO_DATABASE_INVALID",
    "destination folder cycle",
    "selection is not part of this preview",
    "preview expired; reopen Zotero selection",
    "preview expired or belongs to another account",
    "destination has conflicting canonical folders",
    "an explicit nonempty selection and request ID are required",
    "destination folder is unavailable",
    "source collection cycle",
    "source folder missing",
    "request ID required",
    "contradictory file identities",
    "local document missing",
    "library mutation is in progress",
    "managed PDF unavailable or changed",
    "contradictory document identities",
    "multiple canonical document identities",
    "contradictory local identities",
    "contradictory remote identities",
    "Library change is still settling"};

std::string code_of_sqlite(const db::Error& error) {
    if (error.code == 0) return std::string(kReadFailed);
    // SQLite's extended codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517,
    // and 517 & 0xff is 5, SQLITE_BUSY.
    switch (error.code & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return std::string(kDatabaseBusy);
        case SQLITE_PERM:
        case SQLITE_READONLY:
            return std::string(kPermissionDenied);
        case SQLITE_INTERNAL:
        case SQLITE_ABORT:
        case SQLITE_NOMEM:
        case SQLITE_INTERRUPT:
        case SQLITE_IOERR:
        case SQLITE_NOTFOUND:
        case SQLITE_FULL:
        case SQLITE_CANTOPEN:
        case SQLITE_PROTOCOL:
        case SQLITE_TOOBIG:
        case SQLITE_CONSTRAINT:
        case SQLITE_MISMATCH:
        case SQLITE_MISUSE:
        case SQLITE_NOLFS:
        case SQLITE_AUTH:
        case SQLITE_RANGE:
            return std::string(kReadFailed);
        default:
            // Reached by SQLITE_CORRUPT and SQLITE_NOTADB, but also by the generic SQLITE_ERROR,
            // for example from a query on a table that doesn't exist.
            return std::string(kDatabaseInvalid);
    }
}

}  // namespace

// The text must read as the whole record and carry one of three codes; another code in the same
// shape is not accepted.
bool is_config_diagnostic(std::string_view text) {
    auto read = common::json::from_text<ConfigErrorText>(text);
    if (!read) return false;
    const std::string& c = read->code;
    return c == kReadFailed || c == kPermissionDenied || c == kConfigInvalid;
}

// Gives the bare code, with no diagnostic id and no log line, unlike diagnostics::sqlite below.
std::string sqlite_error(const db::Error& error) { return code_of_sqlite(error); }

namespace diagnostics {

// A Linux path may hold any bytes except NUL, while JSON text has to be UTF-8, so the result is
// for showing and not for opening the file.
std::string display(const fs::path& path) { return desktop::library::text::to_utf8_lossy(path.native()); }

// Builds the failure without logging it; that happens in report(). Absent error numbers are
// written as null, so both keys are present in every diagnostic.
Failure Failure::make(std::string_view code, std::string_view stage, std::string_view reason,
                      std::string_view error_text, nlohmann::json context, std::optional<std::int32_t> os_error,
                      std::optional<std::int32_t> sqlite_code) {
    std::string normalized(kImportFailed);
    for (std::string_view known : kKnownCodes)
        if (known == code) normalized = std::string(code);
    Failure f;
    f.public_ = nlohmann::json::object();
    f.public_["code"] = normalized;
    f.public_["diagnostic"] = {{"kind", "import"},
                               {"diagnosticId", common::random::uuid_v4()},
                               {"stage", stage},
                               {"reason", reason},
                               {"osErrorCode", os_error ? nlohmann::json(*os_error) : nlohmann::json(nullptr)},
                               {"sqliteCode", sqlite_code ? nlohmann::json(*sqlite_code) : nlohmann::json(nullptr)}};
    // Copied once the id is in place, so the log line can be found from the public text. The error
    // text and the context are added to this copy only and stay out of what the caller gets.
    f.log_ = f.public_;
    f.log_["error"] = std::string(error_text);
    f.log_["context"] = std::move(context);
    return f;
}

// Every call writes another log line, so call it once per failure.
std::string Failure::report() const {
    desktop::write_backend_log_line("[zotero-import] failed " + dump(log_));
    return dump(public_);
}

// Returns a configuration diagnostic or an import diagnostic with a well-formed id as it came.
// Anything else is wrapped, with the text used both as the candidate code and as the logged error:
// a known sentence stays the public code, while an unknown one shows up only in the log.
std::string report(std::string_view text, std::string_view stage, std::string_view reason,
                   const nlohmann::json& context) {
    if (is_config_diagnostic(text)) return std::string(text);
    if (auto value = parse(text); value && value->is_object()) {
        auto code = value->find("code");
        auto diagnostic = value->find("diagnostic");
        if (code != value->end() && code->is_string() && diagnostic != value->end() && diagnostic->is_object()) {
            auto kind = diagnostic->find("kind");
            auto id = diagnostic->find("diagnosticId");
            if (kind != diagnostic->end() && *kind == "import" && id != diagnostic->end() && id->is_string() &&
                is_uuid(id->get<std::string>()))
                return std::string(text);
        }
    }
    return Failure::make(text, stage, reason, text, context, std::nullopt, std::nullopt).report();
}

// An error number of 0 is written as a null osErrorCode.
std::string io(int error_number, std::string_view stage, const fs::path& path) {
    return Failure::make(io_error(error_number), stage, "io_error", std::strerror(error_number),
                         nlohmann::json{{"path", display(path)}},
                         error_number ? std::optional<std::int32_t>(error_number) : std::nullopt, std::nullopt)
        .report();
}

// stat follows symbolic links, so a link to a regular file is accepted, while a directory is
// refused as not_a_file. errno is handed to io directly after the failing call, before another
// call can overwrite it.
std::expected<fs::path, std::string> canonical_file(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(io(errno, "canonicalize_source", path));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(report(kDatabaseInvalid, "canonicalize_source", "not_a_file",
                                      nlohmann::json{{"path", display(path)}}));
    // With a null buffer realpath allocates the result, which has to be freed here after the path
    // has copied it.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return std::unexpected(io(errno, "canonicalize_source", path));
    fs::path canonical(resolved);
    std::free(resolved);
    return canonical;
}

// The public code comes from the low byte, while sqliteCode keeps the full extended value. The
// path and the statement go into the context, and so only into the log.
std::string sqlite(const db::Error& error, std::string_view stage, const std::optional<fs::path>& path,
                   std::string_view sql) {
    nlohmann::json context{{"path", path ? nlohmann::json(display(*path)) : nlohmann::json(nullptr)},
                           {"sql", std::string(sql)}};
    return Failure::make(code_of_sqlite(error), stage, "sqlite_error", error.message, std::move(context), std::nullopt,
                         error.code ? std::optional<std::int32_t>(error.code) : std::nullopt)
        .report();
}

// The exact text decides the reason first, and the stage matters only for texts not listed.
// "request ID required" gives invalid_selection at any stage and, being a known code, is also kept
// as the public code. For text that already is a diagnostic, report ignores the reason chosen
// here.
std::string creation(std::string_view text, std::string_view stage, const nlohmann::json& context) {
    std::string_view reason;
    if (text == "request ID required" || text == "selection is not part of this preview" ||
        text == "an explicit nonempty selection and request ID are required")
        reason = "invalid_selection";
    else if (text == "destination folder cycle" || text == "destination folder is unavailable" ||
             text == "destination has conflicting canonical folders")
        reason = "destination_unavailable";
    else if (text == "preview expired; reopen Zotero selection" || text == "preview expired or belongs to another account")
        reason = "preview_expired";
    else if (stage == "page_preview")
        reason = "preview_failed";
    else
        reason = "create_failed";
    return report(text, stage, reason, context);
}

}  // namespace diagnostics
}  // namespace desktop::zotero

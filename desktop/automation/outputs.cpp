/*
 * Keeps a durable register of the files that browser commands export and answers from it whether a
 * repeated download call may run. Export::prepare picks the destination and points the command's
 * --out at it, and record writes the JSON record, first as "prepared" and later with the final
 * state. For a succeeded download, RegisteredDownload moves the upload entry of that record
 * forward and stores the call's final result beside it. On a repeat, prior_download reads record
 * and result back, and recover_workspace_result turns them into an answer or a refusal. Writers
 * share one process-wide lock, and files are replaced through a temporary file so that a reader
 * meets whole JSON.
 */
#include "desktop/automation/outputs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "common/json/bounded.hpp"
#include "common/json/writer.hpp"
#include "common/random/random.hpp"
#include "desktop/automation/agent.hpp"
#include "desktop/automation/runner.hpp"
#include "desktop/automation/sessions.hpp"
#include "desktop/automation/state.hpp"

namespace desktop::automation::agent::outputs {

using nlohmann::json;

namespace {

// Reads errno at once. Callers take it before their cleanup, because an unlink in between could
// overwrite the value.
std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// Gives names such as ".tmpAb3xY9". Uniqueness does not rest on the six characters: replace_file
// opens with O_EXCL and tries another name on a collision.
std::string random_name() {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    auto bytes = common::random::random_bytes(6);
    std::string out = ".tmp";
    for (auto b : bytes) out += kChars[b % 62];
    return out;
}

// 32 hex digits, the short form that parse_uuid accepts. prior_download skips record files whose
// name does not parse this way, so the two must stay in step.
std::string artifact() {
    std::string u = common::random::uuid_v4();
    std::erase(u, '-');
    return u;
}

}  // namespace

// One error for a missing, damaged, oversized or changed registration. Callers cannot tell these
// apart from it.
SkillError registration_error() {
    return SkillError::make("BROWSER_DOWNLOAD_REGISTRATION_UNAVAILABLE",
                            "The browser download registration is unavailable or has changed.");
}

// Closes the descriptor it holds before taking the other one, so assigning an empty Fd is a way to
// close early; replace_file does this before it renames.
Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        // The source is left at -1, so its destructor closes nothing and the descriptor has one
        // owner.
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

// The path must exist, since fs::canonical fails otherwise. "/a//b/" passes when /a/b is real,
// while "/a/link/b" fails because its canonical form has other components.
bool canonical_as_given(const fs::path& path) {
    if (!path.is_absolute()) return false;
    std::error_code ec;
    auto canon = fs::canonical(path, ec);
    if (ec) return false;
    // Component by component: a doubled or trailing separator is no difference; a link, "."
    // or ".." is.
    auto parts = [](const fs::path& p) {
        std::vector<std::string> out;
        for (const auto& c : p)
            if (!c.empty()) out.push_back(c.string());
        return out;
    };
    auto given = parts(path);
    for (const auto& c : given)
        if (c == "." || c == "..") return false;
    return given == parts(canon);
}

// Checks the path, opens it, then checks both the descriptor and the path again, so that a swap
// between the steps is noticed.
std::expected<Fd, SkillError> open_regular(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(registration_error());
    if (!canonical_as_given(path)) return std::unexpected(registration_error());
    // No-follow refuses a link swapped in since the check; non-blocking keeps a FIFO from
    // stalling the open.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::unexpected(registration_error());
    struct stat fst {};
    // Asks the descriptor, not the path: only this tells what was really opened.
    if (::fstat(fd.get(), &fst) != 0 || !S_ISREG(fst.st_mode)) return std::unexpected(registration_error());
    // O_NOFOLLOW guards just the last component. The second check catches a parent folder that
    // became a link after the first one.
    if (!canonical_as_given(path)) return std::unexpected(registration_error());
    return fd;
}

// Returns up to limit + 1 bytes, so a result longer than the limit tells the caller that the file
// is too big. A read error gives nullopt, an empty file an empty string.
std::optional<std::string> read_bounded(int fd, std::size_t limit) {
    // Records are a few hundred bytes and the bound is 64 KiB: the buffer grows as the bytes
    // come instead of being the bound's size (and zero-filled) for every record.
    std::string text(std::min<std::size_t>(limit + 1, 4096), '\0');
    std::size_t got = 0;
    for (;;) {
        if (got == text.size()) {
            if (text.size() == limit + 1) break;
            // With a limit of 65536 the buffer grows 4096, 8192 and so on to 65536, then to 65537,
            // where a full buffer ends the loop.
            text.resize(std::min(limit + 1, text.size() * 2));
        }
        ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return text;
}

// Reads a regular file of `size` bytes (as fstat gave it) into `text`, which keeps its buffer
// from one record to the next, up to `limit` + 1 bytes. A read that returns less than it asked
// for has met the end of the file, so a record costs one read, not a second one that only finds
// the end: over a scope of thousands of records that read was a fifth of the time.
bool read_regular(int fd, std::uint64_t size, std::size_t limit, std::string& text) {
    // One byte more than the size: a 300-byte file is asked for 301 bytes and returns 300, and
    // that short read proves the end. With a size above the limit the buffer is limit + 1, enough
    // to show the excess.
    text.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, size) + 1));
    std::size_t got = 0;
    for (;;) {
        ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        got += static_cast<std::size_t>(n);
        // Stops at the end of the file, on a short read, or with a full buffer of limit + 1 bytes,
        // which the caller then refuses by its size.
        if (n == 0 || got < text.size() || text.size() == limit + 1) break;
        // The file grew since its size was taken: read on to its end or the bound.
        text.resize(std::min(limit + 1, text.size() * 2));
    }
    text.resize(got);
    return true;
}

// Accepts one JSON object of at most `limit` bytes. An array, a bare value or broken JSON fails
// with the same error as a missing file.
std::expected<json, SkillError> read_json(const fs::path& path, std::size_t limit) {
    auto fd = open_regular(path);
    if (!fd) return std::unexpected(fd.error());
    auto text = read_bounded(fd->get(), limit);
    // read_bounded stops at limit + 1 bytes without an error, so the size has to be tested here.
    if (!text || text->size() > limit) return std::unexpected(registration_error());
    json value = common::json::parse_bounded(*text);
    if (value.is_discarded() || !value.is_object()) return std::unexpected(registration_error());
    return value;
}

// Syncing a file saves its contents, not its name. A created or renamed entry is sure to survive
// power loss only after its folder is synced too.
std::expected<void, SkillError> sync_dir(const fs::path& dir, std::string_view context) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) return std::unexpected(SkillError::io("write_failed", context, last_error()));
    return {};
}

// Writes a temporary file in the target's own folder, then moves it into place. Being on the same
// file system makes the move atomic, so a reader sees the old contents or the new, never a part.
// The folder is not synced here; callers that need the name to last call sync_dir afterwards.
std::expected<void, SkillError> replace_file(const fs::path& target, std::string_view bytes, bool create_new,
                                             const ReplaceTexts& texts) {
    auto fail = [&](const std::string& context, std::error_code ec) {
        if (!texts.append_system_text) return std::unexpected(SkillError::make(texts.code, context));
        return std::unexpected(SkillError::io(texts.code, context, ec));
    };
    fs::path dir = target.parent_path();
    fs::path tmp;
    Fd fd;
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
        tmp = dir / random_name();
        fd = Fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        // Just a name collision is worth another try. Another error, such as a missing folder or a
        // full disk, would come back with each new name.
        if (!fd && errno != EEXIST) break;
    }
    if (!fd) return fail(texts.create, last_error());
    auto discard = [&] { ::unlink(tmp.c_str()); };
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as a failure too; otherwise the loop could run forever without
        // progress.
        if (n <= 0) {
            // The error is saved before discard, whose unlink may change errno.
            auto ec = last_error();
            discard();
            return fail(texts.write, ec);
        }
        // A write may take fewer bytes than offered, so the next one goes on from the new offset.
        off += static_cast<std::size_t>(n);
    }
    // The contents must reach the disk before the name does. Without this, a crash after the move
    // could leave the target empty or cut short.
    if (::fsync(fd.get()) != 0) {
        auto ec = last_error();
        discard();
        return fail(texts.write, ec);
    }
    fd = Fd();
    if (create_new) {
        // An atomic "create only": the kernel refuses when the target exists. File systems
        // without renameat2 get the same guarantee from link, which never replaces.
        if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
            auto ec = last_error();
            // EINVAL comes from a file system that does not support the flag and ENOSYS from a
            // kernel without the call. Other errors, EEXIST among them, are final.
            if (ec.value() == EINVAL || ec.value() == ENOSYS) {
                if (::link(tmp.c_str(), target.c_str()) != 0) {
                    auto lec = last_error();
                    discard();
                    return fail(texts.move, lec);
                }
                // After link the file has two names. Removing the temporary one leaves the target
                // untouched.
                discard();
                return {};
            }
            discard();
            return fail(texts.move, ec);
        }
        return {};
    }
    // Plain rename replaces an existing target in one step, so there is no moment without a
    // record.
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        auto ec = last_error();
        discard();
        return fail(texts.move, ec);
    }
    return {};
}

// Writes compact JSON and refuses what exceeds `limit`. Callers pass the same limit when they read
// the file back, so a record that was saved can also be loaded.
std::expected<void, SkillError> write_json(const fs::path& path, const json& value, bool create_new, std::size_t limit) {
    std::string text;
    // dump throws when a string is not valid UTF-8. The exception is turned into an error here, so
    // it does not pass through a WriteGuard held by the caller and poison it.
    try {
        text = value.dump();
    } catch (const json::exception&) {
        return std::unexpected(registration_error());
    }
    if (text.size() > limit || !path.has_parent_path()) return std::unexpected(registration_error());
    ReplaceTexts texts;
    texts.create = "Cannot create export record";
    texts.write = "Cannot write export record";
    texts.move = "Cannot save export record";
    return replace_file(path, text, create_new, texts);
}

// One mutex and one poison flag for the whole process, built on first use. The language makes that
// first use thread-safe.
OutputWrites& output_writes() {
    static OutputWrites w;
    return w;
}

namespace {

// Holds OUTPUT_WRITES; a holder that leaves by an exception marks it poisoned for good.
class WriteGuard {
public:
    // Remembers how many exceptions were already in flight, so a guard made during unwinding does
    // not take an older exception for its own.
    WriteGuard() : lock_(output_writes().mutex), exceptions_(std::uncaught_exceptions()) {}
    ~WriteGuard() {
        // The body runs before the members are destroyed, so the flag is set while the lock is
        // still held and the next holder is sure to see it.
        if (std::uncaught_exceptions() > exceptions_) output_writes().poisoned = true;
    }
    bool poisoned() const { return output_writes().poisoned; }

private:
    std::lock_guard<std::mutex> lock_;
    int exceptions_;
};

}  // namespace

// Makes one path component out of free text: control and reserved characters become "_", the
// length is capped in bytes, and spaces and dots at both ends go. "a/b: c." gives "a_b_ c"; an
// empty text or ".." gives the fallback.
std::string safe_name(std::string_view text, std::size_t max_bytes, std::string_view fallback) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte tells the length of a UTF-8 character: 0xC3 means 2 bytes, 0xE2 means 3.
        // The text is expected to be valid UTF-8.
        std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // Keeps a sequence cut off at the end of the text from reading past it.
        len = std::min(len, text.size() - i);
        std::string_view ch = text.substr(i, len);
        // Besides the ASCII controls this catches U+0080 to U+009F, which UTF-8 writes as 0xC2
        // followed by 0x80 to 0x9F.
        bool replace = c < 0x20 || c == 0x7f || (c == 0xC2 && len == 2 && static_cast<unsigned char>(ch[1]) <= 0x9f) ||
                       (len == 1 && std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos);
        std::size_t add = replace ? 1 : len;
        // Stops before a character that would not fit whole. With a limit of 4, "abcé" needs 5
        // bytes and becomes "abc".
        if (out.size() + add > max_bytes) break;
        if (replace) out += '_';
        else out += ch;
        i += len;
    }
    // Trimming comes after the cut, because the cut itself can leave a space or dot at the end.
    std::size_t b = out.find_first_not_of(" .");
    if (b == std::string::npos) return std::string(fallback);
    std::size_t e = out.find_last_not_of(" .");
    out = out.substr(b, e - b + 1);
    return out.empty() ? std::string(fallback) : out;
}

// Makes one level; the parent must exist already. An existing folder is fine, so repeated calls
// give the same path.
std::expected<fs::path, SkillError> directory(const fs::path& base, std::string_view name) {
    fs::path p = base / std::string(name);
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(SkillError::io("write_failed", "Cannot create export directory", last_error()));
    struct stat st {};
    // EEXIST says nothing about what is there. lstat does not follow links, so a link to a folder
    // is refused just like a plain file.
    if (::lstat(p.c_str(), &st) != 0)
        return std::unexpected(SkillError::io("write_failed", "Cannot inspect export directory", last_error()));
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(SkillError::make("INVALID_BROWSER_COMMAND", "Export directories must be real directories, not links."));
    return p;
}

// Two lowercase digits per byte, high half first: 0x0f gives "0f". Stored hashes are compared as
// text, so case and padding must not change.
std::string hex(const unsigned char* bytes, std::size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 15];
    }
    return out;
}

std::string json_string(std::string_view s) {
    std::string out;
    common::json::append_escaped(out, s);
    return out;
}

// Expects the extension without its dot and ignores ASCII case, so "PDF" gives "application/pdf".
// Unknown or empty extensions count as plain bytes.
std::string media_type(std::string_view extension) {
    static const std::vector<std::pair<std::string_view, std::string_view>> table = {
        {"pdf", "application/pdf"},   {"png", "image/png"},          {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},       {"gif", "image/gif"},          {"webp", "image/webp"},
        {"svg", "image/svg+xml"},     {"txt", "text/plain"},         {"html", "text/html"},
        {"htm", "text/html"},         {"csv", "text/csv"},           {"json", "application/json"},
        {"xml", "text/xml"},          {"zip", "application/zip"},    {"gz", "application/gzip"},
        {"epub", "application/epub+zip"}, {"doc", "application/msword"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xls", "application/vnd.ms-excel"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"ppt", "application/vnd.ms-powerpoint"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"bib", "text/x-bibtex"},     {"ris", "application/x-research-info-systems"},
        {"mp4", "video/mp4"},         {"mp3", "audio/mpeg"},         {"rtf", "application/rtf"},
        {"md", "text/markdown"},      {"tex", "text/x-tex"},         {"bin", "application/octet-stream"},
    };
    std::string lower;
    // Lowers A to Z by hand, so the result does not depend on the process locale.
    for (char c : extension) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (const auto& [ext, type] : table)
        if (ext == lower) return std::string(type);
    return "application/octet-stream";
}

// Parses JSON and refuses a key repeated within one object, which the parser itself would accept.
// {"a":1,"a":2} gives nullopt, while {"a":{"a":1}} is fine because each open object has its own
// set of keys.
std::optional<json> parse_strict(std::string_view text) {
    std::vector<std::set<std::string>> keys;
    bool duplicate = false;
    json::parser_callback_t cb = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start: keys.emplace_back(); break;
            case json::parse_event_t::object_end:
                if (!keys.empty()) keys.pop_back();
                break;
            case json::parse_event_t::key:
                // insert reports false when the innermost open object already had the key.
                if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) duplicate = true;
                break;
            default: break;
        }
        // True keeps the parsed value. The callback is there to watch, not to filter.
        return true;
    };
    // The last argument turns exceptions off, so broken text comes back as a discarded value.
    json v = json::parse(text.begin(), text.end(), cb, false);
    if (v.is_discarded() || duplicate) return std::nullopt;
    return v;
}

// Accepts 32 hex digits in a row, or 36 characters with dashes after the 8th, 12th, 16th and 20th
// digit. Version and variant bits are not looked at.
bool parse_uuid(std::string_view t) {
    auto hexd = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    if (t.size() == 32) return std::all_of(t.begin(), t.end(), hexd);
    if (t.size() != 36) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? t[i] != '-' : !hexd(t[i])) return false;
    }
    return true;
}

// ---- exports ----

namespace {

// Local time with its UTC offset and a fraction of 0, 3, 6 or 9 digits, the shortest that loses
// nothing: 250 ms gives ".250" and 1500 ns gives ".000001500".
std::string rfc3339_local(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    auto secs = time_point_cast<seconds>(now);
    // The cast rounds toward zero, which is upward for times before 1970. Half a second before the
    // epoch becomes second 0, then -1, leaving a positive rest of 500000000 ns.
    if (secs > now) secs -= seconds(1);
    auto nanos = duration_cast<nanoseconds>(now - secs).count();
    std::time_t t = system_clock::to_time_t(secs);
    std::tm local{};
    ::localtime_r(&t, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    std::string frac;
    if (nanos != 0) {
        if (nanos % 1000000 == 0) frac = fmt::format(".{:03}", nanos / 1000000);
        else if (nanos % 1000 == 0) frac = fmt::format(".{:06}", nanos / 1000);
        else frac = fmt::format(".{:09}", nanos);
    }
    // The sign is split off first, since dividing a negative offset would put a minus into both
    // fields. An offset of -12600 seconds prints as "-03:30".
    long off = local.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    return fmt::format("{}{}{}{:02}:{:02}", date, frac, sign, off / 3600, (off % 3600) / 60);
}

// The day in local time, like the time stamp of rfc3339_local, so a file's date folder agrees with
// the date in its record.
std::string local_date(std::chrono::system_clock::time_point now) {
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    ::localtime_r(&t, &local);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    return date;
}

}  // namespace

// Builds outputs/scope/session folder/date/kind/file below the canonical home and makes the
// command write there. It changes the caller's objects: the session may receive its output folder,
// and the command's argv and export_path are replaced. Must run before record, which needs the
// Export it returns.
std::expected<Export, SkillError> Export::prepare(const fs::path& home, Runner& runner, Session& session, Checked& command,
                                                  std::chrono::system_clock::time_point now) {
    if (!command.export_path) return std::unexpected(SkillError::make("INVALID_BROWSER_COMMAND", "Missing export path."));
    std::error_code ec;
    // Links in the home path are resolved once here. record demands that the exported file's path
    // equals its canonical form, which a link higher up would break.
    fs::path root = fs::canonical(home, ec);
    if (ec) return std::unexpected(SkillError::io("write_failed", "Cannot resolve export storage", ec));
    Export e;
    e.root = root;
    e.scope = files::scope_key(runner.api_origin, runner.account_id);
    // Chosen once per session and then reused, so its exports share a folder. The session name
    // takes at most 48 bytes; the id keeps sessions with equal names apart.
    if (!session.output_directory) session.output_directory = safe_name(session.name, 48, "session") + "_" + artifact();
    // The name may have been set before this call, so it is checked before it becomes part of a
    // path.
    if (!valid_output_directory(*session.output_directory))
        return std::unexpected(SkillError::make("INVALID_BROWSER_COMMAND", "Invalid saved session export directory."));
    std::string kind = command.command == "screenshot" ? "screenshots" : "downloads";
    fs::path dir = root;
    // Going down level by level lets directory() refuse a link at each of them. With the file name
    // this makes six components, the number prior_download insists on.
    for (std::string level : {std::string("outputs"), e.scope, *session.output_directory, local_date(now), kind}) {
        auto next = directory(dir, level);
        if (!next) return std::unexpected(next.error());
        dir = *next;
    }
    fs::path requested(*command.export_path);
    // Set for downloads alone. record takes this field as the sign to add the argument hash and to
    // offer a RegisteredDownload, so screenshots get neither.
    if (kind == "downloads") e.original_name = utf8_lossy(requested.filename().string());
    e.artifact_id = artifact();
    std::string name = requested.filename().string();
    std::string stem_text = requested.stem().string(), ext_text = requested.extension().string();
    // A name with a final dot has an empty extension; a name beginning with one has none.
    std::string stem = safe_name(valid_utf8(stem_text) ? stem_text : "", 64, "file");
    std::string extension;
    // "report.pdf" becomes "report_", the id and ".pdf". "a." has an empty extension and gets
    // ".bin"; ".profile" has none, and its stem loses the dot.
    if (!ext_text.empty() && valid_utf8(ext_text)) extension = "." + safe_name(ext_text.substr(1), 16, "bin");
    e.path = dir / (stem + "_" + e.artifact_id + extension);
    struct stat st {};
    // lstat also finds a dangling link, which would otherwise look like a free name.
    if (::lstat(e.path.c_str(), &st) == 0)
        return std::unexpected(SkillError::make("INVALID_BROWSER_COMMAND", "Export destination already exists."));
    auto map = options(command.argv, 0);
    if (!map) return std::unexpected(map.error());
    auto out = map->find("--out");
    if (out == map->end()) return std::unexpected(SkillError::make("INVALID_BROWSER_COMMAND", "Missing export option."));
    std::string dest = utf8_lossy(e.path.string());
    // The option comes in two shapes: "--out X" keeps its value in an argument of its own,
    // "--out=X" is one argument and has to be rebuilt whole.
    if (out->second.value_index) command.argv[*out->second.value_index] = dest;
    else command.argv[out->second.index] = "--out=" + dest;
    command.export_path = dest;
    e.created_at = rfc3339_local(now);
    return e;
}

// Saves the export's state in output-index/scope/id.json. "prepared" must come first, before the
// command runs; later states replace that record. Returns an empty optional while the file does
// not exist, otherwise its description, with a RegisteredDownload if it qualifies.
std::expected<std::optional<RecordedFile>, SkillError> record(const Export& e, Runner& runner, const Call& call,
                                                              const Session& session, std::string_view state) {
    std::optional<json> file;
    struct stat st {};
    if (::lstat(e.path.c_str(), &st) != 0) {
        // No file is normal here, as in the "prepared" state or after a command that wrote
        // nothing. The record then holds null for it.
        if (errno != ENOENT) return std::unexpected(SkillError::io("write_failed", "Cannot inspect exported file", last_error()));
    } else {
        if (!S_ISREG(st.st_mode) || !canonical_as_given(e.path))
            return std::unexpected(
                SkillError::make("INVALID_BROWSER_COMMAND", "Exported file must be a regular file, not a link."));
        std::string ext = e.path.extension().string();
        file = json{{"fileName", utf8_lossy(e.path.filename().string())},
                    {"mediaType", !ext.empty() && valid_utf8(ext) ? media_type(ext.substr(1)) : "application/octet-stream"},
                    {"size", static_cast<std::uint64_t>(st.st_size)}};
    }
    // Compares the paths as text. An empty result or a leading ".." means that the file lies
    // outside the root.
    auto rel = e.path.lexically_relative(e.root);
    if (rel.empty() || rel.begin()->string() == "..")
        return std::unexpected(SkillError::make("INVALID_BROWSER_COMMAND", "Invalid export root."));
    auto snap = runner.snapshot();
    // prior_download checks these keys by name and value. A renamed key or another form of fileId
    // makes it reject or overlook records that already exist.
    json rec = {{"accountId", runner.account_id},
                {"apiOrigin", runner.api_origin},
                {"artifactId", e.artifact_id},
                {"callId", call.call_id},
                {"createdAt", e.created_at},
                {"file", file ? *file : json(nullptr)},
                {"fileId", call.call_id + ":0"},
                {"relativePath", rel.generic_string()},
                {"runId", call.run_id},
                {"sessionDirectory", session.output_directory ? json(*session.output_directory) : json(nullptr)},
                {"sessionId", session.id ? json(*session.id) : json(nullptr)},
                {"state", state},
                {"taskId", snap.task_id},
                {"version", 1}};
    // The argument hash lets prior_download notice a call id that comes back with different
    // arguments.
    if (e.original_name) {
        auto h = call.argv_hash();
        rec["originalFileName"] = *e.original_name;
        rec["argvHash"] = hex(h.data(), h.size());
    }
    auto index = directory(e.root, "output-index");
    if (!index) return std::unexpected(index.error());
    auto scoped = directory(*index, e.scope);
    if (!scoped) return std::unexpected(scoped.error());
    fs::path record_path = *scoped / (e.artifact_id + ".json");
    // Held from the look at the stored record to the end of the write, so no other guarded writer
    // can change the record in between.
    WriteGuard guard;
    if (guard.poisoned()) return std::unexpected(registration_error());
    if (state == "prepared") {
        // Create-only: if a record with this id already exists, it stays and the call fails.
        if (auto w = write_json(record_path, rec, true, kRecordLimit); !w) return std::unexpected(w.error());
    } else {
        struct stat rs {};
        // The new record replaces the whole file. Once an upload entry exists, that would erase
        // it, so the change is refused; if there is no record yet, it is simply written.
        if (::lstat(record_path.c_str(), &rs) == 0) {
            auto stored = read_json(record_path, kRecordLimit);
            if (!stored) return std::unexpected(stored.error());
            if (stored->contains("workspaceUpload")) return std::unexpected(registration_error());
        }
        if (auto w = write_json(record_path, rec, false, kRecordLimit); !w) return std::unexpected(w.error());
    }
    // The record decides whether a repeated download call may run: it must survive power loss
    // before tolva is started, and its final state before the result is reported.
    if (auto s = sync_dir(*scoped, "Cannot sync export index"); !s) return std::unexpected(s.error());
    if (!file) return std::optional<RecordedFile>();
    RecordedFile out;
    out.file = *file;
    const auto& n = e.original_name;
    // The original name must be usable as a single path component: "a/b", ".." or a name with
    // control characters is not. The file is still reported then, just without a download handle.
    bool usable = n && state == "succeeded" && !n->empty() && *n != "." && *n != ".." && !has_control_char(*n) &&
                  n->find_first_of("/\\") == std::string::npos;
    if (usable) {
        // Size, device and inode come from the lstat at the top of this function.
        // RegisteredDownload::open compares them later to be sure that it opens the same file.
        out.download = std::make_shared<RegisteredDownload>(
            RegisteredDownload{record_path, e.path, *n, rec, (*file)["size"].get<std::uint64_t>(),
                               static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
    }
    return std::optional<RecordedFile>(std::move(out));
}

// ---- registered downloads ----

namespace {

// "id.json" gives "id.result" in the same folder. The other ending keeps results out of the record
// scan in prior_download.
fs::path result_path(const fs::path& index_path) {
    fs::path p = index_path;
    p.replace_extension(".result");
    return p;
}

// Create-only, so a download keeps its first final result and a second one fails. The check comes
// first, because what is stored here may be handed out as the answer to a repeated call.
std::expected<void, SkillError> write_terminal(const fs::path& index_path, const json& record, const json& terminal) {
    if (!valid_terminal_result(record, terminal)) return std::unexpected(registration_error());
    return write_json(result_path(index_path), terminal, true, kResultLimit);
}

// Record and result share a folder, so one sync covers both names.
std::expected<void, SkillError> sync_index(const fs::path& index_path) {
    if (!index_path.has_parent_path()) return std::unexpected(registration_error());
    return sync_dir(index_path.parent_path(), "Cannot sync export index");
}

}  // namespace

// Reads the record from disk again and requires it to equal the copy in memory, apart from the
// upload entry. The returned value includes that entry.
std::expected<json, SkillError> RegisteredDownload::current_record() const {
    auto value = read_json(index_path, kRecordLimit);
    if (!value) return value;
    json upload;
    bool had = value->contains("workspaceUpload");
    if (had) {
        // The upload entry is the one part that may change after registration, so it is set aside
        // for the comparison and put back afterwards.
        upload = (*value)["workspaceUpload"];
        value->erase("workspaceUpload");
    }
    if (*value != record) return std::unexpected(registration_error());
    if (had) (*value)["workspaceUpload"] = std::move(upload);
    return value;
}

// Opens the file for reading after checking that the record is unchanged and that this is still
// the registered file by size, device and inode.
std::expected<Fd, SkillError> RegisteredDownload::open() const {
    if (auto c = current_record(); !c) return std::unexpected(c.error());
    auto fd = open_regular(file_path);
    if (!fd) return fd;
    struct stat a {}, b {};
    if (::fstat(fd->get(), &a) != 0 || static_cast<std::uint64_t>(a.st_size) != size) return std::unexpected(registration_error());
    // The path must still lead to the file just opened; a replacement made in the meantime shows
    // as another inode.
    if (::lstat(file_path.c_str(), &b) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino || !S_ISREG(b.st_mode))
        return std::unexpected(registration_error());
    // Both values at zero mean that no identity was recorded, and the comparison is skipped.
    if ((device || inode) && (static_cast<std::uint64_t>(a.st_dev) != device || static_cast<std::uint64_t>(a.st_ino) != inode))
        return std::unexpected(registration_error());
    return fd;
}

// Reads the upload entry. No entry means None; an entry of another workflow, an unknown state or a
// confirmation without a response object is an error, not None, so that it cannot lead to a new
// upload.
std::expected<UploadState, SkillError> RegisteredDownload::state(const json& rec, std::string_view workflow_id) {
    auto it = rec.find("workspaceUpload");
    if (it == rec.end()) return UploadState::None;
    const json& u = *it;
    if (!u.is_object() || !key_is(u, "workflowId", workflow_id)) return std::unexpected(registration_error());
    if (key_is(u, "state", "in_flight")) return UploadState::InFlight;
    if (key_is(u, "state", "unknown")) return UploadState::Unknown;
    if (key_is(u, "state", "confirmed") && u.contains("response") && u["response"].is_object()) return UploadState::Confirmed;
    return std::unexpected(registration_error());
}

std::expected<UploadState, SkillError> RegisteredDownload::upload_state(std::string_view workflow_id) const {
    auto rec = current_record();
    if (!rec) return std::unexpected(rec.error());
    return state(*rec, workflow_id);
}

// Compare and set under the lock: the upload moves on only if the record on disk is still in the
// `expected` state. The steps are None to in_flight, then in_flight to confirmed or unknown.
std::expected<void, SkillError> RegisteredDownload::transition(std::string_view workflow_id, UploadState expected, json upload,
                                                               const json* terminal) const {
    WriteGuard guard;
    if (guard.poisoned()) return std::unexpected(registration_error());
    auto rec = current_record();
    if (!rec) return std::unexpected(rec.error());
    auto st = state(*rec, workflow_id);
    if (!st) return std::unexpected(st.error());
    // Of two callers that both expect None, the second finds in_flight and fails here.
    if (*st != expected) return std::unexpected(registration_error());
    // A stored final result closes the download, so no upload may begin after it. An lstat error
    // other than "not found" counts as a result too.
    if (expected == UploadState::None) {
        struct stat s {};
        if (::lstat(result_path(index_path).c_str(), &s) == 0 || errno != ENOENT) return std::unexpected(registration_error());
    }
    // The result goes first, the record second. After a crash between them the record still says
    // in_flight, and prior_download does not hand out a completed result without a confirmed
    // upload.
    if (terminal)
        if (auto w = write_terminal(index_path, record, *terminal); !w) return w;
    (*rec)["workspaceUpload"] = std::move(upload);
    auto written = write_json(index_path, *rec, false, kRecordLimit);
    if (written) written = sync_index(index_path);
    // Takes back the result written above when the record could not be saved. If it stayed, the
    // create-only write would refuse the next one.
    if (!written && terminal) ::unlink(result_path(index_path).c_str());
    return written;
}

// Succeeds at most once per record, because no transition leads back to None.
std::expected<void, SkillError> RegisteredDownload::begin_upload(std::string_view workflow_id) const {
    return transition(workflow_id, UploadState::None, json{{"workflowId", workflow_id}, {"state", "in_flight"}}, nullptr);
}

// Stores the upload's response in the record and the completed result beside it. Needs an earlier
// begin_upload. Results with another status go through remember_terminal_result.
std::expected<void, SkillError> RegisteredDownload::confirm_upload(std::string_view workflow_id, const json& response,
                                                                   const json& terminal) const {
    if (!response.is_object() || !key_is(terminal, "status", "completed")) return std::unexpected(registration_error());
    return transition(workflow_id, UploadState::InFlight,
                      json{{"workflowId", workflow_id}, {"state", "confirmed"}, {"response", response}}, &terminal);
}

// For an upload whose outcome cannot be told. No transition starts from this state, so the upload
// can be neither repeated nor confirmed afterwards.
std::expected<void, SkillError> RegisteredDownload::mark_upload_unknown(std::string_view workflow_id) const {
    return transition(workflow_id, UploadState::InFlight, json{{"workflowId", workflow_id}, {"state", "unknown"}}, nullptr);
}

// Stores a failed, cancelled or unknown result and leaves the record as it is. A completed result
// is refused, since it must be saved together with the confirmed upload in confirm_upload.
std::expected<void, SkillError> RegisteredDownload::remember_terminal_result(const json& terminal) const {
    WriteGuard guard;
    if (guard.poisoned()) return std::unexpected(registration_error());
    auto rec = current_record();
    if (!rec) return std::unexpected(rec.error());
    bool confirmed = rec->contains("workspaceUpload") && key_is((*rec)["workspaceUpload"], "state", "confirmed");
    if (confirmed || key_is(terminal, "status", "completed")) return std::unexpected(registration_error());
    if (auto w = write_terminal(index_path, record, terminal); !w) return w;
    return sync_index(index_path);
}

// Brings two spellings of a file description into one: ["a.pdf", 12, "application/pdf"] and the
// object form both give an object with exactly three keys. Additional keys of an object are
// dropped; a negative or fractional size gives nullopt.
std::optional<json> file_info(const json& value) {
    const json *name = nullptr, *size = nullptr, *media = nullptr;
    if (value.is_array()) {
        if (value.size() != 3) return std::nullopt;
        name = &value[0];
        size = &value[1];
        media = &value[2];
    } else if (value.is_object()) {
        auto member = [&](const char* key) -> const json* {
            auto it = value.find(key);
            return it == value.end() ? nullptr : &*it;
        };
        name = member("fileName");
        size = member("size");
        media = member("mediaType");
    }
    // A value that is neither array nor object leaves the pointers null and ends here as well.
    if (!name || !size || !media || !name->is_string() || !size->is_number_unsigned() || !media->is_string()) return std::nullopt;
    return json{{"fileName", *name}, {"size", *size}, {"mediaType", *media}};
}

// operation.await counts only with --out, when it writes a file. A request for help downloads
// nothing, and arguments that do not parse count as no download.
bool is_download_call(const std::vector<std::string>& argv) {
    auto canon = canonical_command(argv);
    auto map = options(argv, 0);
    if (!canon || !map) return false;
    if (asks_help(argv, *map)) return false;
    return canon->first == "download" || (canon->first == "operation.await" && map->contains("--out"));
}

// Tells whether result `r` can belong to record `rec`: same call, a finished export, a status that
// agrees with its error, and the recorded file as the single local file.
bool valid_terminal_result(const json& rec, const json& r) {
    if (!key_is(rec, "state", "succeeded") || !rec.contains("file") || !rec["file"].is_object()) return false;
    if (!r.is_object() || !key_is(r, "type", "result") || !r.contains("callId") || !rec.contains("callId") ||
        r["callId"] != rec["callId"])
        return false;
    auto status = r.find("status");
    if (status == r.end() || !status->is_string()) return false;
    const auto& s = status->get_ref<const std::string&>();
    auto error = r.find("error");
    if (s == "completed") {
        // A completed result may carry an error key if it is null. The other statuses need an
        // error object with text for code and message.
        if (error != r.end() && !error->is_null()) return false;
    } else if (s == "failed" || s == "cancelled" || s == "unknown") {
        if (error == r.end() || !error->is_object() || !error->contains("code") || !(*error)["code"].is_string() ||
            !error->contains("message") || !(*error)["message"].is_string())
            return false;
    } else {
        return false;
    }
    auto res = r.find("result");
    if (res == r.end() || !res->is_object()) return false;
    auto code = res->find("exitCode");
    // The exit code must be 0 for failed results too: the record says that the export succeeded,
    // so a failure here came after the command.
    if (code == res->end() || !code->is_number_integer() || code->get<std::int64_t>() != 0) return false;
    for (auto k : {"stdout", "stderr"})
        if (!res->contains(k) || !(*res)[k].is_string()) return false;
    auto files = res->find("localFiles");
    // Compares the whole JSON value, so an additional key in either description makes them differ.
    return files != res->end() && files->is_array() && files->size() == 1 && (*files)[0] == rec["file"];
}

// Looks for an earlier record of this very call. Nothing means that none exists, Registered that
// one exists without a usable final result, Stored that the old result can be returned. What
// cannot be read or does not fit is an error, never Nothing, because Nothing lets the download run
// again.
std::expected<PriorDownload, SkillError> prior_download(const fs::path& root_in, Runner& runner, const Call& call) {
    PriorDownload nothing;
    if (!is_download_call(call.argv)) return nothing;
    std::error_code ec;
    fs::path root = fs::canonical(root_in, ec);
    if (ec) {
        // Without a home folder nothing can have been registered yet.
        if (ec == std::errc::no_such_file_or_directory) return nothing;
        return std::unexpected(registration_error());
    }
    std::string scope = files::scope_key(runner.api_origin, runner.account_id);
    fs::path dir = root;
    for (const auto& level : {std::string("output-index"), scope}) {
        dir /= level;
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0) {
            // A missing level means that no export was recorded, or none for this account.
            if (errno == ENOENT) return nothing;
            return std::unexpected(registration_error());
        }
        if (!S_ISDIR(st.st_mode)) return std::unexpected(registration_error());
    }
    std::string task_id = runner.snapshot().task_id;
    struct Kept {
        json rec;
        fs::path path, file;
    };
    std::vector<Kept> kept;
    // The folder was checked link-free level by level; its entries are opened relative to it
    // with no-follow, which keeps the same guarantee as a full path check without one per record.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return std::unexpected(registration_error());
    DIR* listing = ::fdopendir(dfd);
    if (!listing) {
        ::close(dfd);
        return std::unexpected(registration_error());
    }
    // fdopendir took over the descriptor, so closedir closes it. Until then it also serves the
    // openat calls in the loop.
    std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
    std::string text;
    for (;;) {
        // readdir returns null both at the end and on failure. Only an errno cleared beforehand
        // tells them apart, and a listing cut short could hide the record.
        errno = 0;
        dirent* entry = ::readdir(listing);
        if (!entry) {
            if (errno != 0) return std::unexpected(registration_error());
            break;
        }
        std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        // Passes over results, temporary files and whatever else is not named as a UUID with
        // ".json"; the 5 is the length of that ending.
        if (!valid_utf8(name) || !name.ends_with(".json") || !parse_uuid(name.substr(0, name.size() - 5))) continue;
        Fd fd(::openat(dfd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat fst {};
        if (!fd || ::fstat(fd.get(), &fst) != 0 || !S_ISREG(fst.st_mode)) return std::unexpected(registration_error());
        if (!read_regular(fd.get(), static_cast<std::uint64_t>(fst.st_size), kRecordLimit, text) || text.size() > kRecordLimit)
            return std::unexpected(registration_error());
        // Call ids are letters, digits, "_" and "-", which a JSON writer never escapes: a record
        // whose bytes do not hold the id (and use no escape at all) cannot be this call's. It is
        // still checked to be one whole object, so a damaged record is never passed over.
        if (text.find(call.call_id) == std::string::npos && text.find("\\u") == std::string::npos) {
            auto b = text.find_first_not_of(" \t\r\n");
            auto e = text.find_last_not_of(" \t\r\n");
            if (b == std::string::npos || text[b] != '{' || text[e] != '}') return std::unexpected(registration_error());
            continue;
        }
        json r = common::json::parse_bounded(text);
        if (r.is_discarded() || !r.is_object()) return std::unexpected(registration_error());
        fs::path p = dir / std::string(name);
        // All five must match: the same call id in another run or task is a different call. From
        // here on the record is this call's, and a wrong field is an error, not a reason to skip
        // it.
        if (!key_is(r, "apiOrigin", runner.api_origin) || !key_is(r, "accountId", runner.account_id) ||
            !key_is(r, "taskId", task_id) || !key_is(r, "runId", call.run_id) || !key_is(r, "callId", call.call_id))
            continue;
        if (!r.contains("relativePath") || !r["relativePath"].is_string()) return std::unexpected(registration_error());
        std::vector<std::string> parts;
        bool normal = true;
        fs::path rel(r["relativePath"].get<std::string>());
        if (rel.is_absolute()) normal = false;
        for (const auto& c : rel) {
            auto s = c.string();
            // The iterator yields "/" for a root and an empty string for a trailing separator.
            // With these and the dots refused, joining the path to the root cannot lead out of it.
            if (s.empty() || s == "." || s == ".." || s == "/") normal = false;
            parts.push_back(s);
        }
        if (!normal || parts.size() != 6) return std::unexpected(registration_error());
        // A screenshot shares the index but is not a download, so it does not block the call.
        if (parts[4] == "screenshots") continue;
        std::string stem = fs::path(parts[5]).stem().string();
        std::string artifact_id(name.substr(0, name.size() - 5));
        // Tests the layout that prepare produces. The id comes from the record's own file name,
        // and the stem must end in "_" plus that id with at least one character before it: for 32
        // digits, 34 characters or more.
        bool ok = r.value("version", json()) == json(1) && key_is(r, "artifactId", artifact_id) && parts[0] == "outputs" &&
                  parts[1] == scope && parts[4] == "downloads" && valid_utf8(parts[2]) && valid_output_directory(parts[2]) &&
                  key_is(r, "sessionDirectory", parts[2]) && valid_utf8(stem) && stem.size() > artifact_id.size() + 1 &&
                  stem.ends_with(artifact_id) && stem[stem.size() - artifact_id.size() - 1] == '_';
        if (ok && r.contains("fileId") && !r["fileId"].is_null()) ok = key_is(r, "fileId", call.call_id + ":0");
        if (!ok) return std::unexpected(registration_error());
        // Turns the array form into the object form, because the comparison with the stored result
        // below needs equal shapes.
        if (auto it = r.find("file"); it != r.end() && !it->is_null())
            if (auto info = file_info(*it)) *it = std::move(*info);
        kept.push_back(Kept{std::move(r), p, root / rel});
    }
    if (kept.empty()) return nothing;
    PriorDownload registered{PriorDownload::Kind::Registered, json()};
    // With several records for one call there is no telling which result is right, so none is
    // returned.
    if (kept.size() > 1) return registered;
    const Kept& k = kept[0];
    const json& r = k.rec;
    // The export did not finish or left no file. That it was started is enough to keep the call
    // from running again.
    if (!key_is(r, "state", "succeeded") || !r.contains("file") || r["file"].is_null()) return registered;
    const json& f = r["file"];
    auto h = call.argv_hash();
    // The described name must be the one in the path, and the arguments must hash to the same
    // value. A reused call id with other arguments ends as an error and does not receive the old
    // result.
    bool ok = f.is_object() && key_is(f, "fileName", k.file.filename().string()) && f.contains("size") &&
              f["size"].is_number_unsigned() && f.contains("mediaType") && f["mediaType"].is_string() &&
              key_is(r, "argvHash", hex(h.data(), h.size()));
    if (!ok) return std::unexpected(registration_error());
    auto result = read_json(result_path(k.path), kResultLimit);
    // A missing or unfit result file is no error here: the download is known, its outcome is not.
    if (!result || !valid_terminal_result(r, *result)) return registered;
    if (!key_is(*result, "status", "completed")) return PriorDownload{PriorDownload::Kind::Stored, *result};
    auto upload = r.find("workspaceUpload");
    // A completed result counts only with a confirmed upload in the record, since confirm_upload
    // writes the result before the record.
    if (upload != r.end() && key_is(*upload, "state", "confirmed") && upload->contains("response") &&
        (*upload)["response"].is_object())
        return PriorDownload{PriorDownload::Kind::Stored, *result};
    return registered;
}

// An empty optional is the one answer that lets the command run. A value is the stored result to
// return instead, and both errors say that nothing was repeated.
std::expected<std::optional<json>, SkillError> recover_workspace_result(const fs::path& root, Runner& runner, const Call& call) {
    auto prior = prior_download(root, runner, call);
    if (!prior)
        return std::unexpected(SkillError::make("BROWSER_EFFECT_UNCONFIRMED",
                                                "Could not check previous browser download registration; the command was not repeated."));
    switch (prior->kind) {
        case PriorDownload::Kind::Nothing: return std::optional<json>();
        case PriorDownload::Kind::Stored: return std::optional<json>(prior->result);
        case PriorDownload::Kind::Registered: break;
    }
    return std::unexpected(SkillError::make("BROWSER_EFFECT_UNCONFIRMED",
                                            "This browser download was already registered; the command and upload were not repeated."));
}

// True while no stop was requested, the call generation is unchanged and the runner is still
// registered for this run. It describes one moment and holds no lock afterwards, so a caller has
// to ask again before a later step.
bool workspace_upload_active(Runner& runner, const Call& call, std::uint64_t generation) {
    if (runner.stop_requested.load() || runner.call_generation.load() != generation) return false;
    std::lock_guard lock(runner.status_mutex);
    return runner.status.transport == "registered" && runner.status.run_id && *runner.status.run_id == call.run_id;
}

}  // namespace desktop::automation::agent::outputs

namespace desktop::automation::agent::files {

// Names the folder of one origin and account: "scope_" and 64 hex digits. The exact text is
// hashed, so a change to its spacing, escaping or order gives other names, and existing records
// are no longer found.
std::string scope_key(std::string_view api_origin, std::string_view account_id) {
    std::string text = "[" + outputs::json_string(api_origin) + "," + outputs::json_string(account_id) + "]";
    // Fetched once: every files command and export names its scope, and a fetch costs more
    // than the hash.
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // There is no fallback name. Without a digest the process ends, because a made-up scope could
    // mix the files of two accounts.
    if (!md || EVP_Digest(text.data(), text.size(), digest, &n, md, nullptr) != 1 || n != 32) std::abort();
    return "scope_" + outputs::hex(digest, 32);
}

}  // namespace desktop::automation::agent::files

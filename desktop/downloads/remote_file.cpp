/*
 * Fetches remote files to disk and handles whole local files for the front end. Both download
 * entry points end in download_url_to_file, which streams a response into a temporary file and
 * commits it to the destination only after a complete, synced transfer; the preview path first
 * picks a cache directory and a derived file name, and clears old entries. Saving a generated file
 * uses the same write, sync and commit sequence. Reading dropped files depends on an earlier
 * note_native_drop, because only paths recorded there are read. The transfer limits and the latest
 * drop are process-wide state, each behind its own mutex.
 */
#include "desktop/downloads/remote_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "common/crypto/digest.hpp"
#include "common/json/writer.hpp"
#include "common/text/utf8.hpp"
#include "common/url/url.hpp"
#include "desktop/log/desktop_log.hpp"
#include "desktop/downloads/temp_file.hpp"

namespace desktop::downloads {

namespace {

std::mutex g_limits_mutex;
TransferLimits g_limits;

std::mutex g_drop_mutex;
std::set<std::string> g_latest_drop;

// Tells whether a white space character starts at byte `i`, which must be inside `s`, and sets
// `len` to its size in UTF-8 bytes. `len` is 1 even when the answer is false, so it means
// something only together with true.
bool is_unicode_space(std::string_view s, std::size_t i, std::size_t& len) {
    auto b = static_cast<unsigned char>(s[i]);
    len = 1;
    if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return true;
    // substr clamps at the end of the text, so a sequence cut off there compares unequal instead
    // of reading past it.
    auto starts = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq ? (len = seq.size(), true) : false; };
    // U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
    if (starts("\xC2\x85") || starts("\xC2\xA0") || starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") ||
        starts("\xE2\x80\xA9") || starts("\xE2\x80\xAF") || starts("\xE2\x81\x9F") || starts("\xE3\x80\x80"))
        return true;
    // U+2000 to U+200A share the bytes E2 80 and differ only in the third, 80 to 8A, so one range
    // test covers all eleven.
    if (i + 2 < s.size() && b == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80) {
        auto c = static_cast<unsigned char>(s[i + 2]);
        if (c >= 0x80 && c <= 0x8A) return len = 3, true;
    }
    return false;
}

}  // namespace

// Trims Unicode white space at both ends.
std::string_view trim_unicode(std::string_view s) {
    for (;;) {
        std::size_t len = 0;
        if (!s.empty() && is_unicode_space(s, 0, len)) {
            s.remove_prefix(len);
            continue;
        }
        break;
    }
    // UTF-8 can't be decoded backwards directly, so the last one, two and three bytes are each
    // tried as a complete space. For "a" followed by C2 A0, one byte back finds A0, which is no
    // space; two bytes back finds the pair with len 2, and both go.
    for (;;) {
        bool cut = false;
        for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
            std::size_t len = 0;
            // Without `len == back`, a text ending in " ab" would lose three bytes, because the
            // position three back holds a space that is only one byte long.
            if (is_unicode_space(s, s.size() - back, len) && len == back) {
                s.remove_suffix(back);
                cut = true;
                break;
            }
        }
        if (!cut) break;
    }
    return s;
}

// A download copies the limits when it starts, so a change reaches later downloads and not one
// already running.
void set_transfer_limits(TransferLimits limits) {
    std::lock_guard lock(g_limits_mutex);
    g_limits = limits;
}

TransferLimits transfer_limits() {
    std::lock_guard lock(g_limits_mutex);
    return g_limits;
}

std::string sanitize_request_error(const common::http::Error& e) {
    using common::http::ErrorKind;
    // The order matters when several marks are set: a timeout while connecting is reported as a
    // timeout, not as a failed connection.
    if (e.timeout || e.kind == ErrorKind::Timeout) return "Remote file request timed out";
    if (e.connect || e.kind == ErrorKind::Connect) return "Failed to connect to remote file host";
    if (e.kind == ErrorKind::Redirect) return "Remote file request exceeded redirect policy";
    if (e.kind == ErrorKind::Body) return "Failed to read remote file response body";
    if (e.kind == ErrorKind::Decode) return "Failed to decode remote file response";
    return "Failed to request remote file";
}

// Checks its input before any network use, then lets two callbacks drive the transfer: on_head
// accepts the response and creates the temporary file, on_body appends to it. The destination is
// replaced only by the final commit, so a failure before that leaves an existing file there as it
// was.
std::expected<std::optional<std::string>, std::string> download_url_to_file(
    std::string_view url_in, const std::filesystem::path& destination, const std::optional<std::string>& authorization) {
    std::string url(trim_unicode(url_in));
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
        return std::unexpected(std::string("Only http(s) URLs are supported"));
    }
    if (destination.empty()) return std::unexpected(std::string("Destination path is required"));
    auto parent = destination.parent_path();
    if (destination == destination.root_path() || (!destination.has_parent_path() && destination.is_absolute())) {
        return std::unexpected(std::string("Destination parent directory is required"));
    }
    // A bare relative name such as "a.pdf" has an empty parent, so there is no directory to
    // create.
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return std::unexpected("Failed to create destination directory: " + ec.message());
    }

    common::http::Request request{.url = url};
    if (authorization) {
        if (!common::http::valid_header_value(*authorization)) {
            return std::unexpected(std::string("Invalid download authorization header"));
        }
        request.headers.push_back({"authorization", *authorization});
    }

    auto limits = transfer_limits();
    common::http::Client client(common::http::ClientOptions{.connect_timeout = limits.connect_timeout,
                                                            .low_speed_bytes = limits.low_speed_bytes,
                                                            .low_speed_time = limits.low_speed_time});
    std::optional<std::string> content_type;
    std::optional<TempFile> temp;
    // The callbacks can only return false to stop the transfer, so the reason travels out through
    // this variable.
    std::optional<std::string> failure;  // a failure of ours that stopped the transfer
    auto on_head = [&](const common::http::Response& head) {
        // Refusing the status here, before the temporary file exists, keeps an error page's body
        // from being written anywhere.
        if (head.status < 200 || head.status > 299) {
            failure = fmt::format("Remote file request failed with status {} {}", head.status,
                                  common::http::reason_phrase(head.status));
            return false;
        }
        // A missing or non-visible-ASCII type leaves `content_type` empty; the download itself
        // goes on.
        if (auto ct = head.header("content-type"); ct && common::http::visible_ascii(*ct)) content_type = std::string(*ct);
        auto created = TempFile::create(parent);
        if (!created) {
            failure = "Failed to create temporary file: " + created.error().message();
            return false;
        }
        temp.emplace(std::move(*created));
        return true;
    };
    auto on_body = [&](std::span<const char> piece) {
        // `temp` is dereferenced unchecked: a body piece may arrive only after on_head has
        // returned true, which is when the file exists.
        if (auto w = temp->write_all(piece.data(), piece.size()); !w) {
            failure = "Failed to write temporary file: " + w.error().message();
            return false;
        }
        return true;
    };
    auto sent = client.send(request, on_body, on_head);
    // Looked at before `sent`, so that the precise reason, such as the status or a full disk, wins
    // over the general sentence for a stopped request.
    if (failure) return std::unexpected(std::move(*failure));
    if (!sent && sent.error().credentials_refused) {
        // Our own refusal, not the server's: the user can act on it, so it is said, with the
        // host it concerns in the log (never the whole address, whose query may carry a secret).
        auto target = common::url::parse(sent.error().url);
        desktop::write_backend_log_line(fmt::format("[remote-file] request refused: {} ({}://{})", sent.error().message,
                                                    target ? target->scheme : "?",
                                                    target && target->host ? *target->host : "?"));
        return std::unexpected("Remote file request refused: " + sent.error().message);
    }
    if (!sent) return std::unexpected(sanitize_request_error(sent.error()));
    // on_head is the only place that fills `temp`, so this covers a send that reported success
    // without passing a response head.
    if (!temp) return std::unexpected(std::string("Failed to request remote file"));
    // Syncing comes before the commit so that the destination name is not given to contents still
    // waiting to reach the disk.
    if (auto s = temp->sync(); !s) return std::unexpected("Failed to sync temporary file: " + s.error().message());
    if (auto c = temp->commit(destination); !c) {
        return std::unexpected("Failed to finalize downloaded file: " + c.error().message());
    }
    return content_type;
}

Text download_remote_file(std::string_view url, std::string_view destination_path,
                          const std::optional<std::string>& authorization) {
    // A destination of nothing but white space becomes empty here and is then refused by
    // download_url_to_file.
    std::string destination(trim_unicode(destination_path));
    auto r = download_url_to_file(trim_unicode(url), destination, authorization);
    if (!r) return std::unexpected(std::move(r.error()));
    return destination;
}

// --- preview cache ---

std::string preview_cache_namespace(const std::optional<std::string>& brand_id) {
    if (!brand_id) return "unknown";
    std::string t(trim_unicode(*brand_id));
    // The known words are ASCII: lower-casing beyond ASCII cannot make a non-ASCII text equal one.
    for (auto& c : t) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // The result becomes a directory name in prepare_remote_file_for_preview, so only one of these
    // fixed words or "unknown" is returned, not the caller's text. " Orvan " gives "orvan".
    for (std::string_view word : {"quillary", "orvan", "tivra", "fenmark"}) {
        if (t == word) return std::string(word);
    }
    return "unknown";
}

// The same three inputs give the same name, so a repeated preview replaces its earlier file. The
// newlines between the hashed parts keep "ab" + "c" apart from "a" + "bc". Only the extension
// comes readable from `filename`; the stem is the first 16 digest bytes in hex.
std::string preview_file_name(std::string_view ns, std::string_view url, std::string_view filename) {
    common::crypto::Sha256 h;
    h.update(ns.data(), ns.size());
    h.update("\n", 1);
    h.update(url.data(), url.size());
    h.update("\n", 1);
    h.update(filename.data(), filename.size());
    auto digest = h.finish();
    std::string stem = common::crypto::to_hex(digest.data(), 16);
    std::string_view component = filename;
    if (auto slash = component.rfind('/'); slash != std::string_view::npos) component = component.substr(slash + 1);
    std::string ext;
    auto dot = component.rfind('.');
    // A dot in first place marks a hidden name, not an extension: ".env" yields none, while
    // "docs/report.tar.gz" yields "gz".
    if (dot != std::string_view::npos && dot != 0) {
        // Keeps at most 16 ASCII letters and digits and skips the rest, so "x.p-d-f" gives "pdf"
        // and no separator can enter the file name.
        for (char c : component.substr(dot + 1)) {
            if (ext.size() == 16) break;
            if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) ext.push_back(c);
        }
    }
    return ext.empty() ? stem : stem + "." + ext;
}

// Works on the one directory without descending. A directory that can't be opened ends it quietly,
// and a failed unlink is ignored, so the preview that follows still goes ahead.
void cleanup_preview_cache(const std::filesystem::path& dir, std::chrono::seconds max_age) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return;
    auto now = std::chrono::system_clock::now();
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        struct stat st {};
        // lstat does not follow links, so a symbolic link is skipped like a directory, whatever it
        // points to.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                           std::chrono::nanoseconds(st.st_mtim.tv_nsec));
        // A modification time in the future, for instance after the clock was set back, counts as
        // not old.
        if (mtime > now) continue;
        if (now - mtime > max_age) ::unlink(it->path().c_str());
    }
}

std::string PreparedPreviewFilePayload::to_json_text() const {
    std::string out;
    common::json::Writer w(out);
    w.begin_object();
    w.key("path");
    w.string(path);
    w.key("content_type");
    if (content_type) w.string(*content_type);
    else w.null();
    w.end_object();
    return out;
}

std::expected<PreparedPreviewFilePayload, std::string> prepare_remote_file_for_preview(
    const std::filesystem::path& local_data_dir, std::string_view url_in, std::string_view filename,
    const std::optional<std::string>& brand_id, const std::optional<std::string>& authorization) {
    auto ns = preview_cache_namespace(brand_id);
    auto dir = local_data_dir / ns / "file-preview-cache";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected("Failed to create preview cache directory: " + ec.message());
    // Runs before the download, so the sweep can't touch the file about to be written. There is no
    // lookup of an existing entry: each call fetches again.
    cleanup_preview_cache(dir);
    // Trimmed before hashing, so an address with stray spaces around it maps to the same cache
    // file.
    std::string url(trim_unicode(url_in));
    auto path = dir / preview_file_name(ns, url, filename);
    auto r = download_url_to_file(url, path, authorization);
    if (!r) return std::unexpected(std::move(r.error()));
    return PreparedPreviewFilePayload{path.string(), std::move(*r)};
}

// --- generated and dropped files ---

std::expected<void, std::string> save_generated_file(const std::string& destination_path,
                                                     const std::vector<std::uint8_t>& bytes) {
    auto fail = [](int err) { return std::unexpected("Failed to save generated file: " + os_error_text(err)); };
    std::filesystem::path destination(destination_path);
    // An existing file keeps its mode; a new one gets the default that the file-creation mask
    // leaves, as a plain create would.
    mode_t mode = 0666;
    struct stat st {};
    bool exists = ::stat(destination.c_str(), &st) == 0;
    if (exists) {
        if (S_ISDIR(st.st_mode)) return fail(EISDIR);
        // The mask 07777 keeps the set-user-ID, set-group-ID and sticky bits along with the
        // permissions, and drops the file type.
        mode = st.st_mode & 07777;
    } else {
        mode_t mask = ::umask(0);
        ::umask(mask);
        // With a mask of 022, a new file gets 0666 & ~022 = 0644.
        mode = 0666 & ~mask;
    }
    auto temp = TempFile::create(destination.parent_path());
    if (!temp) return fail(temp.error().value());
    if (auto w = temp->write_all(bytes.data(), bytes.size()); !w) return fail(w.error().value());
    // The new file is a different one from the file it replaces, so the mode must be set
    // explicitly. Doing it before the commit means the destination doesn't appear with the
    // temporary file's mode.
    if (::fchmod(temp->fd(), mode) != 0) return fail(errno);
    if (auto s = temp->sync(); !s) return fail(s.error().value());
    if (auto c = temp->commit(destination); !c) return fail(c.error().value());
    return {};
}

void note_native_drop(std::vector<std::string> paths) {
    std::lock_guard lock(g_drop_mutex);
    // Replaces the set instead of adding to it: paths from an earlier drop stop being readable.
    g_latest_drop = std::set<std::string>(paths.begin(), paths.end());
}

namespace {

std::string debug_quoted(std::string_view s) {
    std::string o = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': o += "\\\""; break;
            case '\\': o += "\\\\"; break;
            case '\n': o += "\\n"; break;
            case '\r': o += "\\r"; break;
            case '\t': o += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) o += fmt::format("\\u{{{:x}}}", c);
                else o.push_back(static_cast<char>(c));
        }
    }
    return o + "\"";
}


}  // namespace

// Works in two passes: the first selects the files and adds up their sizes, the second reads them
// into the answer. An error in either fails the whole call, and what was written so far is
// discarded.
std::expected<std::string, std::string> read_dropped_files(const std::vector<std::string>& paths) {
    std::string listed = "[";
    for (std::size_t i = 0; i < paths.size(); ++i) listed += (i ? ", " : "") + debug_quoted(paths[i]);
    listed += "]";
    desktop::write_backend_log_line(fmt::format("[dnd/read] requested_paths={} paths={}", paths.size(), listed));
    std::set<std::string> dropped;
    {
        std::lock_guard lock(g_drop_mutex);
        // Copied so that the lock is not held during disk access; a drop arriving meanwhile
        // affects only later calls.
        dropped = g_latest_drop;
    }
    // Every file travels whole in one answer, as text up to four times its size: a drop larger
    // than this would take the memory of the whole machine. It is refused before anything is
    // read, and a file that grows while it is read is held to the same limit.
    constexpr std::string_view kTooLarge = "Dropped files exceed the 1 GiB size limit";
    auto fail = [](const std::string& path, std::string_view why) {
        return std::unexpected(fmt::format("Failed to read dropped file {}: {}", path, why));
    };
    struct File {
        // Points into the caller's `paths`, which outlives this list.
        const std::string* path;
        std::string name;
    };
    std::vector<File> files;
    std::uint64_t total = 0;
    for (const auto& p : paths) {
        // A page may name any path: only what the user dropped is read.
        struct stat st {};
        // Paths that were not dropped, have vanished or are not regular files are left out without
        // an error, so the answer may hold fewer entries than were asked for, even none.
        if (!dropped.contains(p) || ::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        std::string name = std::filesystem::path(p).filename().string();
        if (name.empty() || !common::text::valid_utf8(name)) return std::unexpected(std::string("Invalid dropped file name"));
        total += static_cast<std::uint64_t>(st.st_size);
        // Checked after each addition, so `total` is at most 1 GiB before the next size is added
        // and the sum can't wrap.
        if (total > kDroppedFilesLimit) return fail(p, kTooLarge);
        files.push_back({&p, std::move(name)});
    }
    // The answer is written once, into room for all of it: about 3.6 characters a byte for
    // arbitrary contents, at most 4. Room reserved and never written is never made resident.
    std::string out;
    // A byte takes at most four characters, as in "255,". The 64 per file are for its keys,
    // brackets and name, and the 2 for the outer brackets; a longer name only makes the string
    // grow.
    out.reserve(4 * total + 64 * files.size() + 2);
    common::json::Writer w(out);
    w.begin_array();
    std::uint64_t read = 0;
    std::vector<std::uint8_t> buf(65536);
    for (const auto& file : files) {
        int fd = ::open(file.path->c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return fail(*file.path, os_error_text(errno));
        // Closes the descriptor at the end of each turn of the loop and on the early returns
        // inside it.
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        w.begin_object();
        w.key("name");
        w.string(file.name);
        w.key("bytes");
        w.begin_array();
        for (;;) {
            ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(*file.path, os_error_text(errno));
            if (n == 0) break;
            read += static_cast<std::uint64_t>(n);
            // `read` runs across all files and is tested before the piece is added to the answer,
            // so growth since the first pass can't push the contents over the limit.
            if (read > kDroppedFilesLimit) return fail(*file.path, kTooLarge);
            w.byte_values(std::span(buf.data(), static_cast<std::size_t>(n)));
        }
        w.end_array();
        w.end_object();
    }
    w.end_array();
    return out;
}

}  // namespace desktop::downloads

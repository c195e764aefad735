#include "tolva/cli/commands/screenshot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common/heap/heap.hpp"
#include "common/fs/fs.hpp"
#include <nlohmann/json.hpp>

#include "common/json/writer.hpp"
#include "common/random/random.hpp"
#include "tolva/cli/call/bindings.hpp"
#include "tolva/cli/call/ensure_daemon.hpp"
#include "tolva/cli/commands/actions.hpp"
#include "tolva/cli/commands/staged_file.hpp"
#include "tolva/ipc_client/client.hpp"
#include "tolva/protocol/tools/screenshot.hpp"

namespace tolva::cli::screenshot {

namespace pt = protocol::tools;
namespace cj = common::json;
namespace bind = business_rpc::bindings;
namespace fs = std::filesystem;

namespace {

LocalError os_failure(std::string context, int err) { return ipc_client::os_error(std::move(context), err); }

// Lenient decoding of a whole-image reply: "=" and white space skipped anywhere, leftover bits
// dropped, anything else refused.
std::expected<std::string, LocalError> decode_lenient(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else if (c == '=' || c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        else return std::unexpected(ipc_client::local_error("decode screenshot base64: invalid base64 character"));
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

// Paths that are not valid UTF-8 are shown with replacement characters.
std::string display(const fs::path& p) {
    nlohmann::json j = p.string();
    return nlohmann::json::parse(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)).get<std::string>();
}

void write_out(std::string_view text) {
    (void)std::fwrite(text.data(), 1, text.size(), stdout);
    (void)std::fflush(stdout);
}

// The release of a started capture: its own connection, no context keys, no cancellation
// watch, so it still runs after an interrupt ended the transfer. Its outcome is not reported.
void release_capture(const std::string& socket, const std::string& session, const std::string& capture) {
    auto conn = ipc_client::connect(socket);
    if (!conn) return;
    pt::ScreenshotReleaseParams p{session, capture};
    (void)ipc_client::ipc_call_fresh_id<pt::ScreenshotReleaseResult>(*conn, protocol::Method::ToolScreenshotRelease, p,
                                                                     ipc_client::Limits(std::chrono::seconds(5)));
}

// An open temporary file beside the destination, removed unless it was committed.
struct PartFile {
    fs::path path;
    int fd = -1;
    ~PartFile() {
        if (fd >= 0) ::close(fd);
        if (!path.empty()) ::unlink(path.c_str());
    }
};

std::expected<void, LocalError> write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_failure("write screenshot chunk", errno));
        }
        if (w == 0) return std::unexpected(ipc_client::local_error("write screenshot chunk", {"failed to write whole buffer"}));
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return {};
}

// Puts the synced temporary file at the destination. A chosen --out is replaced, as the user
// asked for that name; the default name in a shared temporary folder is linked, never
// replacing or following anything another user put there.
std::expected<void, LocalError> commit(PartFile& part, const fs::path& dest, bool replace) {
    int rc = replace ? ::rename(part.path.c_str(), dest.c_str()) : ::link(part.path.c_str(), dest.c_str());
    if (rc != 0) return std::unexpected(os_failure(fmt::format("save screenshot to {}", dest.string()), errno));
    if (replace) part.path.clear();
    (void)common::fs::fsync_dir(staged::staging_dir(dest));
    return {};
}

std::expected<void, CliError> fetch_full_page(const std::string& socket, const args::Matches& m, bool json) {
    // Every chunk passes through buffers of a few hundred KiB (the reply line, its text, the
    // decoded bytes).
    common::heap::keep_large_buffers();
    std::string session = m.get<std::string>("session").value_or("");
    std::uint32_t capture_limit = m.get<std::uint32_t>("timeout").value_or(120000);
    pt::ScreenshotFullPageParams p;
    p.session_id = session;
    p.tab_id = m.get<std::int64_t>("tab_id");
    if (auto scope = m.get<std::string>("scope"))
        p.scope = *scope == "current" ? pt::ScreenshotScope::Current : pt::ScreenshotScope::Follow;
    p.timeout_ms = capture_limit;
    auto started = bind::call<pt::ScreenshotFullPageResult>(bind::screenshot_full_page(capture_limit), socket, p);
    if (!started) return std::unexpected(std::move(started.error()));
    const auto& r = *started;

    auto failed = [&](CliError e) -> std::expected<void, CliError> {
        release_capture(socket, session, r.capture_id);
        return std::unexpected(std::move(e));
    };
    if (auto ack = pt::check_scope_acknowledged(p.scope, r); !ack)
        return failed(CliError(ipc_client::local_error(ack.error())));

    auto out = m.get<std::string>("out");
    fs::path dest = out ? fs::path(*out) : default_output_path();
    std::string uuid = common::random::uuid_v4();
    std::erase(uuid, '-');
    PartFile part;
    fs::path tmp = staged::staging_dir(dest) / fmt::format(".tolva-screenshot-{}.part", uuid);
    part.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (part.fd < 0)
        return failed(CliError(os_failure(fmt::format("create screenshot temporary file {}", tmp.string()), errno)));
    part.path = tmp;

    std::uint64_t offset = 0;
    for (;;) {
        pt::ScreenshotReadParams rp{session, r.capture_id, offset};
        auto chunk = bind::call<pt::ScreenshotReadResult>(bind::screenshot_read, socket, rp);
        if (!chunk) return failed(std::move(chunk.error()));
        auto bytes = pt::check_screenshot_chunk(*chunk, offset, r.byte_size);
        if (!bytes) return failed(CliError(ipc_client::local_error(bytes.error())));
        if (auto w = write_all(part.fd, bytes->data(), bytes->size()); !w) return failed(CliError(std::move(w.error())));
        if (chunk->eof) break;
        offset = chunk->next_offset;
    }
    int rc;
    do rc = ::fsync(part.fd);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return failed(CliError(os_failure("flush screenshot", errno)));
    ::close(part.fd);
    part.fd = -1;
    if (auto c = commit(part, dest, out.has_value()); !c) return failed(CliError(std::move(c.error())));
    release_capture(socket, session, r.capture_id);

    if (json) {
        std::string text;
        cj::Writer w(text, cj::Style::Pretty);
        w.begin_object();
        w.key("byte_size");
        w.unsigned_integer(r.byte_size);
        dialogs::write_dialogs_json(w, r.dialogs);
        w.key("format");
        w.string(r.format);
        w.key("height");
        w.unsigned_integer(r.height);
        w.key("path");
        w.string(display(dest));
        w.key("scope");
        if (r.scope) w.string(cj::wire_name(*r.scope));
        else w.null();
        w.key("tab_id");
        w.signed_integer(r.tab_id);
        w.key("width");
        w.unsigned_integer(r.width);
        w.end_object();
        text.push_back('\n');
        write_out(text);
    } else {
        write_out(display(dest) + "\n");
        dialogs::print_dialog_summaries(r.dialogs);
    }
    return {};
}

std::expected<void, CliError> capture_viewport(const std::string& socket, const args::Matches& m, bool json) {
    pt::ScreenshotParams p;
    p.session_id = m.get<std::string>("session").value_or("");
    p.tab_id = m.get<std::int64_t>("tab_id");
    p.ref = m.get<std::string>("ref");
    auto r = bind::call<pt::ScreenshotResult>(bind::screenshot, socket, p);
    if (!r) return std::unexpected(std::move(r.error()));
    auto out = m.get<std::string>("out");
    fs::path dest = out ? fs::path(*out) : default_output_path();
    auto bytes = decode_lenient(r->image_base64);
    if (!bytes) return std::unexpected(CliError(std::move(bytes.error())));
    // Staged beside the destination and committed in one step: a failed write never leaves a
    // partial image or destroys the file that was there.
    auto staged_file = staged::write_staged_file(dest, *bytes);
    if (!staged_file)
        return std::unexpected(CliError(with_context(std::move(staged_file.error()), fmt::format("write screenshot to {}", dest.string()))));
    auto committed = staged::commit_staged_file(*staged_file, dest, out.has_value());
    if (!committed)
        return std::unexpected(CliError(with_context(std::move(committed.error()), fmt::format("write screenshot to {}", dest.string()))));
    if (json) {
        std::string text;
        cj::Writer w(text, cj::Style::Pretty);
        w.begin_object();
        w.key("byte_size");
        w.unsigned_integer(bytes->size());
        if (r->capture_id) {
            w.key("capture_id");
            w.string(*r->capture_id);
        }
        if (r->capture_unavailable) {
            w.key("capture_unavailable");
            w.string(*r->capture_unavailable);
        }
        dialogs::write_dialogs_json(w, r->dialogs);
        w.key("format");
        w.string(r->format);
        w.key("height");
        w.unsigned_integer(r->height);
        w.key("path");
        w.string(display(dest));
        w.key("tab_id");
        w.signed_integer(r->tab_id);
        w.key("width");
        w.unsigned_integer(r->width);
        w.end_object();
        text.push_back('\n');
        write_out(text);
        return {};
    }
    std::string text = display(dest) + "\n";
    // The capture texts come from the extension: on a terminal they lose their control characters.
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    if (r->capture_id)
        text += fmt::format("capture: {} ({}x{} original PNG pixels; single use)\n", output::page_text(*r->capture_id, terminal),
                            r->width, r->height);
    if (r->capture_unavailable)
        text += fmt::format("capture unavailable: {}\n", output::page_text(*r->capture_unavailable, terminal));
    write_out(text);
    dialogs::print_dialog_summaries(r->dialogs);
    return {};
}

}  // namespace

fs::path default_output_path() {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string dir = tmpdir ? std::string(tmpdir) : std::string("/tmp");
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    std::string name = fmt::format("tolva-screenshot-{}.png", ms);
    if (dir.empty()) return name;
    if (dir.back() != '/') dir += '/';
    return dir + name;
}

std::expected<void, CliError> dispatch(const args::Matches& m, bool json) {
    auto socket = ensure_daemon::daemon_socket();
    if (!socket) return std::unexpected(std::move(socket.error()));
    if (m.flag("full_page")) return fetch_full_page(*socket, m, json);
    return capture_viewport(*socket, m, json);
}

}  // namespace tolva::cli::screenshot

#include "tolva/cli/commands/transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "common/base64/base64.hpp"
#include "common/heap/heap.hpp"
#include "common/json/codec.hpp"
#include "common/json/writer.hpp"
#include "common/random/random.hpp"
#include "common/text/utf8.hpp"
#include "tolva/cli/call/bindings.hpp"
#include "tolva/cli/error.hpp"
#include "tolva/cli/call/ensure_daemon.hpp"
#include "tolva/cli/commands/actions.hpp"
#include "tolva/cli/commands/staged_file.hpp"
#include "tolva/ipc_client/client.hpp"
#include "tolva/protocol/tools/transfer.hpp"

namespace tolva::cli {

namespace pt = protocol::tools;
namespace cj = common::json;
namespace bind = business_rpc::bindings;

namespace {

std::string display(std::string_view path) { return args::lossy_utf8(path); }

LocalError os_failure(std::string context, int err) { return ipc_client::os_error(std::move(context), err); }

std::expected<target::Locator, CliError> locator(const args::Matches& m) {
    auto l = target::resolve_target(m.get<std::string>("target"), m.get<std::string>("ref"), m.get<std::string>("selector"));
    if (!l) return std::unexpected(CliError(std::move(l.error())));
    return std::move(*l);
}

void write_stdout(std::string_view text) {
    (void)std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Closes the descriptor on every way out of the staging of one file.
struct FdGuard {
    int fd = -1;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// ---- upload ----

namespace upload {

std::optional<std::string> upload_basename(std::string_view path) {
    // Components as the path library sees them: empty ones and "." drop out, so "a/b/" and
    // "a/b/." both name "b"; a trailing ".." names no file.
    std::optional<std::string_view> last;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!part.empty() && part != ".") last = part;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (!last || *last == ".." || !common::text::valid_utf8(*last)) return std::nullopt;
    return std::string(*last);
}

std::expected<void, CliError> stage_file(std::string_view path, const std::string& session_id,
                                         const std::string& socket, std::vector<StagedEntry>& staged) {
    const std::string shown = display(path);
    std::string cpath(path);
    FdGuard file{::open(cpath.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return std::unexpected(CliError(os_failure("open upload file " + shown, errno)));
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return std::unexpected(CliError(os_failure("read upload file metadata " + shown, errno)));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(CliError(ipc_client::local_error("upload source is not a regular file: " + shown)));
    auto name = upload_basename(path);
    if (!name) return std::unexpected(CliError(ipc_client::local_error("upload file has no valid basename")));

    pt::TransferBeginParams begin{session_id, *name, static_cast<std::uint64_t>(st.st_size)};
    TRY_ASSIGN(opened, bind::call(bind::transfer_begin, socket, begin));
    staged.push_back(StagedEntry{opened.transfer_id, *name});

    // One buffer of the daemon's chunk size; the offset always comes from the daemon's reply.
    std::string buffer(opened.chunk_size, '\0');
    std::uint64_t offset = 0;
    // The request line is most of a megabyte: kept on the heap, its room is reused from chunk to
    // chunk rather than mapped and faulted in afresh.
    common::heap::keep_large_buffers();
    const auto& row = bind::transfer_chunk;
    auto read_chunk = [&](std::string& into) -> std::expected<std::size_t, CliError> {
        ssize_t n;
        do n = ::read(file.fd, into.data(), into.size());
        while (n < 0 && errno == EINTR);
        if (n < 0) return std::unexpected(CliError(ipc_client::os_error("", errno)));
        return static_cast<std::size_t>(n);
    };
    // An action context adds members to every request's params; only without one is the line
    // the plain chunk line, written in one pass with the text encoded straight into it.
    auto context = business_rpc::apply_action_context(nlohmann::json::object());
    if (!context || !context->empty()) {
        for (;;) {
            TRY_ASSIGN(n, read_chunk(buffer));
            if (n == 0) break;
            // The params as the chunk record writes them (members in ascending order), with the
            // text moved in rather than copied.
            nlohmann::json params = nlohmann::json::object();
            params["data_base64"] = common::base64::encode(std::string_view(buffer.data(), n));
            params["offset"] = offset;
            params["transfer_id"] = opened.transfer_id;
            TRY_ASSIGN(sent, business_rpc::call_sync<pt::TransferChunkResult>(socket, row.label, row.method, std::move(params),
                                                                              row.limit.for_budget(0)));
            offset = sent.next_offset;
        }
    } else {
        // While the daemon takes one chunk, the next is read and its line written with the offset
        // this one should lead to; a reply naming another has it written again.
        std::string next(opened.chunk_size, '\0');
        TRY_ASSIGN(n, read_chunk(buffer));
        std::string id = business_rpc::call_id(row.label), line;
        if (n > 0) ipc_client::encode_chunk_line(line, id, opened.transfer_id, offset, std::string_view(buffer.data(), n));
        while (n > 0) {
            std::size_t next_n = 0;
            std::string next_id, next_line;
            std::optional<CliError> read_failed;
            auto prepare = [&] {
                auto r = read_chunk(next);
                if (!r) {
                    read_failed = std::move(r.error());
                    return;
                }
                next_n = *r;
                if (next_n == 0) return;
                next_id = business_rpc::call_id(row.label);
                ipc_client::encode_chunk_line(next_line, next_id, opened.transfer_id, offset + n,
                                              std::string_view(next.data(), next_n));
            };
            auto sent = business_rpc::call_with_line_sync<pt::TransferChunkResult>(
                socket, std::move(id), [&](const std::string&) -> std::expected<std::string, std::string> { return std::move(line); },
                row.limit.for_budget(0), prepare);
            if (!sent) return std::unexpected(std::move(sent.error()));
            if (read_failed) return std::unexpected(std::move(*read_failed));
            if (next_n > 0 && sent->next_offset != offset + n)
                ipc_client::encode_chunk_line(next_line, next_id, opened.transfer_id, sent->next_offset,
                                              std::string_view(next.data(), next_n));
            offset = sent->next_offset;
            id = std::move(next_id);
            line = std::move(next_line);
            buffer.swap(next);
            n = next_n;
        }
    }
    TRY_ASSIGN(done, bind::call(bind::transfer_finish, socket, pt::TransferIdParams{opened.transfer_id}));
    (void)done;
    return {};
}

void release_staged(const std::string& socket, const std::vector<StagedEntry>& staged) {
    if (staged.empty()) return;
    std::vector<std::string> ids;
    for (const auto& e : staged) ids.push_back(e.transfer_id);
    (void)business_rpc::release_transfer(socket, ids);
}

namespace {

bool cancelled_before_dispatch(const CliError& e) {
    const auto* rpc = std::get_if<CliError::Rpc>(&e.value);
    if (!rpc || !rpc->data || !rpc->data->is_object()) return false;
    auto it = rpc->data->find("reason");
    return it != rpc->data->end() && it->is_string() && *it == "cancelled_before_dispatch";
}

void print_result(const pt::UploadResult& r, bool json) {
    if (!json) {
        std::string names;
        // The names come back from the extension: on a terminal they lose their control characters.
        const bool terminal = ::isatty(STDOUT_FILENO) == 1;
        for (const auto& n : r.file_names) names += (names.empty() ? "" : ", ") + output::page_text(n, terminal);
        write_stdout(fmt::format("upload ok tab={} files={}\n", r.tab_id, names));
        return;
    }
    std::string out;
    cj::Writer w(out, cj::Style::Pretty);
    w.begin_object();
    w.key("tab_id");
    w.signed_integer(r.tab_id);
    if (r.used_ref) {
        w.key("used_ref");
        w.string(*r.used_ref);
    }
    if (r.used_selector) {
        w.key("used_selector");
        w.string(*r.used_selector);
    }
    w.key("file_names");
    w.begin_array();
    for (const auto& n : r.file_names) w.string(n);
    w.end_array();
    w.end_object();
    out.push_back('\n');
    write_stdout(out);
}

}  // namespace

std::expected<void, CliError> dispatch(const args::Matches& m, bool json) {
    auto files = m.get_all<std::string>("files");
    if (files.size() > max_files)
        return std::unexpected(CliError(ipc_client::local_error(fmt::format("upload accepts at most {} files", max_files))));
    TRY_ASSIGN(socket, ensure_daemon::daemon_socket());
    TRY_ASSIGN(loc, locator(m));
    const std::string session = m.get<std::string>("session").value_or("");

    std::vector<StagedEntry> staged;
    for (const auto& f : files) {
        if (auto s = stage_file(f, session, socket, staged); !s) {
            release_staged(socket, staged);
            return std::unexpected(std::move(s.error()));
        }
    }

    pt::UploadParams p;
    p.session_id = session;
    p.ref = loc.ref;
    p.selector = loc.selector;
    p.tab_id = m.get<std::int64_t>("tab_id");
    for (const auto& e : staged) p.files.push_back(pt::UploadFile{e.transfer_id, e.name, std::nullopt});
    p.mode = m.get<std::string>("mode").value_or("input") == "drop" ? pt::UploadMode::Drop : pt::UploadMode::Input;
    p.timeout_ms = m.get<std::uint32_t>("timeout").value_or(120000);
    auto r = bind::call(bind::upload, socket, p, *p.timeout_ms);
    if (!r) {
        // Only a request that never left this process is known not to use the staged files;
        // once it may have reached the daemon, they go with the session.
        if (cancelled_before_dispatch(r.error())) release_staged(socket, staged);
        return std::unexpected(std::move(r.error()));
    }
    print_result(*r, json);
    return {};
}

}  // namespace upload

// ---- download ----

namespace download {

std::filesystem::path absolute_output_path(const std::string& out) {
    namespace fs = std::filesystem;
    if (out.empty()) return fs::path(out);
    fs::path base;
    if (out.front() != '/') {
        std::error_code ec;
        base = fs::current_path(ec);
        if (ec) return fs::path(out);
    }
    std::string joined = base.empty() ? out : base.string() + "/" + out;
    std::string result;
    std::size_t start = 0;
    while (start <= joined.size()) {
        std::size_t slash = joined.find('/', start);
        std::string_view part = std::string_view(joined).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!part.empty() && part != ".") {
            result += '/';
            result += part;
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return fs::path(result.empty() ? "/" : result);
}

bool amend_dialog_pending(nlohmann::json& data, std::string& message, const std::string& session,
                          const std::string& out, bool overwrite) {
    if (!data.is_object()) return false;
    auto op = data.find("operation_id");
    if (op == data.end() || !op->is_string()) return false;
    std::string path = display(absolute_output_path(out).string());
    nlohmann::json argv = nlohmann::json::array(
        {"tolva", "operation", "await", op->get<std::string>(), "--session", session, "--out", path});
    if (overwrite) argv.push_back("--overwrite");
    argv.push_back("--json");
    data["download_output"] = nlohmann::json{{"path", path}, {"overwrite", overwrite}, {"saved", false}, {"resume_argv", std::move(argv)}};
    message += "; after deciding the dialog, save the captured download with operation await --out (see "
               "download_output.resume_argv)";
    return true;
}

namespace {

// The check before anything else happens; any failure to read the metadata counts as absent.
std::expected<void, CliError> refuse_existing(const std::string& out) {
    struct stat st {};
    if (::stat(out.c_str(), &st) == 0)
        return std::unexpected(CliError(
            ipc_client::local_error("output already exists (pass --overwrite to replace it): " + display(out))));
    return {};
}

}  // namespace

std::expected<void, CliError> save_retained_download(const std::string& socket_path, const std::string& transfer_id,
                                                     const std::string& out_path, bool overwrite) {
    if (!overwrite)
        if (auto r = refuse_existing(out_path); !r) return r;
    std::filesystem::path target(out_path);
    auto temp = staged::staging_dir(target) / (".tolva-download-" + common::random::uuid_v4() + ".part");
    auto writer = staged::StagedWriter::create(temp);
    if (!writer)
        return std::unexpected(CliError(with_context(std::move(writer.error()), "create temporary download " + display(temp.string()))));

    // Each chunk's reply line, its text and its bytes are a few hundred KiB: reused from chunk to
    // chunk rather than mapped and faulted in afresh.
    common::heap::keep_large_buffers();
    const auto& row = bind::transfer_read;
    std::vector<std::uint8_t> room;
    std::uint64_t offset = 0;
    for (;;) {
        TRY_ASSIGN(reply, business_rpc::call_line(socket_path, row.label, row.method,
                                                  common::json::to_value(pt::TransferChunkParams{transfer_id, offset, ""}),
                                                  row.limit.for_budget(0)));
        // The reply's text is decoded straight into the file's buffer; a reply of any other
        // shape is read the general way.
        if (room.size() < common::base64::decoded_room(reply.line.size()))
            room.resize(common::base64::decoded_room(reply.line.size()));
        pt::TransferChunkResult chunk;
        std::string_view bytes;
        std::vector<std::uint8_t> decoded;
        if (auto in_place = ipc_client::read_chunk_reply_in_place(reply.line, reply.id, room.data())) {
            chunk.next_offset = in_place->next_offset;
            chunk.eof = in_place->eof;
            bytes = std::string_view(reinterpret_cast<const char*>(room.data()), in_place->bytes);
        } else {
            TRY_ASSIGN(general, business_rpc::decode_reply<pt::TransferChunkResult>(std::move(reply)));
            chunk = std::move(general);
            auto text = common::base64::decode(chunk.data_base64.value_or(""));
            if (!text) return std::unexpected(CliError(ipc_client::local_error("decode download chunk: " + text.error())));
            decoded = std::move(*text);
            bytes = std::string_view(reinterpret_cast<const char*>(decoded.data()), decoded.size());
        }
        if (auto w = writer->append(bytes); !w) return std::unexpected(CliError(std::move(w.error())));
        if (chunk.eof) break;
        // A reply that does not move forward would be asked for again and again without end.
        if (chunk.next_offset <= offset)
            return std::unexpected(CliError(ipc_client::local_error(fmt::format(
                "download transfer {} made no progress: next_offset {} does not advance past offset {}", transfer_id,
                chunk.next_offset, offset))));
        offset = chunk.next_offset;
    }
    auto finished = writer->finish();
    if (!finished) return std::unexpected(CliError(std::move(finished.error())));
    if (auto c = staged::commit_staged_file(*finished, target, overwrite); !c)
        return std::unexpected(CliError(with_context(std::move(c.error()), "atomically commit download to " + display(out_path))));
    return {};
}

std::expected<void, CliError> dispatch(const args::Matches& m, bool json) {
    const std::string out = m.get<std::string>("out").value_or("");
    const bool overwrite = m.flag("overwrite");
    if (!overwrite)
        if (auto r = refuse_existing(out); !r) return r;
    TRY_ASSIGN(socket, ensure_daemon::daemon_socket());
    TRY_ASSIGN(loc, locator(m));
    const std::string session = m.get<std::string>("session").value_or("");
    pt::DownloadParams p;
    p.session_id = session;
    p.ref = loc.ref;
    p.selector = loc.selector;
    p.tab_id = m.get<std::int64_t>("tab_id");
    p.timeout_ms = m.get<std::uint32_t>("timeout").value_or(120000);
    auto r = bind::call(bind::download, socket, p, *p.timeout_ms);
    if (!r) {
        auto* rpc = std::get_if<CliError::Rpc>(&r.error().value);
        if (rpc && rpc->code == ErrorCode::DialogPending && rpc->data)
            (void)amend_dialog_pending(*rpc->data, rpc->message, session, out, overwrite);
        return std::unexpected(std::move(r.error()));
    }
    if (!r->transfer_id) return std::unexpected(CliError(ipc_client::local_error("daemon returned no download transfer id")));
    auto saved = save_retained_download(socket, *r->transfer_id, out, overwrite);
    // The bytes are on disk or lost either way; the daemon need not keep them.
    std::vector<std::string> ids{*r->transfer_id};
    (void)business_rpc::release_transfer(socket, ids);
    if (!saved) return std::unexpected(std::move(saved.error()));
    if (!json) {
        write_stdout(display(out) + "\n");
        return {};
    }
    nlohmann::json value = cj::to_value(*r);
    value["path"] = display(out);
    value.erase("transfer_id");
    value.erase("browser_path");
    write_stdout(cj::write(value, cj::Style::Pretty) + "\n");
    return {};
}

}  // namespace download

}  // namespace tolva::cli

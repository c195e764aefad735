/*
 * Copies a PDF of announced size from a browser extension into a staged file, and refuses uploads
 * and downloads in server mode unless local transfers are allowed. An import opens the staging
 * file, requests one chunk at a time at the offset accepted so far, checks and writes it, then
 * syncs the file and finishes the entry. Opening has to come before finishing, because it records
 * the size that finishing compares with the file on disk. Once the download id has passed its
 * check, the extension is asked to drop its copy whether the import succeeded or failed.
 */
#include "tolva/daemon/remote/background_pdf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/base64/base64.hpp"
#include "common/fs/fs.hpp"
#include "common/json/codec.hpp"

namespace {
// next_offset is the position just after this chunk's bytes, not the position where they start.
struct Chunk {
    std::string data_base64;
    std::uint64_t next_offset = 0;
    bool eof = false;
};
}  // namespace

// All three members are required, so a reply lacking one fails to convert and ends the import in
// ChunkCheck::accept.
template <>
struct common::json::Record<Chunk> {
    static constexpr std::string_view name = "Chunk";
    static constexpr bool array_needs_all = true;
    static constexpr auto fields = std::tuple{required("data_base64", &Chunk::data_base64),
                                              required("next_offset", &Chunk::next_offset), required("eof", &Chunk::eof)};
};

namespace tolva::daemon::remote {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using protocol::ErrorCode;
using protocol::RpcError;
using nlohmann::json;

namespace {

RpcError fail(ErrorCode code, std::string message) { return RpcError{code, std::move(message), std::nullopt}; }
RpcError protocol_error(std::string message) { return fail(ErrorCode::ProtocolError, std::move(message)); }

constexpr std::string_view OUTSIDE = "background PDF is outside this session or already imported";

// Opening and finishing share this gate. Finishing sets ready, so a second finish or a later open
// of the same entry is refused with the same message as a foreign session or an upload.
std::expected<void, RpcError> entry_check(background_pdf::DownloadEntry* entry, std::string_view session_id) {
    if (!entry) return std::unexpected(fail(ErrorCode::NotFound, "download transfer not found"));
    if (entry->session_id != session_id || entry->upload || entry->ready)
        return std::unexpected(fail(ErrorCode::PermissionDenied, std::string(OUTSIDE)));
    return {};
}

// as_tuple returns the timer's error code as a value, so a wait cancelled because another
// operation finished first does not throw it.
asio::awaitable<void> sleep_for(std::chrono::nanoseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Owns the descriptor so that each early co_return in fill closes it; a copy would close the same
// descriptor twice.
struct FileCloser {
    int fd = -1;
    ~FileCloser() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

bool local_transfer_flag(const std::optional<ServerConfig>& server) {
    return server && server->allow_local_file_transfers;
}

std::optional<RpcError> remote_transfer_refusal(const std::optional<ServerConfig>& server, std::string_view method) {
    if (!server || server->allow_local_file_transfers) return std::nullopt;
    if (method != "tool.upload" && method != "tool.download") return std::nullopt;
    return fail(ErrorCode::Unsupported, "upload and download are not supported for remote browsers");
}

namespace background_pdf {

// Cancellation is tested before time, so an import both cancelled and late reports Cancelled. An
// empty token skips that test, and exactly zero time left already counts as timed out.
std::expected<std::chrono::nanoseconds, RpcError> remaining(std::chrono::steady_clock::time_point deadline,
                                                            const AbortToken& cancelled) {
    if (cancelled && cancelled->cancelled.load()) return std::unexpected(fail(ErrorCode::Cancelled, "background PDF import cancelled"));
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero())
        return std::unexpected(fail(ErrorCode::Timeout, "background PDF import timed out"));
    return std::chrono::duration_cast<std::chrono::nanoseconds>(left);
}

bool download_id_valid(std::string_view id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        char c = id[i];
        // Hyphens at 8, 13, 18 and 23 give groups of 8-4-4-4-12 digits; uppercase hex is refused.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

std::optional<RpcError> check_capabilities(const std::expected<json, RpcError>& reply) {
    if (!reply) {
        // An unknown method becomes the request to update the extension; other errors pass through
        // unchanged.
        if (reply.error().code == ErrorCode::UnknownMethod) return fail(ErrorCode::Unsupported, std::string(UNSUPPORTED));
        return reply.error();
    }
    const auto& v = *reply;
    // Each contains comes before its lookup because a const json must not be indexed with a
    // missing key. The size must equal MAX_SIZE exactly, so a larger limit is refused too.
    bool ok = v.is_object() && v.contains("background_pdf") && v["background_pdf"] == true && v.contains("max_byte_size") &&
              v["max_byte_size"].is_number_integer() && v["max_byte_size"].get<std::int64_t>() == static_cast<std::int64_t>(MAX_SIZE);
    if (!ok) return fail(ErrorCode::Unsupported, std::string(UNSUPPORTED));
    return std::nullopt;
}

std::expected<std::string, RpcError> ChunkCheck::accept(const json& reply) {
    auto chunk = common::json::from_value<Chunk>(reply);
    if (!chunk) return std::unexpected(protocol_error("invalid background PDF chunk"));
    // Bounds the text before decoding it: 262144 bytes need 87382 groups of four characters, which
    // makes 349528.
    if (chunk->data_base64.size() > MAX_CHUNK_TEXT) return std::unexpected(protocol_error("background PDF chunk exceeds 256 KiB"));
    auto bytes = common::base64::decode(chunk->data_base64);
    if (!bytes) return std::unexpected(protocol_error("invalid background PDF base64"));
    std::uint64_t n = bytes->size();
    // At least one byte per chunk means each accepted reply moves the offset, so the read loop
    // ends. With 300000 announced, a first chunk of 262144 must say next_offset 262144 and eof
    // false, and the remaining 37856 must say 300000 and eof true.
    bool consistent = n >= 1 && n <= MAX_CHUNK_BYTES && received_ + n == chunk->next_offset &&
                      chunk->next_offset <= announced_ && chunk->eof == (chunk->next_offset == announced_);
    if (!consistent) return std::unexpected(protocol_error("inconsistent background PDF size, offset or EOF"));
    std::string data(bytes->begin(), bytes->end());
    // The signature may be split over small chunks: "%P" followed by "DF-" passes. There is no
    // verdict before five bytes have arrived, which is why MIN_SIZE is 5.
    if (first_.size() < 5) first_ += data.substr(0, 5 - first_.size());
    if (first_.size() == 5 && first_ != "%PDF-") return std::unexpected(protocol_error("background download is not a PDF"));
    // The offset moves only after the checks above, so it never counts bytes of a rejected reply.
    received_ = chunk->next_offset;
    eof_ = chunk->eof;
    return data;
}

std::expected<int, RpcError> background_download_file(DownloadEntry* entry, std::string_view session_id,
                                                      std::uint64_t announced) {
    if (announced < MIN_SIZE || announced > MAX_SIZE)
        return std::unexpected(fail(ErrorCode::InvalidParams, "background PDF size must be 5 bytes to 32 MiB"));
    if (auto r = entry_check(entry, session_id); !r) return std::unexpected(r.error());
    auto payload = entry->path / "payload";
    // O_EXCL makes a second open of the same transfer fail instead of overwriting its payload. The
    // caller owns the returned descriptor.
    int fd = ::open(payload.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(protocol_error(std::strerror(errno)));
    entry->byte_size = announced;
    return fd;
}

std::expected<std::uint64_t, RpcError> finish_background_download(DownloadEntry* entry, std::string_view session_id) {
    if (auto r = entry_check(entry, session_id); !r) return std::unexpected(r.error());
    auto payload = entry->path / "payload";
    struct stat st{};
    // lstat does not follow a symbolic link, so a link in place of the payload fails the
    // regular-file test below.
    if (::lstat(payload.c_str(), &st) != 0) return std::unexpected(protocol_error(std::strerror(errno)));
    if (!S_ISREG(st.st_mode) || !entry->byte_size || static_cast<std::uint64_t>(st.st_size) != *entry->byte_size)
        return std::unexpected(fail(ErrorCode::InvalidParams, "background PDF import is incomplete"));
    // From here path names the payload instead of its directory. The ready flag keeps a repeated
    // call from appending "payload" again.
    entry->path = payload;
    entry->received = static_cast<std::uint64_t>(st.st_size);
    entry->ready = true;
    return entry->received;
}

namespace {

// The steps between opening the staging file and finishing it; the caller releases on failure.
asio::awaitable<std::expected<std::uint64_t, RpcError>> fill(const ExtensionRequest& send, const Staging& staging,
                                                            const ImportRequest& request) {
    auto opened = staging.open(request.byte_size);
    if (!opened) co_return std::unexpected(opened.error());
    FileCloser file{*opened};
    ChunkCheck check(request.byte_size);
    while (!check.eof()) {
        auto left = remaining(request.deadline, request.cancelled);
        if (!left) co_return std::unexpected(left.error());
        json params{{"download_id", request.download_id}, {"offset", check.received()}, {"session_id", request.session_id}};
        // The first to complete decides the index: 0 for the reply, 1 for the time limit, 2 for
        // cancellation. An error from send is a returned value, so it also arrives as index 0.
        auto reply = co_await (send("tool.download_read", std::move(params), *left) || sleep_for(*left) ||
                               abort_cancelled(request.cancelled));
        if (reply.index() == 1) co_return std::unexpected(fail(ErrorCode::Timeout, "background PDF import timed out"));
        if (reply.index() == 2) co_return std::unexpected(fail(ErrorCode::Cancelled, "background PDF import cancelled"));
        auto& outcome = std::get<0>(reply);
        if (!outcome) co_return std::unexpected(outcome.error());
        auto bytes = check.accept(*outcome);
        if (!bytes) co_return std::unexpected(bytes.error());
        // Cancellation or the deadline may have come while the reply was being decoded; its bytes
        // are then not written.
        if (auto again = remaining(request.deadline, request.cancelled); !again) co_return std::unexpected(again.error());
        std::size_t off = 0;
        // A write may take only part of the buffer, so the rest is retried from off. Zero counts
        // as failure, which keeps the loop from spinning.
        while (off < bytes->size()) {
            auto n = ::write(file.fd, bytes->data() + off, bytes->size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) co_return std::unexpected(protocol_error("cannot write background PDF staging file"));
            off += static_cast<std::size_t>(n);
        }
    }
    // The sync comes before finish, so an entry is not marked ready while its bytes are still
    // unsynced.
    if (!common::fs::full_fsync(file.fd)) co_return std::unexpected(protocol_error("cannot sync background PDF staging file"));
    if (auto left = remaining(request.deadline, request.cancelled); !left) co_return std::unexpected(left.error());
    co_return staging.finish();
}

}  // namespace

asio::awaitable<std::expected<std::uint64_t, RpcError>> import(ExtensionRequest send, Staging staging, ImportRequest request) {
    // A malformed id ends the import before anything is opened or sent, the release request
    // included.
    if (!download_id_valid(request.download_id)) co_return std::unexpected(protocol_error("invalid background PDF download id"));
    std::expected<std::uint64_t, RpcError> outcome = std::unexpected(protocol_error("background PDF import did not run"));
    // Conflicting paths skip the transfer but still reach the cleanup of both sides below.
    if (request.conflicting_paths)
        outcome = std::unexpected(protocol_error("background PDF result contains conflicting transfer paths"));
    else
        outcome = co_await fill(send, staging, request);
    // Only a failed import gives up the staged download; after success it stays for the caller.
    if (!outcome && staging.release) staging.release();
    // The extension frees its copy whatever happened here; its answer does not matter.
    json release{{"download_id", request.download_id}, {"session_id", request.session_id}};
    // Uses its own two-second limit rather than the import deadline, so the request still goes out
    // after a timeout. Exceptions are swallowed to keep the outcome already reached.
    try {
        (void)co_await (send("tool.download_release", std::move(release), RELEASE_LIMIT) || sleep_for(RELEASE_LIMIT));
    } catch (...) {
    }
    co_return outcome;
}

}  // namespace background_pdf
}  // namespace tolva::daemon::remote

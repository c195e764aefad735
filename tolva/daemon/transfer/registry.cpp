/*
 * Stages file uploads and downloads on disk, one private directory per transfer, and tracks them
 * in a map keyed by a random id. An upload runs from begin through sequential chunks to finish,
 * after which its path can be resolved for its session. A download begins as an empty directory,
 * becomes readable once a browser file has been imported or a background PDF finished, and is then
 * read back in chunks. The map is only touched with transfers_mutex_ held, while staging_mutex_
 * covers just the one-time setup of the staging root. Releasing a transfer drops its entry and
 * deletes its directory.
 */
#include "tolva/daemon/transfer/registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "common/base64/base64.hpp"
#include "common/random/random.hpp"
#include "tolva/daemon/remote/background_pdf.hpp"

namespace tolva::daemon::file_transfer {

namespace fs = std::filesystem;
using protocol::ErrorCode;
using protocol::RpcError;
using protocol::tools::TransferBeginResult;
using protocol::tools::TransferChunkResult;
using protocol::tools::TransferReadyResult;

namespace {

RpcError fail(ErrorCode code, std::string message) { return RpcError{code, std::move(message), std::nullopt}; }
RpcError os_fail(int err) { return fail(ErrorCode::ProtocolError, os_error_text(err)); }
RpcError invalid(std::string message) { return fail(ErrorCode::InvalidParams, std::move(message)); }

// Closes on every path.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        // A failed open leaves -1 here, which must not reach close.
        if (fd >= 0) ::close(fd);
    }
};

// The mkdir also fails when the directory exists, so success means a directory newly made for this
// transfer. The chmod then sets exactly 0700, whatever the process umask left of the mode passed
// to mkdir.
Result<void> make_private_dir(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0777) != 0) return std::unexpected(os_fail(errno));
    if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(os_fail(errno));
    return {};
}

// A write may accept fewer bytes than asked: if 4096 of 10000 go through, data moves on by 4096
// and the loop goes on with the remaining 5904. An interrupted call is repeated with nothing
// advanced, and a size of zero succeeds without a write.
Result<void> write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        auto n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_fail(errno));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// Compares whole path components, not text: for id tr_ab the directory must be named tr_ab and lie
// directly in one named BROWSER_FOLDER. What comes above those two is not looked at.
bool ends_with_capability(const fs::path& dir, const std::string& transfer_id) {
    auto last = dir.filename();
    auto before = dir.parent_path().filename();
    return last == transfer_id && before == BROWSER_FOLDER;
}

}  // namespace

std::uint8_t* decoding_room(std::size_t bytes) {
    // A fresh half megabyte per chunk costs more in page faults than the decoding itself.
    thread_local std::vector<std::uint8_t> room;
    // A null answer sends write_chunk to a buffer of its own, and makes the in-place handler leave
    // the line to the general reading.
    if (bytes > DECODING_ROOM) return nullptr;
    // Growing straight to the full size means at most one resize per thread, so a pointer handed
    // out earlier on the thread stays valid. Its contents do not: the next decoding on the same
    // thread overwrites them, so the bytes must be used before that.
    if (room.size() < bytes) room.resize(DECODING_ROOM);
    return room.data();
}

// The id is both the map key and the name of the staging directory, and for downloads also the
// name of the folder the browser saves into.
std::string new_transfer_id() {
    auto uuid = common::random::uuid_v4();
    std::erase(uuid, '-');
    return "tr_" + uuid;
}

bool safe_basename(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The explicit length of 3 keeps the NUL in the searched set; without it the view would end
    // before that character. So "a/b" is refused, while "..a" passes as an ordinary file name.
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Both begin methods come through here before they take transfers_mutex_, so the two locks are
// never nested.
std::expected<void, Error> TransferRegistry::ensure_staging_dir() {
    std::lock_guard lock(staging_mutex_);
    if (staging_ready_) return {};
    std::error_code ec;
    // The first successful call starts from an empty root, since the new registry has no entries
    // for whatever an earlier run left there. Errors from the removal are dropped by the clear
    // below, and only failing to create the directory or set its mode counts.
    if (fs::exists(staging_dir_, ec)) fs::remove_all(staging_dir_, ec);
    ec.clear();
    fs::create_directories(staging_dir_, ec);
    if (ec) return std::unexpected(os_err("create " + staging_dir_.string(), ec.value()).context("initialize transfer staging"));
    if (::chmod(staging_dir_.c_str(), 0700) != 0)
        return std::unexpected(os_err("chmod 0700 " + staging_dir_.string(), errno).context("initialize transfer staging"));
    // Set only at the very end, so a failed setup is tried again by the next begin instead of
    // being taken as done.
    staging_ready_ = true;
    return {};
}

Result<void> TransferRegistry::staging_for_begin() {
    if (auto r = ensure_staging_dir(); !r) return std::unexpected(fail(ErrorCode::ProtocolError, r.error().chain()));
    return {};
}

Result<TransferBeginResult> TransferRegistry::begin_upload(const std::string& session_id, const std::string& name,
                                                           std::uint64_t byte_size) {
    if (auto r = staging_for_begin(); !r) return std::unexpected(std::move(r.error()));
    if (!safe_basename(name)) return std::unexpected(invalid("upload name must be a safe basename"));
    if (byte_size > TRANSFER_LIMIT)
        return std::unexpected(invalid(fmt::format("file size {} exceeds transfer limit {}", byte_size, TRANSFER_LIMIT)));
    std::lock_guard lock(transfers_mutex_);
    std::uint64_t staged = 0;
    for (const auto& [id, e] : transfers_)
        if (e.session_id == session_id) {
            // An upload counts with its full declared size from the start, even before its first
            // chunk. A download whose size is not known yet counts with what it has received,
            // which is 0 until its import.
            auto add = e.byte_size.value_or(e.received);
            staged = add > std::numeric_limits<std::uint64_t>::max() - staged ? std::numeric_limits<std::uint64_t>::max()
                                                                              : staged + add;
        }
    // The sums saturate instead of wrapping: with M the largest 64-bit value, staged 10 and
    // byte_size M - 5 give M, not 4, so the limit check below still refuses the request.
    auto total = byte_size > std::numeric_limits<std::uint64_t>::max() - staged ? std::numeric_limits<std::uint64_t>::max()
                                                                                : staged + byte_size;
    if (total > TRANSFER_LIMIT)
        return std::unexpected(invalid(fmt::format("session transfer staging exceeds limit {}", TRANSFER_LIMIT)));
    auto id = new_transfer_id();
    auto dir = staging_dir_ / id;
    if (auto r = make_private_dir(dir); !r) return std::unexpected(std::move(r.error()));
    auto file = dir / name;
    {
        // O_EXCL insists on creating the file, and fchmod makes the mode 0600 independent of the
        // umask. The block closes the descriptor before the entry is added; write_decoded opens
        // the file again by its path.
        Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (fd.fd < 0) return std::unexpected(os_fail(errno));
        if (::fchmod(fd.fd, 0600) != 0) return std::unexpected(os_fail(errno));
    }
    transfers_[id] = Entry{byte_size, session_id, file, 0, Kind::Upload, false};
    return TransferBeginResult{id, CHUNK_SIZE};
}

Result<TransferChunkResult> TransferRegistry::write_chunk(const std::string& transfer_id, std::uint64_t offset,
                                                          std::string_view data_base64) {
    // A text too long for a chunk still decodes in full first, so its error stays the one
    // about its symbols if it has bad ones.
    std::vector<std::uint8_t> oversized;
    // The room is worked out from the length of the encoded text, before anything is decoded.
    auto need = common::base64::decoded_room(data_base64.size());
    std::uint8_t* into = decoding_room(need);
    if (into == nullptr) {
        oversized.resize(need);
        into = oversized.data();
    }
    auto decoded = common::base64::decode_into(data_base64, into);
    // The decoding error is passed on rather than answered here, so this path and the in-place one
    // word it in the same place.
    if (!decoded) return write_decoded(transfer_id, offset, std::unexpected(std::move(decoded.error())));
    return write_decoded(transfer_id, offset, std::span<const std::uint8_t>(into, *decoded));
}

Result<TransferChunkResult> TransferRegistry::write_decoded(const std::string& transfer_id, std::uint64_t offset,
                                                            const std::expected<std::span<const std::uint8_t>, std::string>& decoded) {
    // The checks on the chunk alone come first and need no lock, so a malformed or oversized chunk
    // is reported as such even when the transfer id is unknown.
    if (!decoded) return std::unexpected(invalid(fmt::format("invalid transfer chunk: {}", decoded.error())));
    if (decoded->size() > CHUNK_SIZE) return std::unexpected(invalid("transfer chunk exceeds negotiated size"));
    auto bytes = *decoded;
    std::lock_guard lock(transfers_mutex_);
    auto it = transfers_.find(transfer_id);
    if (it == transfers_.end()) return std::unexpected(fail(ErrorCode::NotFound, "transfer not found"));
    auto& e = it->second;
    if (e.kind == Kind::Download || e.ready) return std::unexpected(invalid("transfer is not writable"));
    // Chunks must arrive in order without gaps or repeats. With 100 bytes received, a chunk of 50
    // is accepted only at offset 100, and the next one must then name 150.
    if (offset != e.received)
        return std::unexpected(invalid(fmt::format("non-sequential transfer offset: expected {}, got {}", e.received, offset)));
    auto end = offset > std::numeric_limits<std::uint64_t>::max() - bytes.size() ? std::numeric_limits<std::uint64_t>::max()
                                                                                 : offset + bytes.size();
    // An upload may not grow past the size declared at its begin, which is also the size its
    // session was charged for.
    if (end > e.byte_size.value_or(TRANSFER_LIMIT)) return std::unexpected(invalid("transfer exceeds declared byte size"));
    // Opened anew for each chunk, so a transfer that sits idle holds no descriptor.
    Fd fd(::open(e.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
    if (fd.fd < 0) return std::unexpected(os_fail(errno));
    if (auto r = write_all(fd.fd, bytes.data(), bytes.size()); !r) return std::unexpected(std::move(r.error()));
    e.received = end;
    return TransferChunkResult{end, false, std::nullopt};
}

// Changes only the ready flag, which closes the upload to write_decoded and opens it to
// resolve_uploads. Repeating the call gives the same answer, and an upload declared with 0 bytes
// can be finished without a chunk.
Result<TransferReadyResult> TransferRegistry::finish_upload(const std::string& transfer_id) {
    std::lock_guard lock(transfers_mutex_);
    auto it = transfers_.find(transfer_id);
    if (it == transfers_.end()) return std::unexpected(fail(ErrorCode::NotFound, "transfer not found"));
    auto& e = it->second;
    if (e.kind == Kind::Download) return std::unexpected(invalid("transfer is not an upload"));
    if (e.byte_size && *e.byte_size != e.received)
        return std::unexpected(
            invalid(fmt::format("incomplete transfer: expected {} bytes, received {}", *e.byte_size, e.received)));
    e.ready = true;
    return TransferReadyResult{transfer_id, e.received};
}

// All or nothing: the first id that fails ends the call with its error and no paths. The paths
// come back in the order of the ids, a repeated id giving its path twice, and they name existing
// files only until the transfer is released.
Result<std::vector<fs::path>> TransferRegistry::resolve_uploads(const std::string& session_id,
                                                                const std::vector<std::string>& transfer_ids) {
    std::lock_guard lock(transfers_mutex_);
    std::vector<fs::path> out;
    for (const auto& id : transfer_ids) {
        auto it = transfers_.find(id);
        if (it == transfers_.end()) return std::unexpected(fail(ErrorCode::NotFound, "upload transfer not found"));
        const auto& e = it->second;
        if (e.session_id != session_id || e.kind == Kind::Download || !e.ready)
            return std::unexpected(fail(ErrorCode::PermissionDenied, "upload transfer is outside this session or not ready"));
        out.push_back(e.path);
    }
    return out;
}

Result<BeganDownload> TransferRegistry::begin_download(const std::string& session_id) {
    if (auto r = staging_for_begin(); !r) return std::unexpected(std::move(r.error()));
    auto id = new_transfer_id();
    auto dir = staging_dir_ / id;
    if (auto r = make_private_dir(dir); !r) return std::unexpected(std::move(r.error()));
    std::lock_guard lock(transfers_mutex_);
    // The path is the directory itself for now; the import replaces it with the file inside, and
    // release has to cope with both forms. The missing byte size marks a length not yet known.
    transfers_[id] = Entry{std::nullopt, session_id, dir, 0, Kind::Download, false};
    // The folder is given relative, as BROWSER_FOLDER/id, which is the tail that import_download
    // later demands of the saved file's parent.
    return BeganDownload{id, fmt::format("{}/{}", BROWSER_FOLDER, id)};
}

// Copies the browser's file into the staging directory and then removes the original and its
// folder. The registry lock is held throughout, so other transfers wait for the copy to end.
Result<std::uint64_t> TransferRegistry::import_download(const std::string& transfer_id, const std::string& browser_path) {
    std::lock_guard lock(transfers_mutex_);
    auto it = transfers_.find(transfer_id);
    if (it == transfers_.end()) return std::unexpected(fail(ErrorCode::NotFound, "download transfer not found"));
    auto& e = it->second;
    auto denied = [](std::string m) { return std::unexpected(fail(ErrorCode::PermissionDenied, std::move(m))); };
    if (e.kind == Kind::Upload) return denied("transfer is not a download capability");
    if (browser_path.empty() || browser_path.front() != '/') return denied("download path is outside its browser capability");
    // "." and ".." would let the component checks below name one folder and reach another.
    for (const auto& part : fs::path(browser_path))
        if (part == "." || part == "..") return denied("download escaped its browser capability directory");
    fs::path parent = fs::path(browser_path).parent_path();
    // The root is its own parent, so "/" is caught by the second comparison.
    if (parent.empty() || parent == fs::path(browser_path)) return denied("download path has no parent directory");
    if (!ends_with_capability(parent, transfer_id)) return denied("download escaped its browser capability directory");
    // No link anywhere inside the capability: not the file, not its folder, not "Ferrule".
    struct stat st{};
    for (const fs::path& p : {fs::path(browser_path), parent, parent.parent_path()}) {
        // lstat reports on the link itself, where stat would follow it and never show one.
        if (::lstat(p.c_str(), &st) != 0) return std::unexpected(os_fail(errno));
        if (S_ISLNK(st.st_mode)) return denied("download capability path contains a symlink");
    }
    // Used only once the path has passed the checks above; a refusal before this point leaves the
    // named file alone, since it may have nothing to do with this transfer. The rmdir removes the
    // folder only if it is empty, and errors are ignored so that the original one is answered.
    auto cleanup = [&] {
        ::unlink(browser_path.c_str());
        ::rmdir(parent.c_str());
    };
    auto failed = [&](RpcError error) {
        cleanup();
        return std::unexpected(std::move(error));
    };
    char* resolved = ::realpath(browser_path.c_str(), nullptr);
    if (!resolved) return failed(os_fail(errno));
    fs::path canonical(resolved);
    std::free(resolved);
    // The resolved file must still sit in a folder ending with the capability; a link in an
    // ancestor cannot move the source elsewhere between our checks and the open.
    if (!ends_with_capability(canonical.parent_path(), transfer_id))
        return failed(fail(ErrorCode::PermissionDenied, "download escaped its browser capability directory"));
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO. The fstat below
    // examines the opened descriptor, so type and size are those of the very file that is read.
    Fd in(::open(canonical.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (in.fd < 0) return failed(os_fail(errno));
    if (::fstat(in.fd, &st) != 0) return failed(os_fail(errno));
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > TRANSFER_LIMIT)
        return failed(invalid("download is not a regular file or exceeds the transfer limit"));
    auto payload = e.path / "payload";
    Fd out(::open(payload.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (out.fd < 0) return failed(os_fail(errno));
    std::vector<std::uint8_t> buf(1 << 20);
    std::uint64_t copied = 0;
    while (copied <= TRANSFER_LIMIT) {
        // Allows one byte beyond the limit, to notice a file that grew after the fstat. With a
        // limit of 10 and 10 bytes copied, want is 1: end of file ends the loop with a valid copy,
        // while one more byte makes copied 11, and the download is refused below.
        auto want = std::min<std::uint64_t>(buf.size(), TRANSFER_LIMIT + 1 - copied);
        auto n = ::read(in.fd, buf.data(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(os_fail(errno));
        }
        if (n == 0) break;
        if (auto r = write_all(out.fd, buf.data(), static_cast<std::size_t>(n)); !r) return failed(std::move(r.error()));
        copied += static_cast<std::uint64_t>(n);
    }
    if (copied > TRANSFER_LIMIT) {
        ::unlink(payload.c_str());
        return failed(invalid("download exceeds the transfer limit"));
    }
    // From here read_chunk serves the payload, and its real size counts towards the session's
    // staged total.
    e.path = payload;
    e.received = copied;
    e.byte_size = copied;
    e.ready = true;
    if (::unlink(browser_path.c_str()) != 0) return std::unexpected(os_fail(errno));
    if (::rmdir(parent.c_str()) != 0) return std::unexpected(os_fail(errno));
    return copied;
}

namespace {

// The background import's view of a registry entry, applied back after the operation.
template <class Op>
auto with_background_entry(std::map<std::string, Entry>& transfers, const std::string& transfer_id, Op op) {
    // The caller must already hold transfers_mutex_, as the entry is referenced across the whole
    // operation. For an unknown id the operation still runs, with a null entry, and so decides
    // itself what to answer.
    auto it = transfers.find(transfer_id);
    if (it == transfers.end()) return op(static_cast<remote::background_pdf::DownloadEntry*>(nullptr));
    auto& e = it->second;
    remote::background_pdf::DownloadEntry view{e.session_id, e.kind == Kind::Upload, e.ready, e.path, e.byte_size, e.received};
    auto out = op(&view);
    // Copied back whatever the operation returned, so changes made to the view before an error are
    // kept too. Session and kind are not copied back and cannot be changed this way.
    e.ready = view.ready;
    e.path = view.path;
    e.byte_size = view.byte_size;
    e.received = view.received;
    return out;
}

}  // namespace

Result<int> TransferRegistry::background_download_file(const std::string& transfer_id, const std::string& session_id,
                                                       std::uint64_t announced) {
    // The announced size is checked before the lock and the lookup, so a bad size is reported even
    // for an unknown transfer.
    if (announced < remote::background_pdf::MIN_SIZE || announced > remote::background_pdf::MAX_SIZE)
        return std::unexpected(invalid("background PDF size must be 5 bytes to 32 MiB"));
    std::lock_guard lock(transfers_mutex_);
    return with_background_entry(transfers_, transfer_id, [&](remote::background_pdf::DownloadEntry* e) {
        return remote::background_pdf::background_download_file(e, session_id, announced);
    });
}

Result<std::uint64_t> TransferRegistry::finish_background_download(const std::string& transfer_id,
                                                                   const std::string& session_id) {
    std::lock_guard lock(transfers_mutex_);
    return with_background_entry(transfers_, transfer_id, [&](remote::background_pdf::DownloadEntry* e) {
        return remote::background_pdf::finish_background_download(e, session_id);
    });
}

Result<TransferChunkResult> TransferRegistry::read_chunk(const std::string& transfer_id, std::uint64_t offset) {
    std::lock_guard lock(transfers_mutex_);
    auto it = transfers_.find(transfer_id);
    if (it == transfers_.end()) return std::unexpected(fail(ErrorCode::NotFound, "transfer not found"));
    const auto& e = it->second;
    if (e.kind != Kind::Download || !e.ready) return std::unexpected(invalid("transfer is not readable"));
    // An offset equal to the length is allowed and yields an empty last chunk: for a length of 10,
    // offset 10 answers next 10, the end flag true and no data. An empty download can thus be read
    // like any other.
    if (offset > e.received) return std::unexpected(invalid("read offset is beyond transfer length"));
    Fd fd(::open(e.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.fd < 0) return std::unexpected(os_fail(errno));
    std::vector<std::uint8_t> buf(CHUNK_SIZE);
    ssize_t n;
    do n = ::pread(fd.fd, buf.data(), buf.size(), static_cast<off_t>(offset));
    while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(os_fail(errno));
    // Built from the bytes really read, so after a short read the client goes on at the right
    // place by sending this value as its next offset.
    auto next = offset + static_cast<std::uint64_t>(n);
    return TransferChunkResult{next, next >= e.received, common::base64::encode(buf.data(), static_cast<std::size_t>(n))};
}

// The entry leaves the map under the lock, but the files are deleted after it is dropped, so a
// large removal does not hold up other transfers. The result says only whether the id was known;
// errors in deleting are ignored.
bool TransferRegistry::release(const std::string& transfer_id) {
    Entry e;
    {
        std::lock_guard lock(transfers_mutex_);
        auto it = transfers_.find(transfer_id);
        if (it == transfers_.end()) return false;
        e = std::move(it->second);
        transfers_.erase(it);
    }
    std::error_code ec;
    // A download not yet imported holds its directory as path, any other entry a file inside it,
    // so tr_ab and tr_ab/payload both lead to removing tr_ab. symlink_status does not follow a
    // link, so a link to a directory is not taken for the directory itself.
    auto dir = fs::is_directory(fs::symlink_status(e.path, ec)) ? e.path : e.path.parent_path();
    fs::remove_all(dir, ec);
    return true;
}

void TransferRegistry::release_session(const std::string& session_id) {
    std::vector<std::string> ids;
    {
        std::lock_guard lock(transfers_mutex_);
        for (const auto& [id, e] : transfers_)
            if (e.session_id == session_id) ids.push_back(id);
    }
    // Done after the lock is dropped, because release takes the same mutex and erases from the map
    // that was being walked. An id released by another thread in the meantime just returns false.
    for (const auto& id : ids) release(id);
}

// Returns a copy, which stays usable after the lock is gone but does not follow later changes to
// the transfer.
std::optional<Entry> TransferRegistry::entry(const std::string& transfer_id) {
    std::lock_guard lock(transfers_mutex_);
    auto it = transfers_.find(transfer_id);
    if (it == transfers_.end()) return std::nullopt;
    return it->second;
}

std::size_t TransferRegistry::len() {
    std::lock_guard lock(transfers_mutex_);
    return transfers_.size();
}

}  // namespace tolva::daemon::file_transfer

/*
 * Keeps PDFs in a store where each file is named by the SHA-256 of its bytes, so equal content is
 * stored once. A source is hashed, copied to a randomly named temporary in the store folder,
 * synced, hashed again and only then renamed. A crash can leave a stray temporary but not a
 * half-written PDF under a hash name. clean_abandoned_copies removes strays by their prefix alone,
 * so it must not run on a folder while a copy into it is under way.
 */
#include "desktop/library/file_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "common/fs/fs.hpp"
#include "common/random/random.hpp"
#include "desktop/library/paths.hpp"
#include "desktop/library/text.hpp"

namespace desktop::library::file_store {

namespace {

constexpr std::size_t kChunk = 8192;
void (*g_before_copy)(const std::filesystem::path&) = nullptr;

std::string sys_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// Owns one descriptor and closes it on every exit path. Copying is deleted because two owners
// would close the same number twice; the negative result of a failed open is held but not closed.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Two digits per byte, high half first: 0xA7 gives 'a' then '7', so a 32-byte digest becomes 64
// lower-case characters.
std::string hex(const unsigned char* data, unsigned len) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0F]);
    }
    return out;
}

Result<std::string> sha256_fd(int fd) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return std::unexpected(std::string("SHA-256 is unavailable"));
    unsigned char buf[kChunk];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) return std::unexpected(sys_error(errno));
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    return hex(digest, len);
}

std::string random_suffix() {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    // Rejection sampling keeps the 62 characters equally likely.
    while (out.size() < 6) {
        for (auto b : common::random::random_bytes(8)) {
            // 248 is 4 x 62, so four byte values stand behind each character: 0, 62, 124 and 186
            // all give 'A'. Bytes from 248 up would favour the first eight characters and are
            // dropped.
            if (b < 248 && out.size() < 6) out.push_back(alphabet[b % 62]);
        }
    }
    return out;
}

}  // namespace

void set_before_copy_hook_for_test(void (*hook)(const std::filesystem::path&)) { g_before_copy = hook; }

Result<std::string> compute_sha256(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(sys_error(errno));
    return sha256_fd(fd.get());
}

// stat follows symbolic links, so a link to a regular file is accepted. Only the name is tested,
// not the content: 'a.PDF' passes, while '.pdf' (dot at position 0) and 'paper' are refused.
Result<void> ensure_pdf_source(const std::filesystem::path& source) {
    struct stat st{};
    if (::stat(source.c_str(), &st) != 0) return std::unexpected(std::string("source file does not exist"));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("source path is not a file"));
    std::string name = source.filename().string();
    auto dot = name.rfind('.');
    bool ok = false;
    if (dot != std::string::npos && dot != 0) {
        std::string ext = name.substr(dot + 1);
        ok = text::is_valid_utf8(ext) && text::ascii_lower(ext) == "pdf";
    }
    if (!ok) return std::unexpected(std::string("only pdf files are supported"));
    return {};
}

Result<CopyFileOutput> copy_pdf_to_managed_store(const App& app, std::string_view account_id,
                                                 const std::filesystem::path& source) {
    std::filesystem::path store = LIB_TRY(account_files_dir(app, account_id));
    LIB_TRY_V(ensure_pdf_source(source));
    std::error_code ec;
    std::filesystem::create_directories(store, ec);
    if (ec) return std::unexpected(ec.message());
    std::string hash = LIB_TRY(compute_sha256(source));
    struct stat st{};
    if (::stat(source.c_str(), &st) != 0) return std::unexpected(sys_error(errno));
    if (st.st_size == 0) return std::unexpected(std::string("PDF is empty"));
    const std::int64_t size = st.st_size;

    std::string rel = hash + ".pdf";
    std::filesystem::path target = store / rel;
    CopyFileOutput out;
    out.managed_rel_path = rel;
    out.absolute_path = text::to_utf8_lossy(target.string());
    out.sha256 = hash;
    out.file_size = size;
    out.mime_type = "application/pdf";

    struct stat tst{};
    if (::stat(target.c_str(), &tst) == 0 && S_ISREG(tst.st_mode)) {
        // The name alone does not prove the content, so the stored file is hashed again before it
        // counts as already present.
        std::string existing = LIB_TRY(compute_sha256(target));
        if (existing == hash) {
            out.already_exists = true;
            return out;
        }
        // A damaged stored file: the verified copy below replaces it.
    }

    if (g_before_copy) g_before_copy(source);

    std::filesystem::path temp;
    int tfd = -1;
    for (;;) {
        temp = store / (std::string(kTempPrefix) + random_suffix());
        // The temporary sits in the store itself, because rename replaces the target in one step
        // only within one file system. O_EXCL makes a taken name fail with EEXIST, which draws a
        // new suffix; any other error ends the copy.
        tfd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (tfd >= 0) break;
        if (errno != EEXIST) return std::unexpected(sys_error(errno));
    }
    Fd temp_fd(tfd);
    // Until the rename has succeeded, each failure goes through this helper so that the temporary
    // does not outlive the error.
    auto fail = [&](std::string message) -> Result<CopyFileOutput> {
        ::unlink(temp.c_str());
        return std::unexpected(std::move(message));
    };

    std::int64_t copied = 0;
    {
        Fd src(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
        if (src.get() < 0) return fail(sys_error(errno));
        char buf[64 * 1024];
        for (;;) {
            ssize_t n = ::read(src.get(), buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(sys_error(errno));
            }
            if (n == 0) break;
            // write may take fewer bytes than asked, so this loop goes on from off until all n are
            // out.
            for (ssize_t off = 0; off < n;) {
                ssize_t w = ::write(temp_fd.get(), buf + off, static_cast<std::size_t>(n - off));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    return fail(sys_error(errno));
                }
                off += w;
            }
            copied += n;
        }
    }
    if (auto synced = common::fs::full_fsync(temp_fd.get(), "sync temporary copy"); !synced)
        return fail(synced.error().message);

    // The count catches a source that grew or shrank, the hash one whose bytes changed at the same
    // length. The hash is read back from the temporary, so it also covers what was written.
    if (copied != size) return fail("source PDF changed during copy");
    auto copy_hash = compute_sha256(temp);
    if (!copy_hash) return fail(copy_hash.error());
    if (*copy_hash != hash) return fail("source PDF changed during copy");

    if (::rename(temp.c_str(), target.c_str()) != 0)
        return fail("failed to persist temporary file: " + sys_error(errno));
    // The rename is only durable once the folder entry is on disk.
    if (auto dir_synced = common::fs::fsync_dir(store); !dir_synced) return std::unexpected(dir_synced.error().message);
    return out;
}

Result<void> clean_abandoned_copies(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(ec.message());
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(ec.message());
        std::string name = text::to_utf8_lossy(it->path().filename().string());
        if (name.size() <= 12 || !text::starts_with(name, kTempPrefix)) continue;
        auto status = it->symlink_status(ec);
        if (ec) return std::unexpected(ec.message());
        // symlink_status looks at the entry itself, so links and folders that carry the prefix are
        // left alone.
        if (status.type() != std::filesystem::file_type::regular) continue;
        std::filesystem::remove(it->path(), ec);
        if (ec) return std::unexpected(ec.message());
    }
    // A failed increment turns the iterator into the end value and so leaves the loop before the
    // check at its top; the error is picked up here.
    if (ec) return std::unexpected(ec.message());
    return {};
}

}  // namespace desktop::library::file_store

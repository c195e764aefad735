/*
 * Compresses one descriptor into another as gzip, and unpacks a gzip-compressed tar archive under
 * a destination folder. Both work as streams with small buffers and report failure as text in the
 * result. Extraction couples a libarchive reader to a disk writer: each entry's name, type, link
 * target and declared size are checked before its header is passed on, and then its data follows.
 * A failure stops at that entry, and entries extracted earlier stay on disk.
 */
#include "common/archive/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace common::archive {

namespace {

// Loops because one write may take only part of the data. On a failed write errno is left for the
// caller's message, and n = 0 succeeds at once, which happens when deflate has produced nothing
// yet.
bool write_all(int fd, const unsigned char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// A link target that stays inside when read from the link's folder. ".." may only lead: after
// a named part it could climb out of a folder that is itself a link, which text alone cannot
// see. The leading climb runs through real folders (nothing is written through a link), and
// every link below points inside by the same rule.
bool stays_inside(const std::filesystem::path& dir_in_root, const std::filesystem::path& name) {
    if (name.empty() || name.is_absolute()) return false;
    // Counts the folders between the root and the link. For a link in a/b it is 2, so `../../c`
    // brings it to 0 and passes, while `../../../c` would reach -1 and is refused. dir_in_root
    // must hold no `..`, since it would be counted as a folder; the caller has checked that with
    // plain_relative.
    int depth = 0;
    for (const auto& part : dir_in_root) {
        if (part == "." || part.empty()) continue;
        ++depth;
    }
    bool descended = false;
    for (const auto& part : name) {
        if (part == "." || part.empty()) continue;
        if (part == "..") {
            // `x/../y` is refused here even though its text resolves to a place inside.
            if (descended || --depth < 0) return false;
        } else {
            descended = true;
        }
    }
    return true;
}

// An absolute name has to be refused because joining it to the destination with `/` would discard
// the destination. Parts are compared whole, so `a..b` is allowed but `a/../b` is not.
bool plain_relative(const std::filesystem::path& name) {
    if (name.empty() || name.is_absolute()) return false;
    for (const auto& part : name) {
        if (part == "..") return false;
    }
    return true;
}

}  // namespace

// Returns the number of input bytes read, not the compressed size. With a limit, only that many
// bytes are compressed and the rest stays unread in in_fd.
std::expected<std::uint64_t, std::string> gzip_fd(int in_fd, int out_fd, int level, std::optional<std::uint64_t> limit) {
    z_stream z{};
    // 15 + 16: a gzip wrapper with zlib's minimal header (no name, no comment, time 0).
    if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return std::unexpected(std::string("cannot start the compressor"));
    }
    // Releases the compressor on every return below. It is declared only after deflateInit2 has
    // succeeded.
    struct End {
        z_stream* z;
        ~End() { deflateEnd(z); }
    } end{&z};
    std::vector<unsigned char> in(8192), out(65536);
    std::uint64_t total = 0;
    for (;;) {
        std::size_t want = in.size();
        // The read never asks for more than is left, so total cannot pass the limit and the
        // subtraction cannot wrap. A limit of 10000 gives reads of at most 8192 and then 1808
        // bytes; after that want is 0 and counts as end of input.
        if (limit) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *limit - total));
        ssize_t n = want == 0 ? 0 : ::read(in_fd, in.data(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected("cannot read the input: " + std::string(std::strerror(errno)));
        total += static_cast<std::uint64_t>(n);
        // End of input turns into Z_FINISH, which writes out pending data and the gzip trailer.
        // Empty input therefore still gives a complete gzip stream.
        int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = in.data();
        z.avail_in = static_cast<uInt>(n);
        int rc;
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            rc = deflate(&z, flush);
            // Z_BUF_ERROR is not a failure: it can appear when the previous round filled the
            // buffer exactly and nothing is left to do.
            if (rc == Z_STREAM_ERROR) return std::unexpected(std::string("compression failed"));
            if (!write_all(out_fd, out.data(), out.size() - z.avail_out)) {
                return std::unexpected("cannot write the output: " + std::string(std::strerror(errno)));
            }
        } while (z.avail_out == 0);
        if (flush == Z_FINISH) break;
    }
    return total;
}

std::expected<void, std::string> extract_tar_gz(const std::filesystem::path& archive_path,
                                                const std::filesystem::path& destination, ExtractLimits limits) {
    struct archive* in = archive_read_new();
    struct archive* out = archive_write_disk_new();
    // Frees reader and writer on every return, including the early ones in the loop.
    struct Free {
        struct archive* in;
        struct archive* out;
        ~Free() {
            archive_read_free(in);
            archive_write_free(out);
        }
    } free_them{in, out};
    // Only the tar format and the gzip filter are enabled, so a zip or xz file is not recognised.
    archive_read_support_filter_gzip(in);
    archive_read_support_format_tar(in);
    // Names are checked below and then made absolute under the destination; libarchive refuses
    // ".." and writing through a link on top of that.
    archive_write_disk_set_options(out, ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                            ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_NO_OVERWRITE);
    if (archive_read_open_filename(in, archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
        return std::unexpected(fmt::format("cannot open the archive: {}", archive_error_string(in)));
    }
    std::uint64_t entries = 0, bytes = 0;
    struct archive_entry* entry = nullptr;
    for (;;) {
        int rc = archive_read_next_header(in, &entry);
        if (rc == ARCHIVE_EOF) break;
        // Warnings from libarchive stop the extraction as well, because anything but ARCHIVE_OK
        // counts as failure.
        if (rc != ARCHIVE_OK) return std::unexpected(fmt::format("cannot read the archive: {}", archive_error_string(in)));
        // Folders and links count too, and an archive with exactly max_entries entries still
        // passes.
        if (++entries > limits.max_entries) return std::unexpected(std::string("the archive holds too many entries"));
        const char* raw = archive_entry_pathname(entry);
        // A missing name becomes an empty path, which plain_relative refuses.
        std::filesystem::path name = raw ? raw : "";
        if (!plain_relative(name)) return std::unexpected(fmt::format("the archive entry `{}` leaves the folder", name.string()));
        auto type = archive_entry_filetype(entry);
        // A hard link names its target in a separate field that the name check above does not
        // cover.
        if (archive_entry_hardlink(entry) != nullptr) {
            return std::unexpected(fmt::format("the archive entry `{}` is a hard link", name.string()));
        }
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            // The target is read from the link's own folder: `../b` passes for a link at `a/link`
            // but not for one at the top.
            if (!target || !stays_inside(name.parent_path(), target)) {
                return std::unexpected(fmt::format("the link `{}` points outside the folder", name.string()));
            }
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return std::unexpected(fmt::format("the archive entry `{}` is not a file, folder or link", name.string()));
        }
        if (type == AE_IFREG) {
            // Adds the size declared in the header, before any data of this file is written. A
            // negative size counts as 0; cast directly it would become a huge number.
            bytes += static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry)));
            if (bytes > limits.max_total_bytes) return std::unexpected(std::string("the archive is too large"));
        }
        // No set-id bits from an archive.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        archive_entry_set_pathname(entry, (destination / name).c_str());
        if (archive_write_header(out, entry) != ARCHIVE_OK) {
            return std::unexpected(fmt::format("cannot extract `{}`: {}", name.string(), archive_error_string(out)));
        }
        if (type == AE_IFREG) {
            const void* block;
            size_t size;
            la_int64_t offset;
            for (;;) {
                int r = archive_read_data_block(in, &block, &size, &offset);
                if (r == ARCHIVE_EOF) break;
                if (r != ARCHIVE_OK) return std::unexpected(fmt::format("cannot read `{}`: {}", name.string(), archive_error_string(in)));
                // Each block carries its own offset, so gaps in a sparse file stay at the right
                // place.
                if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) {
                    return std::unexpected(fmt::format("cannot write `{}`: {}", name.string(), archive_error_string(out)));
                }
            }
        }
        if (archive_write_finish_entry(out) != ARCHIVE_OK) {
            return std::unexpected(fmt::format("cannot finish `{}`: {}", name.string(), archive_error_string(out)));
        }
    }
    // libarchive may leave folder permissions and times until the close, so errors from that step
    // appear only here. Leaving the close to the destructor would lose them.
    if (archive_write_close(out) != ARCHIVE_OK) {
        return std::unexpected(fmt::format("cannot finish the extraction: {}", archive_error_string(out)));
    }
    return {};
}

}  // namespace common::archive

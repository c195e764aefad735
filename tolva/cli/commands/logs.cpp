#include "tolva/cli/commands/logs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tolva/cli/home.hpp"

namespace tolva::cli::logs {

namespace fs = std::filesystem;
using ipc_client::os_error;

namespace {

constexpr std::size_t chunk_size = 8192;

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

// Reads exactly `size` bytes at `offset`; false when the file ended first (it shrank).
std::expected<bool, LocalError> read_exact(int fd, std::uint64_t offset, char* buf, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, buf + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error("", errno));
        }
        if (n == 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::expected<std::uint64_t, LocalError> file_end(int fd) {
    off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) return std::unexpected(os_error("", errno));
    return static_cast<std::uint64_t>(end);
}

struct Range {
    std::uint64_t start;
    std::uint64_t end;
};

// Finds where the last `lines` lines begin by reading chunks backwards from the end.
std::expected<Range, LocalError> tail_start(int fd, std::uint64_t lines) {
    for (int scan = 0; scan < 3; ++scan) {
        auto end = file_end(fd);
        if (!end) return std::unexpected(end.error());
        if (lines == 0) return Range{*end, *end};
        std::uint64_t pos = *end;
        std::uint64_t count = 0;
        std::vector<char> buf(chunk_size);
        bool shrank = false;
        while (true) {
            std::uint64_t begin = pos > chunk_size ? pos - chunk_size : 0;
            auto size = static_cast<std::size_t>(pos - begin);
            auto ok = read_exact(fd, begin, buf.data(), size);
            if (!ok) return std::unexpected(ok.error());
            if (!*ok) {
                shrank = true;
                break;
            }
            for (std::size_t i = size; i-- > 0;) {
                if (buf[i] != '\n') continue;
                if (begin + i + 1 == *end) continue;  // the file's final line end
                if (++count == lines) return Range{begin + i + 1, *end};
            }
            if (begin == 0) return Range{0, *end};
            pos = begin;
        }
        if (!shrank) break;
    }
    return Range{0, 0};
}

std::expected<void, LocalError> write_out(std::FILE* out, std::string_view bytes) {
    if (bytes.empty()) return {};
    if (std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) return std::unexpected(os_error("", errno));
    return {};
}

std::expected<void, LocalError> flush(std::FILE* out) {
    if (std::fflush(out) != 0) return std::unexpected(os_error("", errno));
    return {};
}

// Prints the bytes of [start, end) line by line: CR LF and LF endings become LF, invalid UTF-8
// becomes U+FFFD.
std::expected<void, LocalError> print_lines(int fd, Range range, std::FILE* out) {
    std::string pending;
    std::vector<char> buf(chunk_size);
    std::uint64_t pos = range.start;
    auto emit = [&](std::string_view line) -> std::expected<void, LocalError> {
        // Only a "\r" right before the line's "\n" belongs to the line end.
        if (line.ends_with('\n')) {
            line.remove_suffix(1);
            if (line.ends_with('\r')) line.remove_suffix(1);
        }
        return write_out(out, args::lossy_utf8(line) + "\n");
    };
    while (pos < range.end) {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, range.end - pos));
        ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(pos));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error("", errno));
        }
        if (n == 0) break;
        pos += static_cast<std::uint64_t>(n);
        pending.append(buf.data(), static_cast<std::size_t>(n));
        std::size_t from = 0;
        for (std::size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1)
            if (auto r = emit(std::string_view(pending).substr(from, nl + 1 - from)); !r) return r;
        pending.erase(0, from);
    }
    if (!pending.empty())
        if (auto r = emit(pending); !r) return r;
    return flush(out);
}

// Copies everything from `offset` to the end of the file unchanged; returns the bytes copied.
std::expected<std::uint64_t, LocalError> copy_from(int fd, std::uint64_t offset, std::FILE* out) {
    std::vector<char> buf(chunk_size);
    std::uint64_t copied = 0;
    while (true) {
        ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset + copied));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error("", errno));
        }
        if (n == 0) break;
        if (auto r = write_out(out, std::string_view(buf.data(), static_cast<std::size_t>(n))); !r)
            return std::unexpected(r.error());
        copied += static_cast<std::uint64_t>(n);
    }
    if (auto r = flush(out); !r) return std::unexpected(r.error());
    return copied;
}

struct StdoutLock {
    explicit StdoutLock(std::FILE* f) : f_(f) { flockfile(f_); }
    ~StdoutLock() { funlockfile(f_); }
    std::FILE* f_;
};

}  // namespace

void declare_logs(args::Command& c) {
    c.arg(args::Arg::flag("follow", "follow", "Follow new log lines as they are written (`tail -f`)").short_('f'));
    c.arg(args::Arg::option("lines", "lines", "LINES", "Number of trailing lines to print before following (default 200)")
              .short_('n')
              .default_text("200")
              .convert(args::u64_in(0, std::numeric_limits<std::uint64_t>::max())));
}

LogsCmd read_logs_cmd(const args::Matches& m) {
    return LogsCmd{m.flag("follow"), m.get<std::uint64_t>("lines").value_or(200)};
}

std::expected<std::optional<fs::path>, LocalError> latest_log_file(const fs::path& home) {
    std::error_code ec;
    (void)fs::status(home, ec);
    if (ec) return std::optional<fs::path>{};
    fs::directory_iterator it(home, ec);
    if (ec) return std::unexpected(with_context(os_error("", ec.value()), "read tolva home dir"));
    // Names compare and open as the bytes on disk; the converted text only decides the prefix.
    std::optional<std::string> best;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(os_error("", ec.value()));
        auto type = it->symlink_status(ec);
        if (ec) return std::unexpected(os_error("", ec.value()));
        if (!fs::is_regular_file(type)) continue;
        std::string name = it->path().filename().native();
        if (!args::lossy_utf8(name).starts_with("daemon.log")) continue;
        if (!best || name > *best) best = name;
    }
    if (ec) return std::unexpected(os_error("", ec.value()));
    if (!best) return std::optional<fs::path>{};
    return std::optional<fs::path>{home / *best};
}

std::expected<void, LocalError> run_in(const fs::path& home, std::uint64_t lines, bool follow, const RunOptions& o) {
    auto latest = latest_log_file(home);
    if (!latest) return std::unexpected(latest.error());
    if (!*latest) {
        std::string note = fmt::format("no log files in {}\n", home.string());
        (void)std::fwrite(note.data(), 1, note.size(), o.err);
        (void)std::fflush(o.err);
        return {};
    }
    StdoutLock lock(o.out);
    fs::path current = **latest;
    std::uint64_t offset;
    {
        Fd fd(::open(current.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) return std::unexpected(os_error(fmt::format("open {}", current.string()), errno));
        auto range = tail_start(fd.get(), lines);
        if (!range) return std::unexpected(range.error());
        if (auto r = print_lines(fd.get(), *range, o.out); !r) return r;
        offset = range->end;
    }
    if (!follow) return {};
    while (!(o.stop && o.stop())) {
        std::this_thread::sleep_for(o.poll_interval);
        if (auto newest = latest_log_file(home); newest && *newest && **newest != current) {
            current = **newest;
            offset = 0;
        }
        Fd fd(::open(current.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) continue;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error("", errno));
        if (static_cast<std::uint64_t>(st.st_size) < offset) offset = 0;
        auto copied = copy_from(fd.get(), offset, o.out);
        if (!copied) return std::unexpected(copied.error());
        offset += *copied;
    }
    return {};
}

std::expected<void, LocalError> run(std::uint64_t lines, bool follow) {
    auto home = tolva_home();
    if (!home) return std::unexpected(home.error());
    return run_in(*home, lines, follow, RunOptions{});
}

}  // namespace tolva::cli::logs

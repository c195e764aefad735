/*
 * Turns debug evidence into indented JSON, either as a string in memory or as a stream into a
 * staged export file. Both routes walk the records with cj::write_any into a DebugSink, which
 * wraps the shared pretty writer, adjusts its floating-point numbers and, when it has a
 * descriptor, empties its buffer as it fills. An export is written to a temporary file first and
 * takes its final name only after the content has been written and finished, so a failure before
 * that step does not leave a partial file under the destination name.
 */
#include "tolva/cli/commands/debug_export.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json/codec.hpp"
#include "common/json/writer.hpp"
#include "tolva/cli/commands/staged_file.hpp"

namespace tolva::cli::debug {

namespace cj = common::json;

namespace {

// The pretty writer with the debug documents' number form: a scientific exponent carries its
// sign ("1e+16"), and numbers inside generic values follow the same rule. When given a
// descriptor, the text is handed on whenever a buffer's worth has gathered.
class DebugSink {
public:
    // Both the writer and this class work on the caller's string, which must outlive the sink.
    // With the default descriptor of -1 nothing is flushed and the text simply stays in that
    // string.
    explicit DebugSink(std::string& out, int fd = -1) : writer_(out, cj::Style::Pretty), out_(out), fd_(fd) {}

    void begin_object() { writer_.begin_object(); }
    void key(std::string_view k) { writer_.key(k); }
    void end_object() { writer_.end_object(); }
    void begin_array() { writer_.begin_array(); }
    void end_array() {
        writer_.end_array();
        maybe_flush();
    }
    void null() { writer_.null(); }
    void boolean(bool v) { writer_.boolean(v); }
    template <std::integral I>
    void integer(I v) {
        writer_.integer(v);
    }
    void signed_integer(std::int64_t v) { writer_.signed_integer(v); }
    void unsigned_integer(std::uint64_t v) { writer_.unsigned_integer(v); }
    // Remembers where the number starts and looks for an exponent only from there, so letters in
    // earlier text are not touched: "1e16" becomes "1e+16", while "1e-7" and "0.5" stay as they
    // are. No flush happens in between, which would make the saved position wrong.
    void floating(double v) {
        const std::size_t start = out_.size();
        writer_.floating(v);
        // The shared writer leaves a non-negative exponent unsigned; the number is the buffer's tail.
        auto e = out_.find('e', start);
        if (e != std::string::npos && e + 1 < out_.size() && out_[e + 1] != '-') out_.insert(e + 1, 1, '+');
    }
    void string(std::string_view v) {
        writer_.string(v);
        maybe_flush();
    }
    // Walks arrays and objects itself instead of handing them to the writer, because a double deep
    // inside must also pass through floating. The remaining scalar types need no change and go
    // straight to the writer. Recursion is as deep as the value is nested.
    void value(const nlohmann::json& v) {
        using value_t = nlohmann::json::value_t;
        switch (v.type()) {
            case value_t::number_float: floating(v.get<double>()); break;
            case value_t::array:
                begin_array();
                for (const auto& e : v) value(e);
                end_array();
                break;
            case value_t::object:
                begin_object();
                for (const auto& [k, e] : v.get_ref<const nlohmann::json::object_t&>()) {
                    key(k);
                    value(e);
                }
                end_object();
                break;
            default: writer_.value(v);
        }
    }

    // The first write error, as its error number; 0 while every write succeeded.
    int error() const { return error_; }
    // Writes out the whole buffer, continuing after short writes. The first failure is kept and
    // later calls return at once, so error() still reports the original cause after the walk has
    // ended.
    void flush() {
        if (fd_ < 0 || error_ != 0) return;
        const char* p = out_.data();
        std::size_t left = out_.size();
        while (left > 0) {
            ssize_t n = ::write(fd_, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                error_ = errno;
                return;
            }
            // No progress without an error would make the loop run forever, so it is turned into
            // an I/O error.
            if (n == 0) {
                error_ = EIO;
                return;
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        out_.clear();
    }

private:
    // The threshold is tested after strings and array ends, not after each token, so a buffer can
    // pass 65536 bytes before it is written. The 80 KiB reserved in write_debug_recording leaves
    // room for that overshoot without growing the string.
    static constexpr std::size_t flush_at = 64 * 1024;
    void maybe_flush() {
        if (fd_ >= 0 && out_.size() >= flush_at) flush();
    }

    cj::Writer writer_;
    std::string& out_;
    int fd_;
    int error_ = 0;
};

template <class T>
std::string render(const T& value) {
    std::string out;
    out.reserve(128);
    DebugSink sink(out);
    cj::write_any(sink, value);
    return out;
}

// Appends the detail to the first cause, where there is one, so the path appears beside the
// system's description and not in the context message.
LocalError context_with_os(std::string context, int err, std::string detail = {}) {
    auto e = ipc_client::os_error(std::move(context), err);
    if (!detail.empty() && !e.causes.empty()) e.causes.front() += detail;
    return e;
}

}  // namespace

std::string render_evidence(const DebugResult& result) { return render(result); }

std::string render_recording(const DebugRecording& recording) { return render(recording); }

std::expected<void, int> write_debug_recording(int fd, const DebugRecording& recording) {
    std::string buffer;
    buffer.reserve(80 * 1024);
    DebugSink sink(buffer, fd);
    cj::write_any(sink, recording);
    // Text below the threshold is still in the buffer when the walk ends; without this last flush
    // the tail of the document, or all of a small one, would be lost.
    sink.flush();
    if (sink.error() != 0) return std::unexpected(sink.error());
    return {};
}

// Steps run in a fixed order: create the temporary file, write, finish, commit. The staging
// directory is derived from the destination, and each step returns with its own message on
// failure.
std::expected<std::uint64_t, LocalError> export_debug_recording(const DebugRecording& recording,
                                                                const std::filesystem::path& destination) {
    auto writer = staged::StagedWriter::create_unique(staged::staging_dir(destination), ".tmp", "", 65536);
    if (!writer) {
        auto e = std::move(writer.error());
        // The original message moves down to become the first cause, ahead of the causes it had,
        // so the user reads "create export file" first and the detail after it.
        std::vector<std::string> causes{e.message};
        causes.insert(causes.end(), e.causes.begin(), e.causes.end());
        e.causes = std::move(causes);
        e.message = "create export file";
        return std::unexpected(std::move(e));
    }
    // The path is copied now so that a later write error can name the temporary file.
    const auto temp = writer->path();
    // The recording goes directly to the descriptor, past the writer object; the closing line feed
    // is then added through append, after the document.
    if (auto w = write_debug_recording(writer->fd(), recording); !w)
        return std::unexpected(context_with_os("write debug export", w.error(), fmt::format(" at path \"{}\"", temp.string())));
    if (auto w = writer->append("\n"); !w) {
        auto e = std::move(w.error());
        return std::unexpected(ipc_client::local_error("finish debug export", {e.message}));
    }
    struct stat st {};
    if (::fstat(writer->fd(), &st) != 0) return std::unexpected(context_with_os("stat debug export", errno));
    auto staged = writer->finish();
    if (!staged) return std::unexpected(ipc_client::local_error("sync debug export", {staged.error().message}));
    // The false goes with the message below: an existing destination makes the export fail and is
    // not replaced.
    if (auto c = staged::commit_staged_file(*staged, destination, false); !c)
        return std::unexpected(ipc_client::local_error("save debug export (destination must not exist)",
                                                       {"failed to persist temporary file: " + c.error().message}));
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace tolva::cli::debug

/*
 * Decides which events pass a level and target filter, formats them in UTC, and sends them as JSON
 * lines to a daily file and as text to a file descriptor. install() publishes one Pipeline for the
 * process, and event() reaches it through an atomic pointer; emit() does the same work on a
 * pipeline passed to it. Text lines are written on the calling thread, while JSON lines go through
 * FileWriter's queue to its own thread. Releasing the Guard stops that thread and gives it a
 * limited time to finish the queue.
 */
#include "common/log/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/json/writer.hpp"

namespace common::log {

namespace {

// Maps a word to the numeric scale that Filter compares against: 0 lets nothing through, 5 is the
// most detailed. Level is cast to the same scale, so its enumerators must stay in step with these
// numbers. Only ASCII letters are folded, independent of locale.
std::optional<std::uint8_t> parse_level_word(std::string_view w) {
    std::string lower;
    for (char c : w) lower += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    if (lower == "off") return 0;
    if (lower == "error") return 1;
    if (lower == "warn") return 2;
    if (lower == "info") return 3;
    if (lower == "debug") return 4;
    if (lower == "trace") return 5;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The accepted characters leave out ',' and '=', which Filter::parse uses as separators, so a part
// such as "a=b=debug" is rejected: its level word would be "b=debug".
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == ':' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// A directive covers the target itself and whatever lies below it at a "::" boundary: "net"
// matches "net" and "net::tcp", but not "network".
bool target_matches(std::string_view directive, std::string_view target) {
    if (target.size() < directive.size() || target.compare(0, directive.size(), directive) != 0) return false;
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

// gmtime_r fills a local struct. Logging threads and the writer thread both come through here, so
// gmtime's shared static buffer would not do.
std::tm utc_tm(SystemTime t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    return tm;
}

// Length of the C1 control character (U+0080 to U+009F, two bytes in UTF-8) at `i`, or 0.
std::size_t c1_at(std::string_view s, std::size_t i) {
    // The bounds test comes first, so a 0xc2 as the last byte gives 0 and is treated as an
    // ordinary byte.
    return i + 1 < s.size() && static_cast<unsigned char>(s[i]) == 0xc2 &&
                   static_cast<unsigned char>(s[i + 1]) >= 0x80 && static_cast<unsigned char>(s[i + 1]) <= 0x9f
               ? 2
               : 0;
}

// Keeps text on one line and free of terminal control sequences: a newline becomes \x0a and ESC
// becomes \x1b. Bytes of other UTF-8 characters pass through unchanged.
void append_control_escaped(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    auto escape = [&](unsigned char c) {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        // The backslash is doubled so that a literal "\x1b" typed in a message stays
        // distinguishable from an escaped ESC byte.
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            escape(c);
        } else if (c1_at(s, i)) {
            // Both bytes of the pair are escaped and ++i consumes the second: U+0085 becomes
            // \xc2\x85.
            escape(c);
            escape(static_cast<unsigned char>(s[++i]));
        } else {
            out += static_cast<char>(c);
        }
    }
}

// A JSON string whose DEL and C1 characters are escaped as well: JSON requires it only for C0,
// but a log file is read with tools that would act on them.
void append_json_text(std::string& out, std::string_view s) {
    // Only the literal appended by this call is scanned; the part of the line already in the
    // buffer stays as it is.
    std::size_t from = out.size();
    json::append_escaped(out, s);
    for (std::size_t i = from; i < out.size(); ++i) {
        auto c = static_cast<unsigned char>(out[i]);
        std::size_t n = c == 0x7f ? 1 : c1_at(out, i);
        if (n == 0) continue;
        unsigned code = n == 1 ? 0x7f : static_cast<unsigned char>(out[i + 1]);
        auto escaped = fmt::format("\\u{:04x}", code);
        out.replace(i, n, escaped);
        // The escape is six characters long, so i moves on by five to its last one and the loop's
        // ++i steps past it. The text just inserted is not scanned again.
        i += escaped.size() - 1;
    }
}

// Strings are escaped but not quoted here. The bool and double branches come before the fmt
// fallback to fix their spelling: 1.0 is written "1.0", and a non-finite value "null".
void append_value_text(std::string& out, const Value& value) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>)
                out += v ? "true" : "false";
            else if constexpr (std::is_same_v<T, std::string>)
                append_control_escaped(out, v);
            else if constexpr (std::is_same_v<T, double>)
                json::append_double(out, v);
            else
                out += fmt::format("{}", v);
        },
        value.v);
}

// Same dispatch as append_value_text, except that strings become quoted JSON literals.
// append_double turns NaN and infinities into null, which keeps the line valid JSON.
void append_value_json(std::string& out, const Value& value) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>)
                out += v ? "true" : "false";
            else if constexpr (std::is_same_v<T, std::string>)
                append_json_text(out, v);
            else if constexpr (std::is_same_v<T, double>)
                json::append_double(out, v);
            else
                out += fmt::format("{}", v);
        },
        value.v);
}

// write() may accept only part of the bytes, so the rest is offered again until none is left. An
// interrupted call is repeated; another error abandons what remains.
void write_fully(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // outputs never report their own failures
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The daily file: one writer thread, a bounded queue that drops new lines when full.
class FileWriter : public std::enable_shared_from_this<FileWriter> {
public:
    explicit FileWriter(FileOutput out) : out_(std::move(out)) {}
    ~FileWriter() {
        if (fd_ >= 0) ::close(fd_);
    }

    // Separate from the constructor because shared_from_this() needs an owning shared_ptr to exist
    // already. The thread's closure holds its own reference, so the object outlives run() even
    // when stop() detaches the thread.
    void start() {
        auto self = shared_from_this();
        thread_ = std::thread([self] { self->run(); });
    }

    // Never waits for the disk: a line that finds the queue full or the writer stopping is counted
    // and discarded. The capacity limits queue_ alone; lines the writer has already swapped into
    // its batch no longer count towards it.
    void push(std::string line) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_ || queue_.size() >= out_.queue_capacity) {
                ++dropped_;
                return;
            }
            queue_.push_back(std::move(line));
        }
        // Notified after the lock is released, so the woken thread does not run straight into a
        // held mutex.
        wake_.notify_one();
    }

    // Refuses new lines, then gives the writer up to one second to empty the queue. Only the first
    // call does this; a later one returns at once, even if the first is still waiting.
    void stop() {
        {
            std::unique_lock lock(mutex_);
            if (stop_requested_) return;
            stop_requested_ = true;
            stopping_ = true;
        }
        wake_.notify_all();
        std::unique_lock lock(mutex_);
        // The done_ predicate covers a writer that finished before this wait began, whose
        // notification would otherwise be missed.
        bool finished = done_cv_.wait_for(lock, std::chrono::seconds(1), [&] { return done_; });
        lock.unlock();
        if (thread_.joinable()) {
            if (finished)
                thread_.join();
            else
                thread_.detach();
        }
    }

    std::uint64_t dropped() const {
        std::lock_guard lock(mutex_);
        return dropped_;
    }

private:
    // The thread's loop: take all queued lines under the lock, write them without it. Callers of
    // push() are therefore held up only for the swap, not for disk writes.
    void run() {
        std::deque<std::string> batch;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return !queue_.empty() || stop_requested_; });
                batch.swap(queue_);
                // Stopping needs an empty batch as well, so lines queued before stop() are written
                // first. Since push() refuses lines by then, the following pass finds the queue
                // empty and ends.
                if (batch.empty() && stop_requested_) {
                    done_ = true;
                    done_cv_.notify_all();
                    return;
                }
            }
            for (auto& line : batch) write_line(line);
            batch.clear();
        }
    }

    // Runs only on the writer thread, which is why fd_ and date_ need no lock. The day is that of
    // writing, not of the line's timestamp, so a line stamped just before midnight UTC can land in
    // the next day's file.
    void write_line(const std::string& line) {
        auto date = utc_date(std::chrono::system_clock::now());
        if (fd_ < 0 || date != date_) {
            if (fd_ >= 0) ::close(fd_);
            date_ = date;
            auto path = out_.directory / (out_.prefix + "." + date);
            do {
                // O_APPEND continues a file left by an earlier run of the same day, and 0600 gives
                // a newly created one to its owner alone.
                fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
            } while (fd_ < 0 && errno == EINTR);
            if (fd_ < 0) {
                date_.clear();  // try again with the next line
                return;
            }
        }
        write_fully(fd_, line);
    }

    FileOutput out_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_cv_;
    std::deque<std::string> queue_;
    bool stop_requested_ = false;
    bool stopping_ = false;
    bool done_ = false;
    std::uint64_t dropped_ = 0;
    std::thread thread_;
    int fd_ = -1;
    std::string date_;
};

}  // namespace

// Settings and the optional file writer of one logging setup. Emitting threads read config without
// a lock, so it must not change once the pipeline is shared.
class Pipeline {
public:
    explicit Pipeline(Config c) : config(std::move(c)) {
        if (config.file) {
            file = std::make_shared<FileWriter>(*config.file);
            file->start();
        }
    }
    Config config;
    std::shared_ptr<FileWriter> file;
};

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    // Reached only by a value outside the enumerators, for instance one made by a cast.
    return "INFO";
}

// Reads a comma-separated list such as "info,net=debug,db": the default becomes 3, "net" gets 4,
// and the bare target "db" gets 5, everything. Empty parts are skipped, one malformed part rejects
// the whole text, and a text with no usable part gives nullopt. The last default level given wins.
std::optional<Filter> Filter::parse(std::string_view text) {
    Filter f;
    bool any_default = false;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto comma = text.find(',', start);
        auto part = trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        // One past the end finishes the loop. The loop condition uses <=, so start may equal the
        // size after a trailing comma, which just yields an empty part.
        start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
        if (part.empty()) continue;
        auto eq = part.find('=');
        if (eq == std::string_view::npos) {
            // Level words are tried first, so a target that is itself called "debug" can only be
            // named with "debug=...".
            if (auto lvl = parse_level_word(part)) {
                f.default_level_ = *lvl;
                any_default = true;
            } else if (valid_target(part)) {
                f.directives_.push_back({std::string(part), 5});
            } else {
                return std::nullopt;
            }
            continue;
        }
        auto target = trim(part.substr(0, eq));
        auto lvl = parse_level_word(trim(part.substr(eq + 1)));
        if (!lvl || !valid_target(target)) return std::nullopt;
        f.directives_.push_back({std::string(target), *lvl});
    }
    if (!any_default && f.directives_.empty()) return std::nullopt;
    return f;
}

// An unset variable and one that does not parse both fall back to the Info level.
Filter Filter::from_env(const char* variable) {
    if (const char* v = std::getenv(variable)) {
        if (auto f = parse(v)) return *f;
    }
    return level(Level::Info);
}

Filter Filter::level(Level level) {
    Filter f;
    f.default_level_ = static_cast<std::uint8_t>(level);
    return f;
}

// The longest matching directive decides, whatever its place in the list: with
// "net=error,net::tcp=trace", the target "net::tcp::rx" gets trace. Of two equally long matches
// the first stays, because the comparison is strict. Without a match the default level applies.
bool Filter::allows(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_)
        if (target_matches(d.target, target) && (!best || d.target.size() > best->target.size())) best = &d;
    auto limit = best ? best->level : default_level_;
    return static_cast<std::uint8_t>(level) <= limit;
}

// An upper bound over all targets: a level above it is refused by allows() for every target, while
// one at or below it may still be refused for some.
std::uint8_t Filter::max_level() const {
    auto m = default_level_;
    for (const auto& d : directives_) m = std::max(m, d.level);
    return m;
}

std::string escape_control(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_control_escaped(out, text);
    return out;
}

std::string rfc3339_micros(SystemTime t) {
    auto tm = utc_tm(t);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() % 1000000;
    if (micros < 0) micros += 1000000;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

// Zero-padded year-month-day. FileWriter uses it as the file name's suffix and compares it as a
// string to notice a new day.
std::string utc_date(SystemTime t) {
    auto tm = utc_tm(t);
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// One object per line, ended by a newline. An empty message is left out altogether, so `first`
// tracks whether a field still needs a comma before it.
std::string format_json_line(SystemTime t, Level level, std::string_view target, std::string_view message,
                             const std::vector<Field>& fields) {
    std::string out;
    out.reserve(128 + message.size());
    out += "{\"timestamp\":\"";
    out += rfc3339_micros(t);
    out += "\",\"level\":\"";
    out += level_name(level);
    out += "\",\"fields\":{";
    bool first = true;
    if (!message.empty()) {
        out += "\"message\":";
        append_json_text(out, message);
        first = false;
    }
    for (const auto& f : fields) {
        if (!first) out += ',';
        first = false;
        append_json_text(out, f.name);
        out += ':';
        append_value_json(out, f.value);
    }
    out += "},\"target\":";
    append_json_text(out, target);
    out += "}\n";
    return out;
}

// Target, message, field names and string values are escaped, so the only raw ESC bytes in the
// line are the colour codes added here when ansi is set.
std::string format_text_line(SystemTime t, Level level, std::string_view target, std::string_view message,
                             const std::vector<Field>& fields, bool ansi) {
    std::string out;
    auto dim = [&](std::string_view s) {
        if (ansi) out += "\x1b[2m";
        out += s;
        if (ansi) out += "\x1b[0m";
    };
    dim(rfc3339_micros(t));
    out += ' ';
    std::string_view color;
    std::string_view padded;
    switch (level) {
        case Level::Error: color = "\x1b[31m"; padded = "ERROR"; break;
        // Four-letter names get a leading space, which keeps the columns after the level aligned.
        case Level::Warn: color = "\x1b[33m"; padded = " WARN"; break;
        case Level::Info: color = "\x1b[32m"; padded = " INFO"; break;
        case Level::Debug: color = "\x1b[34m"; padded = "DEBUG"; break;
        case Level::Trace: color = "\x1b[35m"; padded = "TRACE"; break;
    }
    if (ansi) out += color;
    out += padded;
    if (ansi) out += "\x1b[0m";
    out += ' ';
    dim(escape_control(target) + ":");
    out += ' ';
    append_control_escaped(out, message);
    for (const auto& f : fields) {
        out += ' ';
        if (ansi) out += "\x1b[3m";
        append_control_escaped(out, f.name);
        if (ansi) out += "\x1b[0m";
        out += '=';
        append_value_text(out, f.value);
    }
    out += '\n';
    return out;
}

std::shared_ptr<Pipeline> make_pipeline(Config config) { return std::make_shared<Pipeline>(std::move(config)); }

// Works on the given pipeline and leaves the installed one alone. Both outputs share a single time
// reading, so their lines carry the same timestamp.
void emit(Pipeline& p, Level level, std::string_view target, std::string_view message, Fields fields) {
    std::vector<Field> list(fields);
    if (!p.config.filter.allows(level, target)) return;
    auto now = std::chrono::system_clock::now();
    if (p.file) p.file->push(format_json_line(now, level, target, message, list));
    if (p.config.to_stderr) write_fully(p.config.stderr_fd, format_text_line(now, level, target, message, list, p.config.ansi));
}

namespace {
std::mutex g_install_mutex;
// Owns the installed pipeline and is not reset when the Guard goes, so the raw pointer in
// g_pipeline stays valid for threads still logging.
std::shared_ptr<Pipeline> g_keep;
std::atomic<Pipeline*> g_pipeline{nullptr};

void emit_list(Level level, std::string_view target, std::string_view message, const std::vector<Field>& list) {
    // The acquire load pairs with the release store in install(): a thread that sees the pointer
    // also sees the finished Pipeline behind it.
    Pipeline* p = g_pipeline.load(std::memory_order_acquire);
    if (!p || !p->config.filter.allows(level, target)) return;
    auto now = std::chrono::system_clock::now();
    if (p->file) p->file->push(format_json_line(now, level, target, message, list));
    if (p->config.to_stderr)
        write_fully(p->config.stderr_fd, format_text_line(now, level, target, message, list, p->config.ansi));
}
}  // namespace

Guard& Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        // The pipeline held so far is stopped before the new one is taken over, which can wait for
        // its writer. The self-assignment test keeps a guard from stopping its own pipeline.
        release();
        pipeline_ = std::move(other.pipeline_);
    }
    return *this;
}

Guard::~Guard() { release(); }

// Ends file output only. An installed pipeline stays reachable through g_pipeline: later events
// still go to stderr if configured, and their file lines are counted as dropped. An empty or
// moved-from guard does nothing here.
void Guard::release() {
    if (pipeline_ && pipeline_->file) pipeline_->file->stop();
    pipeline_.reset();
}

std::uint64_t Guard::dropped() const { return pipeline_ && pipeline_->file ? pipeline_->file->dropped() : 0; }

// The first call wins. A later one discards its config and returns an empty Guard, whose release
// has no effect and whose dropped() is 0.
Guard install(Config config) {
    std::lock_guard lock(g_install_mutex);
    if (g_keep) return Guard{};
    auto p = make_pipeline(std::move(config));
    g_keep = p;
    g_pipeline.store(p.get(), std::memory_order_release);
    return Guard(std::move(p));
}

bool installed() { return g_pipeline.load(std::memory_order_acquire) != nullptr; }

bool enabled(Level level, std::string_view target) {
    Pipeline* p = g_pipeline.load(std::memory_order_acquire);
    return p && p->config.filter.allows(level, target);
}

// The filter is asked before the fields are copied into a vector, so a disabled event costs no
// allocation here.
void event(Level level, std::string_view target, std::string_view message, Fields fields) {
    if (!enabled(level, target)) return;
    emit_list(level, target, message, std::vector<Field>(fields));
}

// The vector already exists, so the filter check is left to emit_list.
void event(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields) {
    emit_list(level, target, message, fields);
}

}  // namespace common::log

#pragma once
// Structured logging shared by the programs: events with a level, a target (the module path
// of the code that logs), a message and named fields, filtered once and sent to a daily
// JSON-lines file (through a bounded queue and one writer thread, so logging never blocks) and
// to standard error as styled text.
//
//   common::log::info("tolva::daemon::start", "daemon ready", {{"pid", pid}, {"sock", path}});

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace common::log {

// Ordered from the least to the most verbose; a filter at level L passes L and everything less
// verbose.
enum class Level : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);  // "ERROR", "WARN", ...

// A field value: numbers and booleans stay numbers and booleans in the JSON line; everything
// else is text.
struct Value {
    std::variant<bool, std::int64_t, std::uint64_t, double, std::string> v;

    Value(bool b) : v(b) {}
    Value(int i) : v(static_cast<std::int64_t>(i)) {}
    Value(long i) : v(static_cast<std::int64_t>(i)) {}
    Value(long long i) : v(static_cast<std::int64_t>(i)) {}
    Value(unsigned i) : v(static_cast<std::uint64_t>(i)) {}
    Value(unsigned long i) : v(static_cast<std::uint64_t>(i)) {}
    Value(unsigned long long i) : v(static_cast<std::uint64_t>(i)) {}
    Value(unsigned short i) : v(static_cast<std::uint64_t>(i)) {}
    Value(double d) : v(d) {}
    Value(std::string s) : v(std::move(s)) {}
    Value(std::string_view s) : v(std::string(s)) {}
    Value(const char* s) : v(std::string(s)) {}
    Value(const std::filesystem::path& p) : v(p.string()) {}
};

struct Field {
    std::string_view name;
    Value value;
};

using Fields = std::initializer_list<Field>;
using SystemTime = std::chrono::system_clock::time_point;

// Directives separated by ",": a level ("info"), or a target and a level
// ("tolva::daemon::ipc=debug"), or a bare target (every level of it). Level words: off, error,
// warn, info, debug, trace, in any case. The longest target that is the event's target or one
// of its "::" parents decides; otherwise the bare level; otherwise error.
class Filter {
public:
    static std::optional<Filter> parse(std::string_view text);
    // The variable's value when it is set and parses as a whole, otherwise "info".
    static Filter from_env(const char* variable);
    static Filter level(Level level);

    bool allows(Level level, std::string_view target) const;
    // The most verbose level any directive lets through (0 when every directive is off).
    std::uint8_t max_level() const;

private:
    struct Directive {
        std::string target;  // empty: the default level
        std::uint8_t level;  // 0 = off
    };
    std::vector<Directive> directives_;
    std::uint8_t default_level_ = static_cast<std::uint8_t>(Level::Error);
};

// "2026-12-17T01:34:30.123456Z"
std::string rfc3339_micros(SystemTime t);
// "2026-12-17"
std::string utc_date(SystemTime t);

// The text with every control character (C0, DEL and the C1 range written as UTF-8) and every
// backslash escaped as "\xNN" per byte, so that whatever a caller passes, one text stays on one
// line and cannot drive a terminal, and an escape in the output always means an escaped byte.
std::string escape_control(std::string_view text);

// The file line (JSON object and a line feed) and the standard-error line of one event.
std::string format_json_line(SystemTime t, Level level, std::string_view target, std::string_view message,
                             const std::vector<Field>& fields);
std::string format_text_line(SystemTime t, Level level, std::string_view target, std::string_view message,
                             const std::vector<Field>& fields, bool ansi);

struct FileOutput {
    std::filesystem::path directory;
    std::string prefix;  // file names are prefix + "." + UTC date
    std::size_t queue_capacity = 128000;
};

struct Config {
    Filter filter = Filter::level(Level::Info);
    std::optional<FileOutput> file;
    bool to_stderr = true;
    bool ansi = true;
    int stderr_fd = 2;
};

class Pipeline;

// Owns the file writer thread. Releasing it asks the writer to stop (waiting at most 100 ms
// for room in the queue) and waits at most 1 s for what is queued to be written.
class Guard {
public:
    Guard() = default;
    explicit Guard(std::shared_ptr<Pipeline> p) : pipeline_(std::move(p)) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard();
    void release();
    // Lines dropped so far because the queue was full.
    std::uint64_t dropped() const;

private:
    std::shared_ptr<Pipeline> pipeline_;
};

// Builds a pipeline without installing it (tests, benchmarks).
std::shared_ptr<Pipeline> make_pipeline(Config config);
void emit(Pipeline& pipeline, Level level, std::string_view target, std::string_view message, Fields fields);

// Installs the process-wide pipeline. When one is installed already it stays and the new one
// is dropped; the returned guard then owns nothing. A file output that cannot be written loses
// its lines without a message: standard error carries on.
Guard install(Config config);
bool installed();

bool enabled(Level level, std::string_view target);
void event(Level level, std::string_view target, std::string_view message, Fields fields = {});
void event(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields);

inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
    event(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
    event(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
    event(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
    event(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
    event(Level::Trace, target, message, fields);
}

}  // namespace common::log

/*
 * Keeps an audit trail of browser sessions as one append-only file of JSON lines per run, with a
 * summary of each run in memory. Jobs posted from other threads pass through one queue to a writer
 * thread, which runs them in order; the methods that change the shared state hold mutex_. A
 * session opens a run, begin writes an operation's start and hands out a ticket, and finish or
 * context use that ticket to add to the same run. The index in runs_ is loaded from the files once
 * and then follows the written records.
 */
#include "tolva/daemon/audit/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/json/codec.hpp"
#include "common/random/random.hpp"
#include "common/url/url.hpp"
#include "tolva/daemon/audit/redact.hpp"

namespace tolva::daemon::audit {

namespace {

using nlohmann::json;

std::string os_error(std::string_view what, int err) { return std::string(what) + ": " + std::strerror(err); }

// Closes on every path.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// A record line as the reader takes it: the data's text is kept, so the first record's run
// summary is decoded from it strictly (a repeated key is an error there too).
struct RawJson {
    json value;
    std::string text;
};

struct EventLine {
    std::uint64_t at = 0;
    std::string kind;
    std::optional<std::string> operation_id;
    RawJson data;
};

}  // namespace
}  // namespace tolva::daemon::audit

// Reads a value together with its text. A text source gives the raw slice, which is kept and then
// parsed; any other source has only the value, so the text is written anew from it.
template <>
struct common::json::Codec<tolva::daemon::audit::RawJson> {
    template <class Src>
    static std::expected<void, Error> read(Src& src, tolva::daemon::audit::RawJson& out) {
        if constexpr (requires { src.read_raw(); }) {
            auto raw = src.read_raw();
            if (!raw) return std::unexpected(std::move(raw.error()));
            out.text.assign(*raw);
            auto v = common::json::parse(out.text);
            if (!v) return std::unexpected(std::move(v.error()));
            out.value = std::move(*v);
            return {};
        } else {
            if (auto r = src.read_value(out.value); !r) return r;
            out.text = common::json::write(out.value);
            return {};
        }
    }
    template <class Sink>
    static void write(Sink& sink, const tolva::daemon::audit::RawJson& v) {
        sink.value(v.value);
    }
};

// The keys must match what AuditEvent::serialize writes. operation_id is optional because
// serialize leaves the key out when there is none.
template <>
struct common::json::Record<tolva::daemon::audit::EventLine> {
    using T = tolva::daemon::audit::EventLine;
    static constexpr std::string_view name = "AuditEvent";
    static constexpr auto fields = std::tuple{common::json::required("at", &T::at), common::json::required("kind", &T::kind),
                                              common::json::optional("operation_id", &T::operation_id),
                                              common::json::required("data", &T::data)};
};

// Reads back what AuditRun::to_json put into the data of a started record. A required key renamed
// on one side alone makes load_runs refuse the files already written.
template <>
struct common::json::Record<tolva::daemon::audit::AuditRun> {
    using T = tolva::daemon::audit::AuditRun;
    static constexpr std::string_view name = "AuditRun";
    static constexpr auto fields = std::tuple{
        common::json::required("id", &T::id),
        common::json::required("browser_id", &T::browser_id),
        common::json::required("session_id", &T::session_id),
        common::json::required("started_at", &T::started_at),
        common::json::required("recorded_at", &T::recorded_at),
        common::json::required("updated_at", &T::updated_at),
        common::json::required("status", &T::status),
        common::json::optional("name", &T::name),
        common::json::optional("site", &T::site),
        common::json::required("operations", &T::operations),
        common::json::required("errors", &T::errors),
        common::json::required("partial", &T::partial)};
};

namespace tolva::daemon::audit {

namespace asio = boost::asio;

std::uint64_t wall_clock_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 reads as 0; the cast to unsigned would turn -1 into a huge time.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

namespace {

std::optional<std::string> text_of(const json& v, const char* key) {
    if (!v.is_object()) return std::nullopt;
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A UTF-8 rendering of a path; bytes that are not UTF-8 read as U+FFFD.
std::string lossy(const std::string& bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        auto c = static_cast<unsigned char>(bytes[i]);
        // The lead byte gives the length: 0xE2 >> 4 is 14, so three bytes are tried; a stray
        // continuation byte matches no pattern and gives 0.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = n > 0 && i + n <= bytes.size();
        for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
        if (ok && common::json::parse("\"" + bytes.substr(i, n) + "\"")) {
            out.append(bytes, i, n);
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

}  // namespace

// ---- records ----

void AuditRun::apply(const AuditEvent& event) {
    // Runs after a record has been written and again when load_runs replays a file, so both ways
    // give the same summary. A kind not named below moves the time and may set the site.
    updated_at = event.at;
    const auto& d = event.data;
    if (event.kind == "ended") {
        auto s = text_of(d, "status");
        status = s ? *s : "interrupted";
    } else if (event.kind == "named") {
        name = text_of(d, "name");
    } else if (event.kind == "paused" || event.kind == "resumed") {
        // Calls made while auditing was off are missing from the run, so it stays marked as
        // partial for good.
        partial = true;
    } else if (event.kind == "operation_started") {
        ++operations;
    } else if (event.kind == "operation_finished") {
        // Only the status error counts: outcome_summary's unknown and cancelled leave the number
        // as it is.
        if (text_of(d, "status") == std::optional<std::string>("error")) ++errors;
    }
    // The first URL with a host settles the site, and pages visited later do not change it. A URL
    // that does not parse leaves the place open for the next event.
    if (site) return;
    auto url = text_of(d, "url");
    if (!url) url = text_of(d, "page_url");
    if (!url) return;
    if (auto parsed = common::url::parse(*url); parsed && parsed->host && !parsed->host->empty()) site = *parsed->host;
}

json AuditRun::to_json() const {
    return json{{"id", id},
                {"browser_id", browser_id},
                {"session_id", session_id},
                {"started_at", started_at},
                {"recorded_at", recorded_at},
                {"updated_at", updated_at},
                {"status", status},
                {"name", name ? json(*name) : json(nullptr)},
                {"site", site ? json(*site) : json(nullptr)},
                {"operations", operations},
                {"errors", errors},
                {"partial", partial}};
}

AuditEvent AuditEvent::make(std::string kind, std::optional<std::string> operation_id, json data) {
    return AuditEvent{wall_clock_ms(), std::move(kind), std::move(operation_id), std::move(data)};
}

// One record is one line: read_lines splits at newlines, and append_event adds the closing one
// after this text.
std::string AuditEvent::serialize() const {
    std::string out;
    out.reserve(128);
    common::json::Writer w(out);
    w.begin_object();
    w.key("at");
    w.unsigned_integer(at);
    w.key("kind");
    w.string(kind);
    if (operation_id) {
        w.key("operation_id");
        w.string(*operation_id);
    }
    w.key("data");
    w.value(data);
    w.end_object();
    return out;
}

json AuditEvent::to_json() const {
    json out{{"at", at}, {"kind", kind}, {"data", data}};
    if (operation_id) out["operation_id"] = *operation_id;
    return out;
}

namespace {

// Every complete line of a run file as read, the data's text kept.
std::expected<std::vector<EventLine>, std::string> read_lines(const std::filesystem::path& path) {
    struct stat st{};
    // lstat does not follow a link, so a link, a folder or a pipe ends here; opening a pipe could
    // block until someone writes to it.
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(os_error("read audit file", errno));
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > READ_LIMIT)
        return std::unexpected(std::string("Invalid audit file"));
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (f.fd < 0) return std::unexpected(os_error("read audit file", errno));
    std::string bytes;
    char chunk[65536];
    for (;;) {
        auto n = ::read(f.fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error("read audit file", errno));
        }
        if (n == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
        // The file grew past the limit after the check: no more than the limit is ever held.
        if (bytes.size() > READ_LIMIT) return std::unexpected(std::string("Invalid audit file"));
    }
    std::vector<EventLine> out;
    std::size_t start = 0;
    for (;;) {
        auto nl = bytes.find('\n', start);
        // Text after the last newline is a record cut short and is left out: two full lines and
        // half a third give two records.
        if (nl == std::string::npos) break;
        auto line = std::string_view(bytes).substr(start, nl - start);
        start = nl + 1;
        auto rec = common::json::from_text<EventLine>(line);
        if (!rec) return std::unexpected("Audit record is damaged: " + rec.error().to_string());
        out.push_back(std::move(*rec));
    }
    return out;
}

AuditEvent to_event(EventLine&& line) {
    return AuditEvent{line.at, std::move(line.kind), std::move(line.operation_id), std::move(line.data.value)};
}

}  // namespace

std::expected<std::vector<AuditEvent>, std::string> AuditEvent::read_all(const std::filesystem::path& path) {
    auto lines = read_lines(path);
    if (!lines) return std::unexpected(lines.error());
    std::vector<AuditEvent> out;
    out.reserve(lines->size());
    for (auto& l : *lines) out.push_back(to_event(std::move(l)));
    return out;
}

// ---- summaries of tool calls ----

json parameter_summary(protocol::Method method, const json& params) {
    json out = json::object();
    out["method"] = std::string(protocol::wire_name(method));
    if (!params.is_object()) return out;
    for (const char* key : {"tab_id", "x", "y", "width", "height", "timeout_ms", "duration_ms"})
        if (auto it = params.find(key); it != params.end() && it->is_number()) out[key] = *it;
    if (auto it = params.find("ref"); it != params.end() && it->is_string()) {
        std::string_view ref = it->get_ref<const std::string&>();
        // @e12 becomes e12, an e followed by digits, and the ref is then kept as sent, with its @.
        // The limit of 15 leaves room for 14 digits; a ref of another form is dropped.
        std::string_view rest = ref;
        while (!rest.empty() && rest.front() == '@') rest.remove_prefix(1);
        bool element = !rest.empty() && rest.size() <= 15 && rest.front() == 'e' &&
                       std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (element) out["target"] = std::string(ref);
    }
    if (params.contains("selector")) out["selector_redacted"] = true;
    if (auto it = params.find("url"); it != params.end() && it->is_string())
        if (auto origin = safe_url(it->get_ref<const std::string&>())) out["url"] = *origin;
    // One flag stands for all of these: the record shows that input was given, not which key held
    // it or what it said.
    for (const char* key : {"value", "text", "expression", "key", "values", "prompt", "message", "default_prompt"})
        if (params.contains(key)) out["input_redacted"] = true;
    if (auto it = params.find("files"); it != params.end() && it->is_array()) out["file_count"] = it->size();
    return out;
}

json outcome_summary(const Outcome& outcome) {
    json out = json::object();
    if (!outcome) {
        using protocol::ErrorCode;
        auto code = outcome.error().code;
        // After a timeout or protocol error there is no telling whether the call took effect,
        // hence unknown; AuditRun::apply does not count it as an error.
        out["status"] = code == ErrorCode::Timeout || code == ErrorCode::ProtocolError    ? "unknown"
                        : code == ErrorCode::Cancelled || code == ErrorCode::UserAborted ? "cancelled"
                                                                                          : "error";
        out["error_code"] = std::string(protocol::wire_name(code));
        return out;
    }
    const json& v = *outcome;
    // A call may come back and still report failure in its body: ok set to false gives error,
    // while a missing or non-boolean ok gives completed.
    bool failed = v.is_object() && v.contains("ok") && v["ok"].is_boolean() && !v["ok"].get<bool>();
    out["status"] = failed ? "error" : "completed";
    if (!v.is_object()) return out;
    for (const char* key : {"tab_id", "ref_count", "truncated", "bytes", "file_count"})
        if (auto it = v.find(key); it != v.end() && (it->is_boolean() || it->is_number())) out[key] = *it;
    if (auto it = v.find("outcome"); it != v.end() && it->is_string()) {
        const auto& o = it->get_ref<const std::string&>();
        if (o == "done" || o == "timeout" || o == "disabled" || o == "cancelled" || o == "completed") out["outcome"] = o;
    }
    if (auto it = v.find("dialogs"); it != v.end() && it->is_array()) out["dialogs_handled"] = it->size();
    return out;
}

// ---- the store ----

AuditStore::AuditStore(std::optional<std::filesystem::path> directory)
    : directory_(std::move(directory)), writer_(&AuditStore::run_writer, queue_, this) {}

// Outside the writer thread this waits until the queued jobs have run: run_writer ends on an empty
// queue and not on the stop flag alone.
AuditStore::~AuditStore() {
    if (writer_.get_id() == std::this_thread::get_id()) {
        // The last holder let go inside a job (a coroutine frame released with its result):
        // the rest of the queue runs here, while the store still exists, and the thread,
        // which keeps only the queue alive, finds it empty and ends.
        std::deque<std::function<void(AuditStore&)>> rest;
        {
            std::lock_guard lock(queue_->mutex);
            queue_->stopping = true;
            // With stopping set under the same lock, a job submitted by one of these runs at once
            // in submit and is not left in a dead queue.
            rest.swap(queue_->jobs);
        }
        for (auto& job : rest) job(*this);
        writer_.detach();
        return;
    }
    {
        std::lock_guard lock(queue_->mutex);
        queue_->stopping = true;
    }
    queue_->ready.notify_all();
    if (writer_.joinable()) writer_.join();
}

// Takes its own share of the queue because the store may be gone when the last job returns; from
// then on only the queue is used.
void AuditStore::run_writer(std::shared_ptr<JobQueue> queue, AuditStore* store) {
    for (;;) {
        std::function<void(AuditStore&)> job;
        {
            std::unique_lock lock(queue->mutex);
            queue->ready.wait(lock, [&] { return queue->stopping || !queue->jobs.empty(); });
            if (queue->jobs.empty()) return;
            job = std::move(queue->jobs.front());
            queue->jobs.pop_front();
        }
        // A job that throws (memory exhaustion) loses its one record, never the writer.
        try {
            job(*store);
        } catch (...) {
        }
        queue->unfinished.fetch_sub(1);
    }
}

void AuditStore::submit(std::function<void(AuditStore&)> job) {
    {
        std::lock_guard lock(queue_->mutex);
        if (!queue_->stopping) {
            queue_->unfinished.fetch_add(1);
            queue_->jobs.push_back(std::move(job));
            // A moved-from std::function has no defined state; the null tells the code below that
            // the queue took the job.
            job = nullptr;
        }
    }
    // After the writer has stopped the job runs here, so nothing submitted is ever lost.
    if (job) job(*this);
    else queue_->ready.notify_one();
}

// A cheap test without a lock. Unfinished jobs count as yes, since one of them may be about to
// switch auditing on; a yes therefore does not promise a record.
bool AuditStore::may_record_calls() const { return any_enabled_.load() || queue_->unfinished.load() != 0; }

// The posting calls move their arguments into the job and leave the disk work to the writer. Jobs
// from one thread run in the order posted, so a session's start is handled before its end.
void AuditStore::post_session_started(SessionStart session) {
    submit([session = std::move(session)](AuditStore& s) { s.session_started(session); });
}

void AuditStore::post_session_ended(std::string session_id, std::string reason) {
    submit([session_id = std::move(session_id), reason = std::move(reason)](AuditStore& s) { s.session_ended(session_id, reason); });
}

void AuditStore::post_set_name(std::string session_id, std::string name) {
    submit([session_id = std::move(session_id), name = std::move(name)](AuditStore& s) { s.set_name(session_id, name); });
}

void AuditStore::post_marker(std::string session_id, std::string kind) {
    submit([session_id = std::move(session_id), kind = std::move(kind)](AuditStore& s) { s.marker(session_id, kind); });
}

void AuditStore::post_finish(Ticket ticket, Outcome outcome) {
    submit([ticket = std::move(ticket), outcome = std::move(outcome)](AuditStore& s) { s.finish(ticket, outcome); });
}

void AuditStore::post_context(std::string browser_id, json payload) {
    submit([browser_id = std::move(browser_id), payload = std::move(payload)](AuditStore& s) { s.context(browser_id, payload); });
}

std::size_t AuditStore::backlog() {
    std::lock_guard lock(queue_->mutex);
    return queue_->jobs.size();
}

// Returns once the jobs queued before it have run. It must not be called from a job, as the writer
// would then wait for itself.
void AuditStore::drain() {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    submit([&](AuditStore&) {
        std::lock_guard lock(m);
        done = true;
        // Notified under the lock because cv lives on the waiting stack: the waiter cannot return
        // and destroy it before this call is done.
        cv.notify_one();
    });
    // Locked after the submit, since a stopped store runs the job on this very thread and the job
    // locks m itself.
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
}

namespace {

// Runs `work` on the store's writer thread and resumes the awaiting coroutine on its own
// executor with the result. Nothing here is a coroutine: GCC 12 mishandles lambdas with
// captures inside coroutine bodies.
template <class R, class Work>
asio::awaitable<R> on_writer(AuditStore& store, Work work) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
        [&store, work = std::move(work)](auto handler) mutable {
            // Holds the caller's event loop open while the job is still in the queue; without it a
            // loop with nothing else to do could end.
            auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
            // The handler can be moved but not copied, while std::function needs a copyable job;
            // the shared pointer bridges the two.
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            store.submit([work = std::move(work), shared, guard = std::move(guard)](AuditStore& s) mutable {
                // Must not throw: the handler would then never be called and the coroutine would
                // wait for good, which is why both job types catch everything.
                R result = work(s);
                // Posted, so the coroutine resumes on its own executor and not on the writer
                // thread. The guard is let go after that, when the posted work keeps the loop
                // open.
                asio::post(guard.get_executor(), [shared, result = std::move(result)]() mutable { std::move(*shared)(std::move(result)); });
                guard.reset();
            });
        },
        asio::use_awaitable);
}

struct BeginJob {
    std::optional<std::string> session_id;
    protocol::Method method;
    json params;
    std::expected<std::optional<Ticket>, std::string> operator()(AuditStore& s) const {
        // The awaiting call must always be answered; an exception refuses it like a failed write.
        try {
            return s.begin(session_id, method, params);
        } catch (...) {
            return std::unexpected(std::string(BEGIN_FAILED));
        }
    }
};

struct ConfigureJob {
    std::string browser_id;
    bool enabled;
    bool operator()(AuditStore& s) const {
        try {
            return s.configure(browser_id, enabled).has_value();
        } catch (...) {
            return false;
        }
    }
};

}  // namespace

asio::awaitable<std::expected<std::optional<Ticket>, std::string>> AuditStore::begin_async(std::optional<std::string> session_id,
                                                                                            protocol::Method method,
                                                                                            json params) {
    // Three results come back: an error means the call must not go out, an empty value that it is
    // not recorded, and a ticket that a finish is owed. A ticket never finished stays open and
    // keeps its run from being deleted.
    return on_writer<std::expected<std::optional<Ticket>, std::string>>(*this,
                                                                        BeginJob{std::move(session_id), method, std::move(params)});
}

asio::awaitable<bool> AuditStore::configure_async(std::string browser_id, bool enabled) {
    return on_writer<bool>(*this, ConfigureJob{std::move(browser_id), enabled});
}

std::uint64_t AuditStore::generation(const std::string& browser_id) const {
    auto it = generations_.find(browser_id);
    return it == generations_.end() ? 0 : it->second;
}

std::string AuditStore::directory_text() const { return directory_ ? lossy(directory_->string()) : std::string(); }

std::optional<std::string> AuditStore::last_error(const std::string& browser_id) {
    std::lock_guard lock(mutex_);
    auto it = last_errors_.find(browser_id);
    if (it == last_errors_.end()) return std::nullopt;
    return it->second;
}

std::expected<std::filesystem::path, std::string> AuditStore::run_path(std::string_view id) const {
    // With just a-z, digits and the hyphen, an id can hold neither a slash nor a dot and so cannot
    // lead out of the directory.
    if (id.size() > ID_LIMIT) return std::unexpected(std::string("Invalid audit ID"));
    for (char c : id)
        if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return std::unexpected(std::string("Invalid audit ID"));
    if (!directory_) return std::unexpected(std::string(NO_DIRECTORY));
    return *directory_ / (std::string(id) + ".jsonl");
}

std::expected<void, std::string> AuditStore::ensure_directory() const {
    if (!directory_) return std::unexpected(std::string(NO_DIRECTORY));
    std::error_code ec;
    std::filesystem::create_directories(*directory_, ec);
    if (ec) return std::unexpected("create audit directory: " + ec.message());
    if (::chmod(directory_->c_str(), 0700) != 0) return std::unexpected(os_error("set audit directory permissions", errno));
    return {};
}

// The way by which records reach a run file; the caller holds mutex_. The kind started creates the
// file, and any other kind needs an existing one.
std::expected<void, std::string> AuditStore::append_event(const std::string& run_id, AuditEvent event) {
    if (!directory_) return std::unexpected(std::string(NO_DIRECTORY));
    if (auto r = ensure_directory(); !r) return r;
    auto path = run_path(run_id);
    if (!path) return std::unexpected(path.error());
    Fd f;
    if (event.kind != "started") {
        struct stat st{};
        if (::lstat(path->c_str(), &st) != 0) return std::unexpected(os_error("audit file", errno));
        if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > APPEND_LIMIT)
            return std::unexpected(std::string("Audit file unavailable or size limit reached"));
        f.fd = ::open(path->c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
        if (f.fd < 0) return std::unexpected(os_error("open audit file", errno));
        // Checked again on the open descriptor, as the path may have been swapped after lstat and
        // the file may have grown.
        struct stat now{};
        if (::fstat(f.fd, &now) != 0) return std::unexpected(os_error("audit file", errno));
        if (!S_ISREG(now.st_mode) || static_cast<std::uint64_t>(now.st_size) > APPEND_LIMIT)
            return std::unexpected(std::string("Audit file unavailable or size limit reached"));
        char last = 0;
        // An empty file makes the offset -1, which pread refuses, so it gets no records either.
        auto n = ::pread(f.fd, &last, 1, now.st_size - 1);
        if (n < 0) return std::unexpected(os_error("read audit file", errno));
        if (n == 0) return std::unexpected(std::string("read audit file: unexpected end of file"));
        // A new record would join the torn one on the same line and make the whole file
        // unreadable, so such a run takes no more records.
        if (last != '\n') return std::unexpected(std::string("Audit file has an incomplete trailing record"));
    } else {
        // O_EXCL makes a second file for the same id fail and keeps an existing run from being
        // overwritten.
        f.fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (f.fd < 0) return std::unexpected(os_error("create audit file", errno));
        if (::fchmod(f.fd, 0600) != 0) return std::unexpected(os_error("create audit file", errno));
    }
    auto line = event.serialize();
    line += '\n';
    // write may take part of the line: of 300 bytes, 200 may go now and 100 on the next turn. An
    // error in between leaves a torn record, which the check above then meets on the next append.
    for (std::size_t done = 0; done < line.size();) {
        auto n = ::write(f.fd, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error("write audit file", errno));
        }
        done += static_cast<std::size_t>(n);
    }
    // The sync comes before the caller goes on, so begin hands out a ticket only after the
    // operation's start has been written and synced.
    if (::fdatasync(f.fd) != 0) return std::unexpected(os_error("sync audit file", errno));
    // The index changes after the write has succeeded, so it does not run ahead of the file. A
    // started record finds no entry yet; ensure_live_run adds it.
    if (auto it = runs_.find(run_id); it != runs_.end()) it->second.apply(event);
    return {};
}

// Reads the files once; the caller holds mutex_. loaded_ is set after the last file, so a load
// that failed is tried again by the next call.
std::expected<void, std::string> AuditStore::load_runs() {
    if (loaded_) return {};
    if (!directory_) return std::unexpected(std::string(NO_DIRECTORY));
    struct stat st{};
    if (::stat(directory_->c_str(), &st) == 0) {
        std::error_code ec;
        std::filesystem::directory_iterator it(*directory_, ec);
        if (ec) return std::unexpected("list audit directory: " + ec.message());
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            if (ec) return std::unexpected("list audit directory: " + ec.message());
            const auto& entry = *it;
            auto type = entry.symlink_status(ec);
            if (ec) return std::unexpected("list audit directory: " + ec.message());
            if (!std::filesystem::is_regular_file(type)) continue;
            auto name = entry.path().filename().string();
            auto dot = name.rfind('.');
            // A name whose last dot comes first is skipped, which covers a leftover of
            // probe_directory such as .tmp1a2b3c.
            if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "jsonl") continue;
            auto records = read_lines(entry.path());
            if (!records) return std::unexpected(records.error());
            if (records->empty()) continue;
            if ((*records)[0].kind != "started") return std::unexpected(std::string("Invalid audit file header"));
            // Decoded from the text as written, so a repeated key in the summary is refused.
            auto run = common::json::from_text<AuditRun>((*records)[0].data.text);
            if (!run) return std::unexpected(run.error().to_string());
            auto stem = name.substr(0, dot);
            // run_path builds the file name from the id, so a renamed file would be read or
            // deleted under another name. Such a file fails the whole load.
            if (lossy(stem) != stem || stem != run->id) return std::unexpected(std::string("Invalid audit file identity"));
            for (std::size_t i = 1; i < records->size(); ++i) run->apply(to_event(std::move((*records)[i])));
            // Runs are opened after the load, so a file found here was written by an earlier
            // store, and one still running was never closed. The file keeps its text; the status
            // changes in memory.
            if (run->status == "running") run->status = "interrupted";
            runs_.insert_or_assign(run->id, std::move(*run));
        }
        // When increment fails the iterator becomes the end and the loop stops, so the error has
        // to be looked at here as well.
        if (ec) return std::unexpected("list audit directory: " + ec.message());
    }
    loaded_ = true;
    return prune_expired(static_cast<std::int64_t>(wall_clock_ms()));
}

std::expected<void, std::string> AuditStore::prune_expired(std::int64_t now_ms) {
    // A run whose last event lies exactly on the cutoff is kept; one millisecond older and it can
    // go.
    std::int64_t cutoff = now_ms - RETENTION_MS;
    std::vector<std::string> picked;
    // The check against INT64_MAX matters because the cast would turn a larger time into a
    // negative one, which looks expired. The ids are collected first since erasing while walking
    // runs_ would break the loop.
    for (const auto& [id, run] : runs_)
        if (run.status != "running" && static_cast<std::int64_t>(run.updated_at) < cutoff &&
            run.updated_at <= static_cast<std::uint64_t>(INT64_MAX))
            picked.push_back(id);
    for (const auto& id : picked) {
        // An open operation still has to write its end into this file, so the run is left for a
        // later pass.
        bool open = std::any_of(tickets_.begin(), tickets_.end(), [&](const auto& t) { return t.second.run_id == id; });
        if (open) continue;
        auto path = run_path(id);
        if (!path) return std::unexpected(path.error());
        if (::unlink(path->c_str()) != 0) return std::unexpected(os_error("remove audit file", errno));
        runs_.erase(id);
    }
    return {};
}

std::expected<void, std::string> AuditStore::prune_expired_now(std::int64_t now_ms) {
    std::lock_guard lock(mutex_);
    if (auto r = load_runs(); !r) return r;
    return prune_expired(now_ms);
}

// Three results: an error, nothing when the session is unknown or its browser is not audited, or
// the id of the open run. The caller holds mutex_.
std::expected<std::optional<std::string>, std::string> AuditStore::ensure_live_run(const std::string& session_id, bool partial) {
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return std::optional<std::string>{};
    auto& session = it->second;
    if (!enabled(session.browser_id)) return std::optional<std::string>{};
    // A run survives a pause: once auditing is on again the session goes on in the same file.
    if (session.run_id) return session.run_id;
    if (auto r = load_runs(); !r) return std::unexpected(r.error());
    auto now = wall_clock_ms();
    if (auto r = prune_expired(static_cast<std::int64_t>(now)); !r) return std::unexpected(r.error());
    AuditRun run;
    run.id = std::to_string(now) + "-" + common::random::uuid_v4();
    run.browser_id = session.browser_id;
    run.session_id = session.session_id;
    run.started_at = session.started_at;
    run.recorded_at = now;
    run.updated_at = now;
    run.status = "running";
    run.name = session.name;
    run.partial = partial;
    // Written before it is indexed: after a failure neither runs_ nor the session knows the run,
    // and the next call tries again with a new id.
    if (auto r = append_event(run.id, AuditEvent::make("started", std::nullopt, run.to_json())); !r)
        return std::unexpected(r.error());
    auto id = run.id;
    runs_.insert_or_assign(id, std::move(run));
    session.run_id = id;
    return std::optional<std::string>(id);
}

void AuditStore::session_started(const SessionStart& start) {
    std::lock_guard lock(mutex_);
    // Kept even when the browser is not audited, so that configure can open a run for it later. A
    // session id seen before is replaced and loses its run.
    sessions_.insert_or_assign(start.session_id, LiveSession{start.session_id, start.browser_id, start.started_at, std::nullopt, std::nullopt});
    if (!ensure_live_run(start.session_id, false)) write_failed(start.browser_id);
}

void AuditStore::session_ended(const std::string& session_id, std::string_view reason) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return;
    auto session = std::move(it->second);
    sessions_.erase(it);
    if (!session.run_id) return;
    // There is no test for enabled: a run paused at this point still gets its end and does not
    // stay running.
    if (!append_event(*session.run_id, AuditEvent::make("ended", std::nullopt, json{{"status", std::string(reason)}}))) {
        write_failed(session.browser_id);
        // The index shows the status load_runs would derive after a restart. Left as running, the
        // run could be neither pruned nor deleted.
        if (auto run = runs_.find(*session.run_id); run != runs_.end()) run->second.status = "interrupted";
    }
}

void AuditStore::set_name(const std::string& session_id, std::string_view name) {
    auto redacted = safe_text(name);
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return;
    // Kept in the session even without a run, since ensure_live_run copies it into one that opens
    // later.
    it->second.name = redacted;
    if (!it->second.run_id || !enabled(it->second.browser_id)) return;
    if (!append_event(*it->second.run_id, AuditEvent::make("named", std::nullopt, json{{"name", redacted}})))
        write_failed(it->second.browser_id);
}

// kind must not be started, which append_event takes as the order to create a file; the run
// already has one.
void AuditStore::marker(const std::string& session_id, std::string_view kind) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end() || !enabled(it->second.browser_id) || !it->second.run_id) return;
    if (!append_event(*it->second.run_id, AuditEvent::make(std::string(kind), std::nullopt, json::object())))
        write_failed(it->second.browser_id);
}

// Tries a real write, sync and removal, so a full or read-only disk shows when auditing is
// switched on and not at the first call.
std::expected<void, std::string> AuditStore::probe_directory() const {
    if (auto r = ensure_directory(); !r) return r;
    auto name = *directory_ / (".tmp" + common::random::random_hex(6));
    Fd f{::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (f.fd < 0) return std::unexpected(os_error("probe audit directory", errno));
    static constexpr std::string_view READY = "audit-ready\n";
    auto n = ::write(f.fd, READY.data(), READY.size());
    // A short write sets no errno, so EIO stands in for it. The code is saved before unlink can
    // change errno.
    int err = n < 0 ? errno : EIO;
    bool ok = n == static_cast<ssize_t>(READY.size());
    if (ok && ::fdatasync(f.fd) != 0) ok = false, err = errno;
    ::unlink(name.c_str());
    if (!ok) return std::unexpected(os_error("probe audit directory", err));
    return {};
}

// The preference is changed first and stays changed when a later step fails. With auditing on and
// storage broken, begin then refuses the calls of known sessions and does not let them pass
// unrecorded.
std::expected<json, std::string> AuditStore::configure(const std::string& browser_id, bool on) {
    std::lock_guard lock(mutex_);
    bool was = enabled(browser_id);
    if (on) enabled_browsers_.insert(browser_id);
    else enabled_browsers_.erase(browser_id);
    any_enabled_.store(!enabled_browsers_.empty());
    // Counts real changes, not calls. From 0, on, off and on again gives 3, so a ticket issued at
    // 1 no longer matches, although auditing is on in both cases.
    if (was != on) ++generations_[browser_id];
    auto steps = [&]() -> std::expected<json, std::string> {
        if (was || on)
            if (auto r = load_runs(); !r) return std::unexpected(r.error());
        if (on) {
            if (!directory_) return std::unexpected(std::string(NO_DIRECTORY));
            if (auto r = probe_directory(); !r) return std::unexpected(r.error());
        }
        std::vector<std::pair<std::string, std::optional<std::string>>> mine;
        for (const auto& [id, s] : sessions_)
            if (s.browser_id == browser_id) mine.emplace_back(id, s.run_id);
        // A session with a run gets a resumed or paused mark when the setting has changed; one
        // without gets a new run on switching on, marked partial because its earlier calls are
        // missing.
        for (const auto& [id, run] : mine) {
            if (was != on && run)
                if (auto r = append_event(*run, AuditEvent::make(on ? "resumed" : "paused", std::nullopt, json::object())); !r)
                    return std::unexpected(r.error());
            if (on)
                if (auto r = ensure_live_run(id, true); !r) return std::unexpected(r.error());
        }
        if (loaded_)
            if (auto r = prune_expired(static_cast<std::int64_t>(wall_clock_ms())); !r) return std::unexpected(r.error());
        if (!directory_) return std::unexpected(std::string(NO_DIRECTORY));
        return json{{"enabled", on}, {"directory", directory_text()}, {"retention_days", RETENTION_DAYS}};
    };
    auto out = steps();
    if (!out) write_failed(browser_id);
    return out;
}

std::expected<std::optional<Ticket>, std::string> AuditStore::begin(const std::optional<std::string>& session_id,
                                                                   protocol::Method method, const json& params) {
    std::lock_guard lock(mutex_);
    if (!session_id) return std::optional<Ticket>{};
    auto run_id = ensure_live_run(*session_id, true);
    if (!run_id) {
        // The run could not be opened: the session's browser has auditing on, so the call
        // must not go out unrecorded.
        if (auto it = sessions_.find(*session_id); it != sessions_.end()) write_failed(it->second.browser_id);
        return std::unexpected(std::string(BEGIN_FAILED));
    }
    if (!*run_id) return std::optional<Ticket>{};
    auto run = runs_.find(**run_id);
    if (run == runs_.end()) {
        // The index lost the run (its file was pruned or deleted meanwhile): a new run opens
        // on the next call; this one is refused rather than forwarded unrecorded.
        if (auto it = sessions_.find(*session_id); it != sessions_.end()) {
            it->second.run_id.reset();
            write_failed(it->second.browser_id);
        }
        return std::unexpected(std::string(BEGIN_FAILED));
    }
    auto browser = run->second.browser_id;
    // The generation is stored so that finish and context can tell whether auditing was switched
    // in between.
    Ticket ticket{**run_id, common::random::uuid_v4(), browser, generation(browser)};
    if (!append_event(ticket.run_id, AuditEvent::make("operation_started", ticket.operation_id, parameter_summary(method, params)))) {
        write_failed(browser);
        return std::unexpected(std::string(BEGIN_FAILED));
    }
    // Registered after the write succeeded. While it is listed, prune_expired and remove leave the
    // run alone and context can find it.
    tickets_.insert_or_assign(ticket.operation_id, ticket);
    return std::optional<Ticket>(std::move(ticket));
}

void AuditStore::finish(Ticket ticket, const Outcome& outcome) {
    std::lock_guard lock(mutex_);
    tickets_.erase(ticket.operation_id);
    // A changed generation means auditing was switched in between: the operation then keeps its
    // start record without an end.
    if (!enabled(ticket.browser_id) || generation(ticket.browser_id) != ticket.generation) return;
    if (!append_event(ticket.run_id, AuditEvent::make("operation_finished", ticket.operation_id, outcome_summary(outcome))))
        write_failed(ticket.browser_id);
}

void AuditStore::context(const std::string& browser_id, const json& payload) {
    auto op = text_of(payload, "operation_id");
    if (!op) return;
    std::lock_guard lock(mutex_);
    // The operation id comes with the payload, so it counts just when it names an open operation;
    // a context that arrives after finish is dropped.
    auto it = tickets_.find(*op);
    if (it == tickets_.end()) return;
    const auto ticket = it->second;
    if (ticket.browser_id != browser_id || !enabled(browser_id) || generation(browser_id) != ticket.generation) return;
    json data = json::object();
    if (auto url = text_of(payload, "url"))
        if (auto origin = safe_url(*url)) data["page_url"] = *origin;
    if (auto target = text_of(payload, "target")) data["target"] = safe_text(*target);
    if (auto tab = payload.find("tab_id"); tab != payload.end() && tab->is_number_integer()) {
        if (tab->is_number_unsigned()) {
            auto v = tab->get<std::uint64_t>();
            // A larger value has no signed form: 9223372036854775808 is one past the limit and is
            // left out.
            if (v <= static_cast<std::uint64_t>(INT64_MAX)) data["tab_id"] = static_cast<std::int64_t>(v);
        } else {
            data["tab_id"] = tab->get<std::int64_t>();
        }
    }
    if (!append_event(ticket.run_id, AuditEvent::make("context", ticket.operation_id, std::move(data)))) write_failed(browser_id);
}

// ---- reading ----

std::expected<json, std::string> AuditStore::get(const std::string& browser_id, const std::optional<std::string>& id,
                                                 std::uint64_t offset, std::uint64_t limit) {
    std::lock_guard lock(mutex_);
    if (auto r = load_runs(); !r) return std::unexpected(r.error());
    auto run = id ? runs_.find(*id) : runs_.end();
    // A run of another browser gets the same answer as an unknown id, so the reply does not tell
    // that it exists.
    if (run == runs_.end() || run->second.browser_id != browser_id) return std::unexpected(std::string("Audit task not found"));
    auto path = run_path(run->first);
    if (!path) return std::unexpected(path.error());
    auto records = AuditEvent::read_all(*path);
    if (!records) return std::unexpected(records.error());
    std::uint64_t page = std::min<std::uint64_t>(limit == 0 ? 1 : limit, 500);
    json events = json::array();
    // Compares i - offset with the page, as offset + page could overflow. With 120 records, offset
    // 100 and limit 50 give the 20 events from 100 to 119.
    for (std::uint64_t i = offset; i < records->size() && i - offset < page; ++i) events.push_back((*records)[i].to_json());
    json pending = json::array();
    // An operation from an older generation gets no finish record, so just the current ones are
    // shown as pending.
    if (enabled(browser_id))
        if (auto g = generations_.find(browser_id); g != generations_.end())
            for (const auto& [op, t] : tickets_)
                if (t.run_id == run->first && t.generation == g->second) pending.push_back(op);
    auto err = last_errors_.find(browser_id);
    return json{{"run", run->second.to_json()},
                {"events", std::move(events)},
                {"total", records->size()},
                {"pending_operations", std::move(pending)},
                {"error", err == last_errors_.end() ? json(nullptr) : json(err->second)}};
}

std::expected<json, std::string> AuditStore::list(const std::string& browser_id, std::uint64_t offset, std::uint64_t limit) {
    std::lock_guard lock(mutex_);
    if (auto r = load_runs(); !r) return std::unexpected(r.error());
    if (auto r = prune_expired(static_cast<std::int64_t>(wall_clock_ms())); !r) return std::unexpected(r.error());
    std::vector<const AuditRun*> mine;
    for (const auto& [id, run] : runs_)
        if (run.browser_id == browser_id) mine.push_back(&run);
    // Newest first. The id breaks ties, so paging through runs that started together gives a
    // steady order.
    std::sort(mine.begin(), mine.end(), [](const AuditRun* a, const AuditRun* b) {
        if (a->started_at != b->started_at) return a->started_at > b->started_at;
        return a->id > b->id;
    });
    // Tighter than the bound in the request handler: a limit of 300 passes there and is cut to 100
    // here, while 0 becomes 1.
    std::uint64_t page = std::min<std::uint64_t>(limit == 0 ? 1 : limit, 100);
    json runs = json::array();
    for (std::uint64_t i = offset; i < mine.size() && i - offset < page; ++i) runs.push_back(mine[i]->to_json());
    auto err = last_errors_.find(browser_id);
    return json{{"runs", std::move(runs)},
                {"total", mine.size()},
                {"enabled", enabled(browser_id)},
                {"error", err == last_errors_.end() ? json(nullptr) : json(err->second)},
                {"directory", directory_text()},
                {"retention_days", RETENTION_DAYS}};
}

std::expected<json, std::string> AuditStore::remove(const std::string& browser_id, const std::optional<std::string>& id) {
    std::lock_guard lock(mutex_);
    if (auto r = load_runs(); !r) return std::unexpected(r.error());
    auto run = id ? runs_.find(*id) : runs_.end();
    if (run == runs_.end() || run->second.browser_id != browser_id) return std::unexpected(std::string("Audit task not found"));
    // A paused run still has the status running and stays until its session ends.
    if (run->second.status == "running") return std::unexpected(std::string("Cannot delete an active audit task"));
    // An ended run may have a call still open, whose finish would find the file gone.
    for (const auto& [op, t] : tickets_)
        if (t.run_id == run->first) return std::unexpected(std::string("Cannot delete an active audit task"));
    auto path = run_path(run->first);
    if (!path) return std::unexpected(path.error());
    if (::unlink(path->c_str()) != 0) return std::unexpected(os_error("remove audit file", errno));
    runs_.erase(run);
    return json{{"deleted", true}};
}

}  // namespace tolva::daemon::audit

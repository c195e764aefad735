/*
 * Sends HTTP requests through libcurl and follows redirects in its own loop, so that a hop's
 * address, credentials and remaining time are checked before curl contacts it. send() checks the
 * URL and headers, borrows a curl handle from the client's pool and runs one transfer per hop. A
 * Transfer record links the loop to the curl callbacks: they collect the head, judge redirects,
 * stream the body, and stop on cancellation or low speed. When a transfer ends, the loop reads
 * that record to continue, fail or return the head. fetch() runs the same path and gathers the
 * body in memory up to a limit. Transfers share a process-wide cancel flag and a set of test
 * overrides behind a mutex.
 */
#include "common/http/http.hpp"

#include <cstring>
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "common/url/url.hpp"

namespace common::http {

namespace {

// Guards g_overrides. send() copies the overrides out under it, so the lock is not held during
// network work.
std::mutex g_overrides_mutex;
TestOverrides g_overrides;
// Nothing in this code sets it back to false, so after a cancel later sends end as Cancelled
// before their first transfer.
std::atomic<bool> g_all_cancelled{false};

Error cancelled_error(std::string url) { return Error{ErrorKind::Cancelled, false, false, "cancelled", std::move(url), {}}; }

// call_once lets clients be constructed on several threads at once: one runs the initialisation
// and the others wait until it has finished.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The size test comes first because std::equal is given no end for b. The casts are needed because
// tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Success guarantees a host and an http or https scheme. Callers rely on this and dereference
// `host` without testing it.
std::optional<common::url::Url> url_parts(std::string_view text) {
    auto u = common::url::parse(text);
    if (!u || !u->host || (u->scheme != "http" && u->scheme != "https")) return std::nullopt;
    return std::move(*u);
}

bool loopback_host(std::string_view host) {
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// Where a request carrying credentials may go. User info in such a URL is refused outright:
// readers disagree on where it ends, and the disagreement is how a token is steered elsewhere.
bool credentials_allowed(const common::url::Url& u) {
    if (!u.username.empty() || !u.password.empty()) return false;
    return u.scheme == "https" || (u.scheme == "http" && loopback_host(*u.host));
}

// One origin: scheme, host and effective port. A hop that changes any of them leaves the
// credentials behind (another port of the same host may belong to another local user).
bool same_origin(const common::url::Url& a, const common::url::Url& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port_or_default() == b.port_or_default() &&
           b.username.empty() && b.password.empty();
}

// curl's own reading of the URL this client checked, handed to curl as is. The transfer goes
// ahead only when curl sees the same scheme, host, port and user info as the checker did, so
// no second parser can send a request somewhere the checks never looked at.
struct CurlTarget {
    // Owned here and freed by the destructor. Copying is deleted because two owners would free the
    // handle twice.
    CURLU* handle = nullptr;
    CurlTarget() = default;
    CurlTarget(const CurlTarget&) = delete;
    CurlTarget& operator=(const CurlTarget&) = delete;
    ~CurlTarget() {
        if (handle) curl_url_cleanup(handle);
    }
};

// Copies the part and frees curl's own string. A part the URL lacks comes back as nullopt, the
// same as an error, so the caller decides which parts are required.
std::optional<std::string> curl_part(CURLU* h, CURLUPart part, unsigned flags = 0) {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string value(out);
    curl_free(out);
    return value;
}

// Parses `text` with curl and compares the result with `checked`. Scheme and host compare without
// regard to case, user info exactly. On false the handle may already be set, and the CurlTarget
// destructor frees it.
bool bind_target(CurlTarget& target, const common::url::Url& checked, const std::string& text) {
    target.handle = curl_url();
    if (!target.handle || curl_url_set(target.handle, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
    auto scheme = curl_part(target.handle, CURLUPART_SCHEME);
    auto host = curl_part(target.handle, CURLUPART_HOST);
    auto port = curl_part(target.handle, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    // Absent user info yields nullopt here but an empty string in the checked URL, hence the
    // value_or("") in the comparison below.
    auto user = curl_part(target.handle, CURLUPART_USER);
    auto password = curl_part(target.handle, CURLUPART_PASSWORD);
    if (!scheme || !host || !port) return false;
    return iequals(*scheme, checked.scheme) && iequals(*host, *checked.host) &&
           *port == std::to_string(checked.port_or_default()) && user.value_or("") == checked.username &&
           password.value_or("") == checked.password;
}

// Leaves out the other 3xx codes: 304, for example, answers a conditional request and names no new
// place to go.
bool is_redirect_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Bytes sent and received over a sliding window: a transfer whose average over the last
// `window` stays under `min_rate` a second is too slow. An average, not curl's momentary speed,
// so a server that sends a burst now and then cannot hold a call open at a few bytes a second.
class RateGuard {
public:
    using Clock = std::chrono::steady_clock;
    // The first sample is taken at construction with zero bytes, so the window starts now and not
    // at the first callback. A 32 s window gives a step of 2 s.
    RateGuard(long min_rate, std::chrono::seconds window) : min_rate_(min_rate), window_(window), step_(window_ / 16) {
        if (on()) samples_.push_back({Clock::now(), 0});
    }
    // A zero or negative rate or window switches the guard off. `samples_` is then empty, so
    // too_slow must test this before it touches front() or back().
    bool on() const { return window_.count() > 0 && min_rate_ > 0; }
    // `total` must not fall between calls, because the subtraction below is unsigned. That is why
    // callers add the bytes of earlier hops to those of the current one.
    bool too_slow(std::uint64_t total) {
        if (!on()) return false;
        auto now = Clock::now();
        if (now - samples_.back().first >= step_) samples_.push_back({now, total});
        // The base is the newest sample at least a window old.
        while (samples_.size() >= 2 && now - samples_[1].first >= window_) samples_.pop_front();
        auto [since, base] = samples_.front();
        // No verdict until a full window has passed, so a slow start is not punished early.
        if (now - since < window_) return false;
        // Uses the real age of the base sample, which can exceed the window. With a minimum of
        // 1000 bytes a second and a base 10.5 s old, 8000 bytes since then is under the required
        // 10500 and counts as too slow.
        double seconds = std::chrono::duration<double>(now - since).count();
        return static_cast<double>(total - base) < static_cast<double>(min_rate_) * seconds;
    }

private:
    long min_rate_;
    Clock::duration window_;
    Clock::duration step_;  // at most 16 samples a window, however fast the callbacks come
    std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
};

// What the client does with a redirect, decided on the redirect's head.
struct Hop {
    // When neither this nor `target` is set, the redirect policy declined the hop, and the
    // redirect response itself becomes the caller's answer.
    std::optional<Error> refused;
    std::optional<common::url::Url> target;  // set: follow there
    int status = 0;                          // the redirect's, read before the transfer was cut
};

// Requires a head that has a Location header, which header_cb checks before calling, since the
// value is dereferenced untested. `url` is the address that answered, and a relative Location is
// resolved against it.
Hop judge_hop(const ClientOptions& options, const std::string& url, const Response& head, std::size_t visited) {
    Hop hop;
    hop.status = head.status;
    auto location = head.header("location");
    auto target = resolve_reference(url, *location);
    // Fills the shared `hop` and returns it, so each check below can refuse in one statement. The
    // error carries the redirecting URL, not the target.
    auto refuse = [&](const char* why) {
        hop.refused = Error{ErrorKind::Redirect, false, false, why, url, {}};
        return hop;
    };
    if (!target) return refuse("redirect target is not a URL");
    auto parts = url_parts(*target);
    if (!parts) return refuse("redirect to a scheme other than http(s)");
    if (options.https_redirects_only && parts->scheme != "https") return refuse("redirect to a URL that is not https");
    // `visited` counts addresses requested so far, the first included. With max_redirects at 2,
    // the redirects judged at 1 and 2 pass and the one at 3 is refused; a maximum of 0 refuses the
    // first.
    if (visited > options.max_redirects) return refuse("too many redirects");
    RedirectHop info{url, *target, visited};
    // The policy is asked last, so it sees only targets that passed the checks above. Without a
    // policy the hop is followed.
    if (!options.redirect_policy || options.redirect_policy(info)) hop.target = std::move(*parts);
    return hop;
}

// State of one hop, shared by send() and the curl callbacks through their user pointer. The
// pointers and views borrow from send()'s arguments and locals, so a Transfer must not outlive the
// loop pass that made it.
struct Transfer {
    const BodyHandler* on_body = nullptr;
    const HeadHandler* on_head = nullptr;
    const CancelCheck* cancelled = nullptr;
    const ClientOptions* options = nullptr;
    const std::string* url = nullptr;
    std::size_t visited = 1;
    // Null when the guard is off. Otherwise it points to one guard shared by the request's hops.
    RateGuard* rate = nullptr;
    std::uint64_t carried = 0;  // bytes moved by the earlier hops of this request
    std::uint64_t moved = 0;    // bytes moved by this hop so far
    Response head;
    Hop hop;
    bool head_done = false;  // the header block of the current answer is complete
    // Also tells classify whether a failure came in the body or before the caller had seen an
    // answer.
    bool head_delivered = false;
    // Set when a handler or a cancel check ends the transfer. curl's own code would say only that
    // a callback failed.
    bool stopped_by_caller = false;
    bool too_slow = false;
    bool follow_redirects = true;
    int body_fd = -1;
    // Bytes still to be read from body_fd. read_cb moves on to the suffix when it reaches zero.
    std::uint64_t body_left = 0;
    std::string_view body_prefix;
    std::string_view body_suffix;
    CURL* easy = nullptr;

    // Calls the head handler at most once per hop, whichever caller arrives first: the end of the
    // headers, the first body bytes, or send() after the transfer. False means the handler asked
    // to stop; having no handler counts as success.
    bool deliver_head() {
        if (head_delivered) return true;
        head_delivered = true;
        if (on_head && *on_head && !(*on_head)(head)) {
            stopped_by_caller = true;
            return false;
        }
        return true;
    }
};

// curl passes one complete header line per call, the status line and the closing blank line
// included. Returning anything but size * n aborts the transfer, and that is how redirects are cut
// short here.
size_t header_cb(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        // A new answer (an interim 100 or the real one): start its header block afresh.
        t->head.headers.clear();
        t->head_done = false;
        // Reads the digits after the first space: "HTTP/1.1 404 Not Found" gives 404, and "HTTP/2
        // 200" works without a reason phrase. A line with no space gives 0.
        long code = 0;
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            for (std::size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
                code = code * 10 + (line[i] - '0');
        }
        t->head.status = static_cast<int>(code);
        return size * n;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
        t->head_done = true;
        // Runs before the head is delivered, so a caller's handlers do not see a redirect that is
        // followed or refused. With following off, a redirect is treated as an ordinary answer.
        if (t->follow_redirects && is_redirect_status(t->head.status) && t->head.has_header("location")) {
            t->hop = judge_hop(*t->options, *t->url, t->head, t->visited);
            // A redirect followed or refused ends here: its body is never read, so a server
            // cannot hold the call with an endless one.
            if (t->hop.refused || t->hop.target) return 0;
        }
        // The final head goes to the caller as soon as it is complete, so a stall in the body
        // counts as a body failure.
        if (t->head.status >= 200 && !t->deliver_head()) return 0;
        return size * n;
    }
    auto colon = line.find(':');
    // A line without a colon is not a header field and is skipped without failing the transfer.
    if (colon == std::string_view::npos) return size * n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Names are stored in lower case. Repeated headers stay as separate entries in order of
    // arrival and are not joined.
    t->head.headers.push_back({lower(line.substr(0, colon)), std::string(value)});
    return size * n;
}

size_t write_cb(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t len = size * n;
    // Usually does nothing, because header_cb delivers the head at the blank line. It keeps the
    // order of head before body in any case.
    if (!t->deliver_head()) return CURL_WRITEFUNC_ERROR;
    // Without a body handler the bytes are dropped, yet still reported as consumed so that the
    // transfer runs to its end.
    if (t->on_body && *t->on_body && !(*t->on_body)(std::span<const char>(data, len))) {
        t->stopped_by_caller = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return len;
}

// Supplies the upload in order: prefix, then body_left bytes from the descriptor, then suffix. A
// call serves one part only, so curl may get a short count at a boundary. Once the suffix is used
// up from_text returns 0, which tells curl the body is complete.
size_t read_cb(char* buffer, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    auto from_text = [&](std::string_view& text) {
        std::size_t k = std::min(size * n, text.size());
        std::memcpy(buffer, text.data(), k);
        text.remove_prefix(k);
        return k;
    };
    if (!t->body_prefix.empty()) return from_text(t->body_prefix);
    std::size_t want = std::min<std::uint64_t>(size * n, t->body_left);
    if (want == 0) return from_text(t->body_suffix);
    for (;;) {
        ssize_t got = ::read(t->body_fd, buffer, want);
        if (got < 0 && errno == EINTR) continue;
        // The length was announced to curl beforehand, so a descriptor that ends early (a read of
        // 0) is as fatal as a read error: ending the body normally would leave the request short.
        if (got <= 0) return CURL_READFUNC_ABORT;
        t->body_left -= static_cast<std::uint64_t>(got);
        return static_cast<size_t>(got);
    }
}

// curl calls this at least about once a second, also while nothing arrives.
int progress_cb(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    // Cancellation is tested before speed, so a transfer that is both cancelled and slow is
    // reported as cancelled. A nonzero return makes curl abort.
    if (g_all_cancelled.load(std::memory_order_relaxed) || (t->cancelled && *t->cancelled && (*t->cancelled)())) {
        t->stopped_by_caller = true;
        return 1;
    }
    // Download and upload count together, so a long upload is not judged slow just because nothing
    // has come back yet.
    t->moved = static_cast<std::uint64_t>(std::max<curl_off_t>(dlnow, 0) + std::max<curl_off_t>(ulnow, 0));
    if (t->rate && t->rate->too_slow(t->carried + t->moved)) {
        t->too_slow = true;
        return 1;
    }
    return 0;
}

// Turns a failed transfer into an Error. The flags set by the callbacks are read before curl's
// code, since curl reports those stops merely as aborted or failed writes.
Error classify(CURLcode code, const Transfer& t, std::string url, const char* errbuf) {
    Error e;
    e.url = std::move(url);
    // The error buffer holds the more specific text when curl filled it in; otherwise the generic
    // text for the code is used.
    e.message = errbuf && *errbuf ? errbuf : curl_easy_strerror(code);
    if (t.stopped_by_caller) {
        e.kind = ErrorKind::Cancelled;
        e.message = "cancelled";
        return e;
    }
    if (t.too_slow) {
        // Marked as a timeout even though curl's code is that of a callback abort. The kind still
        // depends on whether the caller already had the head.
        e.timeout = true;
        e.kind = t.head_delivered ? ErrorKind::Body : ErrorKind::Timeout;
        e.message = fmt::format("the transfer averaged under {} bytes a second over {} s", t.options->low_speed_bytes,
                                t.options->low_speed_time.count());
        return e;
    }
    e.timeout = code == CURLE_OPERATION_TIMEDOUT;
    long connect_code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    double connected = 0;
    curl_easy_getinfo(t.easy, CURLINFO_CONNECT_TIME, &connected);
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
            e.connect = true;
            break;
        case CURLE_OPERATION_TIMEDOUT:
            // curl reports a connect time of zero until a connection is made, so zero at a timeout
            // means the server was not reached.
            e.connect = connected <= 0.0;
            break;
        default:
            break;
    }
    // The order of these tests matters: once the head is out, a failure is a Body error even if it
    // is also a timeout. The `timeout` and `connect` flags keep that detail.
    if (t.head_delivered) {
        e.kind = ErrorKind::Body;
    } else if (e.timeout) {
        e.kind = ErrorKind::Timeout;
    } else if (e.connect) {
        e.kind = ErrorKind::Connect;
    } else if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) {
        e.kind = ErrorKind::Builder;
    } else {
        e.kind = ErrorKind::Request;
    }
    return e;
}

}  // namespace

// Returns the first match, ignoring case. The view points into this Response and is invalid once
// its headers change or it is destroyed.
std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (iequals(h.name, name)) return std::string_view(h.value);
    }
    return std::nullopt;
}

// Replaces the whole set. A send() that has already taken its copy keeps the old values through
// its redirects.
void set_test_overrides(TestOverrides overrides) {
    std::lock_guard lock(g_overrides_mutex);
    g_overrides = std::move(overrides);
}

TestOverrides test_overrides() {
    std::lock_guard lock(g_overrides_mutex);
    return g_overrides;
}

// Returns at once without waiting for transfers to stop. Running ones notice the flag at their
// next progress callback.
void cancel_all_transfers() { g_all_cancelled.store(true); }
bool transfers_cancelled() { return g_all_cancelled.load(); }

// Idle curl handles kept for reuse. A handle keeps its open connections through a reset, so a
// later request to the same server can skip the connection and TLS handshakes. Taking a handle
// removes it from the list, so two sends cannot share one.
struct Client::Pool {
    std::mutex mutex;
    std::vector<CURL*> idle;
    ~Pool() {
        for (auto* e : idle) curl_easy_cleanup(e);
    }
    CURL* take() {
        {
            // The inner scope releases the lock before a new handle is created below.
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                CURL* e = idle.back();
                idle.pop_back();
                return e;
            }
        }
        return curl_easy_init();
    }
    void give(CURL* e) {
        // The reset drops the options that point at send()'s finished locals, such as the error
        // buffer and callback data, before another call can take the handle.
        curl_easy_reset(e);
        std::lock_guard lock(mutex);
        // At most 8 handles stay idle. A ninth is closed together with its connections, which
        // bounds the sockets held after a burst of parallel requests.
        if (idle.size() < 8) {
            idle.push_back(e);
            return;
        }
        curl_easy_cleanup(e);
    }
};

Client::Client(ClientOptions options) : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
    // Early enough in the constructor body, because the pool creates no curl handle until the
    // first send().
    global_init();
}
// Defaulted below the definition of Pool, so its destructor is known here. A moved-from client has
// no pool and must not send.
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

// Returns a Response for any final HTTP status, 404 and 500 included; an Error means the exchange
// itself failed or was refused. Body bytes of a followed redirect do not reach the handlers.
std::expected<Response, Error> Client::send(const Request& request, const BodyHandler& on_body,
                                            const HeadHandler& on_head, const CancelCheck& cancelled) const {
    // Copies, because redirects may change the URL and method and drop the Authorization header
    // while `request` stays const.
    std::string url = request.url;
    std::vector<Header> headers = request.headers;
    std::string method = request.method;
    bool has_body = request.body_fd >= 0 || !request.body.empty();
    auto has_authorization = [&] {
        return std::any_of(headers.begin(), headers.end(), [](const Header& h) { return iequals(h.name, "authorization"); });
    };
    // A line break inside a value would start a further header line in the request, so such values
    // are refused before anything is sent.
    for (const auto& h : headers) {
        if (!valid_header_value(h.value) || h.name.empty()) {
            return std::unexpected(Error{ErrorKind::Builder, false, false, "invalid header value", url, {}});
        }
    }
    auto first = url_parts(url);
    if (!first) {
        return std::unexpected(Error{ErrorKind::Builder, false, false, "unsupported or malformed URL", url, {}});
    }
    // Searches the caller's original text for the backslash, before `url` is replaced with the
    // serialised form.
    if (has_authorization() && (!credentials_allowed(*first) || url.find('\\') != std::string::npos)) {
        Error refused{ErrorKind::Builder, false, false, "", url, {}};
        // Tested in order: user info, then backslash. What remains can only be plain http to a
        // host that is not loopback.
        refused.message = !first->username.empty() || !first->password.empty()
                              ? "credentials are never sent to an address with a user name or password"
                          : url.find('\\') != std::string::npos
                              ? "credentials are never sent to an address with a backslash"
                              : "credentials are sent over plain http only to a loopback host; use https";
        // Lets a caller tell this refusal from other Builder errors without reading the message.
        refused.credentials_refused = true;
        return std::unexpected(std::move(refused));
    }
    // From here on only the form the checks read travels: curl never sees the caller's text.
    common::url::Url current = std::move(*first);
    url = current.serialize();

    // One copy serves the request's hops, so a change made meanwhile cannot split them between two
    // settings.
    TestOverrides overrides;
    {
        std::lock_guard lock(g_overrides_mutex);
        overrides = g_overrides;
    }

    CURL* easy = pool_->take();
    if (!easy) return std::unexpected(Error{ErrorKind::Builder, false, false, "cannot create a transfer", url, {}});
    // Returns the handle on each way out of the loop below. It is declared after the null check,
    // so a failed creation does not enter the pool.
    struct Give {
        Pool* pool;
        CURL* easy;
        ~Give() { pool->give(easy); }
    } give{pool_.get(), easy};

    // Made outside the loop so that the window spans redirects; a guard per hop would restart its
    // clock each time.
    RateGuard rate(options_.low_speed_bytes, options_.low_speed_time);
    // The request's own timeout wins over the client's default. With neither set there is no
    // overall limit.
    const auto limit = request.timeout ? request.timeout : options_.request_timeout;
    // The limit is the request's, not a hop's: a server that answers each hop slowly, just
    // inside the limit, would otherwise stretch the request to the limit times the hops.
    // It runs from the first hop, which gets all of it.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::uint64_t carried = 0;
    std::size_t visited = 1;
    for (;;) {
        if (g_all_cancelled.load()) return std::unexpected(cancelled_error(url));
        std::optional<std::chrono::milliseconds> left;
        if (limit) {
            if (!deadline) deadline = std::chrono::steady_clock::now() + *limit;
            // Rounded up, so a remaining 0.3 ms becomes 1 ms instead of 0. With a limit of 5000 ms
            // and a first hop that took 3200 ms, the next hop gets 1800 ms.
            left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            // Zero would mean no limit at all to curl.
            if (left->count() <= 0) {
                return std::unexpected(Error{ErrorKind::Timeout, true, false,
                                             fmt::format("the request's limit of {} ms passed after {} redirects",
                                                         limit->count(), visited - 1),
                                             url, {}});
            }
        }
        // Fresh for each hop, so the head, flags and redirect decision of the previous one cannot
        // leak into this one.
        Transfer t;
        t.on_body = &on_body;
        t.on_head = &on_head;
        t.cancelled = &cancelled;
        t.options = &options_;
        t.url = &url;
        t.visited = visited;
        t.rate = rate.on() ? &rate : nullptr;
        t.carried = carried;
        t.easy = easy;
        t.follow_redirects = options_.follow_redirects;
        t.head.url = url;
        t.body_fd = request.body_fd;
        t.body_left = request.body_size;
        t.body_prefix = request.body_prefix;
        t.body_suffix = request.body_suffix;
        // Starts empty so that classify can tell whether curl wrote a message.
        char errbuf[CURL_ERROR_SIZE] = {0};

        // Clears the previous hop's method, body and timeout options, while the handle's open
        // connections survive for reuse.
        curl_easy_reset(easy);
        CurlTarget curl_target;
        if (!bind_target(curl_target, current, url)) {
            return std::unexpected(
                Error{ErrorKind::Builder, false, false, "the transfer library reads this URL differently", url, {}});
        }
        // curl uses this handle during the transfer without owning it, so `curl_target` has to
        // live until curl_easy_perform returns.
        curl_easy_setopt(easy, CURLOPT_CURLU, curl_target.handle);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        // curl must not follow redirects itself: judge_hop and the end of this loop decide where
        // to go and whether credentials travel along.
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        // Keeps curl from using signals for timeouts, which would be unsafe in a process with
        // several threads.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        // The first option avoids an existing connection, the second closes the new one
        // afterwards, so it is not shared in either direction.
        if (request.fresh_connection) {
            curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
            curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
        }
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
        // Checks the certificate chain; the next option, with the value 2, also requires the
        // certificate to match the host name.
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(easy, CURLOPT_USERAGENT, options_.user_agent.c_str());
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
        if (left) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left->count()));
        // Bytes arrive as sent: the callers check lengths and signatures on the raw body.
        curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, header_cb);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_cb);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, progress_cb);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
        // curl calls the progress function only when this is 0. Without it neither cancellation
        // nor the speed limit would work.
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        // A proxy from the environment would read a loopback request in the clear, token and all.
        if (has_authorization() && loopback_host(*current.host)) curl_easy_setopt(easy, CURLOPT_PROXY, "");
        if (!overrides.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, overrides.ca_file.c_str());
        struct curl_slist* connect_to = nullptr;
        for (const auto& entry : overrides.connect_to) connect_to = curl_slist_append(connect_to, entry.c_str());
        if (connect_to) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to);

        if (method == "GET") {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else if (method == "HEAD") {
            // Tells curl to expect no body. Setting HEAD as a custom method would leave it waiting
            // for the bytes that Content-Length announces.
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else if (method == "PUT" && request.body_fd >= 0 && has_body) {
            curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(easy, CURLOPT_READFUNCTION, read_cb);
            curl_easy_setopt(easy, CURLOPT_READDATA, &t);
            curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body_size));
        } else {
            // Changes only the verb on the request line. The options below make curl send a body
            // and its length whatever the method is called.
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
            if (request.body_fd >= 0) {
                curl_easy_setopt(easy, CURLOPT_POST, 1L);
                curl_easy_setopt(easy, CURLOPT_READFUNCTION, read_cb);
                curl_easy_setopt(easy, CURLOPT_READDATA, &t);
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                                 static_cast<curl_off_t>(request.body_size + request.body_prefix.size() + request.body_suffix.size()));
            } else {
                // curl keeps this pointer without copying, which works because `request` outlives
                // the transfer. The explicit size lets the body contain zero bytes.
                curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.c_str());
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            }
        }
        struct curl_slist* list = nullptr;
        // curl adds its own Accept and Expect; the caller's headers replace them.
        list = curl_slist_append(list, "Expect:");
        for (const auto& h : headers) {
            // To curl, "Name:" with nothing after it means removing that header, while "Name;"
            // sends it with an empty value.
            std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
            list = curl_slist_append(list, line.c_str());
        }
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);

        CURLcode code = curl_easy_perform(easy);
        // curl does not copy these lists, so they may be freed only after the transfer has ended.
        curl_slist_free_all(list);
        curl_slist_free_all(connect_to);

        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        t.head.status = static_cast<int>(status);
        t.head.url = url;

        // The hop is examined before `code`, because header_cb ends a followed or refused redirect
        // by aborting, and curl then reports an error even when all went as planned.
        if (t.hop.refused) return std::unexpected(std::move(*t.hop.refused));
        if (t.hop.target) {
            auto& target = *t.hop.target;
            // Another origin (a downgrade to http among them) gets no credentials, and a header
            // once dropped stays dropped for the rest of the chain.
            if (has_authorization() && (!same_origin(current, target) || !credentials_allowed(target))) {
                std::erase_if(headers, [](const Header& h) { return iequals(h.name, "authorization"); });
            }
            // 303, and 301/302 after a POST, continue as GET without a body.
            if (t.hop.status == 303 || ((t.hop.status == 301 || t.hop.status == 302) && method == "POST")) {
                // 307 and 308 keep the method, and so does a 302 that answers a PUT.
                method = "GET";
                has_body = false;
            }
            current = std::move(target);
            url = current.serialize();
            // Keeps the guard's total rising across hops: after 5000 bytes on the first, the
            // second starts counting from 5000.
            carried += t.moved;
            ++visited;
            continue;
        }
        if (code != CURLE_OK) {
            return std::unexpected(classify(code, t, url, errbuf));
        }
        // The final answer: a body-less answer (or one whose body was empty) gets its head now.
        if (!t.head_delivered && !t.deliver_head()) {
            // deliver_head has set stopped_by_caller, so this is reported as Cancelled; the curl
            // code passed here does not decide the kind.
            return std::unexpected(classify(CURLE_ABORTED_BY_CALLBACK, t, url, errbuf));
        }
        return std::move(t.head);
    }
}

// Collects the body through send()'s body handler. `limit` is inclusive: with 100, pieces of 60
// and 40 fit and one more byte fails.
std::expected<std::pair<Response, std::string>, Error> Client::fetch(const Request& request, std::size_t limit,
                                                                     const CancelCheck& cancelled) const {
    std::string body;
    bool too_big = false;
    auto r = send(
        request,
        [&](std::span<const char> piece) {
            // Tested before appending, so the string does not grow past the limit even when a
            // single piece is large.
            if (body.size() + piece.size() > limit) {
                too_big = true;
                return false;
            }
            body.append(piece.data(), piece.size());
            return true;
        },
        {}, cancelled);
    if (!r) {
        // Stopping from the handler makes send() report a cancellation, so the real cause is put
        // in its place here.
        if (too_big) r.error() = Error{ErrorKind::Body, false, false, "response body too large", request.url, {}};
        return std::unexpected(std::move(r.error()));
    }
    return std::pair{std::move(*r), std::move(body)};
}

// Returns nullopt when the base does not parse or the reference cannot be resolved. It does not
// limit the scheme; judge_hop does that afterwards through url_parts.
std::optional<std::string> resolve_reference(std::string_view base, std::string_view reference) {
    auto b = common::url::parse(base);
    if (!b) return std::nullopt;
    auto r = common::url::resolve(*b, reference);
    if (!r) return std::nullopt;
    return r->serialize();
}

// Accepts tab, space and anything above except DEL, so bytes of 0x80 and up pass. The cast
// matters: where char is signed, those bytes would be negative and fail the comparison. An empty
// value is valid.
bool valid_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b != 0x7F);
    });
}

// Stricter than valid_header_value: bytes from 0x80 up are refused too, so UTF-8 text such as "é"
// passes there and fails here. Space and tab are still accepted.
bool visible_ascii(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b < 0x7F);
    });
}

// The views point at string literals and stay valid for the life of the program. An unlisted
// status gets the default text, so the result is not empty.
std::string_view reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "<unknown status code>";
    }
}

}  // namespace common::http
